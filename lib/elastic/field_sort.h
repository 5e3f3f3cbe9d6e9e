// A sort entry on one field: {field: {"order": "asc" | "desc"}}.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/json/fwd.hpp>

namespace elastic {

// One entry of a body's "sort" list.
class Sorter {
 public:
  virtual ~Sorter() = default;
  virtual boost::json::value Source() const = 0;
};
using SorterPtr = std::shared_ptr<const Sorter>;

class FieldSort : public Sorter {
 public:
  explicit FieldSort(std::string fieldName) : fieldName_(std::move(fieldName)) {}
  FieldSort& Order(bool ascending) {
    ascending_ = ascending;
    return *this;
  }
  FieldSort& Asc() { return Order(true); }
  FieldSort& Desc() { return Order(false); }
  boost::json::value Source() const override;

 private:
  std::string fieldName_;
  bool ascending_ = true;
};

// Ascending, nothing else set.
inline std::shared_ptr<FieldSort> NewFieldSort(std::string fieldName) {
  return std::make_shared<FieldSort>(std::move(fieldName));
}

}  // namespace elastic
