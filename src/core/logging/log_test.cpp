/*
 * Tests loggers, both line writers, the time layouts and the level names. Most tests send events
 * through a real Logger into a Recorder or a string stream and compare the resulting lines. Text
 * that depends on the clock is matched by pattern or replaced first, and the layout test pins the
 * time zone and restores it afterwards.
 */
#include "core/logging/log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <regex>
#include <sstream>

#include "base/error.h"

namespace vyro::logging {
namespace {

// Keeps every entry it receives, rendered as "level|msg|k=v,k=v".
class Recorder : public LogWriter {
 public:
  void Write(const LogEntry& e) override {
    // Only string and int64_t values are rendered; other types show as an empty value. Each field
    // ends with a comma, the last one too, which the expected lines must include.
    std::string line = std::string(LevelName(e.level)) + "|" + std::string(e.message) + "|";
    for (auto fields : {e.loggerFields, e.fields}) {
      for (const LogField& f : fields) {
        line += f.key + "=";
        if (auto* s = std::get_if<std::string>(&f.value)) line += *s;
        if (auto* i = std::get_if<int64_t>(&f.value)) line += std::to_string(*i);
        line += ",";
      }
    }
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// Covers events below, at and above the logger's level, and a disabled logger that refuses even an
// error.
TEST(Logger, WritesOnlyAtOrAboveItsLevel) {
  struct Case {
    Level logger;
    Level event;
    bool written;
  };
  const Case cases[] = {
      {Level::kInfo, Level::kDebug, false},     {Level::kInfo, Level::kInfo, true},
      {Level::kInfo, Level::kError, true},      {Level::kTrace, Level::kTrace, true},
      {Level::kDebug, Level::kTrace, false},    {Level::kError, Level::kWarn, false},
      {Level::kDisabled, Level::kError, false},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    const Logger log(rec, c.logger);
    // The event is kept in a variable so that Enabled can be checked before the same event is
    // written.
    LogEvent ev = log.At(c.event);
    EXPECT_EQ(ev.Enabled(), c.written) << LevelName(c.logger) << " " << LevelName(c.event);
    ev.Str("K", "v").Msgf("n=%d", 1);
    EXPECT_EQ(rec->lines.size(), c.written ? 1u : 0u) << LevelName(c.logger);
  }
  // A logger that was never set up writes nothing and does not fail.
  Logger().Error().Str("K", "v").Msg("dropped");
}

// Derives twice and then logs through all three loggers, to show that neither step changed the
// logger it started from.
TEST(Logger, DerivedLoggersKeepTheirParentsFields) {
  auto rec = std::make_shared<Recorder>();
  const Logger base(rec, Level::kInfo);
  const Logger run = base.With({{"Env", "api"}, {"RunID", "abcdef"}});
  // Env is now present twice; With appends and does not replace, so the expected line lists both
  // values in order.
  const Logger inner = run.With({{"Env", "indexer"}}).WithLevel(Level::kDebug);
  base.Info().Msg("base");
  run.Info().Int("N", 3).Msgf("%s %d", "run", 2);
  inner.Debug().Msg("inner");
  // Lowering inner to debug must not affect run, so this line is dropped and missing from the list
  // below.
  run.Debug().Msg("run stays at info");
  EXPECT_EQ(rec->lines, (std::vector<std::string>{
                            "info|base|",
                            "info|run 2|Env=api,RunID=abcdef,N=3,",
                            "debug|inner|Env=api,RunID=abcdef,Env=indexer,",
                        }));
}

TEST(Logger, FatalEndsTheProcessAndPanicThrows) {
  std::ostringstream out;
  const Logger log(NewJsonWriter(out), Level::kInfo);
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  EXPECT_EXIT(log.Fatal().Msg("bye"), ::testing::ExitedWithCode(1), "");
  // A default Logger has no core and writes nothing, yet the fatal event must still end the
  // process.
  EXPECT_EXIT(Logger().Fatal().Msg("bye even when off"), ::testing::ExitedWithCode(1), "");
  try {
    // Msgf normally skips formatting for an inert event; at panic level it must format anyway,
    // because the message travels in the exception.
    Logger().Panic().Msgf("bad %s", "thing");
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Message(), "bad thing");
  }
}

// Covers each field type, string escaping and the field order in one line, then an event without a
// message in a second.
TEST(JsonWriter, WritesOneObjectPerLine) {
  std::ostringstream out;
  const Logger log = Logger(NewJsonWriter(out), Level::kTrace).With({{"Env", "api"}});
  log.Warn()
      .Str("path", "/a\"b")
      .Int("N", -3)
      .Uint("U", 7)
      .Bool("B", true)
      .Float("F", 1.5)
      .Dur("D", std::chrono::milliseconds(1500))
      .Err(base::Error("it <failed>"))
      .Msg("hello");
  // Send leaves out the "message" key, but the logger's Env field is still there.
  log.Info().Send();
  // The time changes with each run, so a well-formed stamp is replaced by T; a malformed one would
  // stay and fail the comparison.
  const std::string text = std::regex_replace(
      out.str(), std::regex(R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")"), "\"time\":T");
  EXPECT_EQ(text,
            "{\"level\":\"warn\",\"time\":T,\"Env\":\"api\",\"path\":\"/a\\\"b\",\"N\":-3,\"U\":7,"
            "\"B\":true,\"F\":1.5,\"D\":\"1.5s\",\"error\":\"it <failed>\",\"message\":\"hello\"}\n"
            "{\"level\":\"info\",\"time\":T,\"Env\":\"api\"}\n");
}

// The time field per logger.timeFormat: an empty format is Unix seconds.
TEST(JsonWriter, TimeFieldFormats) {
  using namespace std::chrono;
  // Taken before the lines are written, so the logged times may be slightly later.
  const auto since = system_clock::now().time_since_epoch();
  struct Case {
    std::optional<std::string> format;
    std::string pattern;  // the line's start, up to the next field
    int64_t unix = 0;     // the number's expected value (a second of slack)
  } cases[] = {
      {std::nullopt, R"(\{"level":"info","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)"},
      {"", R"(\{"level":"info","time":(\d{10}),)", floor<seconds>(since).count()},
      {"UNIXMS", R"(\{"level":"info","time":(\d{13}),)", floor<milliseconds>(since).count()},
      {"UNIXMICRO", R"(\{"level":"info","time":(\d{16}),)", floor<microseconds>(since).count()},
      {"2006", R"(\{"level":"info","time":"\d{4}",)"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Logger(NewJsonWriter(out, {.timeFormat = c.format}), Level::kInfo).Info().Msg("m");
    std::smatch m;
    const std::string line = out.str();
    // Anchored at the start, so the time must directly follow the level; the group captures the
    // digits for the check below.
    ASSERT_TRUE(std::regex_search(line, m, std::regex("^" + c.pattern)))
        << c.format.value_or("<unset>") << ": " << line;
    // Zero marks the formats written as quoted text, which have no number to compare.
    if (c.unix != 0) {
      const int64_t got = std::stoll(m[1].str());
      // Units per second, from whole-number division: 1 for seconds, 1000 for milliseconds,
      // 1000000 for microseconds. The tolerance is therefore two seconds in each unit.
      const int64_t perSecond = c.unix / floor<seconds>(since).count();
      EXPECT_LE(std::llabs(got - c.unix), 2 * perSecond) << *c.format << ": " << line;
    }
  }
}

TEST(ConsoleWriter, WritesReadableLines) {
  std::ostringstream plain;
  Logger(NewConsoleWriter(plain, {.timeFormat = "15:04:05", .noColor = true}), Level::kDebug)
      .With({{"Env", "api"}})
      .Debug()
      .Str("query", "a b")
      .Err(base::Error("boom"))
      .Msg("done");
  // The whole line must match, including its end: "a b" is quoted for its space, boom is not. The
  // time is local, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(
      plain.str(), std::regex(R"(\d\d:\d\d:\d\d DBG done Env=api query="a b" error=boom\n)")))
      << plain.str();

