/*
 * Writes sort entries as JSON: SortInfo and FieldSort each gather their settings in an object and
 * wrap it under the field's name, while NestedSort descends level by level through PutChild. An
 * error from a filter or a deeper level passes to the caller.
 */
#include "elastic/sort.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

namespace {

const char* OrderText(bool ascending) { return ascending ? "asc" : "desc"; }

}  // namespace

boost::json::value NestedSort::Source() const {
  boost::json::object o;
  PutIfNotEmpty(o, "path", path_);
  PutChild(o, "filter", filter_);
  PutChild(o, "nested", nested_);
  return o;
}

boost::json::value SortInfo::Source() const {
  boost::json::object o{{"order", OrderText(Ascending)}};
  PutIfSet(o, "missing", Missing);
  PutIfSet(o, "ignore_unmapped", IgnoreUnmapped);
  PutIfNotEmpty(o, "unmapped_type", UnmappedType);
  PutIfNotEmpty(o, "mode", SortMode);
  if (Filter) {
    o["filter"] = Filter->Source();
  } else {
    PutChild(o, "nested_filter", NestedFilter);
  }
  if (!Path.empty()) {
    o["path"] = Path;
  } else {
    PutIfNotEmpty(o, "nested_path", NestedPath);
  }
  if (Nested) {
    o["nested"] = Nested->Source();
  } else {
    // Both members share the key "nested", whereas NestedFilter and NestedPath have keys of their
    // own.
    PutChild(o, "nested", NestedSort);
  }
  return Wrap(Field, std::move(o));
}

boost::json::value FieldSort::Source() const {
  boost::json::object o{{"order", OrderText(ascending_)}};
  PutIfSet(o, "missing", missing_);
  // These are optionals, so a text set to "" is still written.
  PutIfSet(o, "unmapped_type", unmappedType_);
  PutIfSet(o, "mode", mode_);
  PutChild(o, "filter", filter_);
  PutIfSet(o, "path", path_);
  PutChild(o, "nested", nested_);
  return Wrap(fieldName_, std::move(o));
}

}  // namespace elastic
