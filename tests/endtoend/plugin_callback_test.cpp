// A plugin's "db_pre_save" callback as a running server meets it: an exec
// server of its own (service "plugin", python3) fetches the plugin's files
// from the backend and runs the callback program, which changes the names
// of posted authors, refuses with an error record, or sleeps past its
// time-out; on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

constexpr const char* kExecSecret = "callback-exec-secret-0123456789abcdef";

class PluginCallbacks : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    const std::string execPort = std::to_string(base::test::FreePort());
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + execPort +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n";
    extraServicesConfig_ = "    execserver:\n      addr: \"127.0.0.1:" + execPort +
                           "\"\n      secret: \"" + kExecSecret +
                           "\"\n      waitgroups: {plugin: {processes: 4}}\n"
                           "      services: {plugin: {waitgroup: plugin, commands: "
                           "{python3: {prog: python3}}}}\n";
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    const std::filesystem::path plugin = dir_ / "plugins/cb";
    std::filesystem::create_directories(plugin);
    const std::filesystem::path src =
        std::filesystem::path(VYRO_SOURCE_DIR) / "tests/endtoend/callbackplugin";
    for (const char* f : {"manifest.yml", "callback.py"}) {
      std::filesystem::copy_file(src / f, plugin / f);
    }
    extraVyroConfig_ =
        "  urlSigningKey: callback-signing-key-0123456789ab\n  plugin:\n    paths: ['" +
        plugin.string() + "']\n";
  }

  static std::string Author(const std::string& name) {
    return R"([{"_objecttype": "author", "_mask": "author_all", "author": {"_version": 1, )"
           R"("name": ")" +
           name + R"("}}])";
  }
  int64_t StoredAuthors() {
    int64_t n = -1;
    rowsmith::Open(GetParam().driver, dsn_)
        ->Query(rowsmith::Context{}, n, "SELECT COUNT(*) FROM \"object\"");
    return n;
  }
};

TEST_P(PluginCallbacks, PreSaveStepsChangeOrRefuseTheSave) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  // The plugin changes the name on its way in.
  const Answer changed = Call("POST", "/db/author", root_, Author("Ada"));
  ASSERT_EQ(changed.status, 200) << changed.body << ServerLog();
  const int64_t id = Array(changed.Json(), "")[0].at("author").at("_id").as_int64();
  const Answer stored = Call("GET", "/db/author/_all_fields/" + std::to_string(id), root_);
  EXPECT_NE(stored.body.find(R"x("name":"Ada (checked, POST)")x"), std::string::npos)
      << stored.body;

  // Answers that leave the save as it was, or change one of three: the
  // names stored as the plugin left them.
  struct Kept {
    std::vector<std::string> names, stored;
  } kept[] = {
      {{"keep"}, {"keep"}},
      {{"none"}, {"none"}},
      {{"second", "Bob", "Cy"}, {"second", "Bob (second)", "Cy"}},
  };
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.names[0]);
    std::string body;
    for (const std::string& n : k.names) {
      const std::string one = Author(n);
      body += (body.empty() ? "" : ",") + one.substr(1, one.size() - 2);
    }
    const Answer a = Call("POST", "/db/author?format=long", root_, "[" + body + "]");
    ASSERT_EQ(Array(a.Json(), "").size(), k.stored.size()) << a.body;
    for (size_t i = 0; i < k.stored.size(); ++i) {
      EXPECT_EQ(Text(Array(a.Json(), "")[i], "author.name"), k.stored[i]) << a.body;
    }
  }
  // The information a callback gets holds no credential of the request.
  // Besides, its address is a record, and the plugin folder's placeholder
  // (sent in a header) is in the form that the exec server leaves alone.
  http::client::Request r;
  r.Method = "POST";
  r.Url = "http://127.0.0.1:" + std::to_string(port_) +
          "/api/v1/db/author?format=long&access_token=s3cret";
  r.Headers = {{"Authorization", "Bearer " + root_},
               {"Content-Type", "application/json"},
               {"X-Dir", "%_exec.pluginDir%"}};
  r.Body = Author("creds");
  const http::client::Response creds = http::client::Client().Do(r);
  EXPECT_NE(creds.Body.find(R"("name":"clean /api/v1/db/author")"), std::string::npos)
      << creds.Body;

  // Refusals: the plugin's error record reaches the client as it is, broken
  // answers and a job past its time-out refuse the save. Nothing is stored.
  const int64_t before = StoredAuthors();
  struct Case {
    std::string name;
    int status;
    std::string part;  // of the answer
  } cases[] = {
      {"refuse me", 400, "error.user.plugin_refuses"},
      {"fail", 500, "error.user.plugin_failed"},
      {"crash", 400, "exit status 1"},
      {"mask", 400, R"(Unable to process object data with mask \"author_all\")"},
      {"twice", 400, "Unable to process repeated callback hash"},
      {"unknown", 400, "not-a-hash-of-this-save"},
      {"nohash", 400, "Unable to process empty callback hash in plugin returned data"},
      {"sleep long", 400, "Timeout 5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = api_->Do("POST", "/api/v1/db/author", root_, Author(c.name));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.part), std::string::npos) << a.body;
  }
  EXPECT_EQ(StoredAuthors(), before);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PluginCallbacks,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
