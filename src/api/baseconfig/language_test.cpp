/*
 * Checks date, time and number formatting per region format, the localization keys and language
 * lookups built from language tags, and the level the process logger ends up with. The date tests
 * and part of the list test format one fixed UTC instant, so expected texts can be written out
 * literally, and the CLDR layouts are compared with what a Python script prints. Most tests work
 * on local records and tables. The logger test instead changes the process-wide state behind
 * global::G(), so it saves the writer and logger before its first change and puts them back at the
 * end.
 */
#include "api/baseconfig/language.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/logger_config.h"
#include "loca/localization.h"

namespace vyro::baseconfig {
namespace {

using namespace std::chrono;

// 29 August 2022, 15:10:07 UTC.
const system_clock::time_point kWhen = sys_days{2022y / August / 29} + 15h + 10min + 7s;

// Leaves Locale null, so the "cldr" cases below have to get their patterns from the tag alone.
LanguageConfig Lang(std::string tag, std::string format) {
  return LanguageConfig{loca::LanguageTag::Parse(tag), std::move(format), nullptr};
}

// Each width extends the one before: year, month, day, minutes, seconds, zone offset, and finally
// the seconds of that offset. The tag "fr-FR" comes with the format "fr", which is not in
// RegionFormats, and therefore must give the same default layout as a null record.
TEST(RegionFormats, DatesAndTimesPerWidth) {
  const LanguageConfig de = Lang("de-DE", "de");
  const LanguageConfig us = Lang("en-US", "us");
  const LanguageConfig da = Lang("da-DK", "da");
  const LanguageConfig unknown = Lang("fr-FR", "fr");
  struct Case {
    const LanguageConfig* lc;
    int width;
    seconds offset;
    std::string want;
  };
  // The offset moves the clock time at every width but is printed from width 5 on. At width 4 with
  // -5h, 15:10:07 becomes 10:10:07 AM without a suffix. At width 6 with -(5h + 30min) it becomes
  // 9:40:07 AM followed by -05:30:00. In the "da" format the offset uses dots as well.
  const Case cases[] = {
      {nullptr, 0, 0s, "2022"},
      {nullptr, 1, 0s, "2022-08"},
      {nullptr, 3, 0s, "2022-08-29 15:10"},
      {nullptr, 6, 0s, "2022-08-29 15:10:07 +00:00:00"},
      {&unknown, 4, 0s, "2022-08-29 15:10:07"},
      {&de, 1, 0s, "08.2022"},
      {&de, 2, 0s, "29.08.2022"},
      {&de, 3, 0s, "29.08.2022 15:10"},
      {&de, 4, 0s, "29.08.2022 15:10:07"},
      {&de, 5, 2h, "29.08.2022 17:10:07 +02:00"},
      {&us, 1, 0s, "8/2022"},
      {&us, 2, 0s, "8/29/2022"},
      {&us, 3, 0s, "8/29/2022 3:10 PM"},
      {&us, 4, -5h, "8/29/2022 10:10:07 AM"},
      {&us, 6, -(5h + 30min), "8/29/2022 9:40:07 AM -05:30:00"},
      {&da, 1, 0s, "08/2022"},
      {&da, 3, 0s, "29/08/2022 15.10"},
      {&da, 4, 0s, "29/08/2022 15.10.07"},
      {&da, 5, 1h, "29/08/2022 16.10.07 +01.00"},
      {&da, 6, 1h, "29/08/2022 16.10.07 +01.00.00"},
      {&de, 7, 0s, ""},
      {&de, -1, 0s, ""},
  };
  for (const Case& c : cases) {
    // The label guards against the null record, since several cases pass none.
    EXPECT_EQ(FormatTime(c.lc, kWhen, c.width, c.offset), c.want)
        << (c.lc ? c.lc->RegionFormat : "none") << " width " << c.width;
  }
  // Midnight and noon on the 12-hour clock.
  EXPECT_EQ(FormatTime(&us, sys_days{2022y / January / 2}, 3), "1/2/2022 12:00 AM");
  EXPECT_EQ(FormatTime(&us, sys_days{2022y / January / 2} + 12h, 3), "1/2/2022 12:00 PM");
  // "cldr" at width 1: the two-digit month, a blank and the year.
  EXPECT_EQ(FormatTime(new LanguageConfig(Lang("ja-JP", "cldr")), kWhen, 1), "08 2022");
}

// The sign must stay outside the grouping: -1234 becomes "-1,234", while without a record the
// digits stay ungrouped.
TEST(RegionFormats, Numbers) {
  const LanguageConfig de = Lang("de-DE", "de");
  const LanguageConfig us = Lang("en-US", "us");
  const LanguageConfig da = Lang("da-DK", "da");
  const LanguageConfig cldrDe = Lang("de-CH", "cldr");
  EXPECT_EQ(FormatNumber(nullptr, -1234), "-1234");
  EXPECT_EQ(FormatNumber(&de, 1234567), "1.234.567");
  EXPECT_EQ(FormatNumber(&us, 1234567), "1,234,567");
  EXPECT_EQ(FormatNumber(&da, 1234567), "1,234,567");  // US conventions
  EXPECT_EQ(FormatNumber(&us, -1234), "-1,234");
  // The record's own language: Swiss German groups with an apostrophe.
  EXPECT_EQ(FormatNumber(&cldrDe, 1234567), "1\u2019234\u2019567");
}

// The "cldr" layouts and the grouping of the languages' own conventions,
// against Python's babel (CLDR). Blanks that CLDR writes as narrow or
// no-break spaces are compared as blanks.
TEST(RegionFormats, CldrMatchesBabel) {
  // Prints four lines: medium date, short time, medium time and the grouped number. The comparison
  // text below is assembled in the same order, so a change here needs the same change there.
  const char* script = R"(
import sys, datetime
from babel.dates import format_date, format_time
from babel.numbers import format_decimal
loc = sys.argv[1].replace('-', '_')
t = datetime.datetime(2022, 8, 29, 15, 10, 7, tzinfo=datetime.timezone.utc)
print(format_date(t, 'medium', locale=loc))
print(format_time(t, 'short', locale=loc))
print(format_time(t, 'medium', locale=loc))
print(format_decimal(1234567, locale=loc))
)";
  // Replaces by byte length, because these blanks take two or three bytes in UTF-8. The inner loop
  // ends because the plain blank put in never matches the search text again.
  auto blanks = [](std::string s) {
    for (const char* nb : {"\u202f", "\u00a0"}) {
      for (size_t at; (at = s.find(nb)) != std::string::npos;) s.replace(at, strlen(nb), " ");
    }
    return s;
  };
  // FormatTime gives date and time together, while the script prints the times alone. The time is
  // cut out by dropping the date's length plus one separator character, which relies on widths 3
  // and 4 starting with exactly the width 2 text.
  for (const char* tag : {"de-DE", "en-US", "fr-FR", "da-DK", "ja-JP", "pt-BR"}) {
    const LanguageConfig lc = Lang(tag, "cldr");
    const std::string want = blanks(base::test::RunPython({"-c", script, tag}));
    const std::string date = FormatTime(&lc, kWhen, 2);
    const std::string got = blanks(date + "\n" + FormatTime(&lc, kWhen, 3).substr(date.size() + 1) +
                                   "\n" + FormatTime(&lc, kWhen, 4).substr(date.size() + 1) + "\n" +
                                   FormatNumber(&lc, 1234567));
    EXPECT_EQ(got, want) << tag;
  }
}

// Both keys set beforehand hold the same value, to show the two rules apart: the existing
// "language.en-US" survives AddDefaultKeys, while the region format label "de" is overwritten.
TEST(Languages, KeysAndLists) {
  loca::Localization table;
  loca::LocaValue kept = loca::LocaValue::Empty();
  kept.Set("en-US", "kept");
  table.SetKey("language.en-US", kept);
  table.SetKey("server.config.option.system.languages.region_format.de", kept);
  const Languages langs{loca::LanguageTag::Parse("de-DE"), loca::LanguageTag::Parse("en-US")};
  AddDefaultKeys(table, langs);

  const loca::LocaValue german = *table.GetKey("language.de-DE");
  EXPECT_EQ(*german.Get("de-DE"), "Deutsch");
  EXPECT_EQ(*german.Get("en-US"), "Deutsch (German)");
  EXPECT_EQ(*table.GetKey("language.en-US"), kept);
  const std::string prefix = "server.config.option.system.languages.region_format.";
  EXPECT_EQ(*table.GetKey(prefix + "de")->Get("en-US"), "29.08.2022 15:10 - 1.234,56");
  EXPECT_EQ(*table.GetKey(prefix + "da")->Get("de-DE"), "29/08/2022 15.10 - 1,234.56");
  EXPECT_FALSE(table.GetKey(prefix + "cldr").has_value());

  EXPECT_EQ(langs.String(), "de-DE,en-US");
  EXPECT_TRUE(langs.Contains("en-US"));
  EXPECT_FALSE(langs.Contains("en"));

  // Just de-DE is configured here. The tag en-US therefore yields a record with an empty region
  // format, and FormatTime falls back to the default layout for it.
  BaseConfig bc;
  bc.DatabaseLanguages = {Lang("de-DE", "de")};
  const LanguageConfigs compiled = CompileLanguageConfigs(&bc, langs);
  // An assertion that ends the test, because the next lines index both entries.
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_EQ(compiled[0].RegionFormat, "de");
  EXPECT_EQ(compiled[1].RegionFormat, "");
  EXPECT_EQ(FormatTime(&compiled[1], kWhen, 3), "2022-08-29 15:10");
  EXPECT_TRUE(CompileLanguageConfigs(nullptr, {}).empty());
  EXPECT_EQ(LanguageConfigFromStr(&bc, "de-DE").RegionFormat, "de");
  EXPECT_EQ(LanguageConfigFromStr(nullptr, "fr-FR").Name(), "fr-FR");
  EXPECT_EQ(LanguageConfigFromStr(nullptr, "!!").Name(), "und");

  const LanguageConfigs& defaults = DefaultLanguageConfigs();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].Name() + "/" + defaults[0].RegionFormat, "de-DE/de");
  EXPECT_EQ(defaults[1].Name() + "/" + defaults[1].RegionFormat, "en-US/us");
}

