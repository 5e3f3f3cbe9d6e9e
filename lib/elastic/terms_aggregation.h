// The terms aggregation: one bucket per value of a field, the most
// frequent first unless ordered otherwise.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "elastic/aggregation_base.h"

namespace elastic {

// Which values get a bucket. "include" is the regular expression when set,
// else the value list when it has any, else the partition when there are
// partitions; "exclude" the regular expression, else the value list.
struct TermsAggregationIncludeExclude {
  std::string Include;
  std::string Exclude;
  std::vector<boost::json::value> IncludeValues;
  std::vector<boost::json::value> ExcludeValues;
  int64_t Partition = 0;
  int64_t NumPartitions = 0;

  // The object of the "include" and "exclude" keys that apply.
  boost::json::value Source() const;
  // Copies those keys into target, replacing keys of the same name.
  void MergeInto(boost::json::object& target) const;
};

// One entry of "order": {Field: "asc" or "desc"}.
struct TermsOrder {
  std::string Field;
  bool Ascending = true;

  boost::json::value Source() const;
};

class TermsAggregation : public AggregationBuilder<TermsAggregation> {
 public:
  TermsAggregation() = default;
  explicit TermsAggregation(std::string field) { common_.field = std::move(field); }

  // The numbers are written when set and not negative.
  TermsAggregation& Size(int64_t size) {
    size_ = size;
    return *this;
  }
  TermsAggregation& ShardSize(int64_t size) {
    shardSize_ = size;
    return *this;
  }
  TermsAggregation& RequiredSize(int64_t size) {
    requiredSize_ = size;
    return *this;
  }
  TermsAggregation& MinDocCount(int64_t count) {
    minDocCount_ = count;
    return *this;
  }
  TermsAggregation& ShardMinDocCount(int64_t count) {
    shardMinDocCount_ = count;
    return *this;
  }
  TermsAggregation& ValueType(std::string valueType) {
    valueType_ = std::move(valueType);
    return *this;
  }
  TermsAggregation& ExecutionHint(std::string hint) {
    executionHint_ = std::move(hint);
    return *this;
  }
  // "depth_first" or "breadth_first", written as "collect_mode".
  TermsAggregation& CollectionMode(std::string mode) {
    collectionMode_ = std::move(mode);
    return *this;
  }
  TermsAggregation& ShowTermDocCountError(bool show) {
    showTermDocCountError_ = show;
    return *this;
  }

  // A regular expression of the values to count.
  TermsAggregation& Include(std::string regexp) {
    IncludeExcludeRecord().Include = std::move(regexp);
    return *this;
  }
  template <class... V>
  requires(std::constructible_from<boost::json::value, V>&&...)
      TermsAggregation& IncludeValues(V&&... values) {
    auto& list = IncludeExcludeRecord().IncludeValues;
    (list.emplace_back(std::forward<V>(values)), ...);
    return *this;
  }
  TermsAggregation& Exclude(std::string regexp) {
    IncludeExcludeRecord().Exclude = std::move(regexp);
    return *this;
  }
  template <class... V>
  requires(std::constructible_from<boost::json::value, V>&&...)
      TermsAggregation& ExcludeValues(V&&... values) {
    auto& list = IncludeExcludeRecord().ExcludeValues;
    (list.emplace_back(std::forward<V>(values)), ...);
    return *this;
  }
  TermsAggregation& Partition(int64_t partition) {
    IncludeExcludeRecord().Partition = partition;
    return *this;
  }
  TermsAggregation& NumPartitions(int64_t partitions) {
    IncludeExcludeRecord().NumPartitions = partitions;
    return *this;
  }
  TermsAggregation& IncludeExclude(TermsAggregationIncludeExclude record) {
    includeExclude_ = std::move(record);
    return *this;
  }

  // Each appends one order entry.
  TermsAggregation& Order(std::string key, bool ascending) {
    order_.push_back({std::move(key), ascending});
    return *this;
  }
  TermsAggregation& OrderByCount(bool ascending) { return Order("_count", ascending); }
  TermsAggregation& OrderByCountAsc() { return OrderByCount(true); }
  TermsAggregation& OrderByCountDesc() { return OrderByCount(false); }
  TermsAggregation& OrderByTerm(bool ascending) { return Order("_term", ascending); }
  TermsAggregation& OrderByTermAsc() { return OrderByTerm(true); }
  TermsAggregation& OrderByTermDesc() { return OrderByTerm(false); }
  TermsAggregation& OrderByKey(bool ascending) { return Order("_key", ascending); }
  TermsAggregation& OrderByKeyAsc() { return OrderByKey(true); }
  TermsAggregation& OrderByKeyDesc() { return OrderByKey(false); }
  TermsAggregation& OrderByAggregation(std::string name, bool ascending) {
    return Order(std::move(name), ascending);
  }
  TermsAggregation& OrderByAggregationAndMetric(const std::string& name, const std::string& metric,
                                                bool ascending) {
    return Order(name + "." + metric, ascending);
  }

  // {"terms": {"field", "script", "missing", "size", "shard_size",
  // "required_size", "min_doc_count", "shard_min_doc_count",
  // "show_term_doc_count_error", "collect_mode", "value_type", "order":
  // [...], "include", "exclude", "execution_hint"}, "aggregations", "meta"}.
  boost::json::value Source() const override;

 private:
  TermsAggregationIncludeExclude& IncludeExcludeRecord() {
    if (!includeExclude_) includeExclude_.emplace();
    return *includeExclude_;
  }

  std::optional<int64_t> size_;
  std::optional<int64_t> shardSize_;
  std::optional<int64_t> requiredSize_;
  std::optional<int64_t> minDocCount_;
  std::optional<int64_t> shardMinDocCount_;
  std::string valueType_;
  std::string executionHint_;
  std::string collectionMode_;
  std::optional<bool> showTermDocCountError_;
  std::optional<TermsAggregationIncludeExclude> includeExclude_;
  std::vector<TermsOrder> order_;
};

inline std::shared_ptr<TermsAggregation> NewTermsAggregation() {
  return std::make_shared<TermsAggregation>();
}
inline std::shared_ptr<TermsAggregation> NewTermsAggregation(std::string field) {
  return std::make_shared<TermsAggregation>(std::move(field));
}

}  // namespace elastic
