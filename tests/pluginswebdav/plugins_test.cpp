// Plugins as an administrator meets them on a running server, on SQLite
// and PostgreSQL: the configured folder plugin and pinned https archive
// added at the start, a ZIP installed with `vyro plugin`, refused
// addresses, what the plugins add reaching the clients, the ZIP plugin's
// pre-save step, transition action and extension running as exec-server
// jobs, signed webhooks reaching a python3 receiver, and the plugin
// switched off, on and deleted.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pluginswebdav_testing.h"

namespace vyro::endtoend::pluginswebdav_test {
namespace {

constexpr const char* kHookSecret = "pluginswebdav-hook-secret-42";

// The python3 webhook receiver on a port of its own.
class HookReceiver {
 public:
  explicit HookReceiver(const fs::path& log) : port_(base::test::FreePort()) {
    proc_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{"python3", (kSuiteDir / "receiver.py").string(),
                                 std::to_string(port_), kHookSecret},
        std::vector<std::string>{}, log);
    for (int i = 0; i < 200 && !base::test::PortAccepts(port_); ++i) usleep(50 * 1000);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The calls to the path: body, headers and whether the signature held.
  std::vector<bj::value> CallsTo(const std::string& path) const {
    std::vector<bj::value> out;
    const bj::value calls = Api(Base()).Do("GET", "/recorded", "").Json();
    for (const bj::value& c : Array(calls, "")) {
      if (Text(c, "path") == path) out.push_back(c);
    }
    return out;
  }

