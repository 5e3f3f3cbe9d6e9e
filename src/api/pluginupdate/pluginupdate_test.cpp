/*
 * Runs plugin loading, the start-up sync, the policy checks and the archive download against real
 * folders in a temporary directory and a database built from the driver's schema, once per driver.
 * The fixture puts its own clock into the module, so a test moves time by assigning now_ before it
 * syncs or runs an update round. Most results are judged from rows read back from the table and
 * from captured log lines.
 */
#include "api/pluginupdate/pluginupdate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/baseconfig/plugin_config.h"
#include "api/plugin/plugin.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"

namespace vyro::pluginupdate::updater {
namespace {

namespace fs = std::filesystem;
using baseconfig::ConfigPlugin;
using baseconfig::Plugin;
using baseconfig::PluginList;
using database::testing::ScopedLogCapture;
using database::testing::TestDB;
using std::chrono::hours;
using std::chrono::seconds;

// An empty result means that fn did not throw, so a case that wants "" expects success. The caller
// also runs on after a failure, which a test that must restore settings relies on.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void Manifest(const fs::path& dir, const std::string& yaml) {
  fs::create_directories(dir);
  base::test::WriteFile(dir / "manifest.yml", yaml);
}
void Named(const fs::path& dir, const std::string& name) {
  Manifest(dir, "plugin:\n  name: " + name + "\n");
}

std::vector<std::string> Names(const PluginList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p->Name);
  return out;
}

// Cut to whole seconds so that time stamps read back from the table can be compared with it for
// equality.
const Clock::time_point kT0 = std::chrono::floor<seconds>(Clock::now()) - hours(48);

class Updater : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // The clock reads now_ at each call, so a later assignment takes effect at once. It holds a
    // pointer to the fixture, which is why TearDown has to take it out before the fixture is
    // destroyed.
    SetClock([this] { return now_; });
  }
  void TearDown() override {
    SetClock(nullptr);
    db_.reset();
  }
  ConfigPlugin Paths(std::vector<std::string> paths) {
    ConfigPlugin c;
    c.Paths = std::move(paths);
    return c;
  }
  void Sync(const ConfigPlugin& c) {
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { SyncPlugins(tx, c); });
  }
  PluginList All() {
    return database::ExecReadTX(global::Context(),
                                [](database::Tx& tx) { return plugin::LoadPlugins(tx); });
  }
  // Gives null for an unknown name. The table is read anew, so a plugin held from before a sync
  // can be compared with its state after it.
  std::shared_ptr<Plugin> Stored(const std::string& name) { return All().ByName(name); }

  base::test::TempDir dir_;
  Clock::time_point now_ = kT0;
  std::unique_ptr<TestDB> db_;
};

TEST_P(Updater, FolderWalkRules) {
  const fs::path r = dir_.path() / "root";
  Named(r / "a/00sub", "before");  // sorts before a's manifest: searched
  Named(r / "a", "alpha");
  Named(r / "a/zz", "after");  // after it: not searched
  Named(r / ".hidden", "hidden");
  Named(r / "oai", "oai");
  Named(r / "oai/inner", "inner");  // the walk goes on inside "oai"
  // The unclosed bracket makes the manifest unreadable. That costs only this folder: "oai/inner",
  // which comes after "broken" in the walk, is still found.
  Manifest(r / "broken", "plugin: [unclosed\n");
  ScopedLogCapture logs;
  const PluginList got = LoadPluginsFromConfig(global::Context(), Paths({r.string()}));
  EXPECT_EQ(Names(got), (std::vector<std::string>{"before", "alpha", "inner"}));
  for (const auto& p : got) {
    EXPECT_EQ(p->Type, "disk") << p->Name;
    EXPECT_TRUE(p->Enabled) << p->Name;
    EXPECT_TRUE(p->Chksum.starts_with("h1:")) << p->Name << ": " << p->Chksum;
  }
  EXPECT_EQ(logs->Count("Plugin loader: skipping file"), 1);
  EXPECT_EQ(logs->Count("Skip loading plugin \"oai\". OAI/PMH is part of the vyro core"), 1);
  EXPECT_EQ(logs->Count("Plugins: from disk 3 [alpha before inner], from url 0 []"), 1);
}

