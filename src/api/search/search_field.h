// search: the search fields of every table of the committed data model:
// the names a search request, a sort, an aggregation, a field list or an
// export may use, the query kinds each admits, and the engine query parts
// (terms, exists, range, change-log), sorts and aggregation names each
// builds.
//
// Contract: CompileSearchFields of a table builds the table's fields once
// per data model version and keeps them in the table's cache slot; the
// request compile merges the cached tables of a request's object types and
// takes the version's link-field aliases from the version's slot. Every
// cache is filled by one build that is published once, so any number of
// threads may compile the same fresh version at once; afterwards fields
// and tables are only read, from any thread. Fields point into the data
// model version they were built from and live as long as it does.
//
// Failures: plain base::Error values with the texts given below (callers
// wrap them with their own context); NestedQueryIn is typed (errors.h). A
// column type the factory does not know is base::Panic.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "api/search/query_type.h"
#include "api/search/request.h"
#include "core/global/context_fwd.h"
#include "elastic/interfaces.h"

namespace iso8601 {
struct Time;
}
namespace vyro::datamodel {
class Field;
class Table;
}  // namespace vyro::datamodel

namespace vyro::search {

using Sorts = std::vector<elastic::SorterPtr>;

// One searchable field of a table. The operations a field's kinds do not
// lead to are asked only after the lookup (Get) refused the kind; asked
// anyway they throw the lookup's "not allowed in context" error.
class SearchField {
 public:
  virtual ~SearchField() = default;

  virtual std::string APIname() const = 0;
  // The index field an aggregation of this field works on.
  virtual std::string AggName(const SearchOpts& opts) const;
  virtual elastic::QueryPtr ChangelogRangeQuery(const global::Context& ctx, const SearchOpts& opts,
                                                const SearchObject& element) const;
  virtual elastic::QueryPtr ExistsQuery(const SearchOpts& opts) const;
  // The mask field the search field was built for, or none.
  virtual const datamodel::Field* Field() const = 0;
  virtual bool FieldAllowed(QueryType kind) const = 0;
  // Whether a linked-object aggregation of the field has paths (the other
  // table of the field's column is hierarchical or polyhierarchical).
  virtual bool HasHierarchicalLinkedObjectAggregation() const;
  // Whether the field only offers a link mask's field to exports; field
  // patterns of searches pass over such fields.
  virtual bool ExportWrapper() const { return false; }
  virtual elastic::QueryPtr InQuery(const SearchOpts& opts,
                                    const std::vector<boost::json::value>& values) const;
  virtual std::string IndexName(const SearchOpts& opts) const = 0;
  virtual elastic::QueryPtr RangeQuery(const SearchOpts& opts, const SearchObject& element) const;
  virtual Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const;
  // For a field whose sort orders by the texts of other objects (linked
  // objects, parents): the index name of those objects' system object ids,
  // and whether the ids stand at the document's top (not in a nested
  // table's rows). None for the other fields.
  struct OthersIds {
    std::string Index;
    bool TopLevel = false;
  };
  virtual std::optional<OthersIds> SortsByOthers(const SearchOpts& opts) const;
  // The query of a text or match element in its mode ("Unsupported query
  // %q" for another); the "text" mode asks the engine's analyser.
  virtual elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& opts,
                                      const SearchObject& element) const;

 protected:
  // The "Field %q not allowed in context %q" error of this field.
  [[noreturn]] void refuse(QueryType kind) const;
};

using SearchFieldPtr = std::shared_ptr<const SearchField>;
using SearchFieldList = std::vector<SearchFieldPtr>;

// The names of the kinds the field admits, in kind order.
std::vector<std::string> CompileQueryTypes(const SearchField& field);

// Search fields by API name; Names() keeps the order of insertion. Append
// keeps the fields it is given; Merge only refers to the names and fields of
// the other table, which must outlive this one and stay unchanged (the
// cached tables of a version do). A table moves but is never copied.
class SearchFields {
 public:
  SearchFields() = default;
  SearchFields(SearchFields&&) = default;
  SearchFields& operator=(SearchFields&&) = default;
  SearchFields(const SearchFields&) = delete;
  SearchFields& operator=(const SearchFields&) = delete;

