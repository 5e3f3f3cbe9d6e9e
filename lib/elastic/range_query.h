// The range query: values of a field between bounds.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

// Written in the legacy form of from/to with inclusion flags, which the
// engine reads like gt/gte/lt/lte: a new query has no bounds and includes
// both ends.
class RangeQuery : public Query {
 public:
  explicit RangeQuery(std::string name) : name_(std::move(name)) {}

  // From and To set a bound and leave its inclusion flag.
  RangeQuery& From(boost::json::value from) {
    from_ = std::move(from);
    return *this;
  }
  RangeQuery& To(boost::json::value to) {
    to_ = std::move(to);
    return *this;
  }
  RangeQuery& Gt(boost::json::value from) { return From(std::move(from)).IncludeLower(false); }
  RangeQuery& Gte(boost::json::value from) { return From(std::move(from)).IncludeLower(true); }
  RangeQuery& Lt(boost::json::value to) { return To(std::move(to)).IncludeUpper(false); }
  RangeQuery& Lte(boost::json::value to) { return To(std::move(to)).IncludeUpper(true); }
  RangeQuery& IncludeLower(bool include) {
    includeLower_ = include;
    return *this;
  }
  RangeQuery& IncludeUpper(bool include) {
    includeUpper_ = include;
    return *this;
  }
  RangeQuery& TimeZone(std::string timeZone) {
    timeZone_ = std::move(timeZone);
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
  // "boost", "include_lower", "include_upper", "_name"}}}: "from" and "to"
  // always (null for an open end), both flags always. "_name" goes inside
  // the field's object with the other options: the engine refuses it
  // beside the field's key.
  boost::json::value Source() const override;

 private:
  std::string name_;
  boost::json::value from_;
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
