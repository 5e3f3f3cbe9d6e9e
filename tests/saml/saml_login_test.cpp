// The SAML login end to end: a real identity provider (samlify, started by
// this test from tests/saml) signs its assertions; curl plays the browser
// with a cookie jar, follows the HTTP-Redirect binding to the identity
// provider and posts its answer to the assertion consumer as the
// HTTP-POST binding's form would, and comes back to the authorization
// endpoint, which logs the user in through the directory procedure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

#include "api/baseconfig/config.h"
#include "api/baseconfig/config_testing.h"
#include "api/indexer/elastic_config.h"
#include "base/query.h"
#include "base/test_process.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "crypto/base64.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/server_config.h"

namespace vyro::apiserver {
namespace {

using testing::CurlAnswer;
using testing::RunCurl;

// Must decode to the same address as the redirect_uri in AuthPath(), which holds it
// percent-encoded. The test reads it out of the last Location header and does not request it.
constexpr const char* kCallback = "http://127.0.0.1:9/cb";
constexpr const char* kEncryptionKey = "0123456789abcdef0123456789abcdef";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string
// rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A self-signed RSA certificate and key made by the openssl tool.
void MakeKeyPair(const std::string& stem) {
  // The last path component of the stem becomes the common name, so dir_ + "/idp" gives CN=idp.
  // The stem enters the shell command unquoted and so has to be free of spaces; -nodes leaves the
  // key without a passphrase.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" +
                          std::filesystem::path(stem).filename().string() + " -keyout " + stem +
                          ".key -out " + stem + ".pem 2>/dev/null";
  // A failed ASSERT leaves just this function; the caller carries on with its next statement.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Undoes the HTML escaping of an attribute value. "&amp;" has to come last: "&amp;lt;" then ends
// as the text "&lt;", while replacing it first would turn it into "<".
std::string Unescape(std::string s) {
  for (auto [from, to] : {std::pair<const char*, const char*>{"&quot;", "\""},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&apos;", "'"},
                          {"&amp;", "&"}}) {
    // Stepping past the replacement keeps new text from being matched again: "&amp;amp;" becomes
    // "&amp;" and stays so.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += strlen(to)) {
      s.replace(at, strlen(from), to);
    }
  }
  return s;
}

// Lets SAMLLogin borrow the server of another fixture. It is constructed by hand, so gtest calls
// neither its SetUp nor its TearDown; the empty TestBody is there because a gtest class without
// one is abstract.
struct Road : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

class SAMLLogin : public ::testing::TestWithParam<std::string> {
 protected:
  // The order follows what each part needs. The key files come before the identity provider that
  // loads them, the listener comes before the external URL and the identity provider's
  // environment, which both contain its address, and the SAML configuration comes after the
  // identity provider's port is chosen.
  void SetUp() override {
    const std::string node_modules = std::string(VYRO_SOURCE_DIR) + "/tests/saml/node_modules";
    ASSERT_TRUE(std::filesystem::exists(node_modules + "/samlify"))
        << "samlify is missing: run scripts/setup";
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = ::testing::TempDir() + "/saml_login_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    MakeKeyPair(dir_ + "/idp");
    MakeKeyPair(dir_ + "/sp");

    db_ = std::make_unique<database::testing::TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    testing::AddLoginUser(1, "root", "root pw", {}, "system", "system:root");
    db_->Exec(R"(INSERT INTO "group" (id, version, name, type, created_at, owner_user_id) VALUES
      (7, 1, 'editors', 'custom', CURRENT_TIMESTAMP, 1))");
    // Maps the group name "editors" of an assertion to group 7. The user set at the end of SetUp
    // also brings "other", which has no mapping.
    db_->Exec(R"(INSERT INTO group_auth_mapping (group_id, type, method, value) VALUES
      (7, 'sso', 'eq', 'editors'))");
    db_->Exec(setup::testing::RootCollectionRow());

    auto& g = global::G().Config;
    g.Section(oauth::kOAuth2ServerSection).Clients["spa"].Public = true;
    g.Section(oauth::kOAuth2ServerSection).Clients["spa"].RedirectURIs = {kCallback};
    // The configuration is global to the process, so the earlier values are kept here and put back
    // in TearDown.
    old_external_ = g.Vyro.ExternalURL;
    old_key_ = g.Vyro.EncryptionKey;
    g.Vyro.EncryptionKey = kEncryptionKey;
    g.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<Road>();
    global::G().LoadLoca();
    road_->srv->SetLocalStatus("");
    engine_ = std::make_unique<testing::ApiListener>(*road_->srv, testing::ApiListener::Small());
    // The text and the parsed form of the external URL are replaced together so that they agree.
    // This has to wait until here because the listener's address is unknown before it is
    // constructed.
    old_parsed_ = g.Vyro.ExternalURLParsed;
    g.Vyro.ExternalURL = engine_->URL("");
    g.Vyro.ExternalURLParsed = config::URL::Parse(g.Vyro.ExternalURL);

    idp_port_ = base::test::FreePort();
    idp_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{"node", std::string(VYRO_SOURCE_DIR) + "/tests/saml/idp.js"},
        std::vector<std::string>{"IDP_PORT=" + std::to_string(idp_port_),
                                 "IDP_KEY=" + dir_ + "/idp.key", "IDP_CERT=" + dir_ + "/idp.pem",
                                 "SP_METADATA_URL=" + engine_->URL("/api/saml/metadata"),
                                 "NODE_PATH=" + node_modules},
        dir_ + "/idp.log");
    ASSERT_TRUE(idp_->Started());
    // Polls up to 100 times with a tenth of a second between tries, so a slow start of node gets
    // about ten seconds. The request after the loop decides, and shows the process's log when it
    // fails.
    for (int i = 0; i < 100 && RunCurl("", Idp("/metadata")).status != 200; ++i) usleep(100000);
    ASSERT_EQ(RunCurl("", Idp("/metadata")).status, 200) << ReadFile(dir_ + "/idp.log");

