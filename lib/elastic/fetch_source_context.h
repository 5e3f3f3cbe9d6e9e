// Source filtering: whether hits carry their document source, and which
// parts of it.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/query.h"

namespace elastic {

class FetchSourceContext {
 public:
  explicit FetchSourceContext(bool fetchSource) : fetchSource_(fetchSource) {}

  bool FetchSource() const { return fetchSource_; }
  FetchSourceContext& SetFetchSource(bool fetchSource) {
    fetchSource_ = fetchSource;
    return *this;
  }
  template <std::convertible_to<std::string>... S>
  FetchSourceContext& Include(S&&... names) {
    (includes_.emplace_back(std::forward<S>(names)), ...);
    return *this;
  }
  template <std::convertible_to<std::string>... S>
  FetchSourceContext& Exclude(S&&... names) {
    (excludes_.emplace_back(std::forward<S>(names)), ...);
    return *this;
  }
  const std::vector<std::string>& Includes() const { return includes_; }
  const std::vector<std::string>& Excludes() const { return excludes_; }

  // false when the flag is off (whatever the lists hold); true when it is
  // on and both lists are empty; else {"includes", "excludes"}, each only
  // when not empty.
  boost::json::value Source() const;
  // The same choice as URL query parameters: "_source=false", or
  // "_source_includes" and "_source_excludes" joined by "," (each only when
  // not empty).
  base::UrlValues Query() const;

 private:
  bool fetchSource_;
  std::vector<std::string> includes_;
  std::vector<std::string> excludes_;
};

inline std::shared_ptr<FetchSourceContext> NewFetchSourceContext(bool fetchSource) {
  return std::make_shared<FetchSourceContext>(fetchSource);
}

}  // namespace elastic
