// The range query in its legacy form: "from" and "to" with the two
// inclusion flags, always written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

class RangeQuery : public Query {
 public:
  // No bounds; both sides inclusive.
  explicit RangeQuery(std::string name) : name_(std::move(name)) {}

  // From and To set a bound and leave its flag; Gt/Gte and Lt/Lte set the
  // bound together with the flag.
  RangeQuery& From(boost::json::value v) {
    from_ = std::move(v);
    return *this;
  }
  RangeQuery& Gt(boost::json::value v) {
    from_ = std::move(v);
    includeLower_ = false;
    return *this;
  }
  RangeQuery& Gte(boost::json::value v) {
    from_ = std::move(v);
    includeLower_ = true;
    return *this;
  }
  RangeQuery& To(boost::json::value v) {
    to_ = std::move(v);
    return *this;
  }
  RangeQuery& Lt(boost::json::value v) {
    to_ = std::move(v);
    includeUpper_ = false;
    return *this;
  }
  RangeQuery& Lte(boost::json::value v) {
    to_ = std::move(v);
    includeUpper_ = true;
    return *this;
  }
  RangeQuery& IncludeLower(bool include) {
    includeLower_ = include;
    return *this;
  }
  RangeQuery& IncludeUpper(bool include) {
    includeUpper_ = include;
    return *this;
  }
  RangeQuery& TimeZone(std::string zone) {
    timeZone_ = std::move(zone);
    return *this;
  }
  RangeQuery& Format(std::string format) {
    format_ = std::move(format);
    return *this;
  }
  RangeQuery& Relation(std::string relation) {
    relation_ = std::move(relation);
    return *this;
  }
  RangeQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  RangeQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"range": {name: {"from", "to", "time_zone", "format", "relation",
  // "boost", "include_lower", "include_upper"}, "_name"}}: the bounds (null
  // when unset) and both flags always; "_name" beside the field key.
  boost::json::value Source() const override;

 private:
  std::string name_;
  boost::json::value from_;  // null: open
  boost::json::value to_;
  bool includeLower_ = true;
  bool includeUpper_ = true;
  std::string timeZone_;
  std::string format_;
  std::string relation_;
  std::optional<double> boost_;
  std::string queryName_;
};

inline std::shared_ptr<RangeQuery> NewRangeQuery(std::string name) {
  return std::make_shared<RangeQuery>(std::move(name));
}

}  // namespace elastic
