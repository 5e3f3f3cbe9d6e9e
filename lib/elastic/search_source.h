// The body of a search request (SearchSource), and what it carries besides
// its components: inner hits (InnerHit, a body of their own), field
// collapsing (CollapseBuilder) and index boosts (IndexBoost, IndexBoosts).
//
// A body is filled by the one caller that builds the request and turned into
// its value by Source, usually once. Children are held by shared pointer
// (a change after adding shows); Highlighter(), FetchSource(flag) and the
// default rescore window change the held highlight, source filter and
// rescores themselves.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "elastic/docvalue_field.h"
#include "elastic/fetch_source_context.h"
#include "elastic/highlight.h"
#include "elastic/interfaces.h"
#include "elastic/point_in_time.h"
#include "elastic/rescore.h"
#include "elastic/runtime_mappings.h"
#include "elastic/script.h"
#include "elastic/sort.h"

namespace elastic {

class InnerHit;
class CollapseBuilder;

struct IndexBoost {
  std::string Index;
  double Boost = 0;

  // {Index: Boost}
  boost::json::value Source() const;
};

struct IndexBoosts {
  std::vector<IndexBoost> Entries;

  // The entries' values in order; null for none.
  boost::json::value Source() const;
};

class SearchSource {
 public:
  SearchSource& Query(QueryPtr query) {
    query_ = std::move(query);
    return *this;
  }
  SearchSource& PostFilter(QueryPtr filter) {
    postFilter_ = std::move(filter);
    return *this;
  }
  SearchSource& Slice(QueryPtr slice) {
    slice_ = std::move(slice);
    return *this;
  }
  // -1: unset (the engine's default applies).
  SearchSource& From(int64_t from) {
    from_ = from;
    return *this;
  }
  SearchSource& Size(int64_t size) {
    size_ = size;
    return *this;
  }
  SearchSource& Explain(bool flag) {
    explain_ = flag;
    return *this;
  }
  SearchSource& Version(bool flag) {
    version_ = flag;
    return *this;
  }
  SearchSource& SeqNoAndPrimaryTerm(bool flag) {
    seqNoAndPrimaryTerm_ = flag;
    return *this;
  }
  SearchSource& TrackScores(bool flag) {
    trackScores_ = flag;
    return *this;
  }
  // Written only when true.
  SearchSource& Profile(bool flag) {
    profile_ = flag;
    return *this;
  }

  // Appends a SortInfo with that field and direction.
  SearchSource& Sort(std::string field, bool ascending);
  // Appends a copy of info.
  SearchSource& SortWithInfo(const SortInfo& info);
  template <class... S>
  requires(std::convertible_to<S, SorterPtr>&&...) SearchSource& SortBy(S&&... sorters) {
    (sorters_.emplace_back(std::forward<S>(sorters)), ...);
    return *this;
  }

  // A boolean or a number, written as given.
  SearchSource& TrackTotalHits(boost::json::value value) {
    trackTotalHits_ = std::move(value);
    return *this;
  }
  template <class... V>
  requires(std::constructible_from<boost::json::value, V>&&...)
      SearchSource& SearchAfter(V&&... values) {
    (searchAfter_.emplace_back(std::forward<V>(values)), ...);
    return *this;
  }
  SearchSource& MinScore(double score) {
    minScore_ = score;
    return *this;
  }
  SearchSource& Timeout(std::string timeout) {
    timeout_ = std::move(timeout);
    return *this;
  }
  SearchSource& TimeoutInMillis(int64_t millis) { return Timeout(std::to_string(millis) + "ms"); }
  SearchSource& TerminateAfter(int64_t n) {
    terminateAfter_ = n;
    return *this;
  }

  template <std::convertible_to<std::string>... S>
  SearchSource& StoredFields(S&&... names) {
    if (!storedFields_) storedFields_.emplace();
    (storedFields_->emplace_back(std::forward<S>(names)), ...);
    return *this;
  }
  SearchSource& StoredField(std::string name) { return StoredFields(std::move(name)); }
  // "stored_fields": [] (no stored field at all).
  SearchSource& NoStoredFields() {
    storedFields_.emplace();
    return *this;
  }

  template <std::convertible_to<std::string>... S>
  SearchSource& DocvalueFields(S&&... names) {
    (docvalueFields_.push_back({std::string(std::forward<S>(names)), {}}), ...);
    return *this;
  }
  SearchSource& DocvalueField(std::string name) { return DocvalueFields(std::move(name)); }
  template <class... F>
  requires(std::convertible_to<F, elastic::DocvalueField>&&...)
      SearchSource& DocvalueFieldsWithFormat(F&&... fields) {
    (docvalueFields_.emplace_back(std::forward<F>(fields)), ...);
    return *this;
  }
  SearchSource& DocvalueFieldWithFormat(elastic::DocvalueField field) {
    return DocvalueFieldsWithFormat(std::move(field));
  }

