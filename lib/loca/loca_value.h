// LocaValue: one text in several languages, keyed by language code.
//
// The form of every translatable value (names and descriptions of pools,
// tags, object types, masks, ...). An absent value (the default) is distinct
// from a present empty one: it is written as JSON null and stored as the
// database text "null". Entries are kept sorted by code. A plain value owned
// by one thread.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include "loca/language.h"

namespace loca {

// The text without leading and trailing Unicode white space.
std::string_view TrimWhite(std::string_view s);

class LocaValue {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // An absent value.
  LocaValue() = default;
  // A present value with the entries.
  LocaValue(std::initializer_list<Map::value_type> entries) : present_(true), map_(entries) {}
  explicit LocaValue(Map entries) : present_(true), map_(std::move(entries)) {}
  // A present value without entries.
  static LocaValue Empty() { return LocaValue(Map{}); }

  bool IsAbsent() const { return !present_; }
  // The entries (none for an absent value).
  const Map& Entries() const { return map_; }
  // Stores a text under a code; makes the value present.
  void Set(std::string code, std::string text);
  // The text of a code, or nullptr.
  const std::string* Get(std::string_view code) const;

  // A new value with every text trimmed of surrounding white space and the
  // entries that become empty left out.
  LocaValue TrimSpace() const;
  // True when TrimSpace leaves no entry.
  bool IsEmpty() const;
  // The text of the first tag that has a non-empty one, else any non-empty
  // text, else the empty text.
  const std::string& Best(std::span<const LanguageTag> tags) const;
  const std::string& Best(std::initializer_list<LanguageTag> tags) const {
    return Best(std::span<const LanguageTag>(tags.begin(), tags.size()));
  }
  // A new value with one entry per tag: the tag's own non-empty text, else
  // the text of the first earlier tag in the list that got one, else "".
  LocaValue Fill(std::span<const LanguageTag> tags) const;
  // An absent value stays absent; otherwise a copy of the entries.
  LocaValue Copy() const { return *this; }

  // The database form: the JSON text of the map ("null" when absent).
  std::string Value() const;
  // Reads the database form: an absent source (nullopt) changes nothing;
  // a text is decoded as a JSON object whose entries are added to or replace
  // those present. Throws base::Error for a text that is not such a JSON
  // object.
  void Scan(std::optional<std::string_view> source);

  bool operator==(const LocaValue&) const = default;

 private:
  bool present_ = false;
  Map map_;
};

// The JSON form through Boost.JSON conversions (and so json/codec.h):
// an object of code to text, or null for an absent value.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LocaValue& v);
LocaValue tag_invoke(const boost::json::value_to_tag<LocaValue>&, const boost::json::value& jv);

}  // namespace loca
