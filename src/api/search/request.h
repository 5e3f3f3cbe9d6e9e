// search request: the one request record of every search (SearchRequest)
// with its search elements, sort entries, aggregation requests and the
// common part of every search answer, and the small operations on it that
// the compile steps share: the limit, the search languages, the sort
// compile, the older "match" element form.
//
// Contract: a request serves one search at a time, on its request's task;
// the search changes it in place (type, limit, search list and the values
// that are never read from or written to JSON, below). Its JSON form is
// json::Encode / json::Decode of the descriptors: "objecttypes" (null when
// empty), "search", "generate_rights" and "include_deleted" are always
// written, every other key only when set. Failures are plain base::Error
// values with the texts given below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/vcontext/collect_fields.h"
#include "core/global/context_fwd.h"
#include "elastic/interfaces.h"
#include "elastic/point_in_time.h"
#include "record/record.h"

namespace elastic {
struct SearchResult;
}

namespace vyro::search {

class SearchFields;
struct RequestSearchFields;
struct SearchObject;

// The languages of a request: the search languages decide the per-language
// index fields, sorts and aggregation names; both are language codes.
struct SearchOpts {
  std::vector<std::string> SearchLangs;
  std::vector<std::string> FrontendLangs;
};

// A sort entry of a request.
struct SearchRequestSort {
  std::string Field{};
  // Not JSON: set by the sort compile from Order.
  bool Ascending = true;
  std::optional<bool> WithPath{};  // "with_path": absent, true or false
  std::string Language{};          // one database language code, or empty
  std::string Order{};             // "ASC" or "DESC" in any letter case; empty: ascending
  std::string Mode{};
  // Not JSON: a sort by linked objects' texts orders by their system object
  // ids instead, as their id stubs show them (set for a user who may not
  // read all of them).
  bool ByLinkedId = false;

  static constexpr auto Fields() {
    using S = SearchRequestSort;
    using record::Field;
    return record::Describe(Field("Field", &S::Field).Json("field,omitempty"),
                            Field("Language", &S::Language).Json("language,omitempty"),
                            Field("Order", &S::Order).Json("order,omitempty"),
                            Field("WithPath", &S::WithPath).Json("with_path,omitempty"),
                            Field("Mode", &S::Mode).Json("mode,omitempty"));
  }
};

// One requested range of a date-range facet.
struct SearchReqAggDateRange {
  std::string From;
  std::string To;
  // Not JSON: the bounds in seconds since 1970 as the engine was asked.
  std::optional<int64_t> fromUnix;
  std::optional<int64_t> toUnix;

  static constexpr auto Fields() {
    using R = SearchReqAggDateRange;
    using record::Field;
    return record::Describe(Field("From", &R::From).Json("from"), Field("To", &R::To).Json("to"));
  }
};

// A facet request, the value under its name in "aggregations".
struct SearchReqAgg {
  std::string Field;
  std::string ValueField;
  std::string ObjectType;
  int64_t Limit = 0;  // 0: 10
  int64_t Offset = 0;
  std::string Sort;
  std::string Type;
  std::string Format;
  std::string Include;
  std::string Language;
  record::Nullable<int64_t> FilterParent;  // absent, null or an id
  std::vector<SearchReqAggDateRange> Ranges;

  // Limit, or 10 when it is 0.
  int64_t CompileLimit() const { return Limit == 0 ? 10 : Limit; }

  static constexpr auto Fields() {
    using A = SearchReqAgg;
    using record::Field;
    return record::Describe(Field("Field", &A::Field).Json("field,omitempty"),
                            Field("ValueField", &A::ValueField).Json("value_field,omitempty"),
                            Field("ObjectType", &A::ObjectType).Json("objecttype,omitempty"),
                            Field("Limit", &A::Limit).Json("limit,omitempty"),
                            Field("Offset", &A::Offset).Json("offset,omitempty"),
                            Field("Sort", &A::Sort).Json("sort,omitempty"),
                            Field("Type", &A::Type).Json("type,omitempty"),
                            Field("Format", &A::Format).Json("format,omitempty"),
                            Field("Include", &A::Include).Json("include,omitempty"),
                            Field("Language", &A::Language).Json("language,omitempty"),
                            Field("FilterParent", &A::FilterParent).Json("filter_parent"),
                            Field("Ranges", &A::Ranges).Json("ranges,omitempty"));
  }
};

// The highlight a search asks the engine for; set in code only.
struct SearchHighlight {
  std::string PreTag;   // empty: "<em>"
  std::string PostTag;  // empty: "</em>"
  bool EscapeHTML = false;
};

struct SearchRequest {
  std::string Type;  // empty: "object"
  std::vector<std::string> ObjectTypes;
  std::vector<SearchObject> Search;
  int64_t Offset = 0;
  std::optional<bool> BestMaskFilter;  // absent: true
  bool GenerateRights = false;
  std::optional<int64_t> Limit;  // absent: the default of the search
  std::string Format;
  std::vector<std::string> Languages;
  std::vector<SearchRequestSort> Sort;
  bool IncludeDeleted = false;
  std::map<std::string, SearchReqAgg> Aggregations;
  std::vector<vcontext::SearchRequestField> Fields;  // the collect-field entries
  std::string Field;                                 // the field whose values a sub-search delivers
  std::vector<std::string> IncludeFields;
  std::vector<std::string> ExcludeFields;
  std::optional<elastic::PointInTime> PointInTime;
  std::vector<boost::json::value> SearchAfter;

