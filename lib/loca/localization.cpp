/*
 * Stores user-interface texts by key and answers them with placeholders filled. Load reads CSV
 * rows into LocaValues and passes them to SetKey, while Merge and UnmarshalJSON bring in whole
 * sets of keys. The lookups copy what they need under the lock and format the copy after releasing
 * it. A key without a usable text is answered with a bracketed marker, built by Missing or in
 * GetWithParams.
 */
#include "loca/localization.h"

#include <vector>

#include <boost/json.hpp>

#include "base/sprintf.h"
#include "json/json.h"
#include "loca/csv_reader.h"

namespace loca {

namespace {

// Literal text of a localization text: "%%" stands for one "%".
void AppendLiteral(std::string& out, std::string_view s) {
  // A lone "%" is kept, and pairs are taken from the left, so "%%%" becomes "%%".
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
}

// Replaces each "%(" name ")" followed by s or i (the shortest name without
// a line break) by the parameter of that name, or "![name]" without one.
std::string FillPlaceholders(std::string_view text, const LocaParams& params) {
  // The variable literal marks the start of text not yet written, and i the placeholder candidate.
  // Text between placeholders goes through AppendLiteral, but parameter values do not, so a "%%"
  // inside a value stays as it is.
  std::string out;
  out.reserve(text.size());
  size_t literal = 0;
  for (size_t i = text.find("%("); i != std::string_view::npos; i = text.find("%(", i)) {
    size_t close = std::string_view::npos;
    for (size_t j = i + 2; j < text.size() && text[j] != '\n'; ++j) {
      if (text[j] == ')' && j + 1 < text.size() && (text[j + 1] == 's' || text[j + 1] == 'i')) {
        close = j;
        break;
      }
    }
    // Without a closing ")s" or ")i" on the line, the "%(" stays literal text. Stepping one
    // character on lets the search find a later "%(".
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    AppendLiteral(out, text.substr(literal, i - literal));
    const std::string_view name = text.substr(i + 2, close - i - 2);
    if (const auto it = params.find(name); it != params.end()) {
      base::AppendValue(out, it->second);
    } else {
      out += "![";
      out.append(name);
      out += ']';
    }
    // Skips the ")" and the type letter: in "%(a)s+" close is 3, so copying and searching resume
    // at 5, the "+".
    literal = i = close + 2;
  }
  AppendLiteral(out, text.substr(literal));
  return out;
}

std::string Missing(std::string_view key) {
  std::string s = "[!";
  s.append(key);
  s += ']';
  return s;
}

}  // namespace

size_t Localization::Load(std::istream& in) {
  CsvReader reader(in);
  std::vector<std::string> row;
  size_t rows = 0;
  try {
    // Empty input leaves no header fields, so it ends in the error for a missing "key" column
    // below.
    if (!reader.Read(row)) row.clear();
  } catch (const base::Error& e) {
    throw LocalizationLoadError(e.Clone(), rows);
  }
  std::optional<size_t> keyColumn;
  std::vector<std::pair<size_t, std::string>> languages;
  for (size_t i = 0; i < row.size(); ++i) {
    // No break here, so the last column named "key" is the one used.
    if (row[i] == "key") keyColumn = i;
  }
  if (!keyColumn) throw base::Error("Localization.Load: Column \"key\" found in CSV data.");
  for (size_t i = 0; i < row.size(); ++i) {
    // Columns with an empty header are left out, and their fields are ignored in the rows that
    // follow.
    if (i != *keyColumn && !row[i].empty()) languages.emplace_back(i, row[i]);
  }
  for (;;) {
    try {
      if (!reader.Read(row)) break;
    } catch (const base::Error& e) {
      throw LocalizationLoadError(e.Clone(), rows);
    }
    LocaValue value = LocaValue::Empty();
    // The fields can be moved out because the column numbers are distinct and the key column is
    // not among them. If two columns name the same language, the later one wins.
    for (const auto& [column, code] : languages) value.Set(code, std::move(row[column]));
    // Locks once per row, so other threads can see a partly loaded table, and rows stored before a
    // failure remain.
    SetKey(std::move(row[*keyColumn]), std::move(value));
    ++rows;
  }
  return rows;
}

size_t Localization::Count() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

std::optional<LocaValue> Localization::GetKey(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  // Returns a copy made under the lock, so later changes to the table do not reach the caller.
  return it->second;
}

void Localization::SetKey(std::string key, LocaValue value) {
  std::lock_guard lock(mu_);
  keys_.insert_or_assign(std::move(key), std::move(value));
}

void Localization::Merge(const Localization* other) {
  if (other == nullptr || other == this) return;
  // Copied under the other table's lock and stored under ours, so that two
  // tables merged into each other at once cannot wait on each other.
  std::map<std::string, LocaValue, std::less<>> copy;
  {
    std::lock_guard lock(other->mu_);
    copy = other->keys_;
  }
  for (auto& [key, value] : copy) SetKey(key, std::move(value));
}

std::map<std::string, std::map<std::string, std::string>> Localization::ToApi(
    const std::string& code) const {
  std::map<std::string, std::string> inner;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, value] : keys_) {
      if (key.empty()) continue;
      const std::string* text = value.Get(code);
      if (text != nullptr && !text->empty()) inner.emplace(key, *text);
    }
  }
  std::map<std::string, std::map<std::string, std::string>> out;
  out.emplace(code, std::move(inner));
  return out;
}

