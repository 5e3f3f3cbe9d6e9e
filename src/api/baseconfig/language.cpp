/*
 * Formats times and numbers for a configured language, finds the matching ICU locales, builds
 * language lists and their default texts, and sets up the logger from the configuration. The
 * region format of a language picks the path: "de", "us" and "da" use layouts fixed in this code,
 * "cldr" asks ICU, and for times anything else falls back to a year-first layout. ICU formatters
 * are cached per thread. A language that the base configuration does not know gets an empty region
 * format and no locale, which the formatting functions accept.
 */
#include "api/baseconfig/language.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

#include "api/baseconfig/base_config.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/logger_config.h"
#include "loca/localization.h"

namespace vyro::baseconfig {

// Carries the ICU locale behind the Locale pointer of a LanguageConfig. It is handed out as shared
// and const, so copies of a configuration can use the same one.
struct LocaleData {
  icu::Locale locale;
};

namespace {

std::string Utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// A tag that ICU rejects gives the root locale, so callers always get a usable one.
icu::Locale LocaleOf(const loca::LanguageTag& tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale l = icu::Locale::forLanguageTag(tag.String(), status);
  return U_FAILURE(status) ? icu::Locale::getRoot() : l;
}

// Uses the locale prepared in the configuration; without one it is derived from the language tag
// on each call.
icu::Locale LocaleOf(const LanguageConfig& lc) {
  return lc.Locale ? lc.Locale->locale : LocaleOf(lc.Language);
}

// The zone offset: sign, hours, separator, minutes (and seconds).
std::string Zone(std::chrono::seconds offset, char sep, bool withSeconds) {
  int64_t s = offset.count();
  const char sign = s < 0 ? '-' : '+';
  // The sign is taken before the value is made positive, because division and remainder of a
  // negative number would give negative parts. An offset of -12600 seconds becomes 3 hours and 30
  // minutes, printed as "-03:30".
  if (s < 0) s = -s;
  std::string out = base::Sprintf("%c%02d%c%02d", sign, s / 3600, sep, (s / 60) % 60);
  if (withSeconds) out += base::Sprintf("%c%02d", sep, s % 60);
  return out;
}

// The fixed layouts of the default and of "de", "us" and "da".
std::string FixedLayout(std::string_view format, const std::tm& t, int width,
                        std::chrono::seconds offset) {
  // std::tm counts years from 1900 and months from 0.
  const int64_t year = t.tm_year + 1900;
  const int64_t mon = t.tm_mon + 1;
  const int64_t day = t.tm_mday;
  const int64_t h = t.tm_hour;
  const int64_t mi = t.tm_min;
  const int64_t ss = t.tm_sec;
  const char zsep = format == "da" ? '.' : ':';
  std::string date;
  // Width 0 gives the year, 1 the month and year, 2 and above the full date. For 5 March 2024 the
  // full date is "05.03.2024" in "de", "3/5/2024" in "us", "05/03/2024" in "da" and "2024-03-05"
  // otherwise.
  if (format == "de") {
    date = width == 0   ? base::Sprintf("%04d", year)
           : width == 1 ? base::Sprintf("%02d.%04d", mon, year)
                        : base::Sprintf("%02d.%02d.%04d", day, mon, year);
  } else if (format == "us") {
    date = width == 0   ? base::Sprintf("%04d", year)
           : width == 1 ? base::Sprintf("%d/%04d", mon, year)
                        : base::Sprintf("%d/%d/%04d", mon, day, year);
  } else if (format == "da") {
    date = width == 0   ? base::Sprintf("%04d", year)
           : width == 1 ? base::Sprintf("%02d/%04d", mon, year)
                        : base::Sprintf("%02d/%02d/%04d", day, mon, year);
  } else {
    date = width == 0   ? base::Sprintf("%04d", year)
           : width == 1 ? base::Sprintf("%04d-%02d", year, mon)
                        : base::Sprintf("%04d-%02d-%02d", year, mon, day);
  }
  if (width <= 2) return date;
  std::string time;
  if (format == "us") {
    // The hours 0 and 12 both show as 12, and 13 shows as 1. The AM or PM comes from the full
    // hour, so midnight is 12 AM and noon is 12 PM.
    const int64_t h12 = h % 12 == 0 ? 12 : h % 12;
    time = base::Sprintf("%d:%02d", h12, mi);
    if (width >= 4) time += base::Sprintf(":%02d", ss);
    time += h < 12 ? " AM" : " PM";
  } else {
    const char sep = format == "da" ? '.' : ':';
    time = base::Sprintf("%02d%c%02d", h, sep, mi);
    if (width >= 4) time += base::Sprintf("%c%02d", sep, ss);
  }
  // Width 3 stops at the minutes, 4 adds seconds, 5 the zone offset, and 6 the seconds of that
  // offset. For "da" and one hour, width 6 ends in "+01.00.00".
  if (width >= 5) time += " " + Zone(offset, zsep, width == 6);
  return date + " " + time;
}

std::string CldrLayout(const icu::Locale& locale, std::chrono::system_clock::time_point t,
                       const std::tm& local, int width, std::chrono::seconds offset) {
  // The two shortest widths are fixed patterns for all locales; ICU is used from width 2 on.
  if (width == 0) return base::Sprintf("%04d", int64_t(local.tm_year) + 1900);
  if (width == 1) {
    return base::Sprintf("%02d %04d", int64_t(local.tm_mon) + 1, int64_t(local.tm_year) + 1900);
  }
  // ICU wants milliseconds since the epoch. This is the unshifted time, because the zone below
  // adds the offset; passing the local time would add it twice.
  const UDate when =
      double(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  icu::SimpleTimeZone zone(int32_t(offset.count() * 1000), icu::UnicodeString("custom"));
  // A date format is costly to build and not safe to share between
  // threads: each thread keeps its own per locale and style (few).
  thread_local std::unordered_map<std::string, std::unique_ptr<icu::DateFormat>> formats;
  auto format = [&](char kind, icu::DateFormat::EStyle style) {
    std::string key = locale.getName();
    // Date and time formats of one style differ by the letter in the key: a medium date for de_DE
    // is stored as "de_DEd2", a medium time as "de_DEt2".
    key += kind;
    key += std::to_string(int(style));
    auto it = formats.find(key);
    if (it == formats.end()) {
      // Keeps the cache bounded. It is emptied as a whole, and the iterator is set anew by the
      // insertion that follows.
      if (formats.size() >= 64) formats.clear();
      it = formats
               .emplace(std::move(key), kind == 'd'
                                            ? icu::DateFormat::createDateInstance(style, locale)
                                            : icu::DateFormat::createTimeInstance(style, locale))
               .first;
    }
    icu::DateFormat* f = it->second.get();
    // ICU can fail to create a format and return null. The result is then empty text, and the null
    // stays in the cache.
    if (f == nullptr) return std::string();
    // A cached format still has the zone of its last use, so the zone is set on each call.
    f->setTimeZone(zone);
    icu::UnicodeString out;
    f->format(when, out);
    return Utf8(out);
  };
  std::string date = format('d', icu::DateFormat::kMedium);
  if (width == 2) return date;
  static constexpr icu::DateFormat::EStyle kTimeStyles[] = {
      icu::DateFormat::kShort, icu::DateFormat::kMedium, icu::DateFormat::kLong,
      icu::DateFormat::kFull};
  // Widths 3 to 6 map to the entries 0 to 3. The index holds because FormatTime lets no width
  // above 6 through.
  return date + " " + format('t', kTimeStyles[width - 3]);
}

}  // namespace

// Always returns a locale, the root one if need be, unlike FindCLDRLocale, which can return null.
std::shared_ptr<const LocaleData> NewLocaleData(const loca::LanguageTag& tag) {
  return std::make_shared<const LocaleData>(LocaleData{LocaleOf(tag)});
}

std::shared_ptr<const LocaleData> FindCLDRLocale(const loca::LanguageTag& tag) {
  // Built once, on the first call; C++ makes the initialisation of a local static safe between
  // threads.
  static const std::set<std::string, std::less<>> available = [] {
    std::set<std::string, std::less<>> names;
    int32_t count = 0;
    const icu::Locale* list = icu::Locale::getAvailableLocales(count);
    for (int32_t i = 0; i < count; ++i) names.insert(list[i].getName());
    return names;
  }();
  std::string name = tag.String();
  // Language tags separate their parts with hyphens, ICU locale names with underscores.
  std::replace(name.begin(), name.end(), '-', '_');
  // Shortens the name from the right until ICU knows it: if "de_XX" is not available, "de" is
  // tried next. It ends with null once no part is left to cut, and "und" or "root" is not accepted
  // as a match.
  while (!name.empty() && name != "und" && name != "root") {
    if (available.contains(name)) {
      return std::make_shared<const LocaleData>(LocaleData{icu::Locale(name.c_str())});
    }
    const size_t cut = name.rfind('_');
    if (cut == std::string::npos) break;
    name.resize(cut);
  }
  return nullptr;
}

void LanguageConfig::Dump() const {
  global::G().Logger.Debug().Str("regionFormat", RegionFormat).Msg("language " + Name());
}

loca::Languages Languages::Codes() const { return loca::NewLanguages(*this); }

// Joins the tags with commas and no spaces, as in "de-DE,en-US"; an empty list gives empty text.
std::string Languages::String() const {
  std::string out;
  for (const auto& tag : *this) {
    if (!out.empty()) out += ',';
    out += tag.String();
  }
  return out;
}

// Compares the whole text, so "de" is not found in a list that has "de-DE".
bool Languages::Contains(std::string_view code) const {
  for (const auto& tag : *this) {
    if (tag.String() == code) return true;
  }
  return false;
}

// The pointer leads into this list and holds just as long as the list is neither changed nor
// destroyed. Null means there is no such language.
const LanguageConfig* LanguageConfigs::ByName(std::string_view code) const {
  for (const LanguageConfig& lc : *this) {
    if (lc.Name() == code) return &lc;
  }
  return nullptr;
}

Languages LanguageConfigs::Tags() const {
  Languages out;
  for (const LanguageConfig& lc : *this) out.push_back(lc.Language);
  return out;
}

// Neither entry has a locale prepared; where one is needed, LocaleOf derives it from the tag.
const LanguageConfigs& DefaultLanguageConfigs() {
  static const LanguageConfigs defaults{
      LanguageConfig{loca::LanguageTag::Parse("de-DE"), "de", nullptr},
      LanguageConfig{loca::LanguageTag::Parse("en-US"), "us", nullptr}};
  return defaults;
}

// Accepts widths 0 to 6 and returns empty text for others. A null language gives the year-first
// layout.
std::string FormatTime(const LanguageConfig* lc, std::chrono::system_clock::time_point t, int width,
                       std::chrono::seconds zoneOffset) {
  if (width < 0 || width > 6) return "";
  // The offset is added to the seconds and the sum is split up as if it were UTC, so the time zone
  // of the process plays no part. 23:30 UTC with an offset of 3600 becomes 00:30 on the next day.
  const std::time_t shifted =
      std::chrono::system_clock::to_time_t(t) + static_cast<std::time_t>(zoneOffset.count());
  std::tm local{};
  gmtime_r(&shifted, &local);
  const std::string_view format = lc != nullptr ? std::string_view(lc->RegionFormat) : "";
  // The language cannot be null here, since a null one has an empty format.
  if (format == "cldr") return CldrLayout(LocaleOf(*lc), t, local, width, zoneOffset);
  if (format == "de" || format == "us" || format == "da") {
    return FixedLayout(format, local, width, zoneOffset);
  }
  return FixedLayout("", local, width, zoneOffset);
}

// Groups digits by region format: 1234567 is "1.234.567" for "de" and "1,234,567" for "us". "da"
// shares the US grouping, other formats follow the language's own locale, and without a language
// the plain digits are returned.
std::string FormatNumber(const LanguageConfig* lc, int64_t n) {
  if (lc == nullptr) return std::to_string(n);
  icu::Locale locale;
  if (lc->RegionFormat == "de") {
    locale = icu::Locale("de", "DE");
  } else if (lc->RegionFormat == "us" || lc->RegionFormat == "da") {
    locale = icu::Locale("en", "US");
  } else {
    locale = LocaleOf(*lc);
  }
  // Building a formatter costs far more than formatting with it: each
  // thread keeps one per locale (the configured languages are few).
  thread_local std::unordered_map<std::string, icu::number::LocalizedNumberFormatter> formatters;
  auto it = formatters.find(locale.getName());
  if (it == formatters.end()) {
    if (formatters.size() >= 64) formatters.clear();
    it = formatters.emplace(locale.getName(), icu::number::NumberFormatter::withLocale(locale))
             .first;
  }
  // One status serves both ICU calls: the second does nothing if the first has failed, so a single
  // check afterwards is enough. The fallback is the plain number.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = it->second.formatInt(n, status).toString(status);
  if (U_FAILURE(status)) return std::to_string(n);
  return Utf8(out);
}

void AddDefaultKeys(loca::Localization& table, const Languages& languages) {
  for (const loca::LanguageTag& l : languages) {
    const std::string key = "language." + l.String();
    // A text that the table already has is kept; just missing language names are filled in.
    if (table.GetKey(key)) continue;
    loca::LocaValue texts = loca::LocaValue::Empty();
    for (const loca::LanguageTag& m : languages) {
      // Each language is named in itself first. For a reader of another language m, the name in m
      // follows in brackets.
      std::string text = loca::LanguageDisplay(l, l);
      if (m != l) text += " (" + loca::LanguageDisplay(l, m) + ")";
      texts.Set(m.String(), std::move(text));
    }
    table.SetKey(key, std::move(texts));
  }
  for (const auto& [name, sample] : RegionFormatSamples) {
    if (sample == "csv") continue;
    loca::LocaValue texts = loca::LocaValue::Empty();
    // A sample looks the same in all languages, so the same text is entered for each. Unlike the
    // language names, these keys are set without checking whether they exist.
    for (const loca::LanguageTag& m : languages) texts.Set(m.String(), std::string(sample));
    table.SetKey("server.config.option.system.languages.region_format." + std::string(name),
                 std::move(texts));
  }
}

// Gives one entry per tag, in the order of the tags. A known language is copied with its region
// format and locale; an unknown one gets an empty format and no locale, so its times use the
// year-first layout.
LanguageConfigs CompileLanguageConfigs(const BaseConfig* bc, const Languages& tags) {
  LanguageConfigs out;
  for (const loca::LanguageTag& tag : tags) {
    const LanguageConfig* known =
        bc != nullptr ? bc->DatabaseLanguages.ByName(tag.String()) : nullptr;
    out.push_back(known != nullptr ? *known : LanguageConfig{tag, "", nullptr});
  }
  return out;
}

// The same rule for a single code: a copy of the known configuration, or a bare one made from the
// code.
LanguageConfig LanguageConfigFromStr(const BaseConfig* bc, std::string_view code) {
  if (bc != nullptr) {
    if (const LanguageConfig* known = bc->DatabaseLanguages.ByName(code)) return *known;
  }
  return LanguageConfig{loca::LanguageTag::Make(code), "", nullptr};
}

namespace {

// The level of a text: a name, "disabled", "" (no level) or a number.
std::optional<logging::Level> LevelOf(std::string_view text) {
  if (auto level = logging::ParseLevel(text)) return level;
  if (text == "disabled" || text.empty()) return logging::Level::kDisabled;
  int value = 0;
  // The number must fill the whole text, so "3x" is refused. Its range is checked before the cast,
  // because a level is made from 8 bits: 200 would otherwise wrap to -56.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= -128 && value <= 127) {
    return static_cast<logging::Level>(static_cast<int8_t>(value));
  }
  return std::nullopt;
}

}  // namespace

// The level of the base configuration wins if the context holds one; otherwise the level in the
// program's own configuration counts. They treat an unknown text differently: the first turns
// logging off, the second is fatal.
void InitLogger(const global::Context* ctx, global::Global& g) {
  logging::Level level;
  const BaseConfig* bc = ctx != nullptr ? ctx->Find(kBaseConfigKey) : nullptr;
  if (bc != nullptr) {
    // A text that is no level leaves only lines without a level; every line
    // here has one.
    level = LevelOf(bc->LogLevel).value_or(logging::Level::kDisabled);
  } else {
    const std::string& text = g.Config.Section(logging::kLoggerSection).Level;
    auto parsed = LevelOf(text);
    if (!parsed) {
      // This still goes through the previous logger, as the new one is not built yet. Reading the
      // level below relies on this call not returning.
      g.Logger.Fatal()
          .Str("error", base::Sprintf("Unknown Level String: %q", text))
          .Msg("Unknown log level");
    }
    level = *parsed;
  }
  // Without a writer the logger is reset to a default one, and the level found above is not used.
  if (!g.LogWriter) {
    g.Logger = logging::Logger();
    return;
  }
  logging::Logger logger(g.LogWriter, level);
  if (g.Config.Section(logging::kLoggerSection).AddHostname) {
    // gethostname need not end a shortened name with a zero byte. The buffer starts out zeroed and
    // the call gets one byte less, so the text always ends.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
      logger = logger.With({{"Hostname", std::string(host)}});
    } else {
      // Written with the new logger before it has a Hostname field; the lines after it carry
      // "<error>" in that field.
      logger.Error().Msg("Unable to get hostname for logging");
      logger = logger.With({{"Hostname", "<error>"}});
    }
  }
  // The global logger is replaced in the last step, once level and host name are settled.
  g.Logger = std::move(logger);
}

}  // namespace vyro::baseconfig
