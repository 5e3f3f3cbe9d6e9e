/*
 * Tests the process-wide record and the context helpers against a logger that records entries in
 * memory. GlobalTest swaps that recorder into G() and puts the former logger back, since the
 * record is shared by the whole test process. The tests for localization and URLs use a Global of
 * their own and leave the process one alone. Much of the logging is checked by position within a
 * recorded line, so the order in which Recorder stores fields is part of what is tested.
 */
#include "core/global/global.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/error.h"
#include "base/recover.h"
#include "core/config/sections.h"
#include "core/config/testutil_test.h"
#include "core/global/context.h"
#include "core/timing/timing.h"
#include "loca/localization.h"

namespace vyro::global {
namespace {

// Keeps every entry: message, then the fields as key=value.
class Recorder : public logging::LogWriter {
 public:
  // Logger fields go before the entry's own, after the message at index 0. The tests index into
  // this layout, for example Env at 1 and RunID at 2.
  void Write(const logging::LogEntry& e) override {
    std::vector<std::string> line{std::string(e.message)};
    for (auto fields : {e.loggerFields, e.fields}) {
      for (const logging::LogField& f : fields) {
        std::string v;
        if (auto* s = std::get_if<std::string>(&f.value)) v = *s;
        // Unsigned numbers such as memory sizes vary from run to run, so a fixed mark replaces
        // them. Other types that are not strings leave the value empty.
        if (std::holds_alternative<uint64_t>(f.value)) v = "<n>";
        line.push_back(f.key + "=" + v);
      }
    }
    lines.push_back(line);
    levels.push_back(e.level);
  }
  std::vector<std::vector<std::string>> lines;
  std::vector<logging::Level> levels;
};

// Swaps the process logger for a recorder and restores it.
class GlobalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the swap, because TearDown has nothing else to restore from. The recorder
    // starts at level info, and tests that need lower levels raise the detail themselves.
    saved_ = G().Logger;
    G().Logger = logging::Logger(rec_, logging::Level::kInfo);
  }
  void TearDown() override { G().Logger = saved_; }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  logging::Logger saved_;
};

TEST_F(GlobalTest, RecoveredPanicsReachTheProcessLogger) {
  InstallRecoverLog();
  base::Recover([] { throw base::Panic("nil pool"); });
  // Must come before the next panic: its last report is at debug level and would be dropped at
  // info, leaving three lines instead of four.
  G().Logger = G().Logger.WithLevel(logging::Level::kDebug);
  // The body's exception gives one line; the handler's own panic gives two more, the message at
  // error level and the stack at debug.
  base::Recover([] { throw std::runtime_error("body"); },
                [](const base::Error&) { throw base::Panic("handler"); });
  // With the hook removed, the panic that follows must not reach the recorder, so the count stays
  // at four.
  base::SetRecoverLog({});
  base::Recover([] { throw base::Panic("after restore"); });

  ASSERT_EQ(rec_->lines.size(), 4u);
  const struct {
    const char* message;
    bool stack;
  } want[] = {
      {"Panic: nil pool", true},
      {"Panic: body", true},
      {"Panic inside recover: handler", false},
      {"Panic inside recover", true},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& line = rec_->lines[i];
    EXPECT_EQ(line[0], want[i].message) << i;
    EXPECT_EQ(line.size(), want[i].stack ? 2u : 1u) << i;
    if (line.size() > 1) {
      // A stack's first line is indented by two spaces, so the check covers the text format as
      // well as the field's presence.
      EXPECT_EQ(line[1].rfind("stack=  ", 0), 0u) << line[1];
    }
  }
  EXPECT_EQ(rec_->levels,
            (std::vector<logging::Level>{logging::Level::kError, logging::Level::kError,
                                         logging::Level::kError, logging::Level::kDebug}));
}

