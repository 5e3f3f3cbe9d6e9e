// Plugins as a running server meets them: two plugins stored in table
// "plugin" and the cache id raised; the enabled plugin's event type,
// system right, settings group, texts and cookbook reach the clients, and
// once it is disabled and the cache id raised again none of them remain.
#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// A table whose one column has the plugin's custom data type.
const char* kSpotSchema = R"({
  "version": 1, "based_on_version": 0, "max_table_id": 1, "max_column_id": 11,
  "tables": [
    {"name": "spot", "table_id": 1,
     "columns": [{"kind": "column", "name": "where", "type": "custom:base.geo.point",
                  "column_id": 11}]}]})";
// The mask points at the schema above by number: table_id 1 and column_id 11 must match those in
// kSpotSchema, so changing one means changing both.
const char* kSpotMasks = R"({
  "max_mask_id": 0,
  "masks": [
    {"name": "spot_all", "table_id": 1, "is_preferred": true,
     "fields": [{"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
                 "output": {"detail": true, "standard": {"order": 1}}}]}]})";

// Both tests write plugin rows straight into the server's database and then raise the cache id,
// which is the server's cue to load them. The helpers here make the rows, raise the id and take a
// snapshot of what clients can see.
class Plugins : public EndToEndBase {
 protected:
  // One statement inserts both plugins. The JSON is pasted between single quotes, so a single
  // quote in any of these texts would end the SQL literal early. Only geo carries a cookbook and
  // localized texts; notes has an empty vas_config and a NULL loca, and names geo as a dependency,
  // which matters once geo is disabled.
  void Store(rowsmith::DB& db) {
    const std::string geo =
        R"({"Plugin":{"name":"geo","displayname":{"en-US":"Geography"}},)"
        R"("BaseConfig":[{"name":"settings","parameters":{"level":{"type":"int"}}}],)"
        R"("CustomTypes":{"point":{"Mapping":{"city":{"type":"string"}}}},)"
        R"("SystemRights":[{"name":"admin","comment":"may change maps"}],)"
        R"("CustomEventsAny":["GEO_MOVED"],"CustomEvents":{"GEO_MOVED":{"User":true}}})";
    const std::string vas =
        R"({"Cookbooks":[{"Name":"geo:maps","Recipes":{"mapthumb":{"Class":"image"}}}]})";
    const std::string notes =
        R"({"Plugin":{"name":"notes","webfrontend":{"dependencies":["geo"]}}})";
    const std::string insert =
        "INSERT INTO plugin (name, enabled, type, path, update_policy, created_at, updated_at, "
        "last_checked_at, manifest, build_info, vas_config, loca, chksum) VALUES ";
    db.Exec(rowsmith::Context{},
            insert +
                "('geo', TRUE, 'disk', '/plugins/geo/manifest.yml', 'never', "
                "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '" +
                geo + "', '{}', '" + vas +
                R"(', '{"geo.hello":{"en-US":"Hello maps"}}', 'c1'), )"
                "('notes', TRUE, 'disk', '/plugins/notes/manifest.yml', 'never', "
                "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '" +
                notes + "', '{}', '', NULL, 'c2')");
  }
  // The value is stored as text, hence the two casts: "41" becomes 42 and is written back as "42".
  // Call this after the plugin rows have changed, not before, or the server may reload the old
  // state. If the key has no row, the UPDATE matches nothing and changes nothing.
  void RaiseCacheID(rowsmith::DB& db) {
    db.Exec(rowsmith::Context{},
            "UPDATE systemconfig SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
            "WHERE key = 'DB_CACHE_ID'");
  }

  // What the clients see of the plugin geo, each a yes or no.
  struct Seen {
    bool event = false, right = false, config = false, texts = false, recipe = false;
    // Lets a test compare all five answers with one EXPECT_EQ.
    bool operator==(const Seen&) const = default;
  };
  // Asks the server over its API, one request or pair of requests for each flag. Looking is not
  // free of effects: while the plugin is enabled each call posts an event and writes the setting
  // again, and Eventually may call it many times.
  Seen Look() {
    Seen s;
    // The event type exists only through the manifest's CustomEventsAny and CustomEvents, so a 200
    // means that the server has taken them in.
    s.event =
        api_->Do("POST", "/api/v1/event", root_, R"({"event":{"type":"GEO_MOVED"}})").status == 200;
    s.right = api_->Do("GET", "/api/v1/right", root_).body.find(R"("plugin.geo.admin")") !=
              std::string::npos;
    // The write must come before the read, which has to return the same 3. The comparison is
    // exact, including the newline that ends the answer.
    const Answer set =
        api_->Do("POST", "/api/v1/config/plugin/geo/config/settings/level", root_, "3");
    const Answer got = api_->Do("GET", "/api/v1/config/plugin/geo/config/settings/level", root_);
    s.config = set.status == 200 && got.status == 200 && got.body == "3\n";
    // Seen holds only yes or no, so the two answers are kept here for the failure message. Each
    // Look overwrites them.
    config_ = set.body + " / " + got.body;
    const std::string texts = api_->Do("GET", "/api/v1/l10n/static/en-US.json", root_).body;
    // Two sources are checked at once: "Hello maps" comes from the loca column, while the settings
    // group's title "Geography" comes from the displayname in the manifest.
    s.texts = texts.find(R"("geo.hello":"Hello maps")") != std::string::npos &&
              texts.find(R"("server.config.group.system.plugin_geo.title":"Geography")") !=
                  std::string::npos;
    // The recipe name appears only in the cookbook in vas_config, so finding it in the session
    // shows that this column was read too.
    s.recipe =
        api_->Do("GET", "/api/v1/user/session", root_).body.find("mapthumb") != std::string::npos;
    return s;
  }
  std::string config_;
};

