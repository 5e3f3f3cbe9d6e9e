/*
 * Trims, looks up, fills and converts texts held by language code. Lookups go by exact code
 * through Get, and Best and Fill add the fallbacks for a missing or empty text. The database form
 * (Value, Scan) and the Boost.JSON conversions share ToJson and AddFromJson, so both write and
 * accept the same JSON. The present flag runs through all of it: it keeps a value without entries
 * ("{}") distinct from an absent one ("null").
 */
#include "loca/loca_value.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "json/json.h"

namespace loca {

namespace {

// Best returns a reference, so its empty answer needs an object that outlives the call.
const std::string kEmpty;

}  // namespace

// Works on code points, not bytes, so multi-byte spaces are trimmed too. U8_NEXT gives a negative
// code point for ill-formed UTF-8; such bytes count as text and are kept. The result is a view
// into the argument and must not outlive it.
std::string_view TrimWhite(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = begin;
  // Moves end past each non-white character, so inner spaces survive: for " a b " begin is 1, end
  // goes to 2 and then 4, and "a b" remains.
  for (int32_t pos = begin; pos < len;) {
    UChar32 c;
    U8_NEXT(p, pos, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) end = pos;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

namespace {

boost::json::value ToJson(const LocaValue& v) {
  if (v.IsAbsent()) return nullptr;
  boost::json::object o;
  o.reserve(v.Entries().size());
  for (const auto& [code, text] : v.Entries()) o.emplace(code, text);
  return o;
}

// Adds the entries of a JSON object; anything else but null is an error.
void AddFromJson(LocaValue& v, const boost::json::value& jv) {
  if (jv.is_null()) return;
  const auto* o = jv.if_object();
  if (o == nullptr) throw base::Error("json: cannot unmarshal a non-object into a localized value");
  for (const auto& [code, text] : *o) {
    if (!text.is_string()) {
      throw base::Error(
          base::Sprintf("json: cannot unmarshal a non-string into the text of language %q",
                        std::string_view(code)));
    }
    v.Set(std::string(code), std::string(text.get_string()));
  }
}

}  // namespace

void LocaValue::Set(std::string code, std::string text) {
  present_ = true;
  map_.insert_or_assign(std::move(code), std::move(text));
}

const std::string* LocaValue::Get(std::string_view code) const {
  const auto it = map_.find(code);
  return it == map_.end() ? nullptr : &it->second;
}

LocaValue LocaValue::TrimSpace() const {
  LocaValue out = Empty();
  for (const auto& [code, text] : map_) {
    const std::string_view trimmed = TrimWhite(text);
    if (!trimmed.empty()) out.map_.emplace(code, trimmed);
  }
  return out;
}

bool LocaValue::IsEmpty() const {
  for (const auto& [code, text] : map_) {
    if (!TrimWhite(text).empty()) return false;
  }
  return true;
}

const std::string& LocaValue::Best(std::span<const LanguageTag> tags) const {
  for (const auto& tag : tags) {
    const std::string* text = Get(tag.String());
    if (text != nullptr && !text->empty()) return *text;
  }
  // The map is sorted by code, so this fallback is the non-empty text with the smallest code.
  for (const auto& [code, text] : map_) {
    if (!text.empty()) return text;
  }
  return kEmpty;
}

LocaValue LocaValue::Fill(std::span<const LanguageTag> tags) const {
  LocaValue out = Empty();
  const std::string* firstFilled = nullptr;  // Best of `out` so far
  for (const auto& tag : tags) {
    const std::string* own = Get(tag.String());
    std::string text;
    if (own != nullptr && !own->empty()) {
      text = *own;
    } else if (firstFilled != nullptr) {
      text = *firstFilled;
    }
    auto [it, inserted] = out.map_.insert_or_assign(tag.String(), std::move(text));
    (void)inserted;
    // The pointer stays valid through later insertions because std::map does not move its nodes.
    if (firstFilled == nullptr && !it->second.empty()) firstFilled = &it->second;
  }
  return out;
}

std::string LocaValue::Value() const { return json::Write(ToJson(*this)); }

void LocaValue::Scan(std::optional<std::string_view> source) {
  if (!source) return;
  const boost::json::value jv = json::ParseStrict(*source);
  if (jv.is_null()) {
    *this = LocaValue();
    return;
  }
  // Set before the entries are added, because "{}" has none that would make the value present
  // through Set.
  if (jv.is_object()) present_ = true;
  AddFromJson(*this, jv);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LocaValue& v) {
  jv = ToJson(v);
}

LocaValue tag_invoke(const boost::json::value_to_tag<LocaValue>&, const boost::json::value& jv) {
  LocaValue v;
  if (!jv.is_null()) v = LocaValue::Empty();
  AddFromJson(v, jv);
  return v;
}

}  // namespace loca
