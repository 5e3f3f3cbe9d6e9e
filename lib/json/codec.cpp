/*
 * Holds the parts of the codec that need no template: the failure texts, and the conversions of
 * time points and raw documents that EncodeInto and DecodeInto call. The Throw functions do not
 * return, so the decoder stops at the first value it cannot take.
 */
#include "json/codec.h"

#include "base/times.h"

namespace json::detail {

namespace {

std::string KindText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
    default:
      // Only numbers show their value, as a number may fail by its range and not by its kind.
      return "number " + DebugText(v);
  }
}

// Walks from the innermost key outwards and inserts in front: x, then .x, then config.x.
std::string PathText(const Path* p) {
  std::string out;
  for (; p != nullptr; p = p->parent) {
    out.insert(0, p->name);
    if (p->parent != nullptr) out.insert(0, ".");
  }
  return out;
}

// A null path means the document's top value, which has no key to name.
std::string Target(const Path* path) {
  if (path == nullptr) return "value";
  return "field \"" + PathText(path) + "\"";
}

}  // namespace

void ThrowType(const boost::json::value& v, const Path* path, std::string_view type) {
  throw base::Error("json: cannot unmarshal " + KindText(v) + " into " + Target(path) +
                    " of type " + std::string(type));
}

void ThrowBadText(const boost::json::value& v, const Path* path, std::string_view type) {
  throw base::Error("json: cannot unmarshal " + DebugText(v) + " into " + Target(path) +
                    " of type " + std::string(type));
}

void ThrowUnknownField(const Path* path, std::string_view key) {
  // The unknown key becomes a last link on the stack, needed only while the text is built.
  Path here{path, key};
  throw base::Error("json: unknown field \"" + PathText(&here) + "\"");
}

void ThrowConversion(const Path* path, const std::exception& e) {
  throw base::Error("json: cannot unmarshal into " + Target(path) + ": " + e.what());
}

void EncodeTime(boost::json::value& out, std::chrono::sys_time<std::chrono::nanoseconds> t) {
  out = base::FormatRecordTime(t);
}

bool DecodeTime(std::string_view text, std::chrono::sys_time<std::chrono::nanoseconds>& t) {
  auto parsed = base::ParseRecordTime(text);
  // On failure t keeps its value.
  if (!parsed) return false;
  t = *parsed;
  return true;
}

void EncodeRaw(boost::json::value& out, const record::RawJson& raw) {
  // Empty text and null stand for each other here and in DecodeRaw, so an empty RawJson survives a
  // round trip.
  if (raw.data.empty()) {
    out = nullptr;
    return;
  }
  out = ParseStrict(raw.data);
}

void DecodeRaw(const boost::json::value& v, record::RawJson& raw) {
  if (v.is_null()) {
    raw.data.clear();
    return;
  }
  raw.data = Write(v);
}

}  // namespace json::detail
