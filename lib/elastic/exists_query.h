// The exists query: documents with any value in a field (or any leaf below
// an object path).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "elastic/interfaces.h"

namespace elastic {

class ExistsQuery : public Query {
 public:
  explicit ExistsQuery(std::string name) : name_(std::move(name)) {}

  ExistsQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"exists": {"field": name, "_name"}}; "field" also when empty.
  boost::json::value Source() const override;

 private:
  std::string name_;
  std::string queryName_;
};

inline std::shared_ptr<ExistsQuery> NewExistsQuery(std::string name) {
  return std::make_shared<ExistsQuery>(std::move(name));
}

}  // namespace elastic