TEST_F(GlobalTest, LogContextGivesEachRunItsOwnLogger) {
  const Context bare;
  // Comparing addresses proves that a context without a logger yields the process logger itself,
  // not a copy.
  EXPECT_EQ(&Log(bare), &G().Logger);

  const Context api = G().LogContext(bare, "api");
  const Context again = G().LogContext(bare, "api");
  const Context nested = G().LogContext(api, "indexer");
  Log(api).Info().Msg("a");
  Log(again).Info().Msg("b");
  Log(nested).Info().Msg("c");

  ASSERT_EQ(rec_->lines.size(), 3u);
  const auto& a = rec_->lines[0];
  const auto& b = rec_->lines[1];
  const auto& c = rec_->lines[2];
  // The message plus Env and RunID make three entries; the nested run below adds its own pair and
  // reaches five.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1], "Env=api");
  EXPECT_TRUE(std::regex_match(a[2], std::regex("RunID=[A-Za-z]{6}"))) << a[2];
  EXPECT_NE(a[2], b[2]) << "two runs get different ids";
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(std::vector(c.begin() + 1, c.begin() + 3), std::vector(a.begin() + 1, a.end()))
      << "a nested run keeps the outer run's fields";
  EXPECT_EQ(c[3], "Env=indexer");
  EXPECT_NE(c[4], a[2]);

  EXPECT_EQ(G().LogEnv(nested), "indexer");
  EXPECT_EQ(G().LogEnv(bare), "");
  EXPECT_NE(nested.Find(kTimersKey), nullptr);
  EXPECT_NE(nested.Find(kTimersKey), api.Find(kTimersKey)) << "a new timer list per run";
}

TEST_F(GlobalTest, WithLogReplacesTheRunLogger) {
  // A second recorder tells the two loggers apart: the line has to arrive here while the fixture's
  // recorder stays empty.
  auto other = std::make_shared<Recorder>();
  const Context ctx =
      WithLog(G().LogContext(Context(), "api"),
              std::make_shared<logging::Logger>(logging::Logger(other, logging::Level::kInfo)));
  Log(ctx).Info().Msg("x");
  EXPECT_TRUE(rec_->lines.empty());
  EXPECT_EQ(other->lines.size(), 1u);
  // Only the stored name changes here; LogEnv reads that slot and not the logger's Env field.
  EXPECT_EQ(G().LogEnv(WithLogEnv(ctx, "backup")), "backup");
}

TEST_F(GlobalTest, LogMemWritesOnlyAtTrace) {
  G().LogMem(Context());
  // Debug is the level next to trace, so this pins the boundary and not just the default.
  G().Logger = G().Logger.WithLevel(logging::Level::kDebug);
  G().LogMem(Context());
  EXPECT_TRUE(rec_->lines.empty());

  G().Logger = G().Logger.WithLevel(logging::Level::kTrace);
  // The logging call has to stay on the line directly below: LogMem takes its caller's position
  // through a default argument, and the expected text uses this number.
  const int line = __LINE__ + 1;
  G().LogMem(Context());
  ASSERT_EQ(rec_->lines.size(), 1u);
  const auto& l = rec_->lines[0];
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex("Memory: Heap: [0-9.]+ [kMGTPE]?B Sys: [0-9.]+ [kMGTPE]?B @ "
                       "global_test\\.cpp:" +
                       std::to_string(line))))
      << l[0];
  // Mallocs and Frees are logged as unsigned zeros, so they too are recorded as the mark.
  EXPECT_EQ(std::vector(l.begin() + 1, l.end()),
            (std::vector<std::string>{"HeapAlloc=<n>", "Mallocs=<n>", "Frees=<n>", "Sys=<n>"}));
}

