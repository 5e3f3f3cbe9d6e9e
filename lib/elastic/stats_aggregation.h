// The stats aggregation: count, min, max, avg and sum of a field's values.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "elastic/aggregation_base.h"

namespace elastic {

class StatsAggregation : public AggregationBuilder<StatsAggregation> {
 public:
  StatsAggregation& Format(std::string format) {
    format_ = std::move(format);
    return *this;
  }

  // {"stats": {"field", "script", "format", "missing"}, "aggregations",
  // "meta"}.
  boost::json::value Source() const override;

 private:
  std::string format_;
};

inline std::shared_ptr<StatsAggregation> NewStatsAggregation() {
  return std::make_shared<StatsAggregation>();
}

}  // namespace elastic