  std::ostringstream colored;
  Logger(NewConsoleWriter(colored), Level::kInfo).Info().Msg("x");
  // The info tag is green and is reset before the message.
  EXPECT_NE(colored.str().find("\x1b[32mINF\x1b[0m x"), std::string::npos) << colored.str();
}

// Messages and values that paint a word for the terminal (the database
// line paints its driver) carry no escape codes into a colourless console
// or a JSON line; a coloured console keeps them.
TEST(Writers, ColourCodesOnlyReachAColouredConsole) {
  // Puts codes into a string field, an error and the message, plus a lone escape byte at the very
  // end of the error.
  const auto write = [](const std::shared_ptr<LogWriter>& w) {
    Logger(w, Level::kInfo)
        .Info()
        .Str("doc", "failed indexing \x1b[34mobject:1\x1b[0m")
        .Err(base::Error("\x1b[31mred\x1b[0m and a lone \x1b"))
        .Msg("Database \x1b[35msqlite3\x1b[0m connected");
  };
  std::ostringstream json, plain, colored;
  write(NewJsonWriter(json));
  write(NewConsoleWriter(plain, {.timeFormat = "15:04:05", .noColor = true}));
  write(NewConsoleWriter(colored, {.timeFormat = "15:04:05"}));
  for (const std::string& line : {json.str(), plain.str()}) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // Removing only the escape byte would leave this remainder behind, so it is looked for
    // separately.
    EXPECT_EQ(line.find("[34m"), std::string::npos) << line;
    EXPECT_NE(line.find("Database sqlite3 connected"), std::string::npos) << line;
    EXPECT_NE(line.find("failed indexing object:1"), std::string::npos) << line;
    // The lone escape byte vanishes by itself, and the space before it stays.
    EXPECT_NE(line.find("red and a lone "), std::string::npos) << line;
  }
  EXPECT_NE(colored.str().find("Database \x1b[35msqlite3\x1b[0m connected"), std::string::npos)
      << colored.str();
}

TEST(FormatTimeLayout, FollowsTheReferenceLayout) {
  const char* oldTz = getenv("TZ");
  // Copied at once, because setenv below may invalidate the pointer from getenv.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ; FormatTimeLayout works in local time, so the
  // expected texts hold only in UTC.
  tzset();
  // 2006-01-02 15:04:05.123456789 UTC, a Monday.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1136214245)) +
                 std::chrono::nanoseconds(123456789);
  struct Case {
    const char* layout;
    const char* want;
  };
  // Worth noting: _2 pads the day with a space, Z07:00 gives Z at offset zero while -0700 gives
  // +0000, and fractions are cut, not rounded, so .123456789 with six digits is .123456.
  const Case cases[] = {
      {"15:04:05", "15:04:05"},
      {"3:04PM", "3:04PM"},
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05Z"},
      {"2006-01-02 15:04:05.000 -0700", "2006-01-02 15:04:05.123 +0000"},
      {"Jan _2 Mon 06", "Jan  2 Mon 06"},
      {"January 2, Monday", "January 2, Monday"},
      {"05.999999999 05.000000", "05.123456789 05.123456"},
      {"1/2 3:4:5 pm MST", "1/2 3:4:5 pm UTC"},
      {"literal text", "literal text"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimeLayout(t, c.layout), c.want) << c.layout;
  // An unset TZ is removed again, not set to empty, since the two can mean different zones.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Level, NamesRoundTrip) {
  // kDisabled is left out because its name does not parse back to a level.
  for (Level l : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError,
                  Level::kFatal, Level::kPanic}) {
    EXPECT_EQ(ParseLevel(LevelName(l)), l) << LevelName(l);
  }
  // Matching is exact, so upper case is refused just like an unknown word.
  EXPECT_FALSE(ParseLevel("INFO"));
  EXPECT_FALSE(ParseLevel("verbose"));
}

}  // namespace
}  // namespace vyro::logging