  // ---- not JSON: what the search works out --------------------------------
  int64_t CompiledLimit = 0;
  std::optional<SearchHighlight> Highlight;
  vcontext::CollectFields CollectFields;
  // The fields and aliases the names of the request resolve through; set
  // before the body is built (CompileSearchFields).
  std::shared_ptr<const RequestSearchFields> RequestFields;
  bool IsSubSearch = false;
  std::vector<std::string> SourceFields;  // "_source" includes; empty: the whole source
  // Fields the hits carry from the engine's doc values ("docvalue_fields");
  // with them and no SourceFields the hits carry no source.
  std::vector<std::string> DocvalueFields;
  std::string ResolvedField;  // the API name of Field
  std::string Index;          // empty: the object read index

  // The limit given, else def; a maximum other than -1 caps it. Stored as
  // CompiledLimit. A maximum below -1 is base::Panic "max or limit < 0".
  int64_t CompileLimit(int64_t def, int64_t max);
  bool NeedsChangelog() const;
  bool NeedsOwner() const;
  void AddSearchObject(const SearchObject& element);
  // The engine sorts of the sort entries in order (each entry's language
  // applied). Throws the lookup error wrapped "field %q is not valid for
  // \"sort\"", "Unknown sort order %q" and the language errors.
  std::vector<elastic::SorterPtr> Sorter(const global::Context& ctx, const SearchOpts& opts,
                                         const SearchFields& fields);
};

// One element of a search list. Its "type" says which keys count ("in",
// "text", "match", "range", "nested", "complex", "changelog_range"); an
// element with a Prepared query contributes that query whatever its type.
// A bound or flag that the element does not give is absent; a JSON null
// bound counts as absent.
struct SearchObject {
  std::string Type{};
  std::vector<std::string> Fields{};
  std::string Bool{};  // "must" (also when empty), "should" or "must_not"
  std::string Mode{};
  std::vector<std::string> Languages{};
  std::vector<boost::json::value> In{};  // null values allowed
  std::optional<SearchRequest> Subsearch{};
  std::string ObjectType{};
  bool IncludePath = false;
  bool Phrase = false;
  std::vector<SearchObject> Search{};  // of "nested" and "complex"
  std::string Path{};
  std::string Field{};  // "field" of a range element
  std::optional<boost::json::value> From{};
  std::optional<boost::json::value> To{};
  std::optional<bool> FromEquals{};
  std::optional<bool> ToEquals{};
  int64_t User = 0;         // "user" of a changelog_range element; 0: none
  std::string Operation{};  // "operation"
  std::string Comment{};    // "comment"
  std::string Query{};      // "query": the text mode
  std::string String{};     // "string": the search text
  // Not JSON: a query built in code, contributed as it is.
  elastic::QueryPtr Prepared{};

  // Turns a "match" element's "mode" and "phrase" into the "query" of a
  // text element; other types are left alone. Throws "Match mode %q not
  // supported".
  void MatchCompat();
  // The options for this element: opts, or with the element's "languages"
  // as the search languages (each a database language, else "Search.Language
  // %q not in database languages").
  SearchOpts setLanguages(const global::Context& ctx, const SearchOpts& opts) const;
};

// Fills the request's search fields and aliases from its object types
// (all of the context's, written into "objecttypes", when none is named).
// Throws "Unable to find objecttype: %q".
void CompileSearchFields(const global::Context& ctx, SearchRequest& request);

// The options of a request's "languages": the search languages are the
// entries given (each a database language code of the base configuration,
// else "Search.Language %q not in base config database languages"; empty
// entries skipped), else the session user's search languages, else the
// database languages; the front-end languages are the session user's
// front-end language, when set, and the configured front-end languages.
SearchOpts SearchOptsForLang(const global::Context& ctx, const std::vector<std::string>& languages);
// opts with the search languages narrowed to code; an empty code keeps
// them. Throws "Search.Language %q not in database languages".
SearchOpts setLanguage(const global::Context& ctx, const SearchOpts& opts, const std::string& code);

// The common part of every search answer.
struct SearchResponseCommon {
  std::string Type;
  std::vector<std::string> ObjectTypes;
  std::string Language;
  int64_t Count = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Format;
  boost::json::object Aggregations;  // by name, the facet results
  std::optional<elastic::PointInTime> PointInTime;

