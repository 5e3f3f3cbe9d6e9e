#include "elastic/search_result.h"

#include <boost/json.hpp>

#include "base/error.h"

namespace elastic {

namespace json = boost::json;

Aggregations::Aggregations(json::object aggs)
    : aggs_(std::make_shared<const json::object>(std::move(aggs))) {}

std::optional<std::vector<TermsBucket>> Aggregations::Terms(std::string_view name) const {
  if (!aggs_) return std::nullopt;
  const json::value* agg = aggs_->if_contains(name);
  if (agg == nullptr || !agg->is_object()) return std::nullopt;
  const json::value* buckets = agg->get_object().if_contains("buckets");
  if (buckets == nullptr || !buckets->is_array()) return std::nullopt;
  std::vector<TermsBucket> out;
  out.reserve(buckets->get_array().size());
  for (const json::value& b : buckets->get_array()) {
    const json::object* o = b.if_object();
    const json::value* count = o != nullptr ? o->if_contains("doc_count") : nullptr;
    if (count == nullptr || !count->is_number()) {
      throw base::Error("aggregation " + std::string(name) + ": malformed bucket");
    }
    TermsBucket tb;
    if (const json::value* key = o->if_contains("key")) tb.Key = *key;
    tb.DocCount = count->to_number<int64_t>();
    out.push_back(std::move(tb));
  }
  return out;
}

SearchResult SearchResult::FromJson(const json::value& answer) {
  const json::object* o = answer.if_object();
  if (o == nullptr) throw base::Error("search answer is not an object");
  SearchResult r;
  if (const json::value* hits = o->if_contains("hits"); hits != nullptr && hits->is_object()) {
    const json::object& h = hits->get_object();
    if (const json::value* total = h.if_contains("total")) {
      if (total->is_number()) {
        r.TotalHits = total->to_number<int64_t>();
      } else if (const json::object* t = total->if_object()) {
        if (const json::value* v = t->if_contains("value"); v != nullptr && v->is_number()) {
          r.TotalHits = v->to_number<int64_t>();
        }
      }
    }
    if (const json::value* list = h.if_contains("hits"); list != nullptr && list->is_array()) {
      r.Hits.assign(list->get_array().begin(), list->get_array().end());
    }
  }
  if (const json::value* aggs = o->if_contains("aggregations");
      aggs != nullptr && aggs->is_object()) {
    r.Aggregations = elastic::Aggregations(aggs->get_object());
  }
  return r;
}

}  // namespace elastic
