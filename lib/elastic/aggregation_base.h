// What the aggregation builders share: field, script, missing value,
// named sub-aggregations and meta, with their setters.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

class Script;

struct AggregationSettings {
  std::string field;
  std::shared_ptr<const Script> script;
  std::optional<boost::json::value> missing;
  std::map<std::string, AggregationPtr> subAggregations;
  boost::json::object meta;

  // "field" when not empty, "script" (its error passes) and "missing" when
  // set, into the kind's body.
  void PutCommon(boost::json::object& body) const;
  // {kind: body, "aggregations": {name: value}, "meta": meta}; the
  // sub-aggregations only when there is one, meta when it has an entry.
  boost::json::value Finish(std::string_view kind, boost::json::object body) const;
};

// The shared setters, returning the concrete builder D.
template <class D>
class AggregationBuilder : public Aggregation {
 public:
  D& Field(std::string field) {
    common_.field = std::move(field);
    return Self();
  }
  D& Script(std::shared_ptr<const elastic::Script> script) {
    common_.script = std::move(script);
    return Self();
  }
  D& Missing(boost::json::value missing) {
    common_.missing = std::move(missing);
    return Self();
  }
  // A second aggregation under a name replaces the first; null removes it.
  D& SubAggregation(std::string name, AggregationPtr aggregation) {
    if (aggregation)
      common_.subAggregations[std::move(name)] = std::move(aggregation);
    else
      common_.subAggregations.erase(name);
    return Self();
  }
  D& Meta(boost::json::object meta) {
    common_.meta = std::move(meta);
    return Self();
  }

 protected:
  D& Self() { return static_cast<D&>(*this); }

  AggregationSettings common_;
};

}  // namespace elastic
