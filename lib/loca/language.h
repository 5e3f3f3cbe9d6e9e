// Language codes and tags: the BCP 47 language tags that localized texts are
// keyed by, and lists of language codes.
//
// A LanguageTag is a parsed, canonical tag ("en-us" and "en-US" are one tag;
// deprecated codes are replaced). Its text form is its canonical code; the
// default tag is the undetermined language "und". A Language is a code as
// text, taken unchanged. All values here are plain values owned by one
// thread; the functions are safe on any thread.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/list.h"

namespace loca {

class LanguageTag {
 public:
  // The undetermined language.
  LanguageTag() = default;

  // Parses a code with the default canonicalisation; throws base::Error
  // for a code that is not a well-formed tag.
  static LanguageTag Parse(std::string_view code);
  // As Parse, but a malformed code gives the undetermined language.
  static LanguageTag Make(std::string_view code);

  // The canonical code ("de-DE", "und").
  const std::string& String() const { return code_; }
  bool IsUndetermined() const { return code_ == "und"; }

  auto operator<=>(const LanguageTag&) const = default;

 private:
  explicit LanguageTag(std::string code) : code_(std::move(code)) {}
  std::string code_ = "und";
};

// One language code.
class Language : public std::string {
 public:
  using std::string::string;
  Language(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit on purpose

  // The code's tag; a code that does not parse gives the undetermined
  // language (LanguageTag::Parse tells why).
  LanguageTag Tag() const { return LanguageTag::Make(*this); }
};

// An ordered list of language codes.
class Languages : public base::List<Language> {
 public:
  using List::emplace_back;
  using List::List;
  using List::reserve;

  // The tags of the codes, in order.
  std::vector<LanguageTag> Tags() const;
  // The codes as plain texts.
  std::vector<std::string> Strings() const;
  // Whether the list holds exactly the code.
  bool Contains(std::string_view code) const;
  // Sorts in place by the lower-cased display name of each code's language,
  // written in the display language, and returns the list.
  Languages& SortByDisplayOfLang(const LanguageTag& displayTag);
};

// The Languages of the tags' codes.
Languages NewLanguages(std::span<const LanguageTag> tags);

// The name of the tag's language written in the display language ("German"
// in English, "Deutsch" in German).
std::string LanguageDisplay(const LanguageTag& tag, const LanguageTag& displayTag);

// The text before the first "-" ("de" of "de-DE").
std::string LangShort(std::string_view code);

}  // namespace loca