std::string Localization::Get(std::string_view key, std::span<const LanguageTag> tags) const {
  return GetWithParams(key, tags, {});
}

std::string Localization::GetWithParams(std::string_view key, std::span<const LanguageTag> tags,
                                        const LocaParams& params) const {
  // Replacing the span itself makes the default language appear in the marker for an empty text
  // too.
  if (tags.empty()) tags = std::span<const LanguageTag>(&defaultLang_, 1);
  std::string text;
  {
    std::lock_guard lock(mu_);
    const auto it = keys_.find(key);
    // Covers an unknown key and a key whose value has no entries. A key with entries that are all
    // empty gets the longer marker below, which lists the languages asked for, as in "[!empty
    // [en-US de-DE]]".
    if (it == keys_.end() || it->second.Entries().empty()) return Missing(key);
    // Best returns a reference that may point into the table, so the text is copied before the
    // lock is released.
    text = it->second.Best(tags);
  }
  if (text.empty()) {
    std::string s = "[!";
    s.append(key);
    s += " [";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) s += ' ';
      s += tags[i].String();
    }
    s += "]]";
    return s;
  }
  return FillPlaceholders(text, params);
}

LocaValue Localization::GetLocaValue(std::string_view key) const {
  {
    std::lock_guard lock(mu_);
    const auto it = keys_.find(key);
    // Entries whose texts are all empty are returned unchanged here; the marker stands in only
    // when there are no entries.
    if (it != keys_.end() && !it->second.Entries().empty()) return it->second;
  }
  return LocaValue{{defaultLang_.String(), Missing(key)}};
}

LocaValue Localization::GetLocaValueWithParams(std::string_view key,
                                               const LocaParams& params) const {
  const LocaValue texts = GetLocaValue(key);
  LocaValue out = LocaValue::Empty();
  for (const auto& [code, text] : texts.Entries()) {
    out.Set(code, FillPlaceholders(text, params));
  }
  return out;
}

std::string Localization::MarshalJSON() const {
  boost::json::object o;
  {
    std::lock_guard lock(mu_);
    o.reserve(keys_.size());
    // The map is walked in ascending key order, and a Boost.JSON object filled by insertion keeps
    // that order.
    for (const auto& [key, value] : keys_) o.emplace(key, boost::json::value_from(value));
  }
  json::WriteOptions options;
  options.EscapeHtml = false;
  return json::Write(o, options);
}

void Localization::UnmarshalJSON(std::string_view json) {
  const boost::json::value doc = json::ParseStrict(json);
  const auto* o = doc.if_object();
  if (o == nullptr)
    throw base::Error("json: cannot unmarshal a non-object into a localization table");
  // Everything is decoded before the table is touched, so a bad value throws with no entry stored.
  // It also keeps parsing outside the lock.
  std::vector<std::pair<std::string, LocaValue>> entries;
  entries.reserve(o->size());
  for (const auto& [key, value] : *o) {
    entries.emplace_back(std::string(key), boost::json::value_to<LocaValue>(value));
  }
  std::lock_guard lock(mu_);
  for (auto& [key, value] : entries) keys_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace loca
