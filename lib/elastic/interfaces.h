// elastic: builders of Elasticsearch 7 search request bodies in the
// published query DSL of that version, and the interfaces through which
// they nest into one another.
//
// The JSON-ready value of every builder is a boost::json::value tree
// (objects, lists, texts, numbers, booleans, null); the search-engine client
// encodes it as the request body. Key order inside an object carries no
// meaning, list order does. Caller values (term values, range bounds,
// missing values) are kept as given and written unchanged. A piece of raw
// JSON text (a script source written as JSON) is parsed when the value is
// built and stands in the tree as what it parses to; text that does not
// parse whole is refused then, so no body carries broken JSON.
//
// Settings rules, unless a builder's header names an exception:
//  - required settings are constructor arguments and always written;
//  - optional numbers and booleans are std::optional, absent until their
//    setter runs, then written, also when 0 or false;
//  - optional texts are written only when not empty: an empty text counts
//    as unset;
//  - lists and maps are written only when they hold something.
// Every setter stores its argument and returns the builder, so calls chain;
// a scalar setter replaces, a list setter appends in the order given.
// Composites hold their children by shared pointer, so a child changed
// after it was added shows in the parent's value.
//
// Source() only reads the builder, builds a new value on each call and may
// be called again with an equal result (the one write during body building
// is the search body's default rescore window copied into each rescore).
// A failure is thrown as base::Error; a composite asks its children in the
// order its header gives and lets the first child's error pass unchanged,
// so no partial value is ever returned. Builders are plain values owned by
// the task that builds one request and carry no locks.
#pragma once

#include <concepts>
#include <memory>
#include <string>

#include <boost/json/fwd.hpp>

namespace elastic {

// A query of the DSL: {"<kind>": {...}}.
class Query {
 public:
  virtual ~Query() = default;
  virtual boost::json::value Source() const = 0;
};

// A rule of an intervals query. Only types derived from this class can
// stand as a rule; a query is no rule.
class IntervalQueryRule {
 public:
  virtual ~IntervalQueryRule() = default;
  virtual boost::json::value Source() const = 0;
};

// An aggregation of the DSL: {"<kind>": {...}, "aggregations": {...}}.
class Aggregation {
 public:
  virtual ~Aggregation() = default;
  virtual boost::json::value Source() const = 0;
};

// One entry of a body's "sort" list.
class Sorter {
 public:
  virtual ~Sorter() = default;
  virtual boost::json::value Source() const = 0;
};

// One rescore step's rescorer; the step writes its value under Name().
class Rescorer {
 public:
  virtual ~Rescorer() = default;
  virtual std::string Name() const = 0;
  virtual boost::json::value Source() const = 0;
};

// A suggester of a body's "suggest" object, written under Name(); with
// includeName its value is wrapped in {Name(): ...} itself.
class Suggester {
 public:
  virtual ~Suggester() = default;
  virtual std::string Name() const = 0;
  virtual boost::json::value Source(bool includeName) const = 0;
};

using QueryPtr = std::shared_ptr<const Query>;
using IntervalQueryRulePtr = std::shared_ptr<const IntervalQueryRule>;
using AggregationPtr = std::shared_ptr<const Aggregation>;
using SorterPtr = std::shared_ptr<const Sorter>;
using RescorerPtr = std::shared_ptr<const Rescorer>;
using SuggesterPtr = std::shared_ptr<const Suggester>;

template <class Q>
concept QueryArg = std::convertible_to<Q, QueryPtr>;

}  // namespace elastic
