// Plugin management against a running server, with curl: plugins installed
// from a folder, from an uploaded ZIP and from https addresses served by
// nginx over TLS (tls_testing.h; its test authority trusted through
// "vyro.plugin.ca_file"), listed, changed, disabled and enabled, deleted;
// the periodic updater following an archive whose ETag changes; and the
// configured folders synchronised into table "plugin" at each start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "execserver_testing.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"
#include "tls_testing.h"

namespace vyro::endtoend::plugin_manage {
namespace {

// Goes into both the exec server's own section and the section that calls it, so the two sides
// agree on it.
constexpr const char* kExecSecret = "plugin-manage-exec-secret-0123456789";

// One answer of curl. The status is 0 when no answer came, since curl then prints 000.
struct Curled {
  int status = 0;
  std::string body;
  std::string headers;
  // A body that is not JSON gives null instead of throwing, so a failed request shows up as a
  // failed expectation and the test goes on.
  bj::value Json() const {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    return ec ? bj::value(nullptr) : v;
  }
};

// The columns of a "plugin" row that the tests compare, read straight from the table. The defaults
// stand for "no such row": a stored plugin has an ID above 0.
struct StoredTimes {
  int64_t ID = 0;
  std::string Name;
  rowsmith::Time UpdatedAt{};
  rowsmith::Time LastCheckedAt{};
  std::string Chksum;
  bool AutoAdded = false;
  static constexpr auto Fields() {
    using record::Field;
    using S = StoredTimes;
    // Ties each member to its column; the names here have to match the column list selected in
    // Row().
    return record::Describe(Field("ID", &S::ID).Column("id"),
                            Field("Name", &S::Name).Column("name"),
                            Field("UpdatedAt", &S::UpdatedAt).Column("updated_at"),
                            Field("LastCheckedAt", &S::LastCheckedAt).Column("last_checked_at"),
                            Field("Chksum", &S::Chksum).Column("chksum"),
                            Field("AutoAdded", &S::AutoAdded).Column("auto_added"));
  }
};

// Runs a shell command that has to succeed; "set -e" also ends a sequence joined by ";" at its
// first failure. The ASSERT leaves only this helper, so the calling test is marked failed but runs
// on.
void Sh(const std::string& cmd) {
  const base::test::Result r = base::test::Run({"sh", "-c", "set -e; " + cmd});
  ASSERT_EQ(r.exit, 0) << cmd << ": " << r.out;
}

// Writes the smallest plugin folder: a manifest and one script. The version is quoted so that YAML
// reads "1" as a string, not as a number.
void Folder(const fs::path& dir, const std::string& name, const std::string& version = "1") {
  fs::create_directories(dir / "build/webfrontend");
  base::test::WriteFile(dir / "manifest.yml",
                        "plugin:\n  name: " + name + "\n  version: \"" + version + "\"\n");
  base::test::WriteFile(dir / "build/webfrontend/main.js", "// " + name + "\n");
}

// Runs one server per test together with an nginx site for the https addresses. Changes go through
// Curl() and Manage(); their effect is read back through the list (Listed) or, for columns looked
// at directly, from the database (Row).
class PluginManage : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    const uint16_t execPort = base::test::FreePort();
    // The address that is called and the section that listens get the same port and secret. Both
    // strings only take effect through the configuration file, so they are set here, before a test
    // starts the server.
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort) +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 2\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort, kExecSecret, dir_);
    // With an exec server section the start line names the exec server first. A process without
    // that section begins the list with "api@", which is what the two-process test waits for.
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    ASSERT_NE(extraServicesConfig_, "") << "vyro.example.yml has no exec-server section";
    // The archives are put below www before nginx starts, so both addresses answer from the first
    // request on.
    site_ = std::make_unique<TlsSite>(dir_);
    Archive("remote", "1", "always.zip");
    Archive("pinned", "1", "pinned.zip");
    ASSERT_TRUE(
        site_->Start("  location /missing/ { return 404; }\n"
                     "  location /slow/ { limit_rate 40k; }\n"))
        << base::test::ReadFile(dir_ / "nginx.log");
  }
  void TearDown() override {
    // The site was built on dir_, so it is released before the base fixture tears down its own
    // state.
    site_.reset();
    EndToEndBase::TearDown();
  }

  std::string Https(const std::string& path) const { return site_->Url(path); }
  // A ZIP of a plugin folder below www.
  void Archive(const std::string& name, const std::string& version, const std::string& file,
               int64_t blob = 0) {
    // The source folder is keyed by the archive's file name and emptied first, so version 2 of an
    // archive carries nothing over from version 1.
    const fs::path src = dir_ / "zipsrc" / file;
    fs::remove_all(src);
    Folder(src / name, name, version);
    // Random bytes, stored without compression, make the archive at least this large. The size
    // sets how long a download takes: 600 << 10 is 614400 bytes, about 15 seconds at the 40k per
    // second of /slow/.
    if (blob > 0) {
      Sh("head -c " + std::to_string(blob) + " /dev/urandom > '" +
         (src / name / "blob.bin").string() + "'");
    }
    fs::create_directories((dir_ / "www" / file).parent_path());
    const fs::path tmp = dir_ / "www" / (file + ".new");
    // The archive is built under a second name and then moved over the old one. A rename within
    // one directory is atomic, so a request gets the old or the new archive, never half of one,
    // and zip does not add to an existing file. The "cd" makes the entries start with the plugin's
    // folder name; "chmod" lets an nginx worker under another user read the file.
    Sh("cd '" + src.string() + "' && zip -q -0 -r '" + tmp.string() + "' " + name + " && mv '" +
       tmp.string() + "' '" + (dir_ / "www" / file).string() + "' && chmod a+r '" +
       (dir_ / "www" / file).string() + "'");
  }
  // Replaces the whole plugin section held in extraVyroConfig_. Nothing reaches a running server:
  // after a first start, WriteConfig() and a restart have to follow.
  void PluginConfig(const std::vector<std::string>& paths,
                    const std::vector<std::string>& urls = {}) {
    // Builds the inside of a YAML list: the items a and b become 'a', 'b', and no items give an
    // empty list. An item must not contain a single quote itself.
    const auto quoted = [](const std::vector<std::string>& items) {
      std::string list;
      for (const std::string& p : items) list += (list.empty() ? "" : ", ") + ("'" + p + "'");
      return list;
    };
    const std::string list = quoted(paths);
    extraVyroConfig_ = "  plugin:\n    ca_file: " + (dir_ / "ca.pem").string() + "\n    paths: [" +
                       list + "]\n    urls: [" + quoted(urls) + "]\n";
  }

  Curled Curl(const std::string& method, const std::string& path, const std::string& token,
              const std::vector<std::string>& args = {}) {
    // Each call writes the same two files, so calls must not overlap. The body goes to a file so
    // that standard output holds nothing but the status code.
    const fs::path out = dir_ / "curl.out";
    const fs::path head = dir_ / "curl.head";
    std::vector<std::string> argv = {"curl",       "-s", "-X",          method, "-o",
                                     out.string(), "-D", head.string(), "-w",   "%{http_code}"};
    // An empty token sends no Authorization header at all, which is how the rights check asks as
    // nobody.
    if (!token.empty()) {
      argv.push_back("-H");
      argv.push_back("Authorization: Bearer " + token);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path);
    const base::test::Result r = base::test::Run(argv);
    Curled c;
    c.status = std::atoi(r.out.c_str());
    c.body = base::test::ReadFile(out);
    c.headers = base::test::ReadFile(head);
    return c;
  }
  // Sends a JSON body as root. "--data-binary" passes it on unchanged, but curl would take a body
  // starting with "@" as a file name.
  Curled Manage(const std::string& method, const std::string& path, const std::string& body) {
    return Curl(method, "/plugin/manage" + path, root_,
                {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  bj::value List() {
    const Curled c = Curl("GET", "/plugin/manage", root_);
    EXPECT_EQ(c.status, 200) << c.body;
    return c.Json();
  }
  // The management form of the named plugin in the list, or null.
  bj::value Listed(const std::string& name) {
    // Asks the server anew on each call, so it can be polled until a change appears.
    const bj::value l = List();
    for (const auto& p : Array(l, "plugins")) {
      if (Text(p, "name") == name) return p;
    }
    return nullptr;
  }
  // Needs OpenDB() first. An unknown name gives a default StoredTimes, with ID 0 and an empty
  // checksum.
  StoredTimes Row(const std::string& name) {
    std::vector<StoredTimes> rows;
    db_->Query(rowsmith::Context{}, rows,
               "SELECT id, name, updated_at, last_checked_at, chksum, auto_added FROM plugin "
               "WHERE name = ?",
               {name});
    return rows.empty() ? StoredTimes{} : rows.front();
  }
  // Opens the test's own connection to the server's database; both tests call it once the server
  // is up.
  void OpenDB() { db_ = rowsmith::Open(GetParam().driver, dsn_); }

  std::unique_ptr<TlsSite> site_;
  std::shared_ptr<rowsmith::DB> db_;
};

TEST_P(PluginManage, InstallListChangeUpdateSyncAndDelete) {
  const fs::path cfg = dir_ / "cfg";
  Folder(cfg / "one", "cfgone");
  Folder(dir_ / "plugins/demo", "demo");
  Folder(dir_ / "plugins/other", "other");
  // The pattern matches the folder "one", but the plugin is listed as "cfgone", the name in its
  // manifest. "demo" and "other" lie outside cfg, so the list starts with exactly one plugin.
  PluginConfig({(cfg / "o*").string()});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  OpenDB();

  // Rights first: every route is for "system.root" only.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"PUT", ""}, {"POST", "/1"}, {"DELETE", "/1"}}) {
    const Curled c = Curl(method, "/plugin/manage" + path, "");
    EXPECT_EQ(c.status, 403) << method << path << ": " << c.body;
    EXPECT_NE(c.body.find("SystemRightRequired"), std::string::npos) << c.body;
  }
  {
    const bj::value l = List();
    ASSERT_EQ(Array(l, "plugins").size(), 1u) << json::Write(l);
    EXPECT_EQ(Text(l, "plugins.0.name"), "cfgone");
    EXPECT_EQ(At(l, "plugins.0.auto_added"), bj::value(true));
    EXPECT_EQ(Text(l, "plugins.0.update_policy"), "automatic");
  }

  // A folder plugin: the posted name never reaches the table.
  const std::string demoPath = (dir_ / "plugins/demo/manifest.yml").string();
  const Curled put =
      Manage("PUT", "", R"({"type": "disk", "name": "posted", "path": ")" + demoPath + R"("})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_NE(put.headers.find("X-Vyro-Cache-Id"), std::string::npos) << put.headers;
  const bj::value demo = put.Json();
  const int64_t demoID = Int(demo, "id");
  EXPECT_GT(demoID, 0);
  EXPECT_EQ(Text(demo, "name"), "demo");
  EXPECT_EQ(Text(demo, "update_policy"), "automatic");
  EXPECT_EQ(Text(demo, "base_url"),
            "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/plugin/static/base/demo");
  EXPECT_EQ(At(demo, "url"), bj::value(nullptr));

  // The refusals, each with its text.
  const std::string ids = std::to_string(demoID);
  // The text is searched in the raw answer, hence the escaped quotes in some entries. Each request
  // is built to reach one particular check: "/999" with id 999 passes the comparison of the IDs
  // and fails at loading, and the second PUT of demoPath fails because "demo" is already
  // installed.
  struct Refused {
    std::string method, path, body;
    int status;
    std::string text;
  } refused[] = {
      {"PUT", "", R"({"id": 5, "type": "disk"})", 400, "Plugin PUT cannot have an ID"},
      {"POST", "/" + ids, R"({"id": 999, "type": "disk"})", 400,
       "Plugin POST cannot have mismatching IDs"},
      {"PUT", "", "{nope", 400, "Payload unparsable"},
      {"PUT", "", R"({"path": "x"})", 400, "Payload has errors: Plugin: type missing"},
      {"PUT", "", R"({"type": "ftp"})", 400, R"(Plugin: Unsupported type \"ftp\")"},
      {"PUT", "", R"({"type": "disk", "update_policy": "weekly", "path": "x"})", 400,
       R"(Plugin: Unsupported update policy \"weekly\")"},
      {"POST", "/999", R"({"id": 999})", 400, "Payload has errors: Unable to load plugins"},
      {"PUT", "", R"({"type": "disk", "path": ")" + demoPath + R"("})", 400, "PluginDuplicateName"},
      {"PUT", "", R"({"type": "disk", "path": "/nowhere/manifest.yml"})", 400,
       R"("code":"PluginInvalid","error":"Plugin /nowhere/manifest.yml is invalid)"},
      {"DELETE", "/999", "", 400, "Unable to load plugin 999"},
      {"PUT", "", R"({"type": "url", "url": "http://127.0.0.1:1/plain.zip"})", 400,
       "fetched over https only"},
  };
  for (const Refused& r : refused) {
    // A case without a body, the DELETE, is sent without content type and data.
    const Curled c = r.body.empty() ? Curl(r.method, "/plugin/manage" + r.path, root_)
                                    : Manage(r.method, r.path, r.body);
    EXPECT_EQ(c.status, r.status) << r.method << r.path << " " << r.body << ": " << c.body;
    EXPECT_NE(c.body.find(r.text), std::string::npos) << r.method << r.body << ": " << c.body;
  }

  // A path id that is no number and a body without id install anew.
  const Curled other = Manage(
      "POST", "/new",
      R"({"type": "disk", "path": ")" + (dir_ / "plugins/other/manifest.yml").string() + R"("})");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(Text(other.Json(), "name"), "other");

  // An unchanged plugin disabled and enabled: its type stays, UpdatedAt
  // stays, LastCheckedAt moves.
  const StoredTimes before = Row("demo");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The pause before this request is longer than a second, so LastCheckedAt grows even where times
  // are kept in whole seconds.
  const Curled off =
      Manage("POST", "/" + ids, R"({"id": )" + ids + R"(, "enabled": false, "type": "zip"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(At(off.Json(), "enabled"), bj::value(false));
  EXPECT_EQ(Text(off.Json(), "type"), "disk");
  const StoredTimes after = Row("demo");
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_GT(after.LastCheckedAt, before.LastCheckedAt);
  EXPECT_EQ(At(Listed("demo"), "enabled"), bj::value(false)) << "disabled plugins are listed";
  const Curled on = Manage("POST", "/" + ids, R"({"id": )" + ids + R"(, "enabled": true})");
  EXPECT_EQ(At(on.Json(), "enabled"), bj::value(true)) << on.body;

  // An auto-added plugin: a posted name and URL are ignored, the policy
  // taken; it cannot be deleted.
  const int64_t cfgID = Int(Listed("cfgone"), "id");
  const std::string cfgIDs = std::to_string(cfgID);
  const Curled auto1 = Manage("POST", "/" + cfgIDs,
                              R"({"id": )" + cfgIDs +
                                  R"(, "name": "renamed", "url": "https://x/y.zip",)"
                                  R"( "update_policy": "never"})");
  ASSERT_EQ(auto1.status, 200) << auto1.body;
  EXPECT_EQ(Text(auto1.Json(), "name"), "cfgone");
  EXPECT_EQ(At(auto1.Json(), "url"), bj::value(nullptr));
  EXPECT_EQ(Text(auto1.Json(), "update_policy"), "never");
  const Curled noDelete = Curl("DELETE", "/plugin/manage/" + cfgIDs, root_);
  EXPECT_EQ(noDelete.status, 400);
  EXPECT_NE(noDelete.body.find(R"(Unable to delete auto-added plugin \"cfgone\")"),
            std::string::npos)
      << noDelete.body;

  // A ZIP plugin from an upload into the local folder; the time of upload, processing and
  // reading is printed for the note.
  Sh("cd '" + (dir_ / "plugins").string() + "' && mkdir -p big/zipped && head -c 5000000 " +
     "/dev/urandom > big/zipped/blob.bin && printf 'plugin:\\n  name: zipped\\n' > " +
     "big/zipped/manifest.yml && cd big && zip -q -0 -r ../zipped.zip zipped");
  const bj::value locations = Json("GET", "/system/location/list", root_);
  for (const bj::value& l : Array(locations, "")) {
    if (Text(l, "name") == "local") StoreFilesIn(Int(l, "id"));
  }
  // The clock starts once the archive is built and the storage location is set, so it covers the
  // upload and the install alone. The time is printed and not checked; a slow machine cannot fail
  // the test here.
  const auto started = std::chrono::steady_clock::now();
  const Curled up =
      Curl("POST", "/uxo/put", root_, {"-F", "file=@" + (dir_ / "plugins/zipped.zip").string()});
  ASSERT_EQ(up.status, 200) << up.body;
  // The upload answers with a list; the plugin then refers to the stored file by the id of its
  // first entry.
  const int64_t fileID = Int(up.Json(), "0._id");
  ASSERT_GT(fileID, 0) << up.body;
  const Curled zipped =
      Manage("PUT", "", R"({"type": "zip", "zip_file": {"_id": )" + std::to_string(fileID) + "}}");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(zipped.status, 200) << zipped.body;
  std::printf("5 MB zip plugin installed (upload, processing, reading) in %.2f s\n", seconds);
  EXPECT_EQ(Text(zipped.Json(), "name"), "zipped");
  EXPECT_EQ(Text(zipped.Json(), "update_policy"), "never");
  EXPECT_EQ(Int(zipped.Json(), "zip_file._id"), fileID);

  // Two archive addresses: one pinned (policy "never" by default) and one
  // followed with "always".
  const std::string pinned = Https("/pinned.zip") + "#sha256=" +
                             crypto::Sha256Hex(base::test::ReadFile(dir_ / "www/pinned.zip"));
  // The pin is the SHA-256 of the archive as it lies in www now, so it has to be computed before
  // version 2 replaces the file. The address is returned with its fragment.
  const Curled pin = Manage("PUT", "", R"({"type": "url", "url": ")" + pinned + R"("})");
  ASSERT_EQ(pin.status, 200) << pin.body;
  EXPECT_EQ(Text(pin.Json(), "update_policy"), "never");
  EXPECT_EQ(Text(pin.Json(), "url"), pinned);
  EXPECT_GT(Int(pin.Json(), "zip_file._id"), 0);
  // A well-formed digest that does not match the archive. The refusal must leave no plugin behind,
  // or the next install of the same archive would meet a duplicate name.
  const Curled badPin = Manage("PUT", "",
                               R"({"type": "url", "url": ")" + Https("/always.zip") +
                                   "#sha256=" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(badPin.status, 400);
  EXPECT_NE(badPin.body.find("the address pins"), std::string::npos) << badPin.body;
  const Curled remote = Manage(
      "PUT", "",
      R"({"type": "url", "update_policy": "always", "url": ")" + Https("/always.zip") + R"("})");
  ASSERT_EQ(remote.status, 200) << remote.body;
  const int64_t remoteFile = Int(remote.Json(), "zip_file._id");
  EXPECT_EQ(Text(remote.Json(), "version"), "1");
  const StoredTimes pinnedBefore = Row("pinned");

  // New archives behind both addresses: the "always" plugin follows
  // within two rounds of the updater, the "never" one stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Both versions have the same size, as the files are stored uncompressed and only one digit
  // differs. nginx forms the ETag from modification time in seconds and size, so without the pause
  // above the new archive could carry the old tag.
  Archive("remote", "2", "always.zip");
  Archive("pinned", "2", "pinned.zip");
  EXPECT_TRUE(Eventually([&] { return Text(Listed("remote"), "version") == "2"; },
                         std::chrono::seconds(45)))
      << json::Write(Listed("remote"));
  const bj::value followed = Listed("remote");
  EXPECT_NE(Int(followed, "zip_file._id"), remoteFile) << "a new archive record";
  // Read after "remote" has been followed, so the updater has demonstrably run; unchanged values
  // then mean that it passed "pinned" over.
  const StoredTimes pinnedAfter = Row("pinned");
  EXPECT_EQ(pinnedAfter.Chksum, pinnedBefore.Chksum);
  EXPECT_EQ(pinnedAfter.LastCheckedAt, pinnedBefore.LastCheckedAt);
  EXPECT_EQ(Text(Listed("pinned"), "version"), "1");

  // A restart with another configuration: the plugin no longer configured
  // goes, the new one comes, and the hand-installed "demo" named in the
  // configuration stays as installed.
  StopServer();
  // The folder "three" declares the name "demo" on purpose, to collide with the plugin installed
  // by hand.
  Folder(dir_ / "cfg2/two", "cfgtwo");
  Folder(dir_ / "cfg2/three", "demo");
  Archive("urla", "1", "urla.zip");
  Archive("urlb", "1", "urlb.zip");
  PluginConfig({(dir_ / "cfg2/*").string()}, {Https("/urla.zip"), Https("/urlb.zip")});
  // PluginConfig() only changed the string; this puts it into the file that the next start reads.
  WriteConfig();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Listed("cfgone"), bj::value(nullptr));
  EXPECT_EQ(At(Listed("cfgtwo"), "auto_added"), bj::value(true));
  for (const char* name : {"urla", "urlb"}) {
    const bj::value configured = Listed(name);
    EXPECT_EQ(Text(configured, "url"), Https("/" + std::string(name) + ".zip")) << name;
    EXPECT_EQ(Text(configured, "update_policy"), "never") << name;
    EXPECT_EQ(At(configured, "auto_added"), bj::value(true)) << name;
  }
  const bj::value kept = Listed("demo");
  // The same id and the old path show that the row was neither replaced nor pointed at cfg2/three.
  EXPECT_EQ(Int(kept, "id"), demoID);
  EXPECT_EQ(Text(kept, "path"), demoPath);
  // Each server run has its own error file, so this line can only come from the second start.
  EXPECT_NE(base::test::ReadFile(dir_ / "server2.err")
                .find("Plugin already loaded manually, skipping vyro.yml based load"),
            std::string::npos);

  // Deleting a hand-installed plugin.
  const Curled gone = Curl("DELETE", "/plugin/manage/" + ids, root_);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Json(), (bj::value{{"acknowledged", true}}));
  EXPECT_EQ(Listed("demo"), bj::value(nullptr));
}

// Two server processes on one PostgreSQL database and one search engine
// (an HTTP front, which both can reach): while one updater
// downloads a changed archive (slowly, 40 KB/s) under the lock
// "plugin_update", the other skips its rounds, and the archive is fetched
// once.
using PluginUpdaters = PluginManage;

// The alias gives this test a suite name of its own, so it runs only with the variants
// instantiated for PluginUpdaters, not with those of PluginManage.
TEST_P(PluginUpdaters, TwoProcessesFetchAChangedArchiveOnce) {
  Archive("slowone", "1", "slow/one.zip", 600 << 10);
  // No configured plugins, but the section is still needed: its ca_file makes the server trust the
  // test site.
  PluginConfig({});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  OpenDB();
  EXPECT_EQ(List(), (bj::value{{"plugins", bj::array{}}}));
  const bj::value locations = Json("GET", "/system/location/list", root_);
  for (const bj::value& l : Array(locations, "")) {
    if (Text(l, "name") == "local") StoreFilesIn(Int(l, "id"));
  }
  // The second process: its own listeners, no exec server of its own.
  const std::string first = base::test::ReadFile(dir_ / "vyro.yml");
  // WriteConfig() builds vyro.yml from the fixture's fields. So the fields are changed for the
  // second process, the result is renamed to vyro-b.yml, and then the first file and the fields
  // are put back.
  const uint16_t port = port_;
  const std::string services = extraServicesConfig_;
  port_ = base::test::FreePortPair();
  // Without this the second process would try to listen on the first one's exec server port.
  // extraExecserverConfig_ stays, so it uses the first one's exec server.
  extraServicesConfig_.clear();
  WriteConfig();
  fs::rename(dir_ / "vyro.yml", dir_ / "vyro-b.yml");
  base::test::WriteFile(dir_ / "vyro.yml", first);
  // Curl() takes the port from here; from now on requests go to the first process again.
  port_ = port;
  extraServicesConfig_ = services;
  Program second(dir_, "second", {"server", "-c", (dir_ / "vyro-b.yml").string()});
  ASSERT_TRUE(second.WaitFor("VYRO started [ api@127.0.0.1:")) << second.Err();

  const Curled put = Manage(
      "PUT", "",
      R"({"type": "url", "update_policy": "always", "url": ")" + Https("/slow/one.zip") + R"("})");
  ASSERT_EQ(put.status, 200) << put.body;
  // Each fetched archive is stored as a file record of its own, so the number of records tells how
  // often it was downloaded.
  const auto archives = [&] {
    int64_t n = -1;
    db_->Query(rowsmith::Context{}, n, "SELECT COUNT(*) FROM file WHERE filename = 'one.zip'");
    return n;
  };
  EXPECT_EQ(archives(), 1);
  Archive("slowone", "2", "slow/one.zip", 600 << 10);
  // Leaves room for the wait until a round starts and for a download of about 15 seconds.
  EXPECT_TRUE(Eventually([&] { return Text(Listed("slowone"), "version") == "2"; },
                         std::chrono::seconds(90)));
  // Both processes had rounds meanwhile; another one each afterwards.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  // One record from the install and one from the update; a second process fetching the same change
  // would make it three.
  EXPECT_EQ(archives(), 2);
  // Either process may win the lock, so the refusal is looked for in both logs together.
  const std::string logs = base::test::ReadFile(dir_ / "server1.err") + second.Err();
  EXPECT_NE(logs.find(R"(error="Lock \"plugin_update\" is held")"), std::string::npos);
  // An interrupt has to end the server in an orderly way, with status 0.
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(), 0) << second.Err();
}

// PostgreSQL and the HTTP front only, because both processes have to reach the same database and
// search engine.
INSTANTIATE_TEST_SUITE_P(Postgres, PluginUpdaters,
                         testing::Values(Variant{"postgres", Road::kHttpFront}), VariantName);

INSTANTIATE_TEST_SUITE_P(Drivers, PluginManage,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::plugin_manage