  template <class... F>
  requires(std::convertible_to<F, std::shared_ptr<const elastic::ScriptField>>&&...)
      SearchSource& ScriptFields(F&&... fields) {
    (scriptFields_.emplace_back(std::forward<F>(fields)), ...);
    return *this;
  }
  SearchSource& ScriptField(std::shared_ptr<const elastic::ScriptField> field) {
    return ScriptFields(std::move(field));
  }

  // Sets the flag of the held source filter, or holds a new filter with
  // that flag and no lists.
  SearchSource& FetchSource(bool flag);
  SearchSource& FetchSourceContext(std::shared_ptr<elastic::FetchSourceContext> filter) {
    fetchSource_ = std::move(filter);
    return *this;
  }
  // A new filter with the flag on and copies of the two lists.
  SearchSource& FetchSourceIncludeExclude(std::vector<std::string> includes,
                                          std::vector<std::string> excludes);

  // A second aggregation under a name replaces the first.
  SearchSource& Aggregation(std::string name, AggregationPtr aggregation) {
    aggregations_[std::move(name)] = std::move(aggregation);
    return *this;
  }

  SearchSource& Highlight(std::shared_ptr<elastic::Highlight> highlight) {
    highlight_ = std::move(highlight);
    return *this;
  }
  // The held highlight, first a new empty one when none is held.
  elastic::Highlight& Highlighter();

  SearchSource& GlobalSuggestText(std::string text) {
    globalSuggestText_ = std::move(text);
    return *this;
  }
  SearchSource& Suggester(SuggesterPtr suggester) {
    suggesters_.push_back(std::move(suggester));
    return *this;
  }

  SearchSource& Rescorer(std::shared_ptr<Rescore> rescore) {
    rescores_.push_back(std::move(rescore));
    return *this;
  }
  SearchSource& ClearRescorers() {
    rescores_.clear();
    return *this;
  }
  // Handed to every rescore step without a window of its own.
  SearchSource& DefaultRescoreWindowSize(int n) {
    defaultRescoreWindowSize_ = n;
    return *this;
  }

  SearchSource& IndexBoost(std::string index, double boost) {
    indexBoosts_.Entries.push_back({std::move(index), boost});
    return *this;
  }
  template <class... B>
  requires(std::convertible_to<B, elastic::IndexBoost>&&...)
      SearchSource& IndexBoosts(B&&... boosts) {
    (indexBoosts_.Entries.emplace_back(std::forward<B>(boosts)), ...);
    return *this;
  }

  template <std::convertible_to<std::string>... S>
  SearchSource& Stats(S&&... groups) {
    (stats_.emplace_back(std::forward<S>(groups)), ...);
    return *this;
  }

  // A later inner hit under a name replaces the earlier.
  SearchSource& InnerHit(std::string name, std::shared_ptr<const elastic::InnerHit> hit);
  SearchSource& Collapse(std::shared_ptr<const CollapseBuilder> collapse);
  SearchSource& PointInTime(std::shared_ptr<const elastic::PointInTime> pit) {
    pointInTime_ = std::move(pit);
    return *this;
  }
  SearchSource& RuntimeMappings(std::shared_ptr<const elastic::RuntimeMappings> mappings) {
    runtimeMappings_ = std::move(mappings);
    return *this;
  }

  // The body's value; the first error of a component passes unchanged.
  // Written only what is set: a new body gives {}.
  boost::json::value Source() const;
  // The JSON text of Source's value.
  std::string MarshalJSON() const;

