// suggest: type-ahead suggestions for a search box: completions of the
// last word typed (token suggestions, from the term documents of the base
// index, within the contexts of the user's best masks, each kept only when
// an object the user may read holds it in a column its mask offers),
// values of chosen fields of matching objects (field suggestions) and
// matching objects of given object types (linked-object suggestions), both
// through the object search with its read filter.
//
// Contract: Suggest runs on the request's task in the caller's read
// transaction and reads the session, the base configuration, the data
// model, the object type and pool lists, the timers (base::Panic "No
// Timers in context" without them) and the system configuration of the
// transaction's context; the read filter's collection read-back of token
// suggestions runs on a thread of its own beside the token search and is
// joined before Suggest goes on. The request is changed in place (limit, object types and the
// members filled while it is served). Failures are plain base::Error
// values with the texts given below; the answer gathered until then is
// left in the answer record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::bestmask {
class BestMaskFilter;
}
namespace vyro::datamodel {
class Mask;
}

namespace vyro::search {

// The languages that the index keys of a column's words name: none for
// plain texts and the comment, one each for localized texts, either for
// the other columns (custom data holds both).
enum class WordLangs { kNone, kEach, kEither };

struct OfferedColumn {
  int64_t ApiId = 0;
  WordLangs Langs = WordLangs::kEither;
};

struct SuggestReq {
  std::vector<std::string> ObjectTypes;  // empty: all object types of the context
  std::string Query;
  bool TokensDontSplitQuery = false;
  std::optional<bool> Tokens;  // absent or null: true
  std::vector<std::string> Fields;
  bool FieldsSuggest = false;
  std::vector<int64_t> PoolIds;
  std::vector<std::string> Languages;
  std::optional<std::vector<std::string>> LinkedObjectTypes;  // null: no linked objects
  bool AnalyzeWildcards = false;
  std::string TokensMode;  // "ngram" (also empty), "edgengram" or "exact"
  int64_t Timeout = 0;     // accepted, not used
  int64_t Limit = 0;       // 0: 10

  // Filled while the request is served.
  std::vector<std::string> queryParts;
  std::string lastQueryPart;
  std::vector<std::string> contextFilter;
  std::shared_ptr<const bestmask::BestMaskFilter> bestMaskFilter;
  // Per mask of the object types: the columns whose words the mask offers
  // (the comment column included).
  std::vector<std::pair<const datamodel::Mask*, std::vector<OfferedColumn>>> maskColumns;
};

// One completion of the last word: the highlighted term, the query parts
// with the last one replaced by the term, and the term's use count.
struct SuggestToken {
  std::string Suggest;
  std::vector<std::string> Tokens;
  int64_t Count = 0;

  static constexpr auto Fields() {
    using R = SuggestToken;
    using record::Field;
    return record::Describe(Field("Suggest", &R::Suggest).Json("suggest"),
                            Field("Tokens", &R::Tokens).Json("tokens"),
                            Field("Count", &R::Count).Json("count"));
  }
};

// A distinct value of a requested field and its highlighted fragment.
struct SuggestField {
  std::string Field;
  std::string Suggest;
};

// Each list is left out unless its part of the suggestions ran.
struct Suggestions {
  std::optional<std::vector<SuggestToken>> Tokens;
  std::optional<std::vector<SuggestField>> Fields;
  std::optional<std::vector<boost::json::value>> LinkedObjects;
};

struct SuggestRes {
  int64_t EsTime = 0;  // whole milliseconds of the token search's engine call
  bool TimedOut = false;
  search::Suggestions Suggestions;

  static constexpr auto Fields() {
    using R = SuggestRes;
    using record::Field;
    return record::Describe(Field("EsTime", &R::EsTime).Json("es_time"),
                            Field("TimedOut", &R::TimedOut).Json("timed_out"),
                            Field("Suggestions", &R::Suggestions).Json("suggestions"));
  }
};

// The suggestions of the request into res: a limit of 0 becomes 10; the
// query split into its parts; the context filter; then token suggestions
// (unless "tokens" is false), field suggestions (with "fields_suggest")
// and linked-object suggestions (unless "linked_objecttypes" is null).
// Throws "Context filter couldn't be built: ..." around "Compiling best
// mask filter failed: ...", "Getting search fields failed: ...", "Getting
// search field failed: ...", "Objecttype %q not found" or the language
// error; "Unknown tokens_mode %q"; "Error reading term from source: ...";
// and the errors of the engine and of the object search as they are.
void Suggest(database::Tx& tx, SuggestReq& req, SuggestRes& res);

// Fills bestMaskFilter and contextFilter of the request (and its object
// types when none are named).
void compileContextFilter(const global::Context& ctx, SuggestReq& req);

void suggestTokens(const global::Context& ctx, SuggestRes& res, SuggestReq& req);
void suggestFields(const global::Context& ctx, SuggestRes& res, SuggestReq& req);
void suggestLinkedObjects(const global::Context& ctx, SuggestRes& res, SuggestReq& req);

}  // namespace vyro::search

template <>
struct record::FieldsOf<vyro::search::SuggestReq> {
  static constexpr auto Fields() {
    using R = vyro::search::SuggestReq;
    using record::Field;
    return record::Describe(
        Field("ObjectTypes", &R::ObjectTypes).Json("objecttypes"),
        Field("Query", &R::Query).Json("query"),
        Field("TokensDontSplitQuery", &R::TokensDontSplitQuery).Json("tokens_dont_split_query"),
        Field("Tokens", &R::Tokens).Json("tokens"), Field("Fields", &R::Fields).Json("fields"),
        Field("FieldsSuggest", &R::FieldsSuggest).Json("fields_suggest"),
        Field("PoolIds", &R::PoolIds).Json("pool_ids"),
        Field("Languages", &R::Languages).Json("languages"),
        Field("LinkedObjectTypes", &R::LinkedObjectTypes).Json("linked_objecttypes"),
        Field("AnalyzeWildcards", &R::AnalyzeWildcards).Json("analyze_wildcards"),
        Field("TokensMode", &R::TokensMode).Json("tokens_mode"),
        Field("Timeout", &R::Timeout).Json("timeout"), Field("Limit", &R::Limit).Json("limit"));
  }
};

template <>
struct record::FieldsOf<vyro::search::SuggestField> {
  static constexpr auto Fields() {
    using R = vyro::search::SuggestField;
    using record::Field;
    return record::Describe(Field("Field", &R::Field).Json("field"),
                            Field("Suggest", &R::Suggest).Json("suggest"));
  }
};

template <>
struct record::FieldsOf<vyro::search::Suggestions> {
  static constexpr auto Fields() {
    using R = vyro::search::Suggestions;
    using record::Field;
    return record::Describe(
        Field("Tokens", &R::Tokens).Json("tokens,omitempty"),
        Field("Fields", &R::Fields).Json("fields,omitempty"),
        Field("LinkedObjects", &R::LinkedObjects).Json("linked_objects,omitempty"));
  }
};
