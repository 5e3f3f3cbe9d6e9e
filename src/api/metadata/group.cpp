/*
 * Reads tag values as text or numbers, writes groups as JSON and XML, and merges whole metadata.
 * GetInt and GetFloat64 write their conversion into the same values_ that the other getters and
 * the writers read, so earlier calls can change later output. For XML, MarshalXML enters
 * AppendObject, which calls AppendValue per key and is called back for nested objects. Merging at
 * the Metadata level picks its rule by group name in MergeGroup, whereas MergeGroups goes key by
 * key throughout.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/parse.hpp>

#include "api/metadata/fulltext.h"
#include "api/metadata/metadata.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/util.h"
#include "jsontoxml/jsontoxml.h"

namespace vyro::metadata {

// Integers are printed directly, so large ones keep all their digits; doubles, booleans, lists and
// objects take the %v form.
std::string ValueText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    default:
      return base::Sprintf("%v", v);
  }
}

std::string DecimalText(double d) {
  if (!std::isfinite(d)) return {};
  // Fixed notation needs up to 309 digits for the largest doubles and somewhat over 320 decimals
  // for the smallest, so 400 bytes hold any finite value. Without a precision, to_chars writes the
  // fewest digits that read back as the same number.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buf, end);
}

namespace {

// Whole part of a float as a 64-bit integer; 0 when it has none.
int64_t TruncToInt(double d) {
  if (!std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  // The upper bound is 2^63, the first value that does not fit, hence >=; -2^63 itself fits.
  // Casting a double outside this range would be undefined behaviour.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return 0;
  return static_cast<int64_t>(t);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars accepts a minus sign but no plus, so "+1.5" reads only with the sign removed.
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text has to be consumed, so "12 mm" does not read. from_chars also accepts "inf" and
  // "nan", which the last test turns away.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

std::string MetadataGroup::GetStr(std::string_view key) const {
  const auto* v = Find(key);
  return v == nullptr ? std::string() : ValueText(*v);
}

std::vector<std::string> MetadataGroup::GetStrs(std::string_view key) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (const auto* a = v->if_array()) {
    std::vector<std::string> out;
    out.reserve(a->size());
    // A null entry goes through %v because ValueText would give it the empty text.
    for (const auto& e : *a) out.push_back(e.is_null() ? base::Sprintf("%v", e) : ValueText(e));
    return out;
  }
  return {ValueText(*v)};
}

std::string MetadataGroup::GetNumber(std::string_view key) const {
  const auto* v = Find(key);
  if (v == nullptr) return {};
  switch (v->kind()) {
    case boost::json::kind::double_:
      return DecimalText(v->get_double());
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    default:
      return {};
  }
}

// Works on the stored value itself, so a conversion loses the original: after GetInt on 2.75 the
// group holds 2, and a later GetFloat64 returns 2 as well.
int64_t MetadataGroup::GetInt(std::string_view key) {
  auto* v = values_.if_contains(key);
  if (v == nullptr) return 0;
  int64_t out = 0;
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    case boost::json::kind::uint64:
      out = static_cast<int64_t>(v->get_uint64());
      break;
    case boost::json::kind::double_: {
      const double d = v->get_double();
      // TruncToInt returns 0 both for a true zero and for what it cannot represent, and the second
      // test tells them apart: 0.7 has whole part 0 and is stored as 0, while 1e300 has a non-zero
      // one, so it stays a double and only the returned value is 0.
      out = TruncToInt(d);
      // Not a number, or none that fits: left as it is.
      if (out == 0 && std::trunc(d) != 0) return 0;
      break;
    }
    default:
      // Only a text that reads is replaced: the stored number never changes.
      if (base::TryParseInt(ValueText(*v), out).has_value()) return 0;
      break;
  }
  *v = out;
  return out;
}

// Like GetInt, this replaces what it converts: the text "2.50" becomes the number 2.5, and GetStr
// then gives "2.5". Integers beyond 2^53 may be rounded, and the rounded number is what stays
// stored.
double MetadataGroup::GetFloat64(std::string_view key) {
  auto* v = values_.if_contains(key);
  if (v == nullptr) return 0;
  double out = 0;
  switch (v->kind()) {
    case boost::json::kind::double_:
      return v->get_double();
    case boost::json::kind::int64:
      out = static_cast<double>(v->get_int64());
      break;
    case boost::json::kind::uint64:
      out = static_cast<double>(v->get_uint64());
      break;
    default: {
      auto d = ParseFloat(ValueText(*v));
      if (!d) return 0;
      out = *d;
      break;
    }
  }
  *v = out;
  return out;
}

void MetadataGroup::Merge(const MetadataGroup& other) {
  // A null in the other group overwrites too; it does not mean "keep the existing value".
  for (const auto& kv : other.values_) values_[kv.key()] = kv.value();
}

void MetadataGroup::Merge(MetadataGroup&& other) {
  // An empty group can take the whole object at once. Otherwise values are moved one by one, and
  // the other group keeps its keys with moved-from values.
  if (values_.empty()) {
    values_ = std::move(other.values_);
    return;
  }
  for (auto& kv : other.values_) values_[kv.key()] = std::move(kv.value());
}

boost::json::value MetadataGroup::ToJson() const { return json::SortedObject(values_); }

// ---- XML

namespace {

// The colon is left out although XML allows it in names, because a parser would take the part
// before it for a namespace prefix; "a:b" therefore becomes "a_b".
bool NameStart(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '_' || (r >= 0xC0 && r <= 0xD6) ||
         (r >= 0xD8 && r <= 0xF6) || (r >= 0xF8 && r <= 0x2FF) || (r >= 0x370 && r <= 0x37D) ||
         (r >= 0x37F && r <= 0x1FFF) || r == 0x200C || r == 0x200D ||
         (r >= 0x2070 && r <= 0x218F) || (r >= 0x2C00 && r <= 0x2FEF) ||
         (r >= 0x3001 && r <= 0xD7FF) || (r >= 0xF900 && r <= 0xFDCF) ||
         (r >= 0xFDF0 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0xEFFFF);
}

// Adds what may follow but not begin a name, such as digits, "-" and ".". XMLElementName relies on
// the difference between the two sets.
bool NameChar(char32_t r) {
  return NameStart(r) || r == '-' || r == '.' || (r >= '0' && r <= '9') || r == 0xB7 ||
         (r >= 0x300 && r <= 0x36F) || r == 0x203F || r == 0x2040;
}

std::string_view TypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    default:
      // Integers count as float64 too. Null, lists and objects do not get here, since AppendValue
      // deals with them first.
      return "float64";
  }
}

void AppendScalarText(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      jsontoxml::AppendEscaped(out, v.get_string(), false);
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::double_:
      out += jsontoxml::FormatNumber(v.get_double());
      return;
    case boost::json::kind::int64:
      // Integers are formatted as doubles, so 4000 and 4000.0 give the same text; beyond 2^53 the
      // last digits can change.
      out += jsontoxml::FormatNumber(static_cast<double>(v.get_int64()));
      return;
    case boost::json::kind::uint64:
      out += jsontoxml::FormatNumber(static_cast<double>(v.get_uint64()));
      return;
    default:
      jsontoxml::AppendEscaped(out, ValueText(v), false);
      return;
  }
}

void AppendObject(std::string& out, const std::string& name, std::string_view attrs,
                  const boost::json::object& o);

void AppendValue(std::string& out, const std::string& name, const boost::json::value& v,
                 std::string_view type) {
  // Applies to list entries as well, so a null in a list leaves no empty element behind.
  if (v.is_null()) return;
  if (const auto* o = v.if_object()) {
    AppendObject(out, name, {}, *o);
    return;
  }
  // A list has no element of its own: [1, "x"] under the key "a" gives two elements named a, both
  // with type "list", and an empty list gives nothing. Entries that are objects are written
  // without a type.
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (e.is_array()) {
        // A list inside a list is written as its text form.
        AppendValue(out, name, boost::json::value(ValueText(e)), "list");
      } else {
        AppendValue(out, name, e, "list");
      }
    }
    return;
  }
  out += '<';
  out += name;
  out += " type=\"";
  out += type.empty() ? TypeName(v) : type;
  out += "\">";
  AppendScalarText(out, v);
  out += "</";
  out += name;
  out += '>';
}

// attrs goes directly behind the name, so it has to bring its own leading space and escaping.
// Nested objects are passed none, so only the outermost element carries them.
void AppendObject(std::string& out, const std::string& name, std::string_view attrs,
                  const boost::json::object& o) {
  out += '<';
  out += name;
  out += attrs;
  out += '>';
  std::vector<const boost::json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  // Sorting pointers gives output in byte order of the keys, whatever the order of insertion,
  // without copying values or touching the object.
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  for (const auto* kv : items) AppendValue(out, XMLElementName(kv->key()), kv->value(), {});
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

// Different keys can end up with the same name: "a b" and "a_b" both give "a_b" and then appear as
// two sibling elements.
std::string XMLElementName(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 1);
  bool first = true;
  for (std::size_t pos = 0; pos < key.size();) {
    const base::Rune r = base::DecodeRune(key, pos);
    // An undecodable byte yields kRuneError with width 1. A real U+FFFD in the key is three bytes
    // wide and a permitted name character, so it is kept.
    const bool valid = !(r.r == base::kRuneError && r.width == 1);
    // Only a character allowed later in a name gets the extra underscore, so "4K" becomes "_4K"; a
    // leading space is simply replaced, and " a" becomes "_a".
    if (first && valid && !NameStart(r.r) && NameChar(r.r)) out += '_';
    if (valid && NameChar(r.r)) {
      out.append(key.substr(pos, r.width));
    } else {
      out += '_';
    }
    first = false;
    pos += r.width;
  }
  // An empty key still needs a name, or the tags would be malformed.
  if (out.empty()) out = "_";
  return out;
}

void MetadataGroup::MarshalXML(std::string& out, std::string_view name,
                               std::string_view attrs) const {
  AppendObject(out, XMLElementName(name), attrs, values_);
}

// ---- Metadata

Metadata Metadata::FromJson(boost::json::value v) {
  if (v.is_null()) return {};
  auto* o = v.if_object();
  if (o == nullptr) throw base::Error("json: cannot unmarshal metadata: not an object");
  Map groups;
  for (auto& kv : *o) {
    // The group is created before the null check, so a null group exists afterwards as an empty
    // one.
    auto& g = groups[std::string(kv.key())];
    if (kv.value().is_null()) continue;
    auto* go = kv.value().if_object();
    if (go == nullptr) {
      throw base::Error(
          base::Sprintf("json: cannot unmarshal metadata group %q: not an object", kv.key()));
    }
    g = MetadataGroup(std::move(*go));
  }
  return Metadata(std::move(groups));
}

Metadata Metadata::Parse(std::string_view jsonText) {
  return FromJson(json::ParseStrict(jsonText));
}

boost::json::value Metadata::ToJson() const {
  boost::json::object o;
  o.reserve(groups_.size());
  for (const auto& [name, g] : groups_) o[name] = g.ToJson();
  return o;
}

std::string Metadata::JsonText() const { return json::Write(ToJson()); }

const MetadataGroup* Metadata::Find(std::string_view name) const {
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : &it->second;
}

MetadataGroup* Metadata::Find(std::string_view name) {
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : &it->second;
}

// References into a std::map survive later insertions, so a caller may hold the returned group
// while adding others.
MetadataGroup& Metadata::Group(std::string_view name) {
  auto it = groups_.find(name);
  if (it == groups_.end()) it = groups_.emplace(std::string(name), MetadataGroup{}).first;
  return it->second;
}

void Metadata::Set(std::string_view name, MetadataGroup group) { Group(name) = std::move(group); }

namespace {

// Merge of one group of the other metadata; G is the group's reference type
// (copied from a const group, moved from a taken one).
template <class G>
void MergeGroup(Metadata::Map& groups, const std::string& name, G&& g) {
  auto it = groups.find(name);
  if (it == groups.end()) {
    groups.emplace(name, std::forward<G>(g));
    return;
  }
  MetadataGroup& existing = it->second;
  if (name == kGroupFulltext) {
    // Both sides are parsed before g is forwarded, so g is still intact if it has to replace the
    // existing group. One unreadable side is enough for that replacement.
    auto mine = MetadataFulltext::FromGroup(existing);
    auto theirs = MetadataFulltext::FromGroup(g);
    existing = mine && theirs ? mine->Merge(*theirs).MetadataGroup() : std::forward<G>(g);
  } else if (name == kGroupTechnical) {
    // The forwarded type selects the overload: a const group is copied key by key, a taken one has
    // its values moved.
    existing.Merge(std::forward<G>(g));
  } else {
    existing = std::forward<G>(g);
  }
}

}  // namespace

void Metadata::Merge(const Metadata& other) {
  for (const auto& [name, g] : other.groups_) MergeGroup(groups_, name, g);
}

void Metadata::Merge(Metadata&& other) {
  for (auto& [name, g] : other.groups_) MergeGroup(groups_, name, std::move(g));
  // The loop leaves the names with moved-from groups behind; clearing makes the other metadata
  // properly empty.
  other.groups_.clear();
}

void Metadata::MergeGroups(const Metadata& other) {
  // No group name is special here: for "_fulltext" the other's "text" list replaces the existing
  // one instead of being appended.
  for (const auto& [name, g] : other.groups_) Group(name).Merge(g);
}

MetadataFulltext Metadata::FileFulltext() const {
  const MetadataGroup* g = Find(kGroupFulltext);
  if (g == nullptr) return {};
  std::string why;
  auto ft = MetadataFulltext::FromGroup(*g, &why);
  // why is filled only when the group did not read, so it is used only past this return.
  if (ft) return std::move(*ft);
  throw base::Wrap(base::Error(why),
                   base::Sprintf("Unable to parse metadata _fulltext: %s",
                                 json::JsonStringIndent(g->ToJson(), "", "    ")));
}

}  // namespace vyro::metadata
