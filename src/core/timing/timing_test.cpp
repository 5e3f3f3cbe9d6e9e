/*
 * Drives the timer registry, the single timer and the threshold printer through what a caller can
 * see: names, states, panic texts, header fields and printed lines. Misuse is checked by turning a
 * thrown Panic into its text, so one string comparison covers both the throw and the wording.
 * Elapsed time comes from real sleeps, compared with lower bounds or wide margins. The output
 * tests swap in a printer that collects lines or logs JSON to a string stream.
 */
#include "core/timing/timing.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text_color.h"
#include "core/logging/log.h"
#include "core/verrors/typed.h"

namespace vyro::timing {
namespace {

using namespace std::chrono_literals;

// Only base::Panic is caught; another exception escapes and fails the test. A call that returns
// normally yields "no panic", which then shows up as a text mismatch.
std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Panic& e) {
    return e.Message();
  }
  return "no panic";
}

TEST(Timers, DuplicateNamesGetSuffixes) {
  Timers ts;
  auto first = ts.Start("elastic");
  // The first timer keeps the plain name, so the second gets suffix 0 and the third suffix 1.
  EXPECT_EQ(ts.Start("elastic")->Name(), "elastic.0");
  EXPECT_EQ(ts.Start("elastic")->Name(), "elastic.1");
  // Stop matches the exact name, so "elastic.0" keeps running.
  ts.Stop("elastic");
  EXPECT_TRUE(first->Stopped());
  EXPECT_FALSE(ts.Get("elastic.0")->Stopped());
  ts.StopAll();
  EXPECT_TRUE(ts.Get("elastic.1")->Stopped());
  EXPECT_EQ(ts.Get("none"), nullptr);

  Timers full;
  full.Start("elastic");
  // The plain name is taken, so pass i gets "elastic.i". After "elastic.99" no name is left and
  // the 102nd start panics.
  for (int i = 0; i < 100; ++i) full.Start("elastic");
  EXPECT_EQ(full.Get("elastic.99")->Name(), "elastic.99");
  EXPECT_EQ(PanicText([&] { full.Start("elastic"); }),
            "No available name found for timer \"elastic\"");
}

TEST(Timers, Misuse) {
  Timers ts;
  // Add registers the timer without starting it, which the Dump check below depends on.
  ts.Add(std::make_shared<Time>("idle"));
  EXPECT_EQ(PanicText([&] { ts.Add(std::make_shared<Time>("idle")); }),
            "Timers.Add: \"idle\" already added.");
  EXPECT_EQ(PanicText([&] { ts.Stop("x"); }), "Timers.Stop: \"x\" not found.");
  EXPECT_EQ(PanicText([&] { ts.Dump(); }), "Timer.Elapsed: \"idle\" not started.");
}

TEST(Time, MeasuresStartToStop) {
  Time t("db");
  EXPECT_FALSE(t.Started());
  t.Start();
  std::this_thread::sleep_for(2ms);
  // A sleep lasts at least the requested time, so a lower bound holds even on a slow machine.
  EXPECT_GE(t.Elapsed(), 2ms);  // running
  t.Stop();
  auto stopped = t.Elapsed();
  // A timer still running would grow by this sleep; equality proves the value was frozen by Stop.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(t.Elapsed(), stopped);
  EXPECT_NE(t.String().find("ms"), std::string::npos) << t.String();
}

struct FakeHeaders {
  // Assignment replaces an earlier value, and the map is case-sensitive, so names must arrive in
  // their canonical form.
  void Set(std::string name, std::string value) { fields[std::move(name)] = std::move(value); }
  std::map<std::string, std::string> fields;
};

