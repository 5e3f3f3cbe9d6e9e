// The term query: one exact value of a field.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

class TermQuery : public Query {
 public:
  TermQuery(std::string name, boost::json::value value)
      : name_(std::move(name)), value_(std::move(value)) {}

  TermQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  TermQuery& CaseInsensitive(bool caseInsensitive) {
    caseInsensitive_ = caseInsensitive;
    return *this;
  }
  TermQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"term": {name: value}} without options, else
  // {"term": {name: {"value": value, "boost", "case_insensitive", "_name"}}}.
  boost::json::value Source() const override;

 private:
  std::string name_;
  boost::json::value value_;
  std::optional<double> boost_;
  std::optional<bool> caseInsensitive_;
  std::string queryName_;
};

inline std::shared_ptr<TermQuery> NewTermQuery(std::string name, boost::json::value value) {
  return std::make_shared<TermQuery>(std::move(name), std::move(value));
}

}  // namespace elastic
