// cmd backup_json: small readers and editors of the source's API records
// that the backup's store steps share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "cmd/whomap.h"

namespace vyro::cmd::bjson {

inline std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline int64_t Int(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

// The member that is a record, or nullptr.
inline boost::json::object* Obj(boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}
inline const boost::json::object* Obj(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}
inline boost::json::array* Arr(boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}
inline const boost::json::array* Arr(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Each named mapping value that is no text becomes the fallback.
inline void NormaliseTexts(boost::json::object& o, std::initializer_list<std::string_view> keys,
                           std::string_view fallback) {
  for (std::string_view k : keys) {
    const auto* v = o.if_contains(k);
    if (v == nullptr || !v->is_string()) o[k] = fallback;
  }
}

// A present but empty "reference" removed.
inline void DropEmptyReference(boost::json::object& o) {
  const auto* v = o.if_contains("reference");
  if (v != nullptr && (v->is_null() || (v->is_string() && v->as_string().empty()))) {
    o.erase("reference");
  }
}

// The rights list under "_acl" mapped, entry ids cleared.
inline void MapRights(boost::json::object& r, const whoMap& m) {
  boost::json::array* acl = Arr(r, "_acl");
  if (acl == nullptr) return;
  boost::json::array mapped = m.mapRightList(*acl);
  for (boost::json::value& e : mapped) {
    if (e.is_object()) e.as_object().erase("_id");
  }
  *acl = std::move(mapped);
}

// The keys the server computes for each answer and never takes back.
inline void DropComputed(boost::json::object& r) {
  r.erase("_generated_rights");
  r.erase("_last_seen_at");
}

// A stored file's record as a lookup by the reference, keeping the place
// the holding value gives it ("name", "preferred").
inline boost::json::object FileByReference(const boost::json::object& file,
                                           std::string_view reference) {
  boost::json::object out{{"reference", reference},
                          {"lookup:_id", boost::json::object{{"reference", reference}}}};
  for (const char* key : {"name", "preferred"}) {
    if (const auto* v = file.if_contains(key)) out[key] = *v;
  }
  return out;
}

}  // namespace vyro::cmd::bjson
