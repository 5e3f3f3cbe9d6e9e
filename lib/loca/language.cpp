#include "loca/language.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/error.h"
#include "base/sprintf.h"

namespace loca {

namespace {

icu::Locale IcuLocale(const LanguageTag& tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(tag.String(), status);
  return U_FAILURE(status) ? icu::Locale::getRoot() : loc;
}

}  // namespace

LanguageTag LanguageTag::Parse(std::string_view code) {
  // Requests name the same few tags again and again (cookies, "lang",
  // "Accept-Language"): each thread keeps what ICU made of them.
  thread_local std::unordered_map<std::string, std::string> known;
  if (auto it = known.find(std::string(code)); it != known.end()) {
    if (it->second.empty()) throw base::Error(base::Sprintf("Unable to parse language tag %q", code));
    return LanguageTag(it->second);
  }
  if (known.size() >= 256) known.clear();
  std::string& slot = known[std::string(code)];
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(code, status);
  if (U_SUCCESS(status) && !code.empty()) loc.canonicalize(status);
  std::string canonical;
  if (U_SUCCESS(status) && !code.empty()) canonical = loc.toLanguageTag<std::string>(status);
  if (code.empty() || U_FAILURE(status) || canonical.empty()) {
    throw base::Error(base::Sprintf("Unable to parse language tag %q", code));
  }
  slot = canonical;
  return LanguageTag(std::move(canonical));
}

LanguageTag LanguageTag::Make(std::string_view code) {
  // No text is the undetermined language, without the cost of a failure.
  if (code.empty()) return LanguageTag();
  try {
    return Parse(code);
  } catch (const base::Error&) {
    return LanguageTag();
  }
}

std::vector<LanguageTag> Languages::Tags() const {
  std::vector<LanguageTag> tags;
  tags.reserve(size());
  for (const auto& code : *this) tags.push_back(code.Tag());
  return tags;
}

std::vector<std::string> Languages::Strings() const { return {begin(), end()}; }

bool Languages::Contains(std::string_view code) const {
  return std::find(begin(), end(), code) != end();
}

Languages& Languages::SortByDisplayOfLang(const LanguageTag& displayTag) {
  std::vector<std::pair<std::string, Language>> named;
  named.reserve(size());
  const icu::Locale display = IcuLocale(displayTag);
  for (auto& code : *this) {
    icu::UnicodeString name;
    IcuLocale(code.Tag()).getDisplayLanguage(display, name);
    name.toLower(icu::Locale::getRoot());
    std::string key;
    name.toUTF8String(key);
    named.emplace_back(std::move(key), std::move(code));
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < named.size(); ++i) (*this)[i] = std::move(named[i].second);
  return *this;
}

Languages NewLanguages(std::span<const LanguageTag> tags) {
  Languages out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.emplace_back(t.String());
  return out;
}

std::string LanguageDisplay(const LanguageTag& tag, const LanguageTag& displayTag) {
  icu::UnicodeString name;
  IcuLocale(tag).getDisplayLanguage(IcuLocale(displayTag), name);
  std::string out;
  name.toUTF8String(out);
  return out;
}

std::string LangShort(std::string_view code) { return std::string(code.substr(0, code.find('-'))); }

}  // namespace loca
