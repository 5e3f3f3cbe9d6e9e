// The field types behind SearchField and their constructors, for this
// package's .cpp files and tests only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "api/search/search_field.h"

namespace vyro::search {

// A set of query kinds.
class Kinds {
 public:
  constexpr Kinds() = default;
  constexpr Kinds(std::initializer_list<QueryType> kinds) {
    for (QueryType k : kinds) bits_ |= bit(k);
  }
  static constexpr Kinds All() {
    Kinds k;
    k.bits_ = 0x7fe;
    return k;
  }
  constexpr bool Has(QueryType k) const { return (bits_ & bit(k)) != 0; }
  constexpr Kinds operator|(Kinds o) const {
    Kinds k;
    k.bits_ = bits_ | o.bits_;
    return k;
  }

 private:
  static constexpr uint16_t bit(QueryType k) {
    const int v = static_cast<int>(k);
    return v >= kQueryTypeMin && v <= kQueryTypeMax ? static_cast<uint16_t>(1u << v) : 0;
  }
  uint16_t bits_ = 0;
};

inline constexpr Kinds kIdKinds{QueryType::EXPORT,      QueryType::QUERY_IN, QueryType::AGG_TERM,
                                QueryType::QUERY_RANGE, QueryType::FIELDS,   QueryType::SORT};
inline constexpr Kinds kPathKinds{QueryType::QUERY_IN, QueryType::AGG_TERM, QueryType::QUERY_RANGE,
                                  QueryType::FIELDS, QueryType::SORT};

// The data model field of a search field: a field of the version (not
// owned) or a copy made for the search field (owned).
using FieldRef = std::shared_ptr<const datamodel::Field>;
FieldRef Borrow(const datamodel::Field* field);

// The common record: parent, data model field and the own name part.
class FieldBase : public SearchField {
 public:
  FieldBase(std::string fieldName, SearchFieldPtr parent, FieldRef field)
      : fieldName_(std::move(fieldName)), parent_(std::move(parent)), field_(std::move(field)) {}

  const datamodel::Field* Field() const override { return field_.get(); }
  bool HasHierarchicalLinkedObjectAggregation() const override;

 protected:
  // The parent's API name and "."; empty without a parent.
  std::string apiPrefix() const;
  // The parent's index name and "."; empty without a parent.
  std::string indexPrefix(const SearchOpts& opts) const;

  std::string fieldName_;
  SearchFieldPtr parent_;
  FieldRef field_;
};

// The usual names and queries: API and index name the prefix, the own name
// part and a suffix; the aggregation on the index name; exists and terms
// queries on it.
class NamedField : public FieldBase {
 public:
  NamedField(std::string fieldName, SearchFieldPtr parent, FieldRef field, const char* suffix = "")
      : FieldBase(std::move(fieldName), std::move(parent), std::move(field)), suffix_(suffix) {}

  std::string APIname() const override;
  std::string IndexName(const SearchOpts& opts) const override;
  std::string AggName(const SearchOpts& opts) const override;
  elastic::QueryPtr ExistsQuery(const SearchOpts& opts) const override;
  elastic::QueryPtr InQuery(const SearchOpts& opts,
                            const std::vector<boost::json::value>& values) const override;

 protected:
  const char* suffix_;
};

// A text indexed once per search language L under I + "." + L: terms and
// text queries over those fields, sorts on their ".sort" keys.
class PerLanguageField : public NamedField {
 public:
  using NamedField::NamedField;
  elastic::QueryPtr InQuery(const SearchOpts& opts,
                            const std::vector<boost::json::value>& values) const override;
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& opts,
                              const SearchObject& element) const override;
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override;
};

// One search field per search language L: I + "." + L + tail.
Sorts sortPerLanguage(const std::vector<std::string>& langs, const std::string& index,
                      const std::string& tail, bool ascending);
Sorts sortOne(std::string index, bool ascending);
// {"bool": {"should": [terms on I + "." + L per language], "minimum_should_match": "1"}}.
elastic::QueryPtr termsPerLanguage(const std::vector<std::string>& langs, const std::string& index,
                                   const std::vector<boost::json::value>& values);
// The text query of a search element over word fields (the text split into
// words) and phrase fields (the text whole), in the element's mode; an
// unknown mode fails with "Unsupported query %q".
elastic::QueryPtr textQuery(const global::Context& ctx, const SearchObject& element,
                            const std::vector<std::string>& words,
                            const std::vector<std::string>& phrases);
// The facet index name: index + "._facet_term." + the first search
// language, or the text "._facet_term.<lang>" without one.
std::string facetName(const std::string& index, const SearchOpts& opts);

// ---- constructors ---------------------------------------------------------------

// The fields of one column of type columnType named name.
SearchFieldList newByType(const std::string& columnType, const std::string& name,
                          const SearchFieldPtr& parent, const FieldRef& field);

SearchFieldPtr newStringField(std::string name, SearchFieldPtr parent, FieldRef field, Kinds extra);
// Five date fields of rangeType 4, 0, 1, 2, 3.
void appendDateRangeFieldSuffix(SearchFieldList& out, const std::string& name,
                                const char* indexSuffix, const SearchFieldPtr& parent,
                                const FieldRef& field, Kinds extra);

void appendLinkField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                     const FieldRef& field);
void appendFileField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                     const FieldRef& field, bool topLevel);
void appendNestedField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                       const FieldRef& field, bool reverse);
void appendCustomField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                       const FieldRef& field);
// A link field that serves as parent only (no facet suffix).
SearchFieldPtr newLinkParent(std::string name, SearchFieldPtr parent, FieldRef field);

// The fields of a system column (the rule of its system column type).
void appendSystemFields(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                        const FieldRef& field);
SearchFieldPtr newSystemField(std::string name, SearchFieldPtr parent, FieldRef field, Kinds kinds);
// "_linked.<table>" (facet) and its id fields of a link column to table.
void appendLinkedObjectFields(SearchFieldList& out, const datamodel::Table& table,
                              const FieldRef& field);

}  // namespace vyro::search