TEST_P(Updater, ConfigurationFailures) {
  const fs::path d = dir_.path();
  Named(d / "one/dup", "dup");
  Named(d / "two/dup", "dup");
  // The pattern "*" matches one and then two, so the second dup is the one reported, while the
  // outer text quotes the pattern and not the matched folder. An unclosed "[" is a syntax error; a
  // pattern that matches nothing is no failure.
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{(d / "*").string()},
       "Unable to walk plugin directory \"" + (d / "*").string() +
           "\": Unable to load plugin \"dup\" from \"" + (d / "two/dup/manifest.yml").string() +
           "\". Already loaded before with the same name"},
      {{(d / "[one").string()},
       "Unable to glob plugin directory \"" + (d / "[one").string() +
           "\": syntax error in pattern"},
      {{(d / "none*").string()}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText([&] { LoadPluginsFromConfig(global::Context(), Paths(c.paths)); }), c.want)
        << c.paths[0];
  }
}

TEST_P(Updater, StartUpSync) {
  const fs::path d = dir_.path() / "cfg";
  Named(d / "kept", "kept");
  Named(d / "fresh", "fresh");
  Named(d / "manual", "manual");
  Named(d / "gone", "gone");
  // A plugin installed by hand that the configuration names too.
  auto manual = std::make_shared<Plugin>();
  manual->Name = "manual";
  manual->Type = "disk";
  manual->Path = (dir_.path() / "elsewhere/manifest.yml").string();
  Named(dir_.path() / "elsewhere", "manual");
  manual->UpdatePolicy = "never";
  manual->Enabled = true;
  manual->CreatedAt = manual->UpdatedAt = manual->LastCheckedAt = kT0;
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { plugin::Save(tx, *manual); });

  ConfigPlugin c = Paths({(d / "*").string()});
  c.Defaults["fresh"] = {.Enabled = false, .UpdatePolicy = "always"};
  Sync(c);
  const auto kept = Stored("kept");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->AutoAdded);
  EXPECT_TRUE(kept->Enabled);
  EXPECT_EQ(kept->UpdatePolicy, "automatic");
  EXPECT_EQ(kept->CreatedAt, kT0);
  const auto fresh = Stored("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Enabled);
  EXPECT_EQ(fresh->UpdatePolicy, "always");
  EXPECT_EQ(Stored("manual")->Path, manual->Path);
  EXPECT_FALSE(Stored("manual")->AutoAdded);

  // Later starts: settings changed by the administrator stay, UpdatedAt
  // moves only with the files; a plugin no longer configured goes, one
  // installed by hand never; a default is not looked at for a stored
  // plugin.
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
    kept->Enabled = false;
    kept->UpdatePolicy = "never";
    plugin::Save(tx, *kept);
  });
  // One hour on, a stamp of kT0 means untouched and kT0 plus one hour means written by the second
  // sync, which tells UpdatedAt and LastCheckedAt apart.
  now_ = kT0 + hours(1);
  fs::remove_all(d / "gone");
  Named(d / "fresh", "fresh");
  // The manifest keeps its text and only a second file is new, so UpdatedAt moves only if the
  // checksum covers the rest of the folder too.
  base::test::WriteFile(d / "fresh/extra.txt", "changed");
  // No valid policy, yet this sync passes because kept already has a row. The same value for
  // newer, which has none, fails further down.
  c.Defaults["kept"] = {.UpdatePolicy = "weekly"};
  ScopedLogCapture logs;
  Sync(c);
  const auto kept2 = Stored("kept");
  EXPECT_EQ(kept2->ID, kept->ID);
  EXPECT_FALSE(kept2->Enabled);
  EXPECT_EQ(kept2->UpdatePolicy, "never");
  EXPECT_EQ(kept2->CreatedAt, kT0);
  EXPECT_EQ(kept2->UpdatedAt, kT0);
  EXPECT_EQ(kept2->LastCheckedAt, kT0 + hours(1));
  EXPECT_EQ(Stored("fresh")->UpdatedAt, kT0 + hours(1));
  EXPECT_FALSE(Stored("gone"));
  EXPECT_EQ(logs->Count("Plugin deleted, no longer in config"), 1);
  EXPECT_EQ(logs->Count("Plugin already loaded manually, skipping vyro.yml based load"), 1);
  EXPECT_TRUE(Stored("manual"));

  // A bad default for a new plugin stops the sync, which writes nothing.
  Named(d / "newer", "newer");
  c.Defaults["newer"] = {.UpdatePolicy = "weekly"};
  EXPECT_EQ(ErrorText([&] { Sync(c); }),
            "vyro.plugin.defaults.newer.update_policy: Plugin: Unsupported update policy "
            "\"weekly\"");
  EXPECT_FALSE(Stored("newer"));
}