 private:
  uint16_t port_;
  std::unique_ptr<base::test::Background> proc_;
};

class PluginsWebdavEndToEnd : public PluginsWebdavSuite {
 protected:
  std::set<std::string> ManagedNames() {
    std::set<std::string> out;
    const bj::value list = Json("GET", "/plugin/manage", root_);
    for (const auto& p : Array(list, "plugins")) {
      out.insert(Text(p, "name"));
    }
    return out;
  }
  bj::value Managed(const std::string& name) {
    const bj::value list = Json("GET", "/plugin/manage", root_);
    for (const auto& p : Array(list, "plugins")) {
      if (Text(p, "name") == name) return p;
    }
    return nullptr;
  }
  // The stored title of the book, read back.
  std::string StoredTitle(int64_t id) {
    return Text(Json("GET", "/db/book/book_all/" + std::to_string(id), root_), "0.book.title");
  }
};

TEST_P(PluginsWebdavEndToEnd, PluginsInstallRunAndStop) {
  ASSERT_NO_FATAL_FAILURE(StartAll());

  // The configured plugins were added at the start.
  {
    const bj::value shelf = Managed("pwshelf"), remote = Managed("pwremote");
    EXPECT_EQ(At(shelf, "auto_added"), bj::value(true)) << json::Write(shelf);
    EXPECT_EQ(Text(shelf, "type"), "disk");
    EXPECT_EQ(At(remote, "auto_added"), bj::value(true)) << json::Write(remote);
    EXPECT_EQ(Text(remote, "type"), "url");
    EXPECT_EQ(Text(remote, "update_policy"), "never");
    EXPECT_EQ(Text(remote, "url"), pinned_);
  }

  // A ZIP made with zip, installed and enabled by the command.
  const fs::path tool = dir_ / "zipsrc/pwtool";
  fs::create_directories(tool.parent_path());
  fs::copy(kSuiteDir / "toolplugin", tool, fs::copy_options::recursive);
  Zip(tool, dir_ / "pwtool.zip");
  const Ran installed = Vyro({"install", "--zip", (dir_ / "pwtool.zip").string(), "--enable"});
  ASSERT_EQ(installed.exit, 0) << installed.Describe();
  EXPECT_NE(installed.err.find("Plugin pwtool installed"), std::string::npos)
      << installed.Describe();
  EXPECT_EQ(Text(Managed("pwtool"), "type"), "zip");

  // Addresses the server refuses: a wrong pin (the archive itself is
  // good) and plain http. Nothing is stored.
  Zip(PluginDir("pwother", "other.js", "1;\n"), site_->Root() / "other.zip");
  Tool({"chmod", "a+r", (site_->Root() / "other.zip").string()});
  const std::set<std::string> before = ManagedNames();
  EXPECT_EQ(before, (std::set<std::string>{"pwremote", "pwshelf", "pwtool"}));
  struct Refused {
    std::string url, text;
  } refused[] = {
      {site_->Url("/other.zip") + "#sha256=" + std::string(64, 'a'), "the address pins"},
      {"http://127.0.0.1:" + std::to_string(port_) + "/other.zip", "fetched over https only"},
  };
  for (const Refused& r : refused) {
    const Ran ran = Vyro({"install", "--url", r.url});
    EXPECT_NE(ran.exit, 0) << r.url << "\n" << ran.Describe();
    EXPECT_NE((ran.out + ran.err).find(r.text), std::string::npos) << r.url << "\n"
                                                                   << ran.Describe();
  }
  EXPECT_EQ(ManagedNames(), before);

  // What the plugins add reaches the clients.
  {
    SCOPED_TRACE("what the plugins add");
    EXPECT_EQ(
        api_->Do("POST", "/api/v1/event", root_, R"({"event":{"type":"PWTOOL_STAMPED"}})").status,
        200);
    EXPECT_NE(api_->Do("GET", "/api/v1/right", root_).body.find(R"("plugin.pwtool.admin")"),
              std::string::npos);
    const std::string setting = "/config/plugin/pwtool/config/settings/level";
    Call("POST", setting, root_, "3");
    EXPECT_EQ(Call("GET", setting, root_).body, "3\n");
    const std::string texts = Call("GET", "/l10n/static/en-US.json", root_).body;
    EXPECT_NE(texts.find(R"("pwtool.hello":"Hello tools")"), std::string::npos);
    EXPECT_NE(texts.find(R"("server.config.group.system.plugin_pwtool.title":"Shelf tools")"),
              std::string::npos);
    EXPECT_NE(Call("GET", "/user/session", root_).body.find("shelfthumb"), std::string::npos)
        << "the cookbook's recipe";

    const Got list = Http("GET", "/plugin", "");
    ASSERT_EQ(list.status, 200) << list.body;
    const bj::value listed = bj::parse(list.body);
    std::set<std::string> names;
    for (const auto& p : Array(listed, "plugins")) names.insert(Text(p, "name"));
    EXPECT_EQ(names, (std::set<std::string>{"pwremote", "pwshelf", "pwtool"})) << list.body;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/plugin/";
    EXPECT_EQ(Text(listed, "bundle.javascript"), base + "bundle.js");
    EXPECT_EQ(Text(listed, "bundle.l10n"), base + "bundle/l10n");

    const Got js = Http("GET", Text(listed, "bundle.javascript"), "");
    ASSERT_EQ(js.status, 200);
    EXPECT_TRUE(js.Has("window.pwshelf") && js.Has("window.pwremote = 1;")) << js.body;
    base::test::WriteFile(dir_ / "bundle.js", js.body);
    Tool({"node", "--check", (dir_ / "bundle.js").string()});
    const std::string tag = js.Header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(Http("GET", "/plugin/bundle.js", "", {"-H", "If-None-Match: " + tag}).status, 304);
    EXPECT_TRUE(Http("GET", "/plugin/bundle.css", "").Has(".pwshelf-mark"));
    const Got l10n = Http("GET", "/plugin/bundle/l10n/en-US.json", "");
    boost::system::error_code ec;
    const bj::value table = bj::parse(l10n.body, ec);
    ASSERT_FALSE(ec) << l10n.body;
    EXPECT_NE(json::Write(table).find(R"("pwshelf.quote":"a \"quoted\" word")"), std::string::npos)
        << l10n.body;
  }

  // The model with a column of the folder plugin's type, a pool for the
  // books and an author: the step changes books on their way in, not
  // authors, and the custom value is kept.
  ASSERT_NO_FATAL_FAILURE(BuildModel(ShelfModel().first, ShelfModel().second));
  NewPool("shelf", "system:standard", "");
  std::set<int64_t> saved;  // the books that must be stored
  const auto stored = [&](const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    const int64_t id = Int(a.Json(), "0.book._id");
    if (id > 0) saved.insert(id);
    return id;
  };
  {
    const int64_t id = stored(PostBook(root_, "shelf", "harbor", R"(, "place": {"city": "Rome"})"));
    EXPECT_EQ(StoredTitle(id), "harbor (stepped)");
    EXPECT_EQ(
        Text(Json("GET", "/db/book/book_all/" + std::to_string(id), root_), "0.book.place.city"),
        "Rome");
    const bj::value author = Json("POST", "/db/author?format=long", root_,
                                  R"([{"_objecttype": "author", "_mask": "author_all", )"
                                  R"("author": {"_version": 1, "name": "Ada"}}])");
    EXPECT_EQ(Text(author, "0.author.name"), "Ada");
    const Answer refusedSave = PostBook(root_, "shelf", "refuse this");
    EXPECT_EQ(refusedSave.status, 400) << refusedSave.body;
    EXPECT_EQ(Text(refusedSave.Json(), "code"), "error.user.pwtool_refuses") << refusedSave.body;
  }

  // A transition with the plugin's action and two webhooks around the
  // save.
  {
    SCOPED_TRACE("transition");
    HookReceiver rx(dir_ / "receiver.log");
    Call("POST", "/config/system/config/transition_webhook", root_,
         R"({"webhooks": [{"name": "pre", "url": ")" + rx.Base() + R"(/pre", "secret": ")" +
             kHookSecret + R"(", "timeout": 20}, {"name": "async", "url": ")" + rx.Base() +
             R"(/async", "secret": ")" + kHookSecret + R"(", "timeout": 20}]})");
    const int64_t rootId = Int(Json("GET", "/user/session", root_), "user.user._id");
    const std::string transitions =
        R"([{"type": "process", "operations": ["INSERT"], "objecttype_ids": [)" +
        std::to_string(bookType_) + R"(], "who": [)" + Who("user", rootId) + R"(], "actions": [
             {"type": "pwtool:stamp", "info": {"mark": "T"}},
             {"type": "webhook", "info": {"name": "pre", "callback": "pre_save"}},
             {"type": "webhook", "info": {"name": "async", "callback": "after_commit_async"}}]}])";
    // A request may still hold the configuration from before the change.
    Answer set;
    ASSERT_TRUE(Eventually(
        [&] {
          return (set = api_->Do("POST", "/api/v1/transitions", root_, transitions)).status == 200;
        },
        std::chrono::seconds(30)))
        << set.body;
    const std::string want = "Tim (stepped) [T] {hooked}";
    const int64_t id = stored(PostBook(root_, "shelf", "Tim"));
    EXPECT_EQ(StoredTitle(id), want);
    ASSERT_TRUE(Eventually([&] { return !rx.CallsTo("/async").empty(); }));
    const std::vector<bj::value> async = rx.CallsTo("/async"), pre = rx.CallsTo("/pre");
    ASSERT_EQ(async.size(), 1u);
    EXPECT_EQ(At(async[0], "valid"), bj::value(true)) << json::Write(async[0]);
    const bj::value sent = bj::parse(Text(async[0], "body"));
    EXPECT_EQ(Text(sent, "objects.0.book.title"), want) << sent;
    EXPECT_EQ(Int(sent, "objects.0.book._id"), id);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(At(pre[0], "valid"), bj::value(true));
    // Neither call carries a credential or a secret of the server.
    for (const bj::value& call : {async[0], pre[0]}) {
      const std::string text = json::Write(call);
      for (const std::string& secret :
           {root_, std::string(kHookSecret), std::string(kExecSecret), std::string("root-secret-1"),
            std::string("api_user_access_token"), std::string("Bearer")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
      }
    }
    const Answer denied = PostBook(root_, "shelf", "deny me");
    EXPECT_EQ(denied.status, 400) << denied.body;
    EXPECT_EQ(Text(denied.Json(), "code"), "error.user.pwtool_denies") << denied.body;
    EXPECT_EQ(rx.CallsTo("/pre").size(), 1u) << "no webhook after a refusing action";
    ASSERT_TRUE(Eventually(
        [&] { return (set = api_->Do("POST", "/api/v1/transitions", root_, "[]")).status == 200; },
        std::chrono::seconds(30)))
        << set.body;
  }

  // The extension: a PNG for GET, JSON for POST, and its error answer
  // with the plugin's status, once.
  {
    SCOPED_TRACE("extension");
    const Got png = Http("GET", "/plugin/base/pwtool/tool", root_);
    ASSERT_EQ(png.status, 200) << png.body;
    EXPECT_EQ(png.Header("content-type"), "image/png");
    EXPECT_EQ(png.body.rfind("\x89PNG", 0), 0u);
    EXPECT_EQ(png.body.size(), 8u + 256u);
    const std::string body = "shelf tools at work";
    const Got posted = Http("POST", "/plugin/base/pwtool/tool", root_, {"--data-binary", body});
    ASSERT_EQ(posted.status, 200) << posted.body;
    const bj::value echo = bj::parse(posted.body);
    EXPECT_EQ(Text(echo, "method"), "POST");
    EXPECT_EQ(Int(echo, "bytes"), static_cast<int64_t>(body.size()));
    EXPECT_EQ(Text(echo, "sha256"), crypto::Sha256Hex(body));
    // The job failed: its status and the plugin's record as the program
    // wrote it, once. The record's own status would count only for an
    // answer typed "application/json", which a job's sniffed output is not.
    const Got failed =
        Http("POST", "/plugin/base/pwtool/tool?fail=1", root_, {"--data-binary", "x"});
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_NE(failed.Header("x-execserver-error"), "");
    EXPECT_EQ(Text(bj::parse(failed.body), "code"), "error.user.pwtool_busy") << failed.body;
    const size_t first = failed.body.find("error.user.pwtool_busy");
    EXPECT_EQ(failed.body.find("error.user.pwtool_busy", first + 1), std::string::npos)
        << failed.body;
  }

  // Switched off, the steps stop; on again, they run; deleted, the plugin
  // goes. The folder plugin stays: it was added from the configuration.
  {
    SCOPED_TRACE("disable, enable, delete");
    const Ran off = Vyro({"disable", "pwtool"});
    ASSERT_EQ(off.exit, 0) << off.Describe();
    EXPECT_EQ(StoredTitle(stored(PostBook(root_, "shelf", "plain"))), "plain");
    const Ran on = Vyro({"enable", "pwtool"});
    ASSERT_EQ(on.exit, 0) << on.Describe();
    EXPECT_EQ(StoredTitle(stored(PostBook(root_, "shelf", "again"))), "again (stepped)");
    const Ran del = Vyro({"delete", "pwtool"});
    ASSERT_EQ(del.exit, 0) << del.Describe();
    EXPECT_EQ(ManagedNames(), (std::set<std::string>{"pwremote", "pwshelf"}));
    EXPECT_EQ(StoredTitle(stored(PostBook(root_, "shelf", "after"))), "after");
    const Ran kept = Vyro({"delete", "pwshelf"});
    EXPECT_NE((kept.out + kept.err).find("auto-added"), std::string::npos) << kept.Describe();
    EXPECT_EQ(ManagedNames(), (std::set<std::string>{"pwremote", "pwshelf"}));
  }

  // The refused saves stored nothing.
  ASSERT_NO_FATAL_FAILURE(WaitIndexed());
  EXPECT_TRUE(Eventually([&] { return SearchIds(root_) == saved; }, std::chrono::seconds(30)));
  EXPECT_EQ(SearchIds(root_), saved);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PluginsWebdavEndToEnd,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::pluginswebdav_test
