/*
 * Turns one element of exiftool's JSON output into a metadata record, and decides which write
 * arguments count as tag assignments. The two parts share no state.
 */
#include <boost/json/value.hpp>

#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {

namespace {

// A group: an object whose every member is a tag object.
bool isGroup(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return false;
  for (const auto& kv : *o) {
    if (!kv.value().is_object()) return false;
  }
  return true;
}

}  // namespace

metadata::Metadata ExifMetadata(const boost::json::value& element) {
  metadata::Metadata md;
  const auto* o = element.if_object();
  if (o == nullptr) return md;
  for (const auto& [name, value] : *o) {
    if (!isGroup(value)) continue;
    metadata::MetadataGroup& g = md.Group(name);
    for (const auto& [tag, entry] : value.as_object()) {
      const auto& e = entry.as_object();
      const auto* val = e.if_contains("val");
      // A tag without "val" is kept with a null value, while an absent or null "num" adds no entry
      // at all.
      g.Set(tag, val != nullptr ? *val : boost::json::value());
      if (const auto* num = e.if_contains("num"); num != nullptr && !num->is_null()) {
        g.Set(std::string(tag) + "Num", *num);
      }
    }
  }
  return md;
}

bool IsTagAssignment(std::string_view entry) {
  if (entry.size() < 3 || entry[0] != '-') return false;
  size_t i = 1;
  for (; i < entry.size() && entry[i] != '='; ++i) {
    const char c = entry[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // i stands at the first "=". "-=x" stops at 1 and has no tag, "-Title" runs to the end and has
  // no "=", and "-T=" passes with an empty value.
  return i > 1 && i < entry.size();
}

}  // namespace vyro::vyro_metadata
