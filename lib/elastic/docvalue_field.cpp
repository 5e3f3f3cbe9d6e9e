/*
 * Turns doc-value fields into JSON; the list asks each entry for its own value, so plain names and
 * objects can mix in one array.
 */
#include "elastic/docvalue_field.h"

#include <boost/json.hpp>

namespace elastic {

boost::json::value DocvalueField::Source() const {
  if (Format.empty()) return boost::json::string(Field);
  return boost::json::object{{"field", Field}, {"format", Format}};
}

boost::json::value DocvalueFields::Source() const {
  if (!fields_) return nullptr;
  boost::json::array a;
  a.reserve(fields_->size());
  for (const auto& f : *fields_) a.push_back(f.Source());
  return a;
}

}  // namespace elastic
