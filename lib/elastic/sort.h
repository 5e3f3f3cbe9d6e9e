// Sort entries of a body: SortInfo (public fields), FieldSort (a builder)
// and NestedSort (sorting by fields of nested documents).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

// Sorting by a field of nested documents: {"path", "filter", "nested"},
// each when set. The path is fixed at construction.
class NestedSort {
 public:
  explicit NestedSort(std::string path) : path_(std::move(path)) {}

  NestedSort& Filter(QueryPtr filter) {
    filter_ = std::move(filter);
    return *this;
  }
  // The next deeper level.
  NestedSort& Nested(std::shared_ptr<const NestedSort> sort) {
    nested_ = std::move(sort);
    return *this;
  }

  // The filter's and the deeper level's errors pass.
  boost::json::value Source() const;

 private:
  std::string path_;
  QueryPtr filter_;
  std::shared_ptr<const NestedSort> nested_;
};

inline std::shared_ptr<NestedSort> NewNestedSort(std::string path) {
  return std::make_shared<NestedSort>(std::move(path));
}

// A sort entry filled directly by its maker:
// {Field: {"order", "missing", "ignore_unmapped", "unmapped_type", "mode",
// "filter" | "nested_filter", "path" | "nested_path", "nested"}}. Texts are
// written when not empty; Filter wins over NestedFilter, Path over
// NestedPath, Nested over NestedSort.
struct SortInfo : Sorter {
  std::string Field;
  bool Ascending = false;
  std::optional<boost::json::value> Missing;
  std::optional<bool> IgnoreUnmapped;
  std::string UnmappedType;
  std::string SortMode;
  QueryPtr NestedFilter;
  QueryPtr Filter;
  std::string NestedPath;
  std::string Path;
  std::shared_ptr<const elastic::NestedSort> NestedSort;
  std::shared_ptr<const elastic::NestedSort> Nested;

  boost::json::value Source() const override;
};

// A builder-style sort entry: {field: {"order", "missing", "unmapped_type",
// "mode", "filter", "path", "nested"}}. Unlike other texts, unmapped type,
// mode and path are written once their setter ran, even as empty texts.
class FieldSort : public Sorter {
 public:
  explicit FieldSort(std::string fieldName) : fieldName_(std::move(fieldName)) {}

  FieldSort& FieldName(std::string name) {
    fieldName_ = std::move(name);
    return *this;
  }
  FieldSort& Order(bool ascending) {
    ascending_ = ascending;
    return *this;
  }
  FieldSort& Asc() { return Order(true); }
  FieldSort& Desc() { return Order(false); }
  FieldSort& Missing(boost::json::value missing) {
    missing_ = std::move(missing);
    return *this;
  }
  FieldSort& UnmappedType(std::string type) {
    unmappedType_ = std::move(type);
    return *this;
  }
  FieldSort& SortMode(std::string mode) {
    mode_ = std::move(mode);
    return *this;
  }
  // Filter and NestedFilter set the same filter.
  FieldSort& Filter(QueryPtr filter) {
    filter_ = std::move(filter);
    return *this;
  }
  FieldSort& NestedFilter(QueryPtr filter) { return Filter(std::move(filter)); }
  // Path and NestedPath set the same path.
  FieldSort& Path(std::string path) {
    path_ = std::move(path);
    return *this;
  }
  FieldSort& NestedPath(std::string path) { return Path(std::move(path)); }
  // Nested and NestedSort set the same nested sort.
  FieldSort& Nested(std::shared_ptr<const elastic::NestedSort> sort) {
    nested_ = std::move(sort);
    return *this;
  }
  FieldSort& NestedSort(std::shared_ptr<const elastic::NestedSort> sort) {
    return Nested(std::move(sort));
  }

  boost::json::value Source() const override;

 private:
  std::string fieldName_;
  bool ascending_ = true;
  std::optional<boost::json::value> missing_;
  std::optional<std::string> unmappedType_;
  std::optional<std::string> mode_;
  std::optional<std::string> path_;
  QueryPtr filter_;
  std::shared_ptr<const elastic::NestedSort> nested_;
};

inline std::shared_ptr<FieldSort> NewFieldSort(std::string fieldName) {
  return std::make_shared<FieldSort>(std::move(fieldName));
}

}  // namespace elastic
