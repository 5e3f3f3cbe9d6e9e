// The nested query: a query over the nested objects under a path, matching
// the documents that hold a matching object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "elastic/interfaces.h"

namespace elastic {

class InnerHit;

class NestedQuery : public Query {
 public:
  NestedQuery(std::string path, QueryPtr query)
      : path_(std::move(path)), query_(std::move(query)) {}

  // "avg", "sum", "max", "min" or "none".
  NestedQuery& ScoreMode(std::string scoreMode) {
    scoreMode_ = std::move(scoreMode);
    return *this;
  }
  NestedQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  NestedQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }
  NestedQuery& IgnoreUnmapped(bool ignore) {
    ignoreUnmapped_ = ignore;
    return *this;
  }
  NestedQuery& InnerHit(std::shared_ptr<const elastic::InnerHit> innerHit) {
    innerHit_ = std::move(innerHit);
    return *this;
  }

  // {"nested": {"query", "path", "score_mode", "boost", "_name",
  // "ignore_unmapped", "inner_hits"}}: the inner query first, the inner hit
  // last. Without an inner query it throws base::Error, as the engine would
  // refuse the body.
  boost::json::value Source() const override;

 private:
  std::string path_;
  QueryPtr query_;
  std::string scoreMode_;
  std::optional<double> boost_;
  std::string queryName_;
  std::optional<bool> ignoreUnmapped_;
  std::shared_ptr<const elastic::InnerHit> innerHit_;
};

inline std::shared_ptr<NestedQuery> NewNestedQuery(std::string path, QueryPtr query) {
  return std::make_shared<NestedQuery>(std::move(path), std::move(query));
}

}  // namespace elastic