 private:
  QueryPtr query_;
  QueryPtr postFilter_;
  QueryPtr slice_;
  int64_t from_ = -1;
  int64_t size_ = -1;
  std::optional<bool> explain_;
  std::optional<bool> version_;
  std::optional<bool> seqNoAndPrimaryTerm_;
  std::optional<bool> trackScores_;
  bool profile_ = false;
  std::vector<SorterPtr> sorters_;
  std::optional<boost::json::value> trackTotalHits_;
  std::vector<boost::json::value> searchAfter_;
  std::optional<double> minScore_;
  std::string timeout_;
  std::optional<int64_t> terminateAfter_;
  std::optional<std::vector<std::string>> storedFields_;
  std::vector<elastic::DocvalueField> docvalueFields_;
  std::vector<std::shared_ptr<const elastic::ScriptField>> scriptFields_;
  std::shared_ptr<elastic::FetchSourceContext> fetchSource_;
  std::map<std::string, AggregationPtr> aggregations_;
  std::shared_ptr<elastic::Highlight> highlight_;
  std::string globalSuggestText_;
  std::vector<SuggesterPtr> suggesters_;
  std::vector<std::shared_ptr<Rescore>> rescores_;
  std::optional<int> defaultRescoreWindowSize_;
  elastic::IndexBoosts indexBoosts_;
  std::vector<std::string> stats_;
  std::map<std::string, std::shared_ptr<const elastic::InnerHit>> innerHits_;
  std::shared_ptr<const CollapseBuilder> collapse_;
  std::shared_ptr<const elastic::PointInTime> pointInTime_;
  std::shared_ptr<const elastic::RuntimeMappings> runtimeMappings_;
};

inline std::shared_ptr<SearchSource> NewSearchSource() { return std::make_shared<SearchSource>(); }

// An inner-hits request: hits of nested documents (Path) or of a child or
// parent type (Type) returned with each hit, from a body of its own. Path,
// Type and Name are its own; every other setter acts on its body exactly as
// the body's setter of that name does.
class InnerHit {
 public:
  InnerHit& Path(std::string path) {
    path_ = std::move(path);
    return *this;
  }
  InnerHit& Type(std::string type) {
    typ_ = std::move(type);
    return *this;
  }
  InnerHit& Name(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  const std::string& PathName() const { return path_; }
  const std::string& TypeName() const { return typ_; }

  InnerHit& Query(QueryPtr query) {
    source_.Query(std::move(query));
    return *this;
  }
  InnerHit& Collapse(std::shared_ptr<const CollapseBuilder> collapse) {
    source_.Collapse(std::move(collapse));
    return *this;
  }
  InnerHit& From(int64_t from) {
    source_.From(from);
    return *this;
  }
  InnerHit& Size(int64_t size) {
    source_.Size(size);
    return *this;
  }
  InnerHit& TrackScores(bool flag) {
    source_.TrackScores(flag);
    return *this;
  }
  InnerHit& Explain(bool flag) {
    source_.Explain(flag);
    return *this;
  }
  InnerHit& Version(bool flag) {
    source_.Version(flag);
    return *this;
  }
  template <std::convertible_to<std::string>... S>
  InnerHit& StoredFields(S&&... names) {
    source_.StoredFields(std::forward<S>(names)...);
    return *this;
  }
  InnerHit& StoredField(std::string name) { return StoredFields(std::move(name)); }
  InnerHit& NoStoredFields() {
    source_.NoStoredFields();
    return *this;
  }
  InnerHit& FetchSource(bool flag) {
    source_.FetchSource(flag);
    return *this;
  }
  InnerHit& FetchSourceContext(std::shared_ptr<elastic::FetchSourceContext> filter) {
    source_.FetchSourceContext(std::move(filter));
    return *this;
  }
  template <std::convertible_to<std::string>... S>
  InnerHit& DocvalueFields(S&&... names) {
    source_.DocvalueFields(std::forward<S>(names)...);
    return *this;
  }
  InnerHit& DocvalueField(std::string name) { return DocvalueFields(std::move(name)); }
  template <class... F>
  InnerHit& DocvalueFieldsWithFormat(F&&... fields) {
    source_.DocvalueFieldsWithFormat(std::forward<F>(fields)...);
    return *this;
  }
  InnerHit& DocvalueFieldWithFormat(elastic::DocvalueField field) {
    return DocvalueFieldsWithFormat(std::move(field));
  }
  template <class... F>
  InnerHit& ScriptFields(F&&... fields) {
    source_.ScriptFields(std::forward<F>(fields)...);
    return *this;
  }
  InnerHit& ScriptField(std::shared_ptr<const elastic::ScriptField> field) {
    return ScriptFields(std::move(field));
  }
  InnerHit& Sort(std::string field, bool ascending) {
    source_.Sort(std::move(field), ascending);
    return *this;
  }
  InnerHit& SortWithInfo(const SortInfo& info) {
    source_.SortWithInfo(info);
    return *this;
  }
  template <class... S>
  InnerHit& SortBy(S&&... sorters) {
    source_.SortBy(std::forward<S>(sorters)...);
    return *this;
  }
  InnerHit& Highlight(std::shared_ptr<elastic::Highlight> highlight) {
    source_.Highlight(std::move(highlight));
    return *this;
  }
  elastic::Highlight& Highlighter() { return source_.Highlighter(); }

  // The body's value with "name" when not empty (path and type are placed
  // by the enclosing body); null when the body's value is no object. The
  // body's error passes.
  boost::json::value Source() const;

 private:
  SearchSource source_;
  std::string path_;
  std::string typ_;
  std::string name_;
};

inline std::shared_ptr<InnerHit> NewInnerHit() { return std::make_shared<InnerHit>(); }

// Field collapsing: one top hit per value of a field.
// {"field" (always), "inner_hits", "max_concurrent_group_searches"}.
class CollapseBuilder {
 public:
  explicit CollapseBuilder(std::string field) : field_(std::move(field)) {}

  CollapseBuilder& Field(std::string field) {
    field_ = std::move(field);
    return *this;
  }
  CollapseBuilder& InnerHit(std::shared_ptr<const elastic::InnerHit> hit) {
    innerHit_ = std::move(hit);
    return *this;
  }
  CollapseBuilder& MaxConcurrentGroupRequests(int n) {
    maxConcurrentGroupRequests_ = n;
    return *this;
  }

  // The inner hit's error passes.
  boost::json::value Source() const;

 private:
  std::string field_;
  std::shared_ptr<const elastic::InnerHit> innerHit_;
  std::optional<int> maxConcurrentGroupRequests_;
};

inline std::shared_ptr<CollapseBuilder> NewCollapseBuilder(std::string field) {
  return std::make_shared<CollapseBuilder>(std::move(field));
}

}  // namespace elastic
