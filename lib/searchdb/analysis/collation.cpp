/*
 * Turns mapping parameters into an ICU collator and texts into that collator's binary sort keys.
 * FromMapping first picks a base collator, from tailoring rules or from a locale, and then lays
 * the individual options over it. Bad option names are refused on the spot, while failures inside
 * ICU gather in one status that is checked before the object is handed out. After that the
 * collator is reached only through SortKey, which does not change its settings.
 */
#include "searchdb/analysis/collation.h"

#include <unicode/coll.h>
#include <unicode/tblcoll.h>

#include <boost/json.hpp>

#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"

namespace searchdb::analysis {

namespace json = boost::json;

struct Collation::Impl {
  std::unique_ptr<icu::Collator> collator;
};

Collation::Collation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Collation::~Collation() = default;

namespace {

base::Error Bad(const std::string& reason) {
  return base::Error(400, "mapper_parsing_exception", reason);
}

}  // namespace

std::shared_ptr<const Collation> Collation::FromMapping(const json::object& p) {
  UErrorCode st = U_ZERO_ERROR;
  auto impl = std::make_unique<Impl>();
  // Rules win over a locale: when they are given, language, country and variant are not read. The
  // options further down apply in both cases.
  if (auto rules = base::GetString(p, "rules", "rules")) {
    impl->collator =
        std::make_unique<icu::RuleBasedCollator>(icu::UnicodeString::fromUTF8(*rules), st);
    if (U_FAILURE(st)) throw Bad("Failed to parse collation rules");
  } else {
    std::string language = base::GetString(p, "language", "language").value_or("");
    std::string country = base::GetString(p, "country", "country").value_or("");
    std::string variant = base::GetString(p, "variant", "variant").value_or("");
    std::string id = language;
    // A variant without a country keeps the empty country slot, so "de" with "X" gives "de__X". A
    // variant starting with @ is a keyword list and is appended as it is, giving for instance
    // "de_DE@collation=phonebook".
    if (!country.empty() || (!variant.empty() && variant[0] != '@')) id += "_" + country;
    if (!variant.empty()) id += variant[0] == '@' ? variant : "_" + variant;
    icu::Locale locale =
        id.empty() ? icu::Locale::getRoot() : icu::Locale::createCanonical(id.c_str());
    impl->collator.reset(icu::Collator::createInstance(locale, st));
    // Must come before the collator is dereferenced, as a failed createInstance returns null.
    // ICU's fallback warnings do not count as failures, so a locale without data of its own is
    // accepted.
    if (U_FAILURE(st)) throw Bad("Failed to create a collator for [" + id + "]");
  }
  icu::Collator& c = *impl->collator;
  if (auto strength = base::GetString(p, "strength", "strength")) {
    static const std::pair<std::string_view, icu::Collator::ECollationStrength> kStrengths[] = {
        {"primary", icu::Collator::PRIMARY},
        {"secondary", icu::Collator::SECONDARY},
        {"tertiary", icu::Collator::TERTIARY},
        {"quaternary", icu::Collator::QUATERNARY},
        {"identical", icu::Collator::IDENTICAL}};
    bool found = false;
    for (const auto& [name, value] : kStrengths)
      if (name == *strength) {
        c.setStrength(value);
        found = true;
      }
    if (!found) throw Bad("Invalid strength: " + *strength);
  }
  // A text option with its allowed values and the attribute value each sets.
  auto choice = [&](const char* key, UColAttribute attr,
                    std::initializer_list<std::pair<std::string_view, UColAttributeValue>> values) {
    auto v = base::GetString(p, key, key);
    // An absent option keeps what the rules or the locale have set.
    if (!v) return;
    for (const auto& [name, value] : values)
      if (name == *v) return c.setAttribute(attr, value, st);
    throw Bad(std::string("Invalid ") + key + ": " + *v);
  };
  choice("decomposition", UCOL_NORMALIZATION_MODE,
         {{"no", UCOL_OFF}, {"canonical", UCOL_ON}, {"identical", UCOL_ON}});
  choice("alternate", UCOL_ALTERNATE_HANDLING,
         {{"shifted", UCOL_SHIFTED}, {"non-ignorable", UCOL_NON_IGNORABLE}});
  choice("case_first", UCOL_CASE_FIRST, {{"lower", UCOL_LOWER_FIRST}, {"upper", UCOL_UPPER_FIRST}});
  if (auto v = base::GetBool(p, "case_level", "case_level"))
    c.setAttribute(UCOL_CASE_LEVEL, *v ? UCOL_ON : UCOL_OFF, st);
  if (auto v = base::GetBool(p, "numeric", "numeric"))
    c.setAttribute(UCOL_NUMERIC_COLLATION, *v ? UCOL_ON : UCOL_OFF, st);
  if (auto v = base::GetBool(p, "hiragana_quaternary_mode", "hiragana_quaternary_mode"))
    c.setAttribute(UCOL_HIRAGANA_QUATERNARY_MODE, *v ? UCOL_ON : UCOL_OFF, st);
  if (auto v = base::GetString(p, "variable_top", "variable_top")) {
    c.setVariableTop(icu::UnicodeString::fromUTF8(*v), st);
  }
  // ICU calls do nothing once the status holds a failure, so the first one survives to this single
  // check.
  if (U_FAILURE(st)) throw Bad("Invalid collation options");
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<const Collation>(new Collation(std::move(impl)));
}

std::string Collation::SortKey(std::string_view utf8) const {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string key(64, '\0');
  // getSortKey returns the full length it needs, terminating zero included, even when the buffer
  // is too small. A result of 100 therefore leads to a second call with exactly 100 bytes, and the
  // returned key has 99.
  int32_t n = impl_->collator->getSortKey(s, reinterpret_cast<uint8_t*>(key.data()),
                                          static_cast<int32_t>(key.size()));
  if (n > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<size_t>(n));
    n = impl_->collator->getSortKey(s, reinterpret_cast<uint8_t*>(key.data()), n);
  }
  // A length of 0 means ICU failed, and the key is then empty.
  key.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return key;
}

}  // namespace searchdb::analysis
