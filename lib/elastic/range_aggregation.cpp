/*
 * Turns range bounds into JSON values and writes the range aggregation from the entries its
 * builder methods collected. The kind of a bound is checked on construction, so Source() only asks
 * whether a value is there.
 */
#include "elastic/range_aggregation.h"

#include <chrono>

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

// The unnamed int only tells this constructor apart from the public template that delegates to it.
RangeBound::RangeBound(boost::json::value value, int) {
  switch (value.kind()) {
    case boost::json::kind::string:
    case boost::json::kind::int64:
    case boost::json::kind::double_:
    case boost::json::kind::null:
      value_ = std::move(value);
      break;
    default:
      break;
  }
}

RangeBound::RangeBound(const base::ZonedTime& time) {
  // The wall clock at the offset, written as if in UTC, then the offset in
  // place of the "Z".
  const auto local = std::chrono::floor<std::chrono::seconds>(time.Time) + time.Offset;
  std::string text = base::FormatRfc3339(local);
  text.pop_back();
  // An offset of 120 minutes is passed as 7200 seconds: 10:00:00 UTC became "12:00:00Z", lost its
  // "Z" and now gains "+02:00".
  base::AppendZoneOffset(text, static_cast<long>(time.Offset.count()) * 60, true, true, false,
                         false);
  value_ = boost::json::value(std::move(text));
}

boost::json::value RangeAggregation::Source() const {
  boost::json::object body;
  common_.PutCommon(body);
  PutIfSet(body, "keyed", keyed_);
  PutIfSet(body, "unmapped", unmapped_);
  if (ranges_.empty()) {
    body["ranges"] = nullptr;
  } else {
    boost::json::array ranges;
    ranges.reserve(ranges_.size());
    for (const auto& e : ranges_) {
      boost::json::object r;
      PutIfNotEmpty(r, "key", e.key);
      // An open side has no bound at all; a bound of a refused kind exists but holds no value.
      // Both leave the key out.
      if (e.from) PutIfSet(r, "from", e.from->Value());
      if (e.to) PutIfSet(r, "to", e.to->Value());
      ranges.push_back(std::move(r));
    }
    body["ranges"] = std::move(ranges);
  }
  return common_.Finish("range", std::move(body));
}

}  // namespace elastic
