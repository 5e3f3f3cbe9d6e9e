// A plugin's callbacks as a running server meets them: an exec server of
// its own (service "plugin", python3) fetches the plugin's files from the
// backend and runs the callback programs. Its "db_pre_save" callback
// changes the names of posted authors, refuses with an error record, or
// sleeps past its time-out; a transition runs its transition callback and
// two webhooks around the save; its API extensions answer requests; jobs
// whose exec server is down or missing fail at once. On SQLite and
// PostgreSQL.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/test_process.h"
#include "crypto/digest.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

constexpr const char* kExecSecret = "callback-exec-secret-0123456789abcdef";
constexpr const char* kHookSecret = "hook-secret-of-the-receiver";

// The python3 webhook receiver of the test plugin's folder, on a port of
// its own.
class HookReceiver {
 public:
  HookReceiver() : port_(base::test::FreePort()) {
    const std::string script =
        std::string(VYRO_SOURCE_DIR) + "/tests/endtoend/callbackplugin/receiver.py";
    const std::string port = std::to_string(port_);
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(port.c_str()), const_cast<char*>(kHookSecret), nullptr};
    base::test::ChildEnv env;
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv, env.get()) != 0) pid_ = 0;
    for (int i = 0; i < 200 && !base::test::PortAccepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HookReceiver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  HookReceiver(const HookReceiver&) = delete;
  HookReceiver& operator=(const HookReceiver&) = delete;
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The calls received: path, body and whether the signature held.
  bj::array Calls() const {
    http::client::Request r;
    r.Method = "GET";
    r.Url = Base() + "/recorded";
    return bj::parse(http::client::Client().Do(r).Body).as_array();
  }
  std::vector<bj::value> CallsTo(const std::string& path) const {
    std::vector<bj::value> out;
    for (const bj::value& c : Calls()) {
      if (c.at("path") == path.c_str()) out.push_back(c);
    }
    return out;
  }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
};

