// The terms query: any of a list of values of a field, or the values looked
// up in a document (terms lookup).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

// Where a terms query takes its values from: a field of one document.
class TermsLookup {
 public:
  TermsLookup& Index(std::string index) {
    index_ = std::move(index);
    return *this;
  }
  TermsLookup& Type(std::string type) {
    type_ = std::move(type);
    return *this;
  }
  TermsLookup& Id(std::string id) {
    id_ = std::move(id);
    return *this;
  }
  TermsLookup& Path(std::string path) {
    path_ = std::move(path);
    return *this;
  }
  TermsLookup& Routing(std::string routing) {
    routing_ = std::move(routing);
    return *this;
  }

  // An object with "index", "type", "id", "path" and "routing", each only
  // when not empty.
  boost::json::value Source() const;

 private:
  std::string index_;
  std::string type_;
  std::string id_;
  std::string path_;
  std::string routing_;
};

class TermsQuery : public Query {
 public:
  TermsQuery(std::string name, std::vector<boost::json::value> values)
      : name_(std::move(name)), values_(std::move(values)) {}

  TermsQuery& TermsLookup(std::shared_ptr<const elastic::TermsLookup> lookup) {
    lookup_ = std::move(lookup);
    return *this;
  }
  TermsQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  TermsQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"terms": {name: [values], "boost", "_name"}}; with a lookup
  // {"terms": {name: lookup}} (boost and name are then not written).
  boost::json::value Source() const override;

 private:
  std::string name_;
  std::vector<boost::json::value> values_;
  std::shared_ptr<const elastic::TermsLookup> lookup_;
  std::optional<double> boost_;
  std::string queryName_;
};

inline std::shared_ptr<TermsQuery> NewTermsQuery(std::string name,
                                                 std::vector<boost::json::value> values) {
  return std::make_shared<TermsQuery>(std::move(name), std::move(values));
}

template <class... V>
requires(std::constructible_from<boost::json::value, V>&&...)
    std::shared_ptr<TermsQuery> NewTermsQuery(std::string name, V&&... values) {
  std::vector<boost::json::value> list;
  list.reserve(sizeof...(V));
  (list.emplace_back(std::forward<V>(values)), ...);
  return NewTermsQuery(std::move(name), std::move(list));
}

// Each text becomes one value, in order.
std::shared_ptr<TermsQuery> NewTermsQueryFromStrings(std::string name,
                                                     const std::vector<std::string>& texts);

template <class... S>
requires(std::convertible_to<S, std::string_view>&&...)
    std::shared_ptr<TermsQuery> NewTermsQueryFromStrings(std::string name, const S&... texts) {
  return NewTermsQueryFromStrings(std::move(name), std::vector<std::string>{std::string(texts)...});
}

}  // namespace elastic