TEST_P(Updater, PolicyChecksOnTheClock) {
  // LastCheckedAt is kT0 in each case. For "always" the limit is exact: 9 seconds are too early,
  // 10 are due. For "automatic" the rounding brings the due time forward by less than 24 seconds,
  // so 23 hours are too early and 24 hours and 1 second are enough, whatever kT0 is.
  struct Case {
    std::string policy;
    Clock::duration after;
    bool checked;
  } cases[] = {
      {"always", seconds(9), false},   {"always", seconds(10), true},
      {"automatic", hours(23), false}, {"automatic", hours(24) + seconds(1), true},
      {"never", hours(1000), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "p" + std::to_string(n++);
    const fs::path dir = dir_.path() / name;
    Named(dir, name);
    auto p = std::make_shared<Plugin>();
    p->Type = "disk";
    p->Path = (dir / "manifest.yml").string();
    // Takes the name from the manifest: p->Name is not set here, yet Stored(name) has to find the
    // row.
    plugin::ReadFromDisk(global::Context(), *p);
    p->UpdatePolicy = c.policy;
    p->Enabled = true;
    p->CreatedAt = p->UpdatedAt = p->LastCheckedAt = kT0;
    // Real checksums start with "h1:", so a check that runs is bound to find a change.
    // LastCheckedAt, Chksum and UpdatedAt therefore move together or not at all.
    p->Chksum = "stale";
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { plugin::Save(tx, *p); });
    now_ = kT0 + c.after;
    RunUpdates(global::Context());
    const auto got = Stored(name);
    const auto now = std::chrono::floor<seconds>(now_);
    EXPECT_EQ(got->LastCheckedAt == now, c.checked) << c.policy;
    EXPECT_EQ(got->Chksum != "stale", c.checked) << c.policy;
    EXPECT_EQ(got->UpdatedAt == now, c.checked) << c.policy;
    // RunUpdates goes through all stored plugins, so a row left behind would be checked again in
    // the later cases.
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { plugin::Delete(tx, *got); });
  }
}

TEST_P(Updater, OneFailingPluginLeavesTheOthers) {
  for (const char* name : {"broken", "fine"}) {
    Named(dir_.path() / name, name);
    auto p = std::make_shared<Plugin>();
    p->Type = "disk";
    p->Path = (dir_.path() / name / "manifest.yml").string();
    plugin::ReadFromDisk(global::Context(), *p);
    p->UpdatePolicy = "always";
    p->CreatedAt = p->UpdatedAt = p->LastCheckedAt = kT0;
    p->Chksum = "stale";
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { plugin::Save(tx, *p); });
  }
  // Spoilt only after the row is saved, because ReadFromDisk above needs a manifest that it can
  // read.
  base::test::WriteFile(dir_.path() / "broken/manifest.yml", "plugin: [unclosed\n");
  // Both checksums changed, so both are read again: the broken one fails
  // and keeps its stored state.
  now_ = kT0 + hours(1);
  ScopedLogCapture logs;
  RunUpdates(global::Context());
  EXPECT_EQ(logs->Count("Plugin updater \"broken\""), 1);
  EXPECT_EQ(Stored("broken")->LastCheckedAt, kT0) << "a failed check is not stored";
  EXPECT_EQ(Stored("fine")->LastCheckedAt, kT0 + hours(1));
}

// A peer that takes the connection and never answers holds an archive
// download only as long as the download time-out.
TEST_P(Updater, DownloadsEndAtTheirTimeOut) {
  // The socket listens but accept is never called: the system completes the connection from the
  // backlog, and the client then waits for a TLS answer that does not come.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto& cfg = global::G().Config.Section(baseconfig::kPluginSection);
  const int64_t old = cfg.DownloadTimeoutSec;
  // This is the process-wide configuration, so the old value goes back right after the call,
  // before the expectations and before another test can see it.
  cfg.DownloadTimeoutSec = 1;
  auto p = std::make_shared<Plugin>();
  p->Name = "silent";
  p->Type = "url";
  p->URL = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/silent.zip";
  PluginList list{p};
  const auto start = std::chrono::steady_clock::now();
  const std::string err = ErrorText([&] { CopyZipFilesFromURL(global::Context(), list); });
  const auto took = std::chrono::steady_clock::now() - start;
  cfg.DownloadTimeoutSec = old;
  close(s);
  EXPECT_NE(err.find("Unable to GET https://127.0.0.1:"), std::string::npos) << err;
  EXPECT_LT(took, std::chrono::seconds(5)) << err;
  EXPECT_FALSE(p->File);
}

// The driver becomes part of the test name, so a value added here may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, Updater, ::testing::Values("postgres", "sqlite3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::pluginupdate::updater
