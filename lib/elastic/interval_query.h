// The intervals query: matches by the order and proximity of terms, given
// as a tree of rules (all_of, match, prefix, wildcard), each rule optionally
// narrowed by a filter of its relation to another rule.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elastic/interfaces.h"

namespace elastic {

class Script;

template <class R>
concept IntervalRuleArg = std::convertible_to<R, IntervalQueryRulePtr>;

// Keeps only the intervals of its rule that stand in the set relations to
// the intervals of other rules, or that a script accepts.
class IntervalQueryFilter {
 public:
  IntervalQueryFilter& After(IntervalQueryRulePtr rule) { return Set(after_, std::move(rule)); }
  IntervalQueryFilter& Before(IntervalQueryRulePtr rule) { return Set(before_, std::move(rule)); }
  IntervalQueryFilter& ContainedBy(IntervalQueryRulePtr rule) {
    return Set(containedBy_, std::move(rule));
  }
  IntervalQueryFilter& Containing(IntervalQueryRulePtr rule) {
    return Set(containing_, std::move(rule));
  }
  IntervalQueryFilter& Overlapping(IntervalQueryRulePtr rule) {
    return Set(overlapping_, std::move(rule));
  }
  IntervalQueryFilter& NotContainedBy(IntervalQueryRulePtr rule) {
    return Set(notContainedBy_, std::move(rule));
  }
  IntervalQueryFilter& NotContaining(IntervalQueryRulePtr rule) {
    return Set(notContaining_, std::move(rule));
  }
  IntervalQueryFilter& NotOverlapping(IntervalQueryRulePtr rule) {
    return Set(notOverlapping_, std::move(rule));
  }
  IntervalQueryFilter& Script(std::shared_ptr<const elastic::Script> script) {
    script_ = std::move(script);
    return *this;
  }

  // {"before", "after", "contained_by", "containing", "overlapping",
  // "not_contained_by", "not_containing", "not_overlapping", "script"},
  // built in that order; {} when nothing is set.
  boost::json::value Source() const;

 private:
  IntervalQueryFilter& Set(IntervalQueryRulePtr& slot, IntervalQueryRulePtr rule) {
    slot = std::move(rule);
    return *this;
  }

  IntervalQueryRulePtr after_;
  IntervalQueryRulePtr before_;
  IntervalQueryRulePtr containedBy_;
  IntervalQueryRulePtr containing_;
  IntervalQueryRulePtr overlapping_;
  IntervalQueryRulePtr notContainedBy_;
  IntervalQueryRulePtr notContaining_;
  IntervalQueryRulePtr notOverlapping_;
  std::shared_ptr<const elastic::Script> script_;
};

using IntervalQueryFilterPtr = std::shared_ptr<const IntervalQueryFilter>;

// All of its rules must match. Absent rules are left out, so that a caller
// may pass a word that yields no rule.
class IntervalQueryRuleAllOf : public IntervalQueryRule {
 public:
  explicit IntervalQueryRuleAllOf(std::vector<IntervalQueryRulePtr> rules);

  IntervalQueryRuleAllOf& MaxGaps(int64_t maxGaps) {
    maxGaps_ = maxGaps;
    return *this;
  }
  IntervalQueryRuleAllOf& Ordered(bool ordered) {
    ordered_ = ordered;
    return *this;
  }
  IntervalQueryRuleAllOf& Filter(IntervalQueryFilterPtr filter) {
    filter_ = std::move(filter);
    return *this;
  }

  // {"all_of": {"intervals": [rules], "ordered", "max_gaps", "filter"}};
  // "intervals" always, [] without rules.
  boost::json::value Source() const override;

 private:
  std::vector<IntervalQueryRulePtr> rules_;
  std::optional<int64_t> maxGaps_;
  std::optional<bool> ordered_;
  IntervalQueryFilterPtr filter_;
};

inline std::shared_ptr<IntervalQueryRuleAllOf> NewIntervalQueryRuleAllOf(
    std::vector<IntervalQueryRulePtr> rules) {
  return std::make_shared<IntervalQueryRuleAllOf>(std::move(rules));
}

template <IntervalRuleArg... R>
std::shared_ptr<IntervalQueryRuleAllOf> NewIntervalQueryRuleAllOf(R&&... rules) {
  return NewIntervalQueryRuleAllOf(
      std::vector<IntervalQueryRulePtr>{IntervalQueryRulePtr(std::forward<R>(rules))...});
}

// The analysed terms of a text.
class IntervalQueryRuleMatch : public IntervalQueryRule {
 public:
  explicit IntervalQueryRuleMatch(std::string query) : query_(std::move(query)) {}

