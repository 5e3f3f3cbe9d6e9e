// The prefix query: terms of a field that begin with a text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "elastic/interfaces.h"

namespace elastic {

class PrefixQuery : public Query {
 public:
  PrefixQuery(std::string name, std::string prefix)
      : name_(std::move(name)), prefix_(std::move(prefix)) {}

  PrefixQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  PrefixQuery& Rewrite(std::string rewrite) {
    rewrite_ = std::move(rewrite);
    return *this;
  }
  PrefixQuery& CaseInsensitive(bool caseInsensitive) {
    caseInsensitive_ = caseInsensitive;
    return *this;
  }
  PrefixQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"prefix": {name: prefix}} without options, else {"prefix": {name:
  // {"value": prefix, "boost", "rewrite", "case_insensitive", "_name"}}}.
  boost::json::value Source() const override;

 private:
  std::string name_;
  std::string prefix_;
  std::optional<double> boost_;
  std::string rewrite_;
  std::optional<bool> caseInsensitive_;
  std::string queryName_;
};

inline std::shared_ptr<PrefixQuery> NewPrefixQuery(std::string name, std::string prefix) {
  return std::make_shared<PrefixQuery>(std::move(name), std::move(prefix));
}

}  // namespace elastic