class PluginCallbacks : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    const std::string execPort = std::to_string(base::test::FreePort());
    // The service "gone" has only an address where nothing listens; no
    // address serves any other service but "plugin".
    extraExecserverConfig_ =
        "    addresses: [\"http://127.0.0.1:" + execPort +
        "/job/plugin\", \"http://127.0.0.1:" + std::to_string(base::test::FreePort()) +
        "/job/gone\"]\n" + "    secret: \"" + kExecSecret + "\"\n";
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
    for (const char* f : {"manifest.yml", "callback.py", "extension.py"}) {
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
  // The information a callback gets holds no credential of the request and
  // no secret of the configuration but the plugin's own, neither on its
  // standard input nor in its argument. Besides, its address is a record,
  // and the plugin folder's placeholder (sent in a header) is in the form
  // that the exec server leaves alone.
  Call("POST", "/config/system/config/docs", root_, R"({"github_token": "docs-s3cret-token"})");
  Call("POST", "/config/plugin/cb/config/keys", root_, R"({"apikey": "cb-own-key-1"})");
  const std::filesystem::path dump = dir_ / "creds.json";
  http::client::Request r;
  r.Method = "POST";
  r.Url = "http://127.0.0.1:" + std::to_string(port_) +
          "/api/v1/db/author?format=long&access_token=s3cret";
  r.Headers = {{"Authorization", "Bearer " + root_},
               {"X-Vyro-Authorization", "Bearer " + root_},
               {"Proxy-Authorization", "Basic s3cret"},
               {"Cookie", "session=s3cret"},
               {"Content-Type", "application/json"},
               {"X-Dir", "%_exec.pluginDir%"},
               {"X-Dump", dump.string()}};
  r.Body = Author("creds");
  // A request may still hold the configuration from before the change.
  bj::value got;
  ASSERT_TRUE(Eventually([&] {
    const http::client::Response creds = http::client::Client().Do(r);
    EXPECT_NE(creds.Body.find(R"("name":"clean /api/v1/db/author")"), std::string::npos)
        << creds.Body;
    boost::system::error_code ec;
    got = bj::parse(base::test::ReadFile(dump), ec);
    if (ec) return false;
    const bj::value in = bj::parse(Text(got, "stdin"), ec);
    return !ec && Text(in, "info.config.plugin.cb.config.keys.apikey") == "cb-own-key-1";
  })) << json::Write(got);
  for (const char* part : {"stdin", "argument"}) {
    SCOPED_TRACE(part);
    const std::string text(got.at(part).as_string());
    for (const std::string& secret : {root_, std::string(kExecSecret), std::string("s3cret")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    bj::value info = bj::parse(text);
    if (info.as_object().contains("objects")) info = info.at("info");
    EXPECT_EQ(Text(info, "config.system.config.docs.github_token"), "*****") << text;
    EXPECT_EQ(Text(info, "config.plugin.cb.config.keys.apikey"), "cb-own-key-1") << text;
    EXPECT_TRUE(info.at("config").at("system").at("config").at("docs").as_object().contains(
        "github_token:info"))
        << text;
    EXPECT_FALSE(info.at("config").at("system").at("config").as_object().contains("xmlmapping"));
    EXPECT_NE(Text(info, "api_user_access_token"), "") << "a token minted for the run";
  }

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

  // A failed job is logged with its command line, which shows the
  // information's placeholder, not the information.
  http::client::Request failing = r;
  failing.Headers = {{"Authorization", "Bearer " + root_},
                     {"Content-Type", "application/json"},
                     {"X-Marker", "marker-of-the-information"}};
  failing.Body = Author("fail");
  EXPECT_EQ(http::client::Client().Do(failing).Status, 500);
  auto logs = [&] { return ServerLog() + server_->Err(); };
  EXPECT_TRUE(Eventually([&] { return logs().find("%info.json%") != std::string::npos; },
                         std::chrono::seconds(20)))
      << logs();
  EXPECT_EQ(logs().find("marker-of-the-information"), std::string::npos);
}

TEST_P(PluginCallbacks, TransitionActionsAndWebhooksAroundTheSave) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  HookReceiver rx;
  Call("POST", "/config/system/config/transition_webhook", root_,
       R"({"webhooks": [{"name": "pre", "url": ")" + rx.Base() + R"(/pre", "secret": ")" +
           kHookSecret + R"(", "timeout": 10}, {"name": "async", "url": ")" + rx.Base() +
           R"(/async", "secret": ")" + kHookSecret + R"(", "timeout": 10}]})");
  const int64_t rootId = Int(Json("GET", "/user/session", root_), "user.user._id");
  const std::string transitions =
      R"([{"type": "process", "operations": ["INSERT"], "objecttype_ids": [)" +
      std::to_string(authorType_) + R"(], "who": [)" + Who("user", rootId) +
      R"(], "actions": [
             {"type": "cb:stamp", "info": {"mark": "T"}},
             {"type": "webhook", "info": {"name": "pre", "callback": "pre_save"}},
             {"type": "webhook", "info": {"name": "async", "callback": "after_commit_async"}}]}])";
  // A request may still hold the configuration from before the change.
  Answer set;
  ASSERT_TRUE(Eventually(
      [&] {
        set = api_->Do("POST", "/api/v1/transitions", root_, transitions);
        return set.status == 200;
      },
      std::chrono::seconds(30)))
      << set.body;

  // The pre-save step, the transition's callback and the pre-save webhook
  // each change the name on its way in, in this order.
  const std::string want = "Tim (checked, POST) [T] {hooked}";
  const Answer saved = Call("POST", "/db/author", root_, Author("Tim"));
  ASSERT_EQ(saved.status, 200) << saved.body << ServerLog();
  const int64_t id = Array(saved.Json(), "")[0].at("author").at("_id").as_int64();
  const Answer stored = Call("GET", "/db/author/_all_fields/" + std::to_string(id), root_);
  EXPECT_NE(stored.body.find(R"("name":")" + want + R"(")"), std::string::npos) << stored.body;

  // The after-commit webhook gets the saved objects, signed; the pre-save
  // webhook was called once, before the commit.
  ASSERT_TRUE(Eventually([&] { return !rx.CallsTo("/async").empty(); })) << ServerLog();
  const std::vector<bj::value> async = rx.CallsTo("/async");
  ASSERT_EQ(async.size(), 1u);
  EXPECT_TRUE(async[0].at("valid").as_bool());
  const bj::value sent = bj::parse(async[0].at("body").as_string());
  EXPECT_EQ(Text(sent, "objects.0.author.name"), want) << sent;
  EXPECT_EQ(Int(sent, "objects.0.author._id"), id);
  const std::vector<bj::value> pre = rx.CallsTo("/pre");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_TRUE(pre[0].at("valid").as_bool());
  EXPECT_NE(pre[0].at("body").as_string().find("Tim (checked, POST) [T]"), std::string::npos)
      << "the webhook sees what the callback made of the object";

  // The transition's callback refuses with its record: the client gets it
  // unchanged, the webhooks after it are not called and nothing is stored.
  const int64_t before = StoredAuthors();
  const Answer denied = api_->Do("POST", "/api/v1/db/author", root_, Author("deny me"));
  EXPECT_EQ(denied.status, 400) << denied.body;
  EXPECT_NE(denied.body.find("error.user.transition_refuses"), std::string::npos) << denied.body;
  EXPECT_EQ(StoredAuthors(), before);
  EXPECT_EQ(rx.CallsTo("/pre").size(), 1u);
}

