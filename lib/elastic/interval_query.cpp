/*
 * Builds the JSON of an intervals query from a tree of rules. IntervalQuery puts its one rule
 * under the field name, and each rule wraps its own settings under its kind. An all_of rule calls
 * Source on its children through the common base, so rules nest to any depth, and a filter can
 * hang on all_of and match rules. An error thrown by a child ends the whole build.
 */
#include "elastic/interval_query.h"

#include <algorithm>

#include <boost/json.hpp>

#include "base/error.h"
#include "elastic/script.h"
#include "elastic/settings.h"

namespace elastic {

boost::json::value IntervalQueryFilter::Source() const {
  // With nothing set the filter is still an object, {}.
  boost::json::object f;
  PutChild(f, "before", before_);
  PutChild(f, "after", after_);
  PutChild(f, "contained_by", containedBy_);
  PutChild(f, "containing", containing_);
  PutChild(f, "overlapping", overlapping_);
  PutChild(f, "not_contained_by", notContainedBy_);
  PutChild(f, "not_containing", notContaining_);
  PutChild(f, "not_overlapping", notOverlapping_);
  PutChild(f, "script", script_);
  return f;
}

IntervalQueryRuleAllOf::IntervalQueryRuleAllOf(std::vector<IntervalQueryRulePtr> rules)
    : rules_(std::move(rules)) {
  // Drops null rules, so a, null, b becomes a, b in the same order. Source relies on this, as it
  // dereferences every rule.
  rules_.erase(std::remove(rules_.begin(), rules_.end(), nullptr), rules_.end());
}

boost::json::value IntervalQueryRuleAllOf::Source() const {
  boost::json::array intervals;
  intervals.reserve(rules_.size());
  for (const auto& rule : rules_) intervals.push_back(rule->Source());
  // Written even with no rules left, then as an empty list.
  boost::json::object allOf{{"intervals", std::move(intervals)}};
  PutIfSet(allOf, "ordered", ordered_);
  PutIfSet(allOf, "max_gaps", maxGaps_);
  PutChild(allOf, "filter", filter_);
  return Wrap("all_of", std::move(allOf));
}

boost::json::value IntervalQueryRuleMatch::Source() const {
  boost::json::object match{{"query", query_}};
  PutIfSet(match, "ordered", ordered_);
  PutIfSet(match, "max_gaps", maxGaps_);
  PutIfNotEmpty(match, "analyzer", analyzer_);
  PutIfNotEmpty(match, "use_field", useField_);
  PutChild(match, "filter", filter_);
  return Wrap("match", std::move(match));
}

boost::json::value IntervalQueryRulePrefix::Source() const {
  boost::json::object prefix{{"prefix", prefix_}};
  PutIfNotEmpty(prefix, "analyzer", analyzer_);
  PutIfNotEmpty(prefix, "use_field", useField_);
  return Wrap("prefix", std::move(prefix));
}

boost::json::value IntervalQueryRuleWildcard::Source() const {
  boost::json::object wildcard{{"pattern", pattern_}};
  PutIfNotEmpty(wildcard, "analyzer", analyzer_);
  PutIfNotEmpty(wildcard, "use_field", useField_);
  return Wrap("wildcard", std::move(wildcard));
}

boost::json::value IntervalQuery::Source() const {
  // A missing rule is reported when the body is built, not at construction, and the field name in
  // the message tells which query it was.
  if (!rule_) throw base::Error("intervals query on " + field_ + " without a rule");
  boost::json::object intervals;
  intervals[field_] = rule_->Source();
  return Wrap("intervals", std::move(intervals));
}

}  // namespace elastic
