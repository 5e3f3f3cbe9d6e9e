#include "fields/yaml.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "datasize/datasize.h"

namespace fields {

namespace {

using fields::Shape;
using fields::ShapeKind;

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// A scalar that the document marks as text: quoted, or tagged !!str.
bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == kTagStr; }

bool IsNullScalar(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || IsQuoted(n)) return false;
  if (n.Tag() == kTagNull) return true;
  const std::string& s = n.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> ResolveBool(const YAML::Node& n, bool yaml11) {
  if (!n.IsScalar() || IsQuoted(n)) return std::nullopt;
  static const std::map<std::string, bool, std::less<>> core = {{"true", true},   {"True", true},
                                                                {"TRUE", true},   {"false", false},
                                                                {"False", false}, {"FALSE", false}};
  static const std::map<std::string, bool, std::less<>> old = {
      {"y", true},   {"Y", true},    {"yes", true},  {"Yes", true}, {"YES", true}, {"on", true},
      {"On", true},  {"ON", true},   {"n", false},   {"N", false},  {"no", false}, {"No", false},
      {"NO", false}, {"off", false}, {"Off", false}, {"OFF", false}};
  const std::string& s = n.Scalar();
  if (auto it = core.find(s); it != core.end()) return it->second;
  if (yaml11) {
    if (auto it = old.find(s); it != old.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<int64_t> ResolveInt(const YAML::Node& n) {
  if (!n.IsScalar() || IsQuoted(n)) return std::nullopt;
  std::string s;
  for (char c : n.Scalar()) {
    if (c != '_') s += c;
  }
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.compare(i, 2, "0x") == 0) {
    base = 16;
    i += 2;
  } else if (s.compare(i, 2, "0o") == 0) {
    base = 8;
    i += 2;
  } else if (s.compare(i, 2, "0b") == 0) {
    base = 2;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), u, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

std::optional<double> ResolveFloat(const YAML::Node& n) {
  if (!n.IsScalar() || IsQuoted(n)) return std::nullopt;
  const std::string& s = n.Scalar();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (s.empty() || s.find_first_not_of("0123456789+-.eE_") != std::string::npos)
    return std::nullopt;
  std::string t;
  for (char c : s) {
    if (c != '_') t += c;
  }
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// The YAML type of a node, for messages.
std::string TagName(const YAML::Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  if (IsNullScalar(n)) return "!!null";
  if (IsQuoted(n)) return "!!str";
  if (n.Tag() == kTagInt || ResolveInt(n)) return "!!int";
  if (n.Tag() == kTagBool || ResolveBool(n, false)) return "!!bool";
  if (n.Tag() == kTagFloat || ResolveFloat(n)) return "!!float";
  return "!!str";
}

[[noreturn]] void Fail(const YAML::Node& n, std::string_view into) {
  std::string text =
      "line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + TagName(n);
  if (n.IsScalar()) text += " `" + n.Scalar() + "`";
  text += " into ";
  text += into;
  throw base::Error(std::move(text));
}

boost::json::value ToJson(const YAML::Node& n) {
  if (!n.IsDefined() || IsNullScalar(n)) return nullptr;
  if (n.IsSequence()) {
    boost::json::array a;
    for (const auto& e : n) a.push_back(ToJson(e));
    return a;
  }
  if (n.IsMap()) {
    boost::json::object o;
    for (const auto& kv : n) o[kv.first.Scalar()] = ToJson(kv.second);
    return o;
  }
  if (IsQuoted(n)) return boost::json::value(n.Scalar());
  if (auto b = ResolveBool(n, false)) return *b;
  if (auto i = ResolveInt(n)) return *i;
  if (auto d = ResolveFloat(n)) return *d;
  return boost::json::value(n.Scalar());
}

// Where the decoder stands: the key path from the root ("a.b.c"), and the
// list that collects the keys of records that match no member (null: such
// keys are ignored).
struct Walk {
  std::string path;
  std::vector<std::string>* unknown = nullptr;

  Walk Below(std::string_view key) const {
    return Walk{path.empty() ? std::string(key) : path + "." + std::string(key), unknown};
  }
};

void Decode(const YAML::Node& n, const Shape& shape, void* target, const Walk& at);

void DecodeRecord(const YAML::Node& n, const fields::RecordType& type, void* target,
                  const Walk& at) {
  if (IsNullScalar(n)) return;
  if (!n.IsMap()) Fail(n, type.Name());
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) {
      if (at.unknown != nullptr) at.unknown->push_back(at.Below("<non-scalar key>").path);
      continue;
    }
    const std::string& key = kv.first.Scalar();
    bool known = false;
    for (const fields::FieldInfo& f : type.Fields()) {
      if (f.IsPublic() && !f.Key().empty() && f.Key() == key) {
        Decode(kv.second, f.GetShape(), f.Get(target), at.Below(key));
        known = true;
        break;
      }
    }
    if (!known && at.unknown != nullptr) at.unknown->push_back(at.Below(key).path);
  }
}

std::string ScalarText(const YAML::Node& n, std::string_view into) {
  if (!n.IsScalar()) Fail(n, into);
  return n.Scalar();
}

void DecodeLeaf(const YAML::Node& n, const Shape& shape, void* target) {
  using fields::LeafType;
  switch (shape.Leaf()) {
    case LeafType::kInt32:
    case LeafType::kInt64: {
      auto v = ResolveInt(n);
      const bool is32 = shape.Leaf() == LeafType::kInt32;
      if (!v || (is32 && (*v < std::numeric_limits<int32_t>::min() ||
                          *v > std::numeric_limits<int32_t>::max()))) {
        Fail(n, is32 ? "int32" : "int64");
      }
      if (is32) {
        *static_cast<int32_t*>(target) = static_cast<int32_t>(*v);
      } else {
        *static_cast<int64_t*>(target) = *v;
      }
      return;
    }
    case LeafType::kBool: {
      auto v = ResolveBool(n, true);
      if (!v) Fail(n, "bool");
      *static_cast<bool*>(target) = *v;
      return;
    }
    case LeafType::kString:
      *static_cast<std::string*>(target) = ScalarText(n, "string");
      return;
    case LeafType::kStringList: {
      auto& list = *static_cast<std::vector<std::string>*>(target);
      if (!n.IsSequence()) Fail(n, "[]string");
      list.clear();
      for (const auto& e : n) {
        if (IsNullScalar(e)) {
          list.emplace_back();
        } else {
          list.push_back(ScalarText(e, "string"));
        }
      }
      return;
    }
    case LeafType::kOther:
      break;
  }
  if (auto* b = shape.As<datasize::ByteSize>(target)) {
    const std::string text = ScalarText(n, shape.TypeName());
    try {
      b->UnmarshalText(text);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "line " + std::to_string(n.Mark().line + 1));
    }
    return;
  }
  if (auto* o = shape.As<std::optional<bool>>(target)) {
    auto v = ResolveBool(n, true);
    if (!v) Fail(n, "bool");
    *o = *v;
    return;
  }
  if (auto* o = shape.As<std::optional<std::string>>(target)) {
    *o = ScalarText(n, "string");
    return;
  }
  if (auto* j = shape.As<boost::json::value>(target)) {
    *j = ToJson(n);
    return;
  }
  Fail(n, shape.TypeName());
}

void Decode(const YAML::Node& n, const Shape& shape, void* target, const Walk& at) {
  switch (shape.Kind()) {
    case ShapeKind::kRecord:
      DecodeRecord(n, *shape.Record(), target, at);
      return;
    case ShapeKind::kRef:
      if (IsNullScalar(n)) return;
      Decode(n, *shape.Elem(), shape.Deref(target, true), at);
      return;
    case ShapeKind::kMap: {
      if (IsNullScalar(n)) return;
      if (!n.IsMap()) Fail(n, shape.TypeName());
      const Shape& elem = *shape.Elem();
      for (const auto& kv : n) {
        const std::string key = ScalarText(kv.first, "string");
        fields::AnyValue v = elem.MakeZero();
        Decode(kv.second, elem, v.get(), at.Below(key));
        shape.MapStore(target, key, v.get());
      }
      return;
    }
    case ShapeKind::kList: {
      if (IsNullScalar(n)) return;
      if (!n.IsSequence()) Fail(n, shape.TypeName());
      const Shape& elem = *shape.Elem();
      size_t i = 0;
      for (const auto& e : n) {
        Decode(e, elem, shape.ListAppend(target), at.Below(std::to_string(i++)));
      }
      return;
    }
    case ShapeKind::kLeaf:
      if (IsNullScalar(n) && !shape.Is<boost::json::value>()) return;
      DecodeLeaf(n, shape, target);
      return;
  }
}

}  // namespace

void YamlIntoRecord(std::string_view yaml, const fields::RecordType& type, void* target,
                    std::vector<std::string>* unknown) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    throw base::Error(e.what());
  }
  try {
    DecodeRecord(root, type, target, Walk{{}, unknown});
  } catch (const YAML::Exception& e) {
    throw base::Error(e.what());
  }
}

boost::json::value YamlToJson(std::string_view yaml) {
  try {
    return ToJson(YAML::Load(std::string(yaml)));
  } catch (const YAML::Exception& e) {
    throw base::Error(e.what());
  }
}

namespace {

void Emit(YAML::Emitter& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      out << YAML::BeginMap;
      for (const auto& kv : v.get_object()) {
        out << YAML::Key << std::string(kv.key()) << YAML::Value;
        Emit(out, kv.value());
      }
      out << YAML::EndMap;
      break;
    case boost::json::kind::array:
      out << YAML::BeginSeq;
      for (const auto& e : v.get_array()) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case boost::json::kind::string:
      out << std::string(v.get_string());
      break;
    case boost::json::kind::bool_:
      out << v.get_bool();
      break;
    case boost::json::kind::int64:
      out << v.get_int64();
      break;
    case boost::json::kind::uint64:
      out << v.get_uint64();
      break;
    case boost::json::kind::double_:
      out << v.get_double();
      break;
    case boost::json::kind::null:
      out << YAML::Null;
      break;
  }
}

}  // namespace

std::string JsonToYaml(const boost::json::value& doc) {
  YAML::Emitter out;
  Emit(out, doc);
  if (!out.good()) throw base::Error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace fields