    StoreSAMLConfig();
    jar_ = dir_ + "/jar.txt";
    SetUser(R"({"nameid":"sam-1","attributes":{"uid":["sam"],"cn":["Sam Saml"],)"
            R"("mail":["sam@vyro.test"],"groups":["editors","other"]}})");
  }
  // The listener goes before the road whose server it was given, and the database goes after both.
  // The directory is removed last, when the process that logs into it has been stopped.
  void TearDown() override {
    idp_.reset();
    engine_.reset();
    road_.reset();
    auto& g = global::G().Config;
    g.Vyro.ExternalURL = old_external_;
    g.Vyro.ExternalURLParsed = old_parsed_;
    g.Vyro.EncryptionKey = old_key_;
    g.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Idp(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(idp_port_) + path;
  }

  // Stores the SAML settings in the database, with the service provider's own certificate and key.
  // The mappings are templates over assertion attributes: with uid "sam", "saml:%(uid)s" gives the
  // reference "saml:sam".
  void StoreSAMLConfig() {
    boost::json::object saml{
        {"url", Idp("/metadata")},
        {"cert", ReadFile(dir_ + "/sp.pem")},
        {"key", ReadFile(dir_ + "/sp.key")},
        {"debug", true},
        {"usermapping", boost::json::array{{{"key", "reference"}, {"value", "saml:%(uid)s"}},
                                           {{"key", "displayname"}, {"value", "%(cn)s"}},
                                           {{"key", "email"}, {"value", "%(mail)s"}}}},
        {"groupmapping", boost::json::array{{{"group", "%(groups)s"}}}}};
    const boost::json::value doc{{"system", {{"config", {{"saml", saml}}}}}};
    baseconfig::testing::StoreConfigDoc(doc);
    // Raised after the document is stored, so that whoever sees the new id also finds the new
    // document.
    systemconfig::IncCacheID();
  }

  // Tells the running identity provider which user to assert and in which mode. The setting stays
  // until the next call, so a test that needs another user or mode calls this before it starts its
  // login.
  void SetUser(const std::string& user, const std::string& mode = "valid") {
    std::string q = "mode=" + mode + "&user=";
    base::AppendQueryEscaped(q, user);
    ASSERT_EQ(RunCurl("", Idp("/control?" + q)).status, 200);
  }

  // Reading and writing the same jar makes successive calls act as one browser. A plain RunCurl
  // without the jar acts as a different one.
  CurlAnswer Browser(const std::string& args, const std::string& url) {
    return RunCurl("-b " + jar_ + " -c " + jar_ + " " + args, url);
  }

  // SignedAssertionLogsIn compares the consumer's redirect with this string character by
  // character, so the order and the escaping of the parameters matter. It also cuts off
  // auth_method, which therefore has to stay last.
  static std::string AuthPath() {
    return "/api/oauth2/auth?response_type=code&client_id=spa"
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&scope=read&state=state-1234"
           "&code_challenge=jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8"
           "&code_challenge_method=S256&auth_method=saml";
  }

  // The form the identity provider answers with: action, SAMLResponse and
  // RelayState.
  struct PostForm {
    std::string action, response, relay;
  };
  // Walks the first half of a login: the authorization endpoint redirects, and the page behind
  // that redirect holds the form. The first request also fills the jar, which the later post
  // needs. The checks are EXPECT because ASSERT cannot be used in a function that returns a value;
  // a field not found stays empty.
  PostForm ToIdentityProvider() {
    CurlAnswer start = Browser("", engine_->URL(AuthPath()));
    EXPECT_EQ(start.status, 302) << start.headers << start.body;
    const std::string location = start.Header("Location");
    EXPECT_TRUE(location.starts_with(Idp("/sso?"))) << location;
    CurlAnswer page = Browser("", location);
    EXPECT_EQ(page.status, 200) << page.body;
    PostForm f;
    std::smatch m;
    if (std::regex_search(page.body, m, std::regex(R"re(action="([^"]+)")re"))) f.action = m[1];
    if (std::regex_search(page.body, m, std::regex(R"re(name="SAMLResponse" value="([^"]+)")re"))) {
      f.response = Unescape(m[1]);
    }
    // This pattern also accepts an empty value, unlike the two before it, which need at least one
    // character.
    if (std::regex_search(page.body, m, std::regex(R"re(name="RelayState" value="([^"]*)")re"))) {
      f.relay = Unescape(m[1]);
    }
    EXPECT_EQ(f.action, engine_->URL("/api/saml/acs"));
    return f;
  }
  // Base64 can contain "+", which form decoding would turn into a space, hence --data-urlencode.
  // The values stand in single quotes on the command line and so must not contain one.
  CurlAnswer Post(const PostForm& f) {
    return Browser("--data-urlencode 'SAMLResponse=" + f.response +
                       "' --data-urlencode 'RelayState=" + f.relay + "'",
                   f.action);
  }
  // The facts of the refusals, for failure messages.
  std::string Refusals() {
    // Ordered by id, so the newest refusal comes last; BadAssertionsAreRefused relies on that.
    std::vector<std::string> infos;
    database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
      tx.Query(infos, "SELECT info FROM event WHERE type = 'SAML_ERROR' ORDER BY id");
    });
    std::string out;
    for (const std::string& i : infos) out += i + "\n";
    return out;
  }
  // Counts since SetUp, as each test gets a new database.
  int64_t Events(const std::string& type) {
    return db_->Count("SELECT COUNT(*) FROM event WHERE type = ?", {type});
  }

  std::string dir_, jar_, old_external_, old_key_;
  std::optional<config::URL> old_parsed_;
  uint16_t idp_port_ = 0;
  std::unique_ptr<database::testing::TestDB> db_;
  std::unique_ptr<Road> road_;
  // Declared after road_, so that it is destroyed first even if TearDown's resets did not run.
  std::unique_ptr<testing::ApiListener> engine_;
  std::unique_ptr<base::test::Background> idp_;
};

TEST_P(SAMLLogin, SignedAssertionLogsIn) {
  CurlAnswer metadata = RunCurl("", engine_->URL("/api/saml/metadata"));
  ASSERT_EQ(metadata.status, 200);
  EXPECT_NE(metadata.body.find(R"(Location=")" + engine_->URL("/api/saml/acs") + "\""),
            std::string::npos)
      << metadata.body;

  // The login form offers the identity provider.
  std::string formPath = AuthPath();
  // Erases to the end of the string. Without auth_method the endpoint answers with the login form
  // instead of redirecting straight to the identity provider.
  formPath.erase(formPath.find("&auth_method=saml"));
  CurlAnswer form = Browser("", engine_->URL(formPath));
  EXPECT_NE(form.body.find(R"(class="saml" href=")"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("auth_method=saml"), std::string::npos) << form.body;

  // A good answer sets the token cookie in the jar and sends the browser back to the path it
  // started from.
  CurlAnswer back = Post(ToIdentityProvider());
  ASSERT_EQ(back.status, 302) << back.body << Refusals();
  EXPECT_NE(back.headers.find("vyro-saml-token="), std::string::npos) << back.headers;
  const std::string auth = back.Header("Location");
  EXPECT_EQ(auth, AuthPath());

  // The same path led to the identity provider a moment ago; now the jar holds the token, so the
  // answer is a code for the client.
  CurlAnswer done = Browser("", engine_->URL(auth));
  ASSERT_EQ(done.status, 303) << done.body << Refusals();
  EXPECT_TRUE(done.Header("Location").starts_with(std::string(kCallback) + "?code="))
      << done.Header("Location");

  EXPECT_EQ(
      db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE type = 'sso' AND reference = ?
                          AND displayname = ? AND email = ?)",
                 {std::string("saml:sam"), std::string("Sam Saml"), std::string("sam@vyro.test")}),
      1);
  // The membership comes from the "editors" mapping of SetUp and is marked with type 'saml'.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM user_group ug JOIN "user" u ON u.id = ug.user_id
                          WHERE u.reference = 'saml:sam' AND ug.group_id = 7 AND ug.type = 'saml')"),
            1);
  EXPECT_EQ(Events("USER_LOGIN"), 1);
  // The stored configuration has "debug" switched on, and one login leaves one such event.
  EXPECT_EQ(Events("SAML_DEBUG"), 1);

  // Single logout ends the browser's SAML session: the next login starts
  // at the identity provider again.
  CurlAnswer out = Browser("", engine_->URL("/api/saml/slo"));
  EXPECT_EQ(out.status, 200);
  CurlAnswer again = Browser("", engine_->URL(AuthPath()));
  EXPECT_EQ(again.status, 302);
  EXPECT_TRUE(again.Header("Location").starts_with(Idp("/sso?")));
}

// Fifty login starts a second from other browsers while one login is on
// its way: its answer at the consumer service comes without waiting for
// theirs.
TEST_P(SAMLLogin, LoginStartsDoNotStallALoginInFlight) {
  // Fetched before the load begins, so that the time measured below is that of the post alone.
  PostForm f = ToIdentityProvider();
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 5; ++t) {
    starters.emplace_back([&] {
      // Ten a second each: a start, then the rest of its tenth of a second.
      while (!stop) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        // No jar is passed, so each start comes from a new browser. Only redirects count as
        // started.
        if (RunCurl("", engine_->URL(AuthPath())).status == 302) ++started;
        // Returns at once when the request took longer than its tenth of a second, so a slow
        // server lowers the rate instead of building up a backlog in the thread.
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Two seconds of load, about a hundred starts, come before the measured post, and one more
  // second follows it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto before = std::chrono::steady_clock::now();
  CurlAnswer back = Post(f);
  const auto took = std::chrono::steady_clock::now() - before;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The threads are joined before the checks, and no ASSERT stands between their start and the
  // join: leaving early would destroy joinable threads, which ends the process.
  stop = true;
  for (auto& t : starters) t.join();
  EXPECT_EQ(back.status, 302) << back.body << Refusals();
  // Three seconds at fifty a second make about 150, so 100 leaves room for a slow machine.
  EXPECT_GE(started.load(), 100) << "the starts themselves kept up";
  EXPECT_LT(took, std::chrono::milliseconds(1500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_P(SAMLLogin, BadAssertionsAreRefused) {
  // Decodes the response, lets the case change the XML and encodes it again, so that the server
  // still receives readable Base64 and refuses for the change itself.
  auto edit = [](PostForm& f, const std::function<void(std::string&)>& change) {
    std::string xml = crypto::Base64StdDecode(f.response);
    change(xml);
    f.response = crypto::Base64Std(xml);
  };
  // The mode goes to the identity provider, the change is applied to the finished form, and the
  // reason has to occur in the recorded event. A null change posts the form as it came.
  struct Case {
    const char* what;
    const char* mode;
    std::function<void(PostForm&)> change;
    const char* reason;
  } cases[] = {
      {"tampered attribute", "valid",
       [&](PostForm& f) {
         edit(f, [](std::string& xml) {
           const size_t at = xml.find("Sam Saml");
           ASSERT_NE(at, std::string::npos);
           // The new name has the same eight characters in length, so nothing but the signed
           // content differs.
           xml.replace(at, 8, "Eve Evil");
         });
       },
       "Failed to verify signature"},
      {"signature removed", "valid",
       [&](PostForm& f) {
         edit(f, [](std::string& xml) {
           const size_t from = xml.find("<ds:Signature");
           const size_t to = xml.find("</ds:Signature>");
           ASSERT_NE(from, std::string::npos) << xml;
           ASSERT_NE(to, std::string::npos) << xml;
           // Removes everything from the opening tag through the end of the closing tag, leaving
           // the rest of the document intact.
           xml.erase(from, to + strlen("</ds:Signature>") - from);
         });
       },
       "Signature element not found"},
      {"expired", "expired", nullptr, "conditions not met"},
      {"other audience", "audience", nullptr, "conditions not met"},
      {"replayed in another browser", "valid", [this](PostForm&) { std::filesystem::remove(jar_); },
       "no request of this browser"},
  };
  // The events add up over the loop, so the expected count grows by one with each case.
  int64_t refused = 0;
  for (const Case& c : cases) {
    SetUser(R"({"nameid":"sam-1","attributes":{"uid":["sam"],"cn":["Sam Saml"]}})", c.mode);
    PostForm f = ToIdentityProvider();
    if (c.change) c.change(f);
    CurlAnswer answer = Post(f);
    EXPECT_EQ(answer.status, 403) << c.what << ": " << answer.headers << answer.body;
    EXPECT_EQ(answer.headers.find("vyro-saml-token="), std::string::npos) << c.what;
    EXPECT_EQ(Events("SAML_ERROR"), ++refused) << c.what;
    const std::string refusals = Refusals();
    // Looks from the last opening brace on, which is in the newest refusal. Searching the whole
    // text would let "other audience" pass on the event of "expired", since both expect the same
    // reason.
    EXPECT_NE(refusals.substr(refusals.rfind("{")).find(c.reason), std::string::npos)
        << c.what << ": " << refusals;
  }
  // None of the refused logins may leave a user behind.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE type = 'sso')"), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SAMLLogin, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::apiserver
