#include "json/codec.h"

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
      return "number " + DebugText(v);
  }
}

std::string PathText(const Path* p) {
  std::string out;
  for (; p != nullptr; p = p->parent) {
    out.insert(0, p->name);
    if (p->parent != nullptr) out.insert(0, ".");
  }
  return out;
}

std::string Target(const Path* path) {
  if (path == nullptr) return "value";
  return "field \"" + PathText(path) + "\"";
}

}  // namespace

void ThrowType(const boost::json::value& v, const Path* path, std::string_view type) {
  throw base::Error("json: cannot unmarshal " + KindText(v) + " into " + Target(path) + " of type " +
              std::string(type));
}

void ThrowUnknownField(std::string_view key) {
  throw base::Error("json: unknown field \"" + std::string(key) + "\"");
}

void ThrowConversion(const Path* path, const std::exception& e) {
  throw base::Error("json: cannot unmarshal into " + Target(path) + ": " + e.what());
}

}  // namespace json::detail