TEST_P(Plugins, AnEnabledPluginReachesTheClientsUntilItIsDisabled) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A second connection to the server's own database, with the same driver. Changes made through
  // it bypass the API.
  std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
  const Seen none, all{true, true, true, true, true};
  // The baseline: nothing of geo is visible before its row exists, so whatever shows up later
  // comes from the plugin.
  EXPECT_EQ(Look(), none);

  Store(*db);
  RaiseCacheID(*db);
  // Only the right is polled. The fresh snapshot after it expects the other four to have arrived
  // by then, and checks them one by one so that a failure names the missing one.
  EXPECT_TRUE(Eventually([&] { return Look().right; }));
  const Seen enabled = Look();
  EXPECT_TRUE(enabled.event);
  EXPECT_TRUE(enabled.right);
  EXPECT_TRUE(enabled.config) << config_;
  EXPECT_TRUE(enabled.texts) << api_->Do("GET", "/api/v1/l10n/static/en-US.json", root_).body;
  EXPECT_TRUE(enabled.recipe);

  // A data model with a column of the plugin's type commits, and an object
  // keeps its custom value.
  Call("POST", "/schema/user/HEAD", root_, kSpotSchema);
  Call("POST", "/mask/HEAD", root_, kSpotMasks);
  Call("POST", "/schema/commit?confirm=yes&reindex=reindex", root_);
  // The commit answers before its reindex is finished, so the test waits for the log line before
  // it saves an object.
  ASSERT_TRUE(server_->WaitFor("Reindex done, index was switched")) << server_->Err();
  // The value of "where" is an object whose key "city" is the one in the Mapping of the type
  // point. The column type custom:base.geo.point ends in the plugin's name and that type's key
  // under CustomTypes.
  const bj::value saved = Json("POST", "/db/spot", root_,
                               R"([{"_objecttype": "spot", "_mask": "spot_all", "spot": )"
                               R"({"_version": 1, "where": {"city": "Rome"}}}])");
  // The request saved an array of one object, so the path starts at element 0. The id is checked
  // before it goes into the next address.
  const int64_t id = Int(saved, "0.spot._id");
  ASSERT_GT(id, 0) << json::Write(saved);
  const Answer got = Call("GET", "/db/spot/spot_all/" + std::to_string(id), root_);
  EXPECT_NE(got.body.find(R"("city":"Rome")"), std::string::npos) << got.body;

  // Only geo is switched off. The plugin notes stays enabled although it depends on geo, and the
  // log check at the end expects that this causes no LoadPlugins error.
  db->Exec(rowsmith::Context{}, "UPDATE plugin SET enabled = FALSE WHERE name = 'geo'");
  RaiseCacheID(*db);
  EXPECT_TRUE(Eventually([&] { return !Look().right; }));
  EXPECT_EQ(Look(), none);
  EXPECT_EQ(ServerLog().find("LoadPlugins error"), std::string::npos);
}

// The signed job address of a plugin as the server makes it, with the
// expiry given.
std::string JobURL(uint16_t backend, const std::string& name, const std::string& chksum,
                   int64_t expiry, const std::string& key) {
  // The object joins name and checksum, for instance plugin/demo/c1. The signed text holds the
  // checksum only through this object, not through the separate chksum parameter.
  const std::string obj = "plugin/" + name + "/" + chksum;
  // Percent-encodes everything except letters, digits and - _ . ~ so that plugin/demo/c1 becomes
  // plugin%2Fdemo%2Fc1. The loop variable is unsigned because isalnum is undefined for negative
  // values and %02X would print such a value with too many digits.
  const auto esc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the closing zero.
        char b[4];
        snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  const std::string e = std::to_string(expiry);
  // The signature covers exactly this text: expiry, method and obj in this order, with obj already
  // escaped. Another order, or the raw object, would give another signature.
  const std::string msg = "expiry=" + e + "&method=GET&obj=" + esc(obj);
  const std::string sig = crypto::Base64Url(crypto::HmacSha256Key(key).Sum(msg));
  return "http://127.0.0.1:" + std::to_string(backend) + "/plugin/" + name +
         "?chksum=" + esc(chksum) + "&expiry=" + e + "&method=GET&obj=" + esc(obj) +
         "&signature=" + sig;
}