// The level of the typed settings: a text that is no level silences every
// line; the start-up level applies without typed settings.
TEST(InitLogger, LevelFromTheSettings) {
  global::Global& g = global::G();
  const auto oldWriter = g.LogWriter;
  const auto oldLogger = g.Logger;
  auto capture = std::make_shared<database::testing::LogCapture>();
  g.LogWriter = capture;
  struct Case {
    std::string level;
    int lines;  // of debug, warn and error
  };
  // Each count is how many of the three messages pass. "warn" drops the debug line and leaves 2;
  // "3" lets just the error through, and "-1" all three. "loud" and the empty text are no levels,
  // so nothing is written.
  for (const Case& c : {Case{"warn", 2}, Case{"debug", 3}, Case{"loud", 0}, Case{"", 0},
                        Case{"disabled", 0}, Case{"-1", 3}, Case{"3", 1}}) {
    BaseConfig bc;
    bc.LogLevel = c.level;
    const global::Context ctx = bc.Context(global::Context());
    InitLogger(&ctx, g);
    // The capture keeps its lines across the cases, so each case counts just what was added after
    // this point.
    const size_t before = capture->Lines().size();
    g.Logger.Debug().Msg("d");
    g.Logger.Warn().Msg("w");
    g.Logger.Error().Msg("e");
    EXPECT_EQ(capture->Lines().size() - before, size_t(c.lines)) << c.level;
  }
  // With no context there are no typed settings, so the level has to come from this start-up
  // section.
  g.Config.Section(logging::kLoggerSection).Level = "error";
  InitLogger(nullptr, g);
  EXPECT_EQ(g.Logger.GetLevel(), logging::Level::kError);
  g.Config.Section(logging::kLoggerSection).Level = "info";
  g.LogWriter = oldWriter;
  g.Logger = oldLogger;
}

}  // namespace
}  // namespace vyro::baseconfig