TEST(LogQuery, MasksSecretsAndSortsByName) {
  struct Case {
    const char* query;
    const char* want;
  };
  // Names come out in byte order, capitals before small letters, which puts ACCESS_TOKEN ahead of
  // access_token. Values of one name keep their given order: a=1&a=0 is not sorted.
  const Case cases[] = {
      {"token=abc&a=1", "a=1&token=%2A%2A%2A"},
      {"b=2&a=1&a=0", "a=1&a=0&b=2"},
      {"access_token=x&ACCESS_TOKEN=y", "ACCESS_TOKEN=%2A%2A%2A&access_token=%2A%2A%2A"},
      {"refresh_token=r&password=p&client_secret=c&code=k&Secret=s&user=u",
       "Secret=%2A%2A%2A&client_secret=%2A%2A%2A&code=%2A%2A%2A&password=%2A%2A%2A&"
       "refresh_token=%2A%2A%2A&user=u"},
      {"q=a+b%26c&x=%2F", "q=a+b%26c&x=%2F"},
      {"tokens=t&author=a&limit=5", "author=%2A%2A%2A&limit=5&tokens=%2A%2A%2A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LogQuery(c.query), c.want) << c.query;
  // The broken escape is in a harmless parameter, yet the secret beside it must not slip into the
  // error text.
  const std::string bad = LogQuery("a=%zz&token=secret");
  EXPECT_EQ(bad.rfind("parse query: ", 0), 0u) << bad;
  EXPECT_EQ(bad.find("secret"), std::string::npos) << bad;
}

TEST(LoadLoca, ReadsBothTablesWhenPresent) {
  config::testutil::TempDir dir;
  Global g;
  g.Config.Vyro.Resources = dir.Str();
  g.LoadLoca();
  ASSERT_TRUE(g.Loca);
  EXPECT_EQ(g.Loca->Count(), 0u) << "no file is no failure";

  dir.Write("vyro.csv", "key,en\nk1,from vyro\nk2,two\n");
  dir.Write("resources.csv", "key,en\nk1,from resources\nk3,three\n");
  // Keeping the old table alive also stops its address from being reused, which would make the
  // inequality below unreliable.
  const auto old = g.Loca;
  g.LoadLoca();
  EXPECT_NE(g.Loca, old) << "a new table";
  // Two keys from each file with k1 in common: 2 + 2 - 1 = 3.
  EXPECT_EQ(g.Loca->Count(), 3u);
  ASSERT_TRUE(g.Loca->GetKey("k1"));
  EXPECT_EQ(*g.Loca->GetKey("k1")->Get("en"), "from resources");

  // A header without the "key" column makes the load itself fail, as opposed to a file that is
  // absent and skipped.
  dir.Write("resources.csv", "nokey,en\nx,y\n");
  try {
    g.LoadLoca();
    FAIL() << "loaded";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message().rfind("Unable to read loca: ", 0), 0u) << e.Message();
  }
}

TEST(ContextReaders, IPAddrAndSkipApiErrors) {
  struct Case {
    IPAddr ip;
    const char* want;
  };
  // One case for each path through IPAddrStr: empty, 4 bytes, plain IPv6, mapped IPv4, and a
  // length that is no address.
  const Case cases[] = {
      {{}, ""},
      {{192, 168, 1, 20}, "192.168.1.20"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "10.0.0.1"},
      {{1, 2, 3}, "?010203"},
  };
  for (const Case& c : cases) EXPECT_EQ(IPAddrStr(WithIPAddr(Context(), c.ip)), c.want) << c.want;
  // An address never set gives the same empty text as the empty address in the first case.
  EXPECT_EQ(IPAddrStr(Context()), "");

  EXPECT_FALSE(SkipApiErrors(Context()));
  EXPECT_TRUE(SkipApiErrors(WithSkipApiErrors(Context(), true)));
  EXPECT_FALSE(SkipApiErrors(WithSkipApiErrors(Context(), false)));
}

TEST(UrlBuilders, AppendOrReplaceThePath) {
  Global g;
  // Both configured URLs carry the path /base, so the results show which builder keeps it and
  // which replaces it.
  g.Config.Vyro.ExternalURLParsed = config::URL::Parse("https://ext.example/base");
  g.Config.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
      config::URL::Parse("http://127.0.0.1:9081/base");
  EXPECT_EQ(g.BuildExternalUrl("/p"), "https://ext.example/base/p");
  EXPECT_EQ(g.BuildExternalUrl("/api/v1/x"), "https://ext.example/base/api/v1/x");
  EXPECT_EQ(g.APIprefix(), "https://ext.example/base/api/v1");
  EXPECT_EQ(g.BuildBackendUrl("/fileblob/main"), "http://127.0.0.1:9081/fileblob/main");

  EXPECT_EQ(g.ExtUrl().String(), "https://ext.example/base");

  // A fresh record has neither URL configured, so both builders must panic instead of returning a
  // partial URL.
  const Global none;
  EXPECT_THROW(none.ExtUrl(), base::Panic);
  EXPECT_THROW(none.BuildBackendUrl("/p"), base::Panic);
}

}  // namespace
}  // namespace vyro::global
