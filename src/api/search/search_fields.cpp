/*
 * Keeps the table of search fields by name and builds the query, sort and name parts that the
 * field classes share. Append and Merge fill a SearchFields under one rule, the first field of a
 * name stays; Get then finds a field and checks the query kind before a caller asks it for a query
 * or a sort. Operations a field lacks end in the base class with the same error text as Get. Index
 * names are put together along the chain of parents, and the free functions at the end turn them
 * into terms, range and sort parts.
 */
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/search/fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "elastic/bool_query.h"
#include "elastic/exists_query.h"
#include "elastic/range_query.h"
#include "elastic/sort.h"
#include "elastic/terms_query.h"

namespace vyro::search {

std::string String(QueryType kind) {
  switch (kind) {
    case QueryType::QUERY_IN:
      return "QUERY_IN";
    case QueryType::QUERY_RANGE:
      return "QUERY_RANGE";
    case QueryType::QUERY_CHANGELOG_RANGE:
      return "QUERY_CHANGELOG_RANGE";
    case QueryType::QUERY_MATCH:
      return "QUERY_MATCH";
    case QueryType::AGG_TERM:
      return "AGG_TERM";
    case QueryType::AGG_LINKED_OBJECT:
      return "AGG_LINKED_OBJECT";
    case QueryType::AGG_DATE_RANGE:
      return "AGG_DATE_RANGE";
    case QueryType::FIELDS:
      return "FIELDS";
    case QueryType::SORT:
      return "SORT";
    case QueryType::EXPORT:
      return "EXPORT";
  }
  // Reached for values outside the enum, so that an error message can still name them: 42 gives
  // "42".
  return std::to_string(static_cast<int>(kind));
}

// ---- operations a field does not provide ------------------------------------------

void SearchField::refuse(QueryType kind) const {
  throw base::Error(base::Sprintf("Field %q not allowed in context %q", APIname(), String(kind)));
}

std::string SearchField::AggName(const SearchOpts&) const { refuse(QueryType::AGG_TERM); }
elastic::QueryPtr SearchField::ChangelogRangeQuery(const global::Context&, const SearchOpts&,
                                                   const SearchObject&) const {
  refuse(QueryType::QUERY_CHANGELOG_RANGE);
}
// There is no query kind for exists, so the refusal names QUERY_IN.
elastic::QueryPtr SearchField::ExistsQuery(const SearchOpts&) const { refuse(QueryType::QUERY_IN); }
bool SearchField::HasHierarchicalLinkedObjectAggregation() const { return false; }
std::optional<SearchField::OthersIds> SearchField::SortsByOthers(const SearchOpts&) const {
  return std::nullopt;
}
elastic::QueryPtr SearchField::InQuery(const SearchOpts&,
                                       const std::vector<boost::json::value>&) const {
  refuse(QueryType::QUERY_IN);
}
elastic::QueryPtr SearchField::RangeQuery(const SearchOpts&, const SearchObject&) const {
  refuse(QueryType::QUERY_RANGE);
}
Sorts SearchField::Sorter(const SearchOpts&, const SearchRequestSort&) const {
  refuse(QueryType::SORT);
}
elastic::QueryPtr SearchField::TextQuery(const global::Context&, const SearchOpts&,
                                         const SearchObject&) const {
  refuse(QueryType::QUERY_MATCH);
}

std::vector<std::string> CompileQueryTypes(const SearchField& field) {
  std::vector<std::string> names;
  // Walks the kinds by number, which is why the result is in kind order; a field that admits none
  // gives an empty list.
  for (int k = kQueryTypeMin; k <= kQueryTypeMax; ++k) {
    if (field.FieldAllowed(static_cast<QueryType>(k))) names.push_back(String(QueryType(k)));
  }
  return names;
}

// ---- the table --------------------------------------------------------------------

void SearchFields::Append(const SearchFieldList& fields) {
  for (const auto& f : fields) {
    // The name is stored before it is looked up, because the map key and the order entry are views
    // into the stored string. A deque leaves its other elements in place when one is added or
    // removed at the end, so earlier views stay valid.
    owned_.push_back({f->APIname(), f});
    const Item item{owned_.back().name, f.get()};
    if (byName_.try_emplace(item.name, item.field).second) {
      order_.push_back(item);
    } else {
      // The name was already taken: the map kept its old key, nothing refers to the new element,
      // and it can go again.
      owned_.pop_back();
    }
  }
}

void SearchFields::Merge(const SearchFields& other) {
  for (const Item& item : other.order_) {
    // Copies only the view and the pointer, both of which lead into storage held elsewhere; owned_
    // of this table does not grow.
    if (byName_.try_emplace(item.name, item.field).second) order_.push_back(item);
  }
}

void SearchFields::reserve(size_t n) {
  byName_.reserve(n);
  order_.reserve(n);
}

std::vector<std::string> SearchFields::Names() const {
  std::vector<std::string> names;
  names.reserve(order_.size());
  for (const Item& item : order_) names.emplace_back(item.name);
  return names;
}

const SearchField* SearchFields::Find(std::string_view name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

const SearchField& SearchFields::Get(std::string_view name, QueryType kind) const {
  const SearchField* f = Find(name);
  // A missing name is reported before the kind is looked at, so a field that exists but admits
  // nothing gives the second error, not this one.
  if (f == nullptr) throw base::Error(base::Sprintf("Field %q not found", name));
  if (!f->FieldAllowed(kind)) {
    throw base::Error(base::Sprintf("Field %q not allowed in context %q", name, String(kind)));
  }
  return *f;
}

// ---- the common record --------------------------------------------------------------

FieldRef Borrow(const datamodel::Field* field) {
  // Aliasing an empty owner: a plain pointer into the version, no count.
  return FieldRef(std::shared_ptr<void>(), field);
}

bool FieldBase::HasHierarchicalLinkedObjectAggregation() const {
  // Fields built without a data model field, or whose field has no column, have no other table to
  // ask.
  if (field_ == nullptr || field_->Column == nullptr) return false;
  const datamodel::Table* other = field_->Column->OtherTable;
  return other != nullptr && other->AnyHierarchical();
}

std::string FieldBase::apiPrefix() const {
  return parent_ == nullptr ? std::string() : parent_->APIname() + ".";
}

std::string FieldBase::indexPrefix(const SearchOpts& opts) const {
  // The parent's index name carries its own parent's prefix in turn, so nested prefixes build up
  // from the outermost field inwards. The API prefix is built the same way but from API names, and
  // the two may differ.
  return parent_ == nullptr ? std::string() : parent_->IndexName(opts) + ".";
}

std::string NamedField::APIname() const { return apiPrefix() + fieldName_ + suffix_; }
std::string NamedField::IndexName(const SearchOpts& opts) const {
  return indexPrefix(opts) + fieldName_ + suffix_;
}
std::string NamedField::AggName(const SearchOpts& opts) const { return IndexName(opts); }
elastic::QueryPtr NamedField::ExistsQuery(const SearchOpts& opts) const {
  return elastic::NewExistsQuery(IndexName(opts));
}
elastic::QueryPtr NamedField::InQuery(const SearchOpts& opts,
                                      const std::vector<boost::json::value>& values) const {
  return inQuery(IndexName(opts), values);
}

elastic::QueryPtr PerLanguageField::InQuery(const SearchOpts& opts,
                                            const std::vector<boost::json::value>& values) const {
  return termsPerLanguage(opts.SearchLangs, IndexName(opts), values);
}
elastic::QueryPtr PerLanguageField::TextQuery(const global::Context& ctx, const SearchOpts& opts,
                                              const SearchObject& e) const {
  std::vector<std::string> words;
  // One index name per search language, in request order: index "a.b" with languages "x" and "y"
  // gives "a.b.x" and "a.b.y".
  for (const auto& l : opts.SearchLangs) words.push_back(IndexName(opts) + "." + l);
  return textQuery(ctx, e, words, {});
}
Sorts PerLanguageField::Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const {
  return sortPerLanguage(opts.SearchLangs, IndexName(opts), ".sort", sort.Ascending);
}

// ---- shared query parts -------------------------------------------------------------

namespace {
constexpr size_t kMaxTerms = 65535;
}

elastic::QueryPtr inQuery(const std::string& index, const std::vector<boost::json::value>& values) {
  if (values.size() <= kMaxTerms) return elastic::NewTermsQuery(index, values);
  auto b = elastic::NewBoolQuery();
  // Steps through the values in full chunks: 70000 values give one query of 65535 and one of 4465.
  // The end is capped at the size, so the last chunk never reads past the vector.
  for (size_t at = 0; at < values.size(); at += kMaxTerms) {
    const size_t end = std::min(values.size(), at + kMaxTerms);
    b->Should(elastic::NewTermsQuery(
        index, std::vector<boost::json::value>(values.begin() + at, values.begin() + end)));
  }
  // One matching chunk is enough, which keeps the meaning of a single terms query.
  b->MinimumNumberShouldMatch(1);
  return b;
}

elastic::QueryPtr rangeQuery(const std::string& index,
                             const std::optional<boost::json::value>& from,
                             std::optional<bool> fromEquals,
                             const std::optional<boost::json::value>& to,
                             std::optional<bool> toEquals) {
  // A JSON null is no bound either.
  const bool hasFrom = from && !from->is_null(), hasTo = to && !to->is_null();
  auto r = elastic::NewRangeQuery(index);
  if (hasFrom) r->From(*from);
  if (hasTo) r->To(*to);
  // The optional flag is tested for presence here, not for its value: a given false makes the
  // bound exclusive, while an absent flag, or a flag without its bound, leaves it inclusive.
  r->IncludeLower(hasFrom && fromEquals ? *fromEquals : true);
  r->IncludeUpper(hasTo && toEquals ? *toEquals : true);
  return r;
}

Sorts sortOne(std::string index, bool ascending) {
  auto s = elastic::NewFieldSort(std::move(index));
  s->Order(ascending);
  return {s};
}

Sorts sortPerLanguage(const std::vector<std::string>& langs, const std::string& index,
                      const std::string& tail, bool ascending) {
  Sorts out;
  out.reserve(langs.size());
  for (const auto& l : langs) {
    // The sorts follow the order of the languages, so a later language only decides between
    // documents that are equal in the earlier ones. An empty language list gives no sort.
    auto s = elastic::NewFieldSort(index + "." + l + tail);
    s->Order(ascending);
    out.push_back(std::move(s));
  }
  return out;
}

elastic::QueryPtr termsPerLanguage(const std::vector<std::string>& langs, const std::string& index,
                                   const std::vector<boost::json::value>& values) {
  auto b = elastic::NewBoolQuery();
  // Each language goes through inQuery, so a long value list is split within each language.
  for (const auto& l : langs) b->Should(inQuery(index + "." + l, values));
  b->MinimumNumberShouldMatch(1);
  return b;
}

std::string facetName(const std::string& index, const SearchOpts& opts) {
  // Only the first search language counts: index "a.b" with languages "x" and "y" gives
  // "a.b._facet_term.x". Without languages the literal "<lang>" takes its place.
  return index + "._facet_term." + (opts.SearchLangs.empty() ? "<lang>" : opts.SearchLangs[0]);
}

}  // namespace vyro::search