TEST(Timers, AddToHeaderUsesCanonicalNames) {
  Timers ts;
  ts.Start("load-hits-db")->Stop();
  ts.Start("elastic")->Stop();
  ts.Start("elastic")->Stop();
  FakeHeaders h;
  // Seeds the canonical name: three timers must still give three fields, with this value replaced.
  h.fields["X-Vyro-Timer-Elastic"] = "old";
  ts.AddToHeader(h, "x-vyro-timer-");
  ASSERT_EQ(h.fields.size(), 3u);
  EXPECT_EQ(h.fields.count("X-Vyro-Timer-Load-Hits-Db"), 1u);
  EXPECT_EQ(h.fields.count("X-Vyro-Timer-Elastic.0"), 1u);
  EXPECT_NE(h.fields["X-Vyro-Timer-Elastic"], "old");
  EXPECT_EQ(h.fields["X-Vyro-Timer-Elastic"], ts.Get("elastic")->String());
}

TEST(Timestamp, ColoursByThreshold) {
  Timestamp ts = NewTimestamp("loop");
  auto red = [](const char* t) {
    return std::string(base::ansi::kRed) + t + std::string(base::ansi::kReset);
  };
  auto magenta = [](const char* t) {
    return std::string(base::ansi::kMagenta) + t + std::string(base::ansi::kReset);
  };
  auto yellow = [](const char* t) {
    return std::string(base::ansi::kYellow) + t + std::string(base::ansi::kReset);
  };
  // The values sit on both sides of each limit: 1001ms is red but exactly 1s is magenta, 101ms is
  // magenta but exactly 100ms yellow. A duration must exceed a limit to take its colour.
  EXPECT_EQ(ts.Colorize(1001ms), red("1.001s"));
  EXPECT_EQ(ts.Colorize(1s), magenta("1s"));
  EXPECT_EQ(ts.Colorize(101ms), magenta("101ms"));
  EXPECT_EQ(ts.Colorize(100ms), yellow("100ms"));
  EXPECT_EQ(ts.Colorize(1ms), "1ms");
}

TEST(Timestamp, PrintsAtMostOneLinePerInterval) {
  Timestamp ts = NewTimestamp("ObjectList.Save");
  // Scaled-down thresholds; generous margins keep a loaded machine in line.
  ts.Print = 300ms;
  // The 350ms sleep below passes both Print and Red, so a line is due and its duration is red.
  ts.Red = 200ms;
  ts.Magenta = 100ms;
  ts.Orange = 10ms;
  std::vector<std::string> lines;
  ts.Printer = [&](std::string_view format, std::span<const base::FormatArg> args) {
    // Formatted at once, because the span only views the arguments of the running call.
    lines.push_back(base::Sprintf(format, args));
  };
  Timestamp copy = ts;  // shares the last line and the counter

  ts.P("prep %d objects", 5);
  EXPECT_TRUE(lines.empty());
  std::this_thread::sleep_for(350ms);
  ts.P("prep %d objects", 5);
  copy.P("again");  // just printed through the other copy
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // With start position 0, rfind can match only at the beginning, so this tests a prefix.
  EXPECT_EQ(line.rfind("prep 5 objects [ObjectList.Save: " + std::string(base::ansi::kRed), 0),
            0u)
      << line;
  // The suppressed first call used no number, so the first printed line is 1.
  EXPECT_NE(line.find(" [1]]\n"), std::string::npos) << line;
  std::string next = ts.String();
  EXPECT_EQ(next.substr(next.size() - 3), "[2]");
}

TEST(Timestamp, LogPrinterWritesInfoLines) {
  std::ostringstream out;
  Timestamp ts = NewTimestamp("Export");
  // A zero interval makes the first call due without a sleep.
  ts.Print = 0ns;
  ts.Printer = LogPrinter(logging::Logger(logging::NewJsonWriter(out), logging::Level::kInfo));
  ts.P("wrote %d of %d", 3, 7);
  const std::string line = out.str();
  EXPECT_NE(line.find(R"("level":"info")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"wrote 3 of 7 [Export: )"), std::string::npos) << line;
  EXPECT_NE(line.find(R"( [1]]"})"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one line, no newline of its own";

  std::ostringstream quiet;
  // The same Timestamp now logs its info line to a logger that starts at warn, so nothing may be
  // written.
  ts.Printer = LogPrinter(logging::Logger(logging::NewJsonWriter(quiet), logging::Level::kWarn));
  ts.P("below the level");
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace vyro::timing