TEST_P(Plugins, StaticFilesAndTheJobArchiveOfADiskPlugin) {
  const std::string key = "plugin-e2e-signing-key-0123456789";
  // Must be appended before StartServer so that the server runs with the key that JobURL signs
  // with. The two leading spaces place the entry inside a YAML section.
  extraVyroConfig_ += "  urlSigningKey: " + key + "\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
  const fs::path demo = dir_ / "plugins/demo";
  fs::create_directories(demo / "build/webfrontend");
  base::test::WriteFile(demo / "manifest.yml", "plugin:\n  name: demo\n");
  // 204800 times the same letter, so any ten bytes cut from it read jjjjjjjjjj, as the Range case
  // below expects.
  const std::string js(200 << 10, 'j');
  base::test::WriteFile(demo / "build/webfrontend/main.js", js);
  const std::string insert =
      "INSERT INTO plugin (name, enabled, type, path, url, update_policy, created_at, updated_at, "
      "last_checked_at, manifest, build_info, vas_config, loca, chksum) VALUES ";
  const std::string times = "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ";
  // Three rows for three outcomes. The plugin off shares demo's manifest path, so its refusal can
  // only come from the enabled flag or its own row, not from absent files. The plugin remote has a
  // url and no path.
  db->Exec(rowsmith::Context{},
           insert + "('demo', TRUE, 'disk', '" + (demo / "manifest.yml").string() +
               "', NULL, 'never', " + times +
               R"('{"Plugin":{"name":"demo"}}', '{}', '', NULL, 'c1'), )" +
               "('off', FALSE, 'disk', '" + (demo / "manifest.yml").string() +
               "', NULL, 'never', " + times +
               R"('{"Plugin":{"name":"off"}}', '{}', '', NULL, 'c2'), )" +
               "('remote', TRUE, 'url', NULL, 'https://127.0.0.1:1/r.zip', 'never', " + times +
               R"('{"Plugin":{"name":"remote"}}', '{}', '', NULL, 'c3'))");
  // A zip plugin: its archive stored in the local directory as an upload
  // leaves it.
  const fs::path zipped = dir_ / "zipped/demoz";
  fs::create_directories(zipped / "build/webfrontend");
  base::test::WriteFile(zipped / "manifest.yml", "plugin:\n  name: demoz\n");
  base::test::WriteFile(zipped / "build/webfrontend/main.js", js);
  fs::create_directories(dir_ / "storage/originals");
  const fs::path archive = dir_ / "storage/originals/demoz.zip";
  // Running zip from the parent directory makes the entries start with demoz/. The test needs a
  // shell and the zip program, and stops here if packing fails.
  ASSERT_EQ(base::test::Run({"sh", "-c",
                             "cd '" + (dir_ / "zipped").string() + "' && zip -q -r '" +
                                 archive.string() + "' demoz"})
                .exit,
            0);
  const std::string zipBytes = base::test::ReadFile(archive);
  // The stored archive needs a file row: location_key gives its place below the storage directory,
  // and the plugin row that follows refers to it by file_id 9002. The hash hdemoz is also that
  // plugin's chksum, and JobURL is later called with it.
  db->Exec(rowsmith::Context{},
           "INSERT INTO file (id, created_at, filename, filesize, extension, mimetype, hash, "
           "version_name, produce_hash, status, status_message, object_ids, metadata, "
           "is_original, location_id, location_key) VALUES (9002, '2026-01-01 00:00:00', "
           "'demoz.zip', ?, 'zip', 'application/zip', 'hdemoz', '', '', 'done', '', '', '{}', ?, "
           "(SELECT MIN(id) FROM location), 'originals/demoz.zip')",
           {static_cast<int64_t>(zipBytes.size()), true});
  db->Exec(rowsmith::Context{},
           "INSERT INTO plugin (name, enabled, type, file_id, update_policy, created_at, "
           "updated_at, last_checked_at, manifest, build_info, chksum) VALUES ('demoz', TRUE, "
           "'zip', 9002, 'never', " +
               times + R"('{"Plugin":{"name":"demoz"}}', '{}', 'hdemoz'))");
  RaiseCacheID(*db);
  http::client::Client client;
  // Unlike the calls through api_, these requests carry no login token, and the test sees status,
  // headers and body of the answer.
  const auto get = [&](const std::string& url, std::vector<http::client::Header> headers = {}) {
    http::client::Request r;
    r.Url = url;
    r.Headers = std::move(headers);
    return client.Do(r);
  };
  const std::string api = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/plugin/static/";
  // The reload takes a while after the cache id was raised, so the first file is polled. The
  // requests after it are made once.
  ASSERT_TRUE(Eventually([&] { return get(api + "base/demo/main.js").Status == 200; }));
  const http::client::Response main = get(api + "solution/any/demo/main.js");
  EXPECT_EQ(main.Status, 200);
  EXPECT_EQ(main.Body, js);
  EXPECT_EQ(main.Get("Cache-Control"), "no-cache, must-revalidate");
  const http::client::Response member = get(api + "base/demoz/main.js");
  EXPECT_EQ(member.Status, 200);
  EXPECT_EQ(member.Body, js);
  EXPECT_EQ(member.Get("Cache-Control"), "no-cache, must-revalidate");
  // A file that is not there gives 404 for the plugin on disk but 400 for the zipped one. The 304
  // case sends back the Last-Modified of the answer fetched above. Where body is empty only the
  // status counts, since an empty text is found in every body.
  struct Case {
    std::string path;
    std::vector<http::client::Header> headers;
    int status;
    std::string body;  // a part of it
  } cases[] = {
      {"base/nobody/main.js", {}, 404, "PluginNotFound"},
      {"base/off/main.js", {}, 400, "PluginDisabled"},
      {"base/demo/nothing.js", {}, 404, ""},
      {"base/demoz/nothing.js", {}, 400, "nothing.js"},
      {"base/demo/main.js", {{"Range", "bytes=10-19"}}, 206, "jjjjjjjjjj"},
      {"base/demo/main.js",
       {{"If-Modified-Since", std::string(main.Get("Last-Modified"))}},
       304,
       ""},
  };
  for (const Case& c : cases) {
    const http::client::Response r = get(api + c.path, c.headers);
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_NE(r.Body.find(c.body), std::string::npos) << c.path << ": " << r.Body;
  }

  // The job address is served on the port next to the API's.
  const uint16_t backend = port_ + 1;
  // Midnight UTC two days after the start of today, so 24 to 48 hours ahead. At 15:00 on day 10 it
  // is the start of day 12, and the refused case that takes off three days lands on the start of
  // day 9, which is past at any hour.
  const int64_t tomorrow =
      std::chrono::duration_cast<std::chrono::seconds>(
          (std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
           std::chrono::days(2))
              .time_since_epoch())
          .count();
  const http::client::Response zip = get(JobURL(backend, "demo", "c1", tomorrow, key));
  ASSERT_EQ(zip.Status, 200) << zip.Body;
  base::test::WriteFile(dir_ / "demo.zip", zip.Body);
  const base::test::Result listed = base::test::Run({"unzip", "-Z1", (dir_ / "demo.zip").string()});
  // For a disk plugin the server packs the directory itself. The list is compared as a whole, so
  // order, the demo/ prefix and the lack of directory entries all matter.
  EXPECT_EQ(listed.out, "demo/build/webfrontend/main.js\ndemo/manifest.yml\n");
  const http::client::Response stored = get(JobURL(backend, "demoz", "hdemoz", tomorrow, key));
  EXPECT_EQ(stored.Status, 200);
  EXPECT_EQ(stored.Body, zipBytes) << "the stored archive as it is";
  // The 403 cases are an unsigned address, an expired one, one signed with another key, and one
  // signed for c9 whose chksum was then changed to c1 while obj still names c9. The last two are
  // signed correctly, so their 400 and 409 come from the plugin: unknown, or of type url.
  struct Refused {
    std::string url;
    int status;
  } refused[] = {
      {"http://127.0.0.1:" + std::to_string(backend) + "/plugin/demo?chksum=c1", 403},
      {JobURL(backend, "demo", "c1", tomorrow - 3 * 86400, key), 403},
      {JobURL(backend, "demo", "c1", tomorrow, "another-key"), 403},
      {JobURL(backend, "demo", "c9", tomorrow, key)
           .replace(JobURL(backend, "demo", "c9", tomorrow, key).find("chksum=c9"), 9, "chksum=c1"),
       403},
      {JobURL(backend, "nobody", "c1", tomorrow, key), 400},
      {JobURL(backend, "remote", "c3", tomorrow, key), 409},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(get(r.url).Status, r.status) << r.url;
  }
}

// Each test above runs once for each database driver.
INSTANTIATE_TEST_SUITE_P(Drivers, Plugins,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
