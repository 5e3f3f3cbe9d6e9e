// terms: the words of object texts, kept once per distinct word in table
// "term" and linked to the objects that use them in "object_term", per
// column, pool and language.
//
// A save collects the words of its latest versions (AddObject), deletes the
// saved objects' old links and stores the new ones with Sync, which finds or
// inserts the words and queues them for the search index. Two saves that
// insert the same new word at once: the loser's insert fails on the unique
// word, is rolled back to the savepoint "terms" and retried after 500 ms,
// and then finds the winner's committed row; six failed inserts end the save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace vyro::queue {
class IndexQueuer;
}
namespace vyro::database {
class Tx;
}

namespace vyro::object {

struct Object;
struct Value;
struct SaveContext;

// The column API id under which the words of the comments are kept.
inline constexpr int64_t kCommentColumnApiId = -16;

struct Term {
  int64_t ID = 0;
  std::string Word;
  std::string lang;  // memory only: the language of a localized text

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &Term::ID).Column("id,pk,omitempty"),
                            Field("Word", &Term::Word).Column("term"));
  }
  const std::string& String() const { return Word; }
};
using Terms = std::vector<std::shared_ptr<Term>>;

struct ObjectTerm {
  int64_t SystemObjectID = 0;
  int64_t TermID = 0;
  int64_t ColumnApiID = 0;
  int64_t PoolID = 0;
  std::string Lang;
  std::shared_ptr<Term> Word;  // not stored

  static constexpr auto Fields() {
    using record::Field;
    using T = ObjectTerm;
    return record::Describe(Field("SystemObjectID", &T::SystemObjectID).Column("system_object_id"),
                            Field("TermID", &T::TermID).Column("term_id"),
                            Field("ColumnApiID", &T::ColumnApiID).Column("column_api_id"),
                            Field("PoolID", &T::PoolID).Column("pool_id"),
                            Field("Lang", &T::Lang).Column("lang"));
  }
  // "<system object id>.<term id>.<column>.<pool>.<lang>".
  std::string UniqueString() const;
};

class ObjectTerms : public std::vector<ObjectTerm> {
 public:
  // The words of the comment and the deletion comment (column -16, pool 0),
  // then those of the values.
  void AddObject(const Object& o, const std::vector<std::shared_ptr<Value>>& values);
  // The words of one value with the value's column, the object's pool.
  void AddValue(const Object& o, const Value& v);

  // Finds or inserts the words, inserts the link rows (repeats dropped) and,
  // unless SkipIndex, queues the words' ids as "term" rows: into `into` when
  // given (its owner saves them with its own rows), else at once. Throws
  // "Reading terms failed: ...", "Unable to get new term ids: ...",
  // "Maximum numbers of tries (5) exceeded. Inserting terms failed: ...",
  // "Unable to store object term relation: ..."; a system object id of 0 is
  // a base::Panic.
  void Sync(database::Tx& tx, const SaveContext& sc, queue::IndexQueuer* into = nullptr);

  // Per row "0:<lang>:<word>" and "<column>:<lang>:<word>".
  std::vector<std::string> IndexTerms() const;
  // "[word<sid,term id>, ...]".
  std::string String() const;
};

// The words of a text at Unicode word boundaries: the number and letter
// segments, in text order.
std::vector<std::string> splitTerms(std::string_view text);
// The words of one value, each with its language where it has one.
Terms TermsOf(const Value& v);
// Lower case; past 256 characters the first 256 and "...".
std::string NormalizeTerm(std::string_view word);

}  // namespace vyro::object
