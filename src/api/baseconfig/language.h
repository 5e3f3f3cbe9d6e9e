// Languages of the base configuration: the database languages with their
// region formats (how dates and numbers are written), the frontend
// languages, the localization keys built from them, and the set-up of the
// process logger from the start-up and the typed settings.
//
// Region formats: "cldr" (the language's own CLDR patterns, through ICU),
// "de", "us" and "da" (fixed layouts; numbers as German or as US English).
// The functions here do not fail and keep no state; InitLogger replaces the
// process logger as a whole while other threads may go on logging with the
// one they read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/list.h"
#include "loca/language.h"

namespace loca {
class Localization;
}

namespace vyro::global {
class Context;
struct Global;
}  // namespace vyro::global

namespace vyro::baseconfig {

struct BaseConfig;

// The region formats, in the order offered to clients.
inline constexpr std::array<std::string_view, 4> RegionFormats{"cldr", "de", "us", "da"};
// The example text of each region format; "csv" marks the one whose texts
// come from the localization files.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RegionFormatSamples{
    {{"cldr", "csv"},
     {"de", "29.08.2022 15:10 - 1.234,56"},
     {"us", "8/29/2022 3:10 PM - 1,234.56"},
     {"da", "29/08/2022 15.10 - 1,234.56"}}};

// CLDR data of a language, opaque outside this package (an ICU locale).
struct LocaleData;

// One database language.
struct LanguageConfig {
  loca::LanguageTag Language;
  std::string RegionFormat;  // one of RegionFormats, or empty
  std::shared_ptr<const LocaleData> Locale;

  // The tag's text.
  const std::string& Name() const { return Language.String(); }
  // "language <tag>" with its region format, at debug level.
  void Dump() const;
};

// The CLDR data of a language for the region format "cldr".
std::shared_ptr<const LocaleData> NewLocaleData(const loca::LanguageTag& tag);
// The CLDR locale of the tag's text ("-" read as "_"), else of its nearest
// parent (de_DE, then de); nullptr when only the root language is left.
std::shared_ptr<const LocaleData> FindCLDRLocale(const loca::LanguageTag& tag);

class Languages : public base::List<loca::LanguageTag> {
 public:
  using List::clear;
  using List::front;
  using List::List;
  using List::push_back;
  using List::reserve;
  // The tags' texts as language codes.
  loca::Languages Codes() const;
  // The texts joined by ",".
  std::string String() const;
  bool Contains(std::string_view code) const;
};

class LanguageConfigs : public base::List<LanguageConfig> {
 public:
  using List::front;
  using List::insert;
  using List::List;
  using List::operator[];
  using List::clear;
  using List::push_back;
  // The first record whose tag has the text.
  const LanguageConfig* ByName(std::string_view code) const;
  Languages Tags() const;
};

// "de-DE" with "de", then "en-US" with "us", both without locale.
const LanguageConfigs& DefaultLanguageConfigs();

// The time at a width 0 (year) to 6 (seconds and a zone offset with
// seconds) in the record's region format; lc may be nullptr (the default
// layout "YYYY-MO-DD hh:mi:ss"). The time is shown at the zone offset
// given. A width outside 0 to 6 gives "".
std::string FormatTime(const LanguageConfig* lc, std::chrono::system_clock::time_point t, int width,
                       std::chrono::seconds zoneOffset = std::chrono::seconds(0));

// The integer with digit grouping: German for "de", US English for "us" and
// "da", the record's own language otherwise; plain digits without a record.
std::string FormatNumber(const LanguageConfig* lc, int64_t n);

// Adds "language.<L>" (only when absent) and the region format labels
// "server.config.option.system.languages.region_format.<name>" (always).
void AddDefaultKeys(loca::Localization& table, const Languages& languages);

// The typed settings' database language of each tag, else one with just
// the tag. bc may be nullptr.
LanguageConfigs CompileLanguageConfigs(const BaseConfig* bc, const Languages& tags);
// The typed settings' database language of the code, else one with the
// code's tag ("und" for a malformed code). bc may be nullptr.
LanguageConfig LanguageConfigFromStr(const BaseConfig* bc, std::string_view code);

// Sets up the process logger on Global's log writer (none: discarded) at
// the level of the context's typed settings (a text that is no level
// silences every line with a level) or, without them, at the start-up
// level (a bad one ends the process: "Unknown log level"); with
// logger.addHostname each line gets "Hostname". ctx may be nullptr.
void InitLogger(const global::Context* ctx, global::Global& g);

}  // namespace vyro::baseconfig
