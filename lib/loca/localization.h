// Localization: the table of user-interface texts by key and language,
// loaded from CSV files, answered in a caller's preferred languages with
// named placeholders filled.
//
// Contract: every operation that reads or writes the key table holds the
// table's lock, so a table may be shared by any number of threads once
// SetDefaultLang has been called (before sharing). Keys are only added or
// replaced, never removed. An unknown or untranslated key answers with its
// own name in brackets ("[!key]") instead of failing.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "loca/language.h"
#include "loca/loca_value.h"

namespace loca {

// Placeholder values by name: texts, numbers, booleans or null.
using LocaParams = std::map<std::string, boost::json::value, std::less<>>;

// A failed Load: "Localization.Load: failed: <reason of the CSV reader>".
// The rows read before the failure stay stored; Rows() counts them.
class LocalizationLoadError : public base::ErrorBase<LocalizationLoadError, base::WrapError> {
 public:
  LocalizationLoadError(std::shared_ptr<const base::Error> cause, size_t rows)
      : ErrorBase("Localization.Load: failed", std::move(cause)), rows_(rows) {}
  size_t Rows() const { return rows_; }

 private:
  size_t rows_;
};

class Localization {
 public:
  Localization() = default;
  Localization(const Localization&) = delete;
  Localization& operator=(const Localization&) = delete;

  // Reads a localization CSV: a header row with a "key" column and one
  // column per language code; every further row is stored under its key.
  // Returns the number of rows stored. Throws base::Error when there is
  // no "key" column (nothing stored) and LocalizationLoadError when the CSV
  // is malformed.
  size_t Load(std::istream& in);

  size_t Count() const;
  std::optional<LocaValue> GetKey(std::string_view key) const;
  void SetKey(std::string key, LocaValue value);
  // Stores every key of the other table here; a null table changes nothing.
  void Merge(const Localization* other);
  // {code: {key: text}} for every non-empty key with a non-empty text in
  // exactly that code.
  std::map<std::string, std::map<std::string, std::string>> ToApi(const std::string& code) const;

  void SetDefaultLang(const LanguageTag& tag) { defaultLang_ = tag; }
  const LanguageTag& DefaultLang() const { return defaultLang_; }

  // The key's text in the best of the languages (the default language when
  // none is given) with its placeholders "%(name)s" / "%(name)i" filled.
  std::string Get(std::string_view key, std::span<const LanguageTag> tags) const;
  std::string GetWithParams(std::string_view key, std::span<const LanguageTag> tags,
                            const LocaParams& params) const;
  // All texts of the key; a key without any gives "[!key]" under the
  // default language.
  LocaValue GetLocaValue(std::string_view key) const;
  LocaValue GetLocaValueWithParams(std::string_view key, const LocaParams& params) const;

  // The key table as a compact JSON object (keys ascending, no HTML
  // escaping); UnmarshalJSON adds to and replaces the table's entries.
  std::string MarshalJSON() const;
  void UnmarshalJSON(std::string_view json);

 private:
  // fixed before the table is shared
  LanguageTag defaultLang_;
  // guarded by mu_
  mutable std::mutex mu_;
  std::map<std::string, LocaValue, std::less<>> keys_;
};

}  // namespace loca