  static constexpr auto Fields() {
    using C = SearchResponseCommon;
    using record::Field;
    return record::Describe(Field("Type", &C::Type).Json("type,omitempty"),
                            Field("ObjectTypes", &C::ObjectTypes).Json("objecttypes,omitempty"),
                            Field("Language", &C::Language).Json("language,omitempty"),
                            Field("Count", &C::Count).Json("count"),
                            Field("Offset", &C::Offset).Json("offset"),
                            Field("Limit", &C::Limit).Json("limit"),
                            Field("Format", &C::Format).Json("format,omitempty"),
                            Field("Aggregations", &C::Aggregations).Json("aggregations,omitempty"),
                            Field("PointInTime", &C::PointInTime).Json("point_in_time,omitempty"));
  }
};

// What every kind of search answers.
class SearchResponse {
 public:
  virtual ~SearchResponse() = default;
  // The decoded engine answer, or nullptr when none was asked for.
  virtual const elastic::SearchResult* GetElasticSearchResult() const = 0;
  // The answer's JSON form (the engine answer is not part of it).
  virtual boost::json::value ToJson() const = 0;
  // Appends the answer's JSON text, as the API writes it (compact, no HTML
  // escaping); by default the text of ToJson.
  virtual void WriteJson(std::string& out) const;
};
using SearchResponsePtr = std::unique_ptr<SearchResponse>;

}  // namespace vyro::search

template <>
struct record::FieldsOf<vyro::search::SearchRequest> {
  static constexpr auto Fields() {
    using R = vyro::search::SearchRequest;
    using record::Field;
    return record::Describe(
        Field("Type", &R::Type).Json("type,omitempty"),
        Field("ObjectTypes", &R::ObjectTypes).Json("objecttypes,nullempty"),
        Field("Search", &R::Search).Json("search"),
        Field("Offset", &R::Offset).Json("offset,omitempty"),
        Field("BestMaskFilter", &R::BestMaskFilter).Json("best_mask_filter,omitempty"),
        Field("GenerateRights", &R::GenerateRights).Json("generate_rights"),
        Field("Limit", &R::Limit).Json("limit,omitempty"),
        Field("Format", &R::Format).Json("format,omitempty"),
        Field("Languages", &R::Languages).Json("languages,omitempty"),
        Field("Sort", &R::Sort).Json("sort,omitempty"),
        Field("IncludeDeleted", &R::IncludeDeleted).Json("include_deleted"),
        Field("Aggregations", &R::Aggregations).Json("aggregations,omitempty"),
        Field("Fields", &R::Fields).Json("fields,omitempty"),
        Field("Field", &R::Field).Json("field,omitempty"),
        Field("IncludeFields", &R::IncludeFields).Json("include_fields,omitempty"),
        Field("ExcludeFields", &R::ExcludeFields).Json("exclude_fields,omitempty"),
        Field("PointInTime", &R::PointInTime).Json("point_in_time,omitempty"),
        Field("SearchAfter", &R::SearchAfter).Json("search_after,omitempty"));
  }
};

template <>
struct record::FieldsOf<vyro::search::SearchObject> {
  static constexpr auto Fields() {
    using O = vyro::search::SearchObject;
    using record::Field;
    return record::Describe(Field("Type", &O::Type).Json("type,omitempty"),
                            Field("Fields", &O::Fields).Json("fields,omitempty"),
                            Field("Bool", &O::Bool).Json("bool,omitempty"),
                            Field("Mode", &O::Mode).Json("mode,omitempty"),
                            Field("String", &O::String).Json("string,omitempty"),
                            Field("Query", &O::Query).Json("query,omitempty"),
                            Field("Languages", &O::Languages).Json("languages,omitempty"),
                            Field("In", &O::In).Json("in,omitempty"),
                            Field("Subsearch", &O::Subsearch).Json("subsearch,omitempty"),
                            Field("ObjectType", &O::ObjectType).Json("objecttype,omitempty"),
                            Field("IncludePath", &O::IncludePath).Json("include_path,omitempty"),
                            Field("Phrase", &O::Phrase).Json("phrase,omitempty"),
                            Field("Search", &O::Search).Json("search,omitempty"),
                            Field("Path", &O::Path).Json("path,omitempty"),
                            Field("From", &O::From).Json("from,omitempty"),
                            Field("To", &O::To).Json("to,omitempty"),
                            Field("FromEquals", &O::FromEquals).Json("from_equals,omitempty"),
                            Field("ToEquals", &O::ToEquals).Json("to_equals,omitempty"),
                            Field("Field", &O::Field).Json("field,omitempty"),
                            Field("Operation", &O::Operation).Json("operation,omitempty"),
                            Field("Comment", &O::Comment).Json("comment,omitempty"),
                            Field("User", &O::User).Json("user,omitempty"));
  }
};
