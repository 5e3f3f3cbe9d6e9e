#include "fields/env.h"

#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "json/json.h"

extern char** environ;

namespace fields {

namespace {

using Parts = std::span<const std::string>;

std::string PathList(const std::vector<std::string>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += ']';
  return out;
}

std::string PathText(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view name, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    parts.emplace_back(name);
    return parts;
  }
  std::size_t from = 0;
  for (std::size_t pos = name.find(sep); pos != std::string_view::npos;
       pos = name.find(sep, from)) {
    parts.emplace_back(name.substr(from, pos - from));
    from = pos + sep.size();
  }
  parts.emplace_back(name.substr(from));
  return parts;
}

[[noreturn]] void FailUnmarshal(std::string_view value, const base::NumError& cause) {
  throw base::Wrap(cause, "Unable to unmarshal " + base::Quote(value));
}

int64_t ParseMemberInt(std::string_view value, int64_t min, int64_t max) {
  int64_t v;
  try {
    v = base::ParseInt(value);
  } catch (const base::NumError& e) {
    FailUnmarshal(value, e);
  }
  if (v < min || v > max) {
    FailUnmarshal(value,
                  base::NumError("ParseInt", std::string(value), base::NumError::Reason::kRange));
  }
  return v;
}

void SetValue(const Shape& shape, void* member, const std::string& value) {
  switch (shape.Leaf()) {
    case LeafType::kInt32:
      if (int* p = shape.As<int>(member)) {
        *p = static_cast<int>(ParseMemberInt(value, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
        return;
      }
      break;
    case LeafType::kInt64: {
      int64_t v = ParseMemberInt(value, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max());
      if (long* p = shape.As<long>(member)) {
        *p = v;
        return;
      }
      if (long long* p = shape.As<long long>(member)) {
        *p = v;
        return;
      }
      break;
    }
    case LeafType::kBool: {
      std::string lower = base::AsciiLower(value);
      *static_cast<bool*>(member) = lower == "1" || lower == "yes" || lower == "true";
      return;
    }
    case LeafType::kString:
      *static_cast<std::string*>(member) = value;
      return;
    case LeafType::kStringList: {
      auto& list = *static_cast<std::vector<std::string>*>(member);
      std::vector<std::string> parsed;
      bool ok = true;
      try {
        boost::json::value doc = json::ParseStrict(value);
        if (doc.is_array()) {
          for (const auto& e : doc.get_array()) {
            if (!e.is_string()) {
              ok = false;
              break;
            }
            parsed.emplace_back(e.get_string());
          }
        } else if (!doc.is_null()) {
          ok = false;
        }
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) throw base::Error("Unable to unmarshal " + base::Quote(value));
      list = std::move(parsed);
      return;
    }
    case LeafType::kOther:
      break;
  }
  throw base::Error("Unsupported type " + base::Quote(shape.TypeName()));
}

void SetLeaf(const Shape& shape, void* member, const std::string& value,
             const std::vector<std::string>& path) {
  try {
    SetValue(shape, member, value);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "Path: " + base::Quote(PathText(path)));
  }
}

bool SameName(const NameMapper& mapper, std::string_view a, std::string_view b) {
  if (!mapper) return a == b;
  return mapper(a) == mapper(b);
}

// Each step answers whether the path reached a member (a leaf was written).
bool SetData(Parts parts, const std::string& value, const Shape* shape, void* member,
             const NameMapper& mapper, std::vector<std::string>& path);

bool SetInRecord(Parts parts, const std::string& value, const RecordType& type, void* record,
                 const NameMapper& mapper, std::vector<std::string>& path) {
  if (parts.empty()) throw base::Error(PathList(path) + " is missing a struct member");
  bool reached = false;
  for (const FieldInfo& field : type.Fields()) {
    if (!field.IsPublic() || !SameName(mapper, field.Name(), parts[0])) continue;
    path.push_back(field.Name());
    if (parts.size() == 1) {
      SetLeaf(field.GetShape(), field.Get(record), value, path);
      reached = true;
    } else {
      reached |=
          SetData(parts.subspan(1), value, &field.GetShape(), field.Get(record), mapper, path);
    }
    path.pop_back();
  }
  return reached;
}

// The value reached through a map key or a member: a record or a leaf.
bool SetInValue(Parts parts, const std::string& value, const Shape& shape, void* member,
                const NameMapper& mapper, std::vector<std::string>& path) {
  if (shape.Kind() == ShapeKind::kRecord) {
    return SetInRecord(parts, value, *shape.Record(), member, mapper, path);
  }
  SetLeaf(shape, member, value, path);
  return true;
}

bool SetData(Parts parts, const std::string& value, const Shape* shape, void* member,
             const NameMapper& mapper, std::vector<std::string>& path) {
  while (member != nullptr && shape->Kind() == ShapeKind::kRef) {
    member = shape->Deref(member, true);
    shape = shape->Elem();
  }
  if (member == nullptr) throw base::Error(PathList(path) + " needs to be addressable");
  if (shape->Kind() != ShapeKind::kMap || parts.empty()) {
    return SetInValue(parts, value, *shape, member, mapper, path);
  }

  // A fresh element, filled from the held one, written and then stored, so
  // that a failure leaves the map as it was.
  const std::string& key = parts[0];
  const Shape& elemShape = *shape->Elem();
  AnyValue fresh = elemShape.MakeZero();
  const Shape* targetShape = &elemShape;
  void* target = fresh.get();
  if (elemShape.Kind() == ShapeKind::kRef) {
    target = elemShape.Deref(fresh.get(), true);
    targetShape = elemShape.Elem();
  }
  if (const void* held = shape->MapFind(static_cast<const void*>(member), key)) {
    if (elemShape.Kind() == ShapeKind::kRef) held = elemShape.Deref(held);
    if (held != nullptr && targetShape->Kind() == ShapeKind::kRecord) {
      targetShape->Record()->CopyPublic(target, held);
    }
  }
  path.push_back(key);
  const bool reached = SetInValue(parts.subspan(1), value, *targetShape, target, mapper, path);
  path.pop_back();
  if (reached) shape->MapStore(member, key, fresh.get());
  return reached;
}

}  // namespace

EnvMap MapValues(std::span<const std::string> lines, std::string_view filter) {
  std::unique_ptr<RE2> re;
  if (!filter.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_unique<RE2>(re2::StringPiece(filter.data(), filter.size()), opts);
    if (!re->ok()) {
      throw base::Panic("MapValues: invalid filter " + base::Quote(filter) + ": " + re->error());
    }
  }
  EnvMap out;
  for (const std::string& line : lines) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.find('\n') != std::string::npos) continue;
    std::string_view name(line.data(), eq);
    std::string value = line.substr(eq + 1);
    if (!re) {
      out.insert_or_assign(std::string(name), std::move(value));
      continue;
    }
    re2::StringPiece groups[2];
    int ngroups = re->NumberOfCapturingGroups() > 0 ? 2 : 1;
    if (!re->Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED,
                   groups, ngroups)) {
      continue;
    }
    const re2::StringPiece& key = groups[ngroups - 1];
    out.insert_or_assign(std::string(key.data(), key.size()), std::move(value));
  }
  return out;
}

EnvMap GetEnv(std::string_view filter) {
  std::vector<std::string> lines;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) lines.emplace_back(*e);
  return MapValues(lines, filter);
}

std::vector<std::string> SetInStruct(const EnvMap& env, std::string_view separator,
                                     const NameMapper& mapper, const RecordType& type,
                                     void* target) {
  std::vector<std::string> unmatched;
  for (const auto& [name, value] : env) {
    std::vector<std::string> parts = Split(name, separator);
    std::vector<std::string> path;
    try {
      if (target == nullptr) throw base::Error(PathList(path) + " needs to be addressable");
      if (!SetInRecord(parts, value, type, target, mapper, path)) unmatched.push_back(name);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "SetInStruct");
    }
  }
  return unmatched;
}

}  // namespace fields
