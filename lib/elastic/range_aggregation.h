// The range aggregation: one bucket per range of a field's values.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/times.h"
#include "elastic/aggregation_base.h"

namespace elastic {

// One bound of a range, as the caller's value kind writes it: texts and
// signed or floating numbers as they are, null as null (so an optional
// holding nothing writes null), a zoned time as RFC 3339 text in its own
// offset to whole seconds ("2021-05-05T12:00:00+02:00", "...Z" at offset
// 0). Booleans, unsigned numbers, lists and objects are no bound kind: such
// a bound is left out of its range, as if it were not set.
class RangeBound {
 public:
  template <class T>
  requires std::constructible_from<boost::json::value, T> RangeBound(T&& value)
      : RangeBound(boost::json::value(std::forward<T>(value)), 0) {}
  template <class T>
  RangeBound(const std::optional<T>& value)
      : RangeBound(value ? RangeBound(*value) : RangeBound(nullptr)) {}
  RangeBound(const base::ZonedTime& time);

  // The value to write, or nothing when the bound is left out.
  const std::optional<boost::json::value>& Value() const { return value_; }

 private:
  RangeBound(boost::json::value value, int);

  std::optional<boost::json::value> value_;
};

class RangeAggregation : public AggregationBuilder<RangeAggregation> {
 public:
  RangeAggregation& Keyed(bool keyed) {
    keyed_ = keyed;
    return *this;
  }
  RangeAggregation& Unmapped(bool unmapped) {
    unmapped_ = unmapped;
    return *this;
  }

  // Each appends one range. AddUnboundedTo and AddUnboundedFrom are named
  // after the side that stays open: AddUnboundedTo(from) sets the lower
  // bound, AddUnboundedFrom(to) the upper one.
  RangeAggregation& AddRange(RangeBound from, RangeBound to) {
    return Add("", std::move(from), std::move(to));
  }
  RangeAggregation& Between(RangeBound from, RangeBound to) {
    return Add("", std::move(from), std::move(to));
  }
  RangeAggregation& AddRangeWithKey(std::string key, RangeBound from, RangeBound to) {
    return Add(std::move(key), std::move(from), std::move(to));
  }
  RangeAggregation& BetweenWithKey(std::string key, RangeBound from, RangeBound to) {
    return Add(std::move(key), std::move(from), std::move(to));
  }
  RangeAggregation& AddUnboundedTo(RangeBound from) {
    return Add("", std::move(from), std::nullopt);
  }
  RangeAggregation& Gt(RangeBound from) { return Add("", std::move(from), std::nullopt); }
  RangeAggregation& AddUnboundedToWithKey(std::string key, RangeBound from) {
    return Add(std::move(key), std::move(from), std::nullopt);
  }
  RangeAggregation& GtWithKey(std::string key, RangeBound from) {
    return Add(std::move(key), std::move(from), std::nullopt);
  }
  RangeAggregation& AddUnboundedFrom(RangeBound to) { return Add("", std::nullopt, std::move(to)); }
  RangeAggregation& Lt(RangeBound to) { return Add("", std::nullopt, std::move(to)); }
  RangeAggregation& AddUnboundedFromWithKey(std::string key, RangeBound to) {
    return Add(std::move(key), std::nullopt, std::move(to));
  }
  RangeAggregation& LtWithKey(std::string key, RangeBound to) {
    return Add(std::move(key), std::nullopt, std::move(to));
  }

  // {"range": {"field", "script", "missing", "keyed", "unmapped", "ranges":
  // [{"key", "from", "to"}]}, "aggregations", "meta"}; "ranges" always,
  // null (not []) without a range.
  boost::json::value Source() const override;

 private:
  struct Entry {
    std::string key;
    std::optional<RangeBound> from;
    std::optional<RangeBound> to;
  };

  RangeAggregation& Add(std::string key, std::optional<RangeBound> from,
                        std::optional<RangeBound> to) {
    ranges_.push_back({std::move(key), std::move(from), std::move(to)});
    return *this;
  }

  std::optional<bool> keyed_;
  std::optional<bool> unmapped_;
  std::vector<Entry> ranges_;
};

inline std::shared_ptr<RangeAggregation> NewRangeAggregation() {
  return std::make_shared<RangeAggregation>();
}

}  // namespace elastic
