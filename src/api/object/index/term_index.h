// term index documents: the words of table "term" as documents of the base
// index ({"_basetype": "term", "term": {...}}), each with the number of its
// uses and the contexts (mask, pool, column and language) in which
// suggestions may offer it; and the loader they share with the term
// inspection.
//
// Contract: the loader runs in the caller's transaction, one statement for
// the words and one grouped count over "object_term" per thousand ids.
// Groups of columns that the context's data model no longer has are
// skipped. Failures throw base::Error with the texts given below.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/object/codec/terms.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::datamodel {
class Column;
}

namespace vyro::object {

// One group of use rows: a word in one column, pool and language, with
// the number of rows, and the data model column it belongs to.
struct DumpObjectTerm {
  ObjectTerm Use;
  int64_t CountObj = 0;
  const datamodel::Column* Column = nullptr;
};

// A word with its uses: counts and contexts when asked, the groups when
// asked.
struct DumpTerm {
  object::Term Term;
  int64_t CountObj = 0;
  std::vector<std::string> Context;
  std::vector<DumpObjectTerm> ObjectTerms;
};

// The "term" record of a term document; "context" is null when empty.
struct TermApiData {
  int64_t ID = 0;
  std::string Term;
  int64_t Count = 0;
  std::vector<std::string> Context;

  static constexpr auto Fields() {
    using R = TermApiData;
    using record::Field;
    return record::Describe(Field("ID", &R::ID).Json("_id"), Field("Term", &R::Term).Json("term"),
                            Field("Count", &R::Count).Json("count"),
                            Field("Context", &R::Context).Json("context,nullempty"));
  }
};

struct TermApi {
  std::string Basetype = "term";
  TermApiData Term;

  static constexpr auto Fields() {
    using R = TermApi;
    using record::Field;
    return record::Describe(Field("Basetype", &R::Basetype).Json("_basetype"),
                            Field("Term", &R::Term).Json("term"));
  }
};

// The words of the ids, ordered by their text; with counts their use
// counts and contexts; with uses also the groups. No ids: none, without a
// query. Throws "loadTermsById failed: <cause>" and "loadTermsById failed
// with context error: <cause>".
std::vector<DumpTerm> loadTermsByIds(database::Tx& tx, std::span<const int64_t> ids, bool counts,
                                     bool uses);

// The context texts of a group of use rows, per mask of the object type
// that shows the column in its standard display or searches it: with a
// language "<mask>:<pool>:<lang>" and "<mask>:<pool>:<column>:<lang>",
// without "<mask>:<pool>" and "<mask>:<pool>:<column>". Throws
// "ColumnApiID %d not found" and "ColumnApiID %d not found in mask %q".
std::vector<std::string> contexts(const global::Context& ctx, const ObjectTerm& use);

// The term document of a loaded word, and its inspection form (the same
// record).
TermApi ObjectToApiIndex(const DumpTerm& t);
TermApi ObjectToApiDump(const DumpTerm& t);
// The document as JSON indented by three blanks per level.
std::string DebugApi(const DumpTerm& t);

}  // namespace vyro::object
