/*
 * Builds the body of a terms aggregation from the options that were set, then adds the order
 * entries and the include and exclude filters. The filter keys are merged straight into that body,
 * beside "size" and the others, while TermsAggregationIncludeExclude::Source gives them as an
 * object of their own through the same MergeInto.
 */
#include "elastic/terms_aggregation.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

namespace {

// Zero is written, so a min_doc_count of 0 reaches the body; -1 is dropped as if it had never been
// set.
void PutIfNotNegative(boost::json::object& out, std::string_view key,
                      const std::optional<int64_t>& v) {
  if (v && *v >= 0) out[key] = *v;
}

}  // namespace

void TermsAggregationIncludeExclude::MergeInto(boost::json::object& target) const {
  if (!Include.empty()) {
    target["include"] = Include;
  } else if (!IncludeValues.empty()) {
    target["include"] = boost::json::array(IncludeValues.begin(), IncludeValues.end());
  } else if (NumPartitions > 0) {
    // NumPartitions alone decides, so 10 partitions with Partition left at 0 give {"partition": 0,
    // "num_partitions": 10}.
    target["include"] = {{"partition", Partition}, {"num_partitions", NumPartitions}};
  }
  if (!Exclude.empty()) {
    target["exclude"] = Exclude;
  } else if (!ExcludeValues.empty()) {
    target["exclude"] = boost::json::array(ExcludeValues.begin(), ExcludeValues.end());
  }
}

boost::json::value TermsAggregationIncludeExclude::Source() const {
  boost::json::object o;
  MergeInto(o);
  return o;
}

boost::json::value TermsOrder::Source() const { return Wrap(Field, Ascending ? "asc" : "desc"); }

boost::json::value TermsAggregation::Source() const {
  boost::json::object body;
  common_.PutCommon(body);
  PutIfNotNegative(body, "size", size_);
  PutIfNotNegative(body, "shard_size", shardSize_);
  PutIfNotNegative(body, "required_size", requiredSize_);
  PutIfNotNegative(body, "min_doc_count", minDocCount_);
  PutIfNotNegative(body, "shard_min_doc_count", shardMinDocCount_);
  PutIfSet(body, "show_term_doc_count_error", showTermDocCountError_);
  PutIfNotEmpty(body, "collect_mode", collectionMode_);
  PutIfNotEmpty(body, "value_type", valueType_);
  if (!order_.empty()) {
    boost::json::array order;
    order.reserve(order_.size());
    // Entries keep the order of the calls, and a single one is still written as an array.
    for (const auto& o : order_) order.push_back(o.Source());
    body["order"] = std::move(order);
  }
  if (includeExclude_) includeExclude_->MergeInto(body);
  PutIfNotEmpty(body, "execution_hint", executionHint_);
  return common_.Finish("terms", std::move(body));
}

}  // namespace elastic
