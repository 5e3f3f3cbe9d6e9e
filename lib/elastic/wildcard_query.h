// The wildcard query: terms of a field that match a pattern of "*" (any
// run) and "?" (any one character).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "elastic/interfaces.h"

namespace elastic {

class WildcardQuery : public Query {
 public:
  WildcardQuery(std::string name, std::string wildcard)
      : name_(std::move(name)), wildcard_(std::move(wildcard)) {}

  WildcardQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  WildcardQuery& Rewrite(std::string rewrite) {
    rewrite_ = std::move(rewrite);
    return *this;
  }
  WildcardQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }
  WildcardQuery& CaseInsensitive(bool caseInsensitive) {
    caseInsensitive_ = caseInsensitive;
    return *this;
  }

  // Always {"wildcard": {name: {"value": wildcard, "boost", "rewrite",
  // "_name", "case_insensitive"}}}.
  boost::json::value Source() const override;

 private:
  std::string name_;
  std::string wildcard_;
  std::optional<double> boost_;
  std::string rewrite_;
  std::string queryName_;
  std::optional<bool> caseInsensitive_;
};

inline std::shared_ptr<WildcardQuery> NewWildcardQuery(std::string name, std::string wildcard) {
  return std::make_shared<WildcardQuery>(std::move(name), std::move(wildcard));
}

}  // namespace elastic
