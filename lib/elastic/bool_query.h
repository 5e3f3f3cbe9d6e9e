// The bool query: must, must_not, filter and should clauses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elastic/interfaces.h"

namespace elastic {

class BoolQuery : public Query {
 public:
  // Each appends the queries in order; null queries are left out.
  template <QueryArg... Q>
  BoolQuery& Must(Q&&... queries) {
    (Append(must_, std::forward<Q>(queries)), ...);
    return *this;
  }
  template <QueryArg... Q>
  BoolQuery& MustNot(Q&&... queries) {
    (Append(mustNot_, std::forward<Q>(queries)), ...);
    return *this;
  }
  template <QueryArg... Q>
  BoolQuery& Filter(Q&&... queries) {
    (Append(filter_, std::forward<Q>(queries)), ...);
    return *this;
  }
  template <QueryArg... Q>
  BoolQuery& Should(Q&&... queries) {
    (Append(should_, std::forward<Q>(queries)), ...);
    return *this;
  }

  BoolQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  BoolQuery& MinimumShouldMatch(std::string minimum) {
    minimumShouldMatch_ = std::move(minimum);
    return *this;
  }
  // Stored as its decimal text in the minimum_should_match setting.
  BoolQuery& MinimumNumberShouldMatch(int64_t minimum) {
    minimumShouldMatch_ = std::to_string(minimum);
    return *this;
  }
  BoolQuery& AdjustPureNegative(bool adjust) {
    adjustPureNegative_ = adjust;
    return *this;
  }
  BoolQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"bool": {...}}: a clause list of one query is written as that query's
  // value, a longer one as a list, an empty one not at all.
  boost::json::value Source() const override;

 private:
  static void Append(std::vector<QueryPtr>& list, QueryPtr q) {
    if (q) list.push_back(std::move(q));
  }

  std::vector<QueryPtr> must_;
  std::vector<QueryPtr> mustNot_;
  std::vector<QueryPtr> filter_;
  std::vector<QueryPtr> should_;
  std::optional<double> boost_;
  std::string minimumShouldMatch_;
  std::optional<bool> adjustPureNegative_;
  std::string queryName_;
};

inline std::shared_ptr<BoolQuery> NewBoolQuery() { return std::make_shared<BoolQuery>(); }

}  // namespace elastic
