// elastic: builders of Elasticsearch 7 search bodies in its query DSL.
//
// Every builder turns its settings into a JSON-ready value (a
// boost::json::value) with Source(). Required settings are constructor
// arguments and always written; optional number and boolean settings are
// written whenever set (also 0 or false); optional texts only when not
// empty. Setters store their argument and return the builder, so calls
// chain. Composites hold their children by shared pointer, so a child
// changed after it was added shows in the parent's value. Source only reads
// and may be called again; a child's failure (an exception) passes through
// unchanged. Builders are plain objects for one request and carry no locks.
#pragma once

#include <concepts>
#include <memory>

#include <boost/json/fwd.hpp>

namespace elastic {

// A query of the DSL.
class Query {
 public:
  virtual ~Query() = default;
  virtual boost::json::value Source() const = 0;
};

using QueryPtr = std::shared_ptr<const Query>;

template <class Q>
concept QueryArg = std::convertible_to<Q, QueryPtr>;

}  // namespace elastic