TEST_P(PluginCallbacks, ExtensionsAnswerThroughTheirJobs) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/plugin/base/";
  auto call = [&](const std::string& method, const std::string& path, std::string body = "") {
    http::client::Request r;
    r.Method = method;
    r.Url = base + path;
    r.Headers = {{"Authorization", "Bearer " + root_}};
    r.Body = std::move(body);
    return http::client::Client().Do(r);
  };
  // GET with or without a final "/": the same extension, the plugin's
  // manifest and the request in its information.
  for (const char* path : {"cb/echo?x=1", "cb/echo/?x=1"}) {
    SCOPED_TRACE(path);
    const http::client::Response a = call("GET", path);
    ASSERT_EQ(a.Status, 200) << a.Body << ServerLog();
    const bj::value v = bj::parse(a.Body);
    EXPECT_EQ(v.at("method"), "GET");
    EXPECT_EQ(v.at("bytes"), 0);
    EXPECT_EQ(v.at("plugin"), "cb");
    EXPECT_EQ(v.at("query").at("x").at(0), "1");
  }
  // A 10 MB body streams to the program whole.
  std::string big(10 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  const http::client::Response posted = call("POST", "cb/echo", big);
  ASSERT_EQ(posted.Status, 200) << posted.Body;
  const bj::value v = bj::parse(posted.Body);
  EXPECT_EQ(v.at("method"), "POST");
  EXPECT_EQ(v.at("bytes"), static_cast<int64_t>(big.size()));
  EXPECT_EQ(v.at("sha256"), crypto::Sha256Hex(big).c_str());

  // An extension whose name holds a "/" streams an image with its type.
  const http::client::Response image = call("GET", "cb/sub/image");
  ASSERT_EQ(image.Status, 200) << image.Body;
  EXPECT_EQ(image.Get("Content-Type"), "image/png");
  EXPECT_EQ(image.Body.size(), 8u + 1024u);
  EXPECT_EQ(image.Body.rfind("\x89PNG", 0), 0u);

  // The token of the information is minted for the run: not the caller's,
  // good for the API while the program runs, refused once it ended, and in
  // no log line.
  const http::client::Response who = call("GET", "cb/whoami");
  ASSERT_EQ(who.Status, 200) << who.Body << ServerLog();
  const bj::value w = bj::parse(who.Body);
  const std::string minted(w.at("token").as_string());
  EXPECT_FALSE(minted.empty());
  EXPECT_NE(minted, root_);
  EXPECT_EQ(w.at("during"), 200);
  const Answer after = api_->Do("GET", "/api/v1/user/session", minted);
  EXPECT_NE(after.body.find("InvalidToken"), std::string::npos) << after.body;
  EXPECT_EQ(ServerLog().find(minted), std::string::npos);

  // No such extension: the plain 404; no such plugin: its error.
  const http::client::Response none = call("GET", "cb/nothing");
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(none.Body, "404 page not found\n");
  const http::client::Response unknown = call("GET", "nosuch/echo");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_NE(unknown.Body.find("nosuch"), std::string::npos) << unknown.Body;
}

// Callbacks whose job cannot start: the exec server of the service does
// not answer, or no exec server serves it. The save and the request fail at
// once with the exec client's failure, and nothing is stored. The save is
// larger than the pipe of its objects, so that its writer is still waiting
// when the job fails.
TEST_P(PluginCallbacks, JobsThatCannotStartFailAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  NewPool("cb", "system:standard", "");
  std::string books;
  const std::string title(8000, 't');
  for (int i = 0; i < 200; ++i) {
    books += std::string(books.empty() ? "" : ",") +
             R"({"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, "_pool":)"
             R"( {"pool": {"_id": )" +
             std::to_string(PoolId("cb")) + R"(}}, "title": ")" + title + R"("}})";
  }
  const int64_t before = StoredAuthors();
  struct Case {
    const char* name;
    std::string method, path, body, want;
  } cases[] = {
      {"a save, its exec server down", "POST", "/api/v1/db/book", "[" + books + "]",
       "Unable to get job token"},
      {"an extension, its exec server down", "GET", "/api/v1/plugin/base/cb/away", "",
       "Unable to get job token"},
      {"an extension of a service no exec server serves", "GET", "/api/v1/plugin/base/cb/unserved",
       "", R"(Service \"nosuch\" not configured in execserver.addresses)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const Answer a = api_->Do(c.method, c.path, root_, c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    // The exec server's address is the log's business, not the caller's.
    EXPECT_EQ(a.body.find("127.0.0.1"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(" port "), std::string::npos) << a.body;
  }
  EXPECT_EQ(StoredAuthors(), before);
  // The exec server of the other service still serves.
  const Answer saved = Call("POST", "/db/author", root_, Author("Ada"));
  EXPECT_NE(saved.body.find("Ada (checked, POST)"), std::string::npos) << saved.body;
}

INSTANTIATE_TEST_SUITE_P(Drivers, PluginCallbacks,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