  // Adds each field under its API name unless the name is present: the
  // first field of a name stays.
  void Append(const SearchFieldList& fields);
  // Adds every entry of other whose name is not present, in other's order.
  void Merge(const SearchFields& other);
  // Throws "Field %q not found" and "Field %q not allowed in context %q".
  const SearchField& Get(std::string_view name, QueryType kind) const;
  // The field of that name, or none.
  const SearchField* Find(std::string_view name) const;
  // The names in the order they were added.
  std::vector<std::string> Names() const;
  size_t size() const { return order_.size(); }
  void reserve(size_t n);

 private:
  struct Owned {
    std::string name;
    SearchFieldPtr field;
  };
  struct Item {
    std::string_view name;
    const SearchField* field;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  std::deque<Owned> owned_;  // what Append added; elements never move
  std::vector<Item> order_;  // every entry in insertion order
  std::unordered_map<std::string_view, const SearchField*, Hash> byName_;
};

// The table's search fields, built on first use and kept on the table.
const SearchFields& CompileSearchFields(const datamodel::Table& table);

// A link column's short name resolved for a value: the field names it
// stands for. value is null when the element gives none.
using FieldNameAliasesFunc = std::function<std::vector<std::string>(
    const global::Context& ctx, const SearchFields& fields, const boost::json::value* value)>;
using FieldNameAliases = std::unordered_map<std::string, FieldNameAliasesFunc>;

// The fields and aliases of one request. Fields refers into the cached
// tables of the object types, which Keep holds alive.
struct RequestSearchFields {
  SearchFields Fields;
  std::shared_ptr<const FieldNameAliases> Aliases;
  std::shared_ptr<const void> Keep;
};

// Merges the search fields of the named object types (exact table names,
// "Unable to find objecttype: %q"), or of every object type of the context
// in list order when none is named, writing their names into objecttypes;
// the first field of a name wins. The aliases are those of the context's
// committed data model, built once per version.
RequestSearchFields CompileRequestSearchFields(const global::Context& ctx,
                                               std::vector<std::string>& objecttypes);

// ---- shared query parts -------------------------------------------------------

// {"terms": {index: values}}; above 65535 values a bool should of terms
// queries of 65535 values each (the last holds the rest).
elastic::QueryPtr inQuery(const std::string& index, const std::vector<boost::json::value>& values);
// The legacy range query: an absent bound is null (open); a flag counts
// only together with its bound, else the side is inclusive.
elastic::QueryPtr rangeQuery(const std::string& index,
                             const std::optional<boost::json::value>& from,
                             std::optional<bool> fromEquals,
                             const std::optional<boost::json::value>& to,
                             std::optional<bool> toEquals);

// Date bounds of partial precision. An absent value or an empty text is no
// date; other non-texts fail with "from \"%v\" must be string" (or "to"),
// texts that are no date with "from %q must be date: <cause>".
struct DateBounds {
  std::shared_ptr<const iso8601::Time> From;
  std::shared_ptr<const iso8601::Time> To;
};
DateBounds ParseDates(const std::optional<boost::json::value>& from,
                      const std::optional<boost::json::value>& to);
// The start of the from-date and the end of the to-date in seconds since
// 1970 (negative before).
struct DateSeconds {
  std::optional<int64_t> From;
  std::optional<int64_t> To;
};
DateSeconds parseDatesToInts(const std::optional<boost::json::value>& from,
                             const std::optional<boost::json::value>& to);

// ---- base fields of the base-index searches -----------------------------------

// The name forms of a base field.
enum class BaseFieldTyp : int {
  kPerSearchLang = 1,    // one index field per search language
  kPerFrontendLang = 2,  // one index field per front-end language
  kFulltext = 3,
  kKeyword = 4,  // keyword with text and sort subfields
  kPlain = 5,
};
// A field of the base index: indexName, when not empty, stands for name in
// the index name.
SearchFieldPtr NewBaseField(std::string name, BaseFieldTyp typ, std::vector<QueryType> allowed,
                            std::string indexName = {});

}  // namespace vyro::search