  IntervalQueryRuleMatch& MaxGaps(int64_t maxGaps) {
    maxGaps_ = maxGaps;
    return *this;
  }
  IntervalQueryRuleMatch& Ordered(bool ordered) {
    ordered_ = ordered;
    return *this;
  }
  IntervalQueryRuleMatch& Filter(IntervalQueryFilterPtr filter) {
    filter_ = std::move(filter);
    return *this;
  }
  IntervalQueryRuleMatch& Analyzer(std::string analyzer) {
    analyzer_ = std::move(analyzer);
    return *this;
  }
  IntervalQueryRuleMatch& UseField(std::string field) {
    useField_ = std::move(field);
    return *this;
  }

  // {"match": {"query", "ordered", "max_gaps", "analyzer", "use_field",
  // "filter"}}; "query" always.
  boost::json::value Source() const override;

 private:
  std::string query_;
  std::optional<int64_t> maxGaps_;
  std::optional<bool> ordered_;
  IntervalQueryFilterPtr filter_;
  std::string analyzer_;
  std::string useField_;
};

inline std::shared_ptr<IntervalQueryRuleMatch> NewIntervalQueryRuleMatch(std::string query) {
  return std::make_shared<IntervalQueryRuleMatch>(std::move(query));
}

// Terms that begin with a text.
class IntervalQueryRulePrefix : public IntervalQueryRule {
 public:
  explicit IntervalQueryRulePrefix(std::string prefix) : prefix_(std::move(prefix)) {}

  IntervalQueryRulePrefix& Analyzer(std::string analyzer) {
    analyzer_ = std::move(analyzer);
    return *this;
  }
  IntervalQueryRulePrefix& UseField(std::string field) {
    useField_ = std::move(field);
    return *this;
  }

  // {"prefix": {"prefix", "analyzer", "use_field"}}; "prefix" always.
  boost::json::value Source() const override;

 private:
  std::string prefix_;
  std::string analyzer_;
  std::string useField_;
};

inline std::shared_ptr<IntervalQueryRulePrefix> NewIntervalQueryRulePrefix(std::string prefix) {
  return std::make_shared<IntervalQueryRulePrefix>(std::move(prefix));
}

// Terms that match a pattern of "*" and "?".
class IntervalQueryRuleWildcard : public IntervalQueryRule {
 public:
  explicit IntervalQueryRuleWildcard(std::string pattern) : pattern_(std::move(pattern)) {}

  IntervalQueryRuleWildcard& Analyzer(std::string analyzer) {
    analyzer_ = std::move(analyzer);
    return *this;
  }
  IntervalQueryRuleWildcard& UseField(std::string field) {
    useField_ = std::move(field);
    return *this;
  }

  // {"wildcard": {"pattern", "analyzer", "use_field"}}; "pattern" always.
  boost::json::value Source() const override;

 private:
  std::string pattern_;
  std::string analyzer_;
  std::string useField_;
};

inline std::shared_ptr<IntervalQueryRuleWildcard> NewIntervalQueryRuleWildcard(
    std::string pattern) {
  return std::make_shared<IntervalQueryRuleWildcard>(std::move(pattern));
}

class IntervalQuery : public Query {
 public:
  IntervalQuery(std::string field, IntervalQueryRulePtr rule)
      : field_(std::move(field)), rule_(std::move(rule)) {}

  // {"intervals": {field: the rule's value}}. Without a rule it throws
  // base::Error, as the engine would refuse the body.
  boost::json::value Source() const override;

 private:
  std::string field_;
  IntervalQueryRulePtr rule_;
};

inline std::shared_ptr<IntervalQuery> NewIntervalQuery(std::string field,
                                                       IntervalQueryRulePtr rule) {
  return std::make_shared<IntervalQuery>(std::move(field), std::move(rule));
}

}  // namespace elastic
