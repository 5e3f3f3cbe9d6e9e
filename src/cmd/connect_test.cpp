// The command-line side of the API client against the stub server: the
// login by version, the base configuration in either layout, and the walk
// over the object pages of an object type.
#include "cmd/connect.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/datamodel/datamodel.h"
#include "base/test_support.h"
#include "base/text_color.h"
#include "client/stub_testing.h"
#include "cmd/buckets.h"
#include "cmd/cmd.h"
#include "cmd/remote_config.h"
#include "cmd/run_setup.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "json/codec.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;
using client::testing::StubServer;

// A missing key and a value that is not a string both give "", so a caller cannot tell them from
// an empty text. v itself must be an object.
std::string Str(const bj::value& v, std::string_view key) {
  const auto* f = v.as_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
}

// Gives lines such as "GET /v5/settings" in the order of arrival, so that comparing two lists also
// checks the order of the calls.
std::vector<std::string> Paths(const bj::array& reqs) {
  std::vector<std::string> out;
  for (const bj::value& r : reqs) out.push_back(Str(r, "method") + " " + Str(r, "path"));
  return out;
}

// GoogleTest builds a new fixture for each test, so the stub's record of requests is not shared
// between tests. Within one test the connections and cases do share it.
class ConnectTest : public ::testing::Test {
 protected:
  // Goes through getConnectInstance as a command does. The password is an unusual text so that a
  // test can search error messages for it. With a login given, an empty secret is the one missing
  // value that the v6 check can trip over.
  ClientInstanceConnect Instance(const std::string& mode, const std::string& login,
                                 const std::string& secret) {
    ConnectParams p;
    p.ServerUrl = stub_.Url(mode);
    p.Login = login;
    p.Password = "pw-old-99";
    p.ClientId = "cli";
    p.ClientSecret = secret;
    p.ClientTokenUrl = stub_.Url("token");
    return p.getConnectInstance();
  }
  StubServer stub_;
};

// Ties the login path to the exact requests seen by the server. An old server gets the
// authenticate request only with a login, and a v6 server with an incomplete OAuth2 client gets
// nothing after the settings request.
TEST_F(ConnectTest, LogsInAsTheVersionNeeds) {
  struct Case {
    const char* name;
    const char* mode;
    const char* login;
    const char* secret;
    const char* error;  // start of the failure, "" for none
    std::vector<std::string> requests;
    const char* method;  // of the session's authentication
  } cases[] = {
      {"old server without login keeps the session",
       "v5",
       "",
       "",
       "",
       {"GET /v5/settings", "GET /v5/session", "GET /v5/config"},
       ""},
      {"old server with login authenticates",
       "v5",
       "root",
       "",
       "",
       {"GET /v5/settings", "GET /v5/session", "POST /v5/session/authenticate", "GET /v5/config"},
       "ambrel"},
      {"v6 without a client secret asks for no token",
       "v61",
       "root",
       "",
       "--login, --clientId, --clientSecret, --clientTokenUrl, needs to be provided for OAUTH2 "
       "server login",
       {"GET /v61/settings"},
       ""},
      {"v6 whose token URL refuses",
       "v61",
       "root",
       "s",
       "Could not connect to instance: ",
       {"GET /v61/settings", "POST /token", "POST /token"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientInstanceConnect ci = Instance(c.mode, c.login, c.secret);
    std::string error;
    client::Connection conn;
    try {
      // When this throws, conn keeps its default state, which is why the session is looked at only
      // in the cases that expect no error.
      conn = connectClient({}, ci);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Compares just the start, since the grant's own error follows "Could not connect to instance:
    // ". For the cases with "" the session checks below tell whether the login worked.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << error;
    EXPECT_EQ(error.find("pw-old-99"), std::string::npos) << error;
    // Taking the record also empties it: the cases share one stub, yet each list holds the
    // requests of its own case alone.
    const bj::array reqs = stub_.Requests();
    EXPECT_EQ(Paths(reqs), c.requests);
    if (!*c.error) {
      EXPECT_EQ(conn.Session().AuthMethod(), c.method);
      EXPECT_EQ(conn.Session().Token5, "t5-oldsecret-77");
      // The name comes from the base config, so it shows that the config was read into the same
      // connection that is returned.
      EXPECT_EQ(conn.ConfigName, "old-config-name");
    }
  }
  // The token request: Basic first, then the client in the form.
  const ClientInstanceConnect ci = Instance("v61", "root", "s3cret");
  // The stub refuses both forms of the grant, so one call leaves two requests to compare.
  EXPECT_THROW(PasswordGrant(ci), std::exception);
  const bj::array reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The header is built from "cli" and "s3cret"; neither has a character that FormEscape changes,
  // so the escaping does not show here.
  EXPECT_EQ(reqs[0].at("headers").at("authorization"), "Basic Y2xpOnMzY3JldA==");
  EXPECT_EQ(Str(reqs[0], "body"),
            "grant_type=password&username=root&password=pw-old-99&scope=read+write");
  // The client's credentials travel in one place per attempt: with the form fields there is no
  // Authorization header.
  EXPECT_EQ(reqs[1].at("headers").as_object().count("authorization"), 0u);
  EXPECT_NE(Str(reqs[1], "body").find("&client_id=cli&client_secret=s3cret"), std::string::npos);
}

TEST(ConnectInstance, WithoutServerEndsTheProgram) {
  ConnectParams p;
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test, and p can be
  // filled and used again below.
  EXPECT_EXIT(p.getConnectInstance(), ::testing::ExitedWithCode(1),
              "No server url defined. Use --server");
  p.ServerUrl = "http://h:8080/a/../api/v1";
  p.Login = "l";
  p.Password = "p";
  const ClientInstanceConnect ci = p.getConnectInstance();
  // Normalising removes the dot segments: "/a/../api/v1" loses "a/.." and becomes "/api/v1", while
  // host and port stay.
  EXPECT_EQ(ci.Url, "http://h:8080/api/v1");
  EXPECT_EQ(ci.Login, "l");
}

// The fallback belongs to the option definitions in AddConnectParams, so the test has to parse a
// command line; filling ConnectParams by hand would bypass it.
TEST(ConnectInstance, SecretsComeFromTheEnvironmentUnlessAFlagGivesThem) {
  setenv(std::string(kPasswordEnv).c_str(), "env-pw", 1);
  setenv(std::string(kClientSecretEnv).c_str(), "env-secret", 1);
  struct Case {
    std::vector<std::string> args;
    const char* password;
    const char* secret;
  } cases[] = {
      {{"ping", "--server", "http://h/api/v1"}, "env-pw", "env-secret"},
      {{"ping", "--server", "http://h/api/v1", "-p", "flag-pw", "--client-secret", "flag-s"},
       "flag-pw",
       "flag-s"},
  };
  for (const Case& c : cases) {
    // A new record per case, so that values parsed in the first case cannot pass for results of
    // the second.
    CommandLine cl;
    ParseCommandLine(c.args, cl);
    EXPECT_EQ(cl.ping.Connect.Password, c.password);
    EXPECT_EQ(cl.ping.Connect.ClientSecret, c.secret);
  }
  // The environment belongs to the whole process; left set, the variables would supply passwords
  // and secrets to later tests that parse a command line.
  unsetenv(std::string(kPasswordEnv).c_str());
  unsetenv(std::string(kClientSecretEnv).c_str());
}

TEST(ConnectInstance, TheServerUrlsUserGetsItsPasswordFromTheEnvironment) {
  // The "@" is chosen because it ends the user part of a URL: it has to appear as "%40", or the
  // host would be read wrongly.
  setenv(std::string(kServerPasswordEnv).c_str(), "p@ss", 1);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://web@h/api/v1", "http://web:p%40ss@h/api/v1"},
      {"http://web:own@h/api/v1", "http://web:own@h/api/v1"},  // the URL's own wins
      {"http://h/api/v1", "http://h/api/v1"},                  // no user, no password
  };
  for (const Case& c : cases) {
    ConnectParams p;
    p.ServerUrl = c.url;
    EXPECT_EQ(p.getConnectInstance().Url, c.want) << c.url;
  }
  unsetenv(std::string(kServerPasswordEnv).c_str());
}

// "config" as the single key under "system" is a wrapper whose content becomes the groups, and
// plugins are kept. With another key beside it, or without it, the members of "system" are the
// groups themselves. The older layout's values are reshaped too: "de-DE" in a list becomes
// {"value":"de-DE"}, an address becomes a list of one {"Email":...}, an empty list becomes null
// and an empty address an empty list.
TEST(RemoteConfig, EitherLayoutBecomesThisSystemsOne) {
  struct Case {
    const char* name;
    const char* answer;  // the "config" answer
    const char* system;  // the values record's system groups
    size_t plugins;
  } cases[] = {
      {"this system's layout keeps its plugins",
       R"({"system":{"config":{"name":{"internal_name":"x"}}},"plugin":{"p":{"config":{"g":{}}}}})",
       R"({"name":{"internal_name":"x"}})", 1},
      {"a second key makes the older layout",
       R"({"system":{"config":{"a":{}},"other":{"b":1}},"plugin":{"p":{"config":{}}}})",
       R"({"config":{"a":{}},"other":{"b":1}})", 0},
      {"languages and an address convert",
       R"({"system":{"languages":{"database":["de-DE"]},"oai_pmh":{"admin_email":"a@b.c"}}})",
       R"({"languages":{"database":[{"value":"de-DE"}]},"oai_pmh":{"admin_email":[{"Email":"a@b.c"}]}})",
       0},
      {"empty lists and texts convert",
       R"({"system":{"languages":{"database":[]},"oai_pmh":{"admin_email":""}}})",
       R"({"languages":{"database":null},"oai_pmh":{"admin_email":[]}})", 0},
      {"other shapes stay or empty",
       R"({"system":{"languages":{"database":"de-DE"},"oai_pmh":{"admin_email":7}}})",
       R"({"languages":{"database":"de-DE"},"oai_pmh":{"admin_email":[]}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const baseconfig::ConfigApiTopLevel got =
        DecodeBaseConfigUniversal(bj::parse(c.answer)).ConfigApiTopLevel();
    // Rebuilt as a JSON object because Boost.JSON compares objects without regard to the order of
    // their members, so the map's order does not matter.
    bj::object system;
    for (const auto& [k, v] : got.System.Config) system[k] = v;
    EXPECT_EQ(bj::value(system), bj::parse(c.system)) << bj::serialize(system);
    EXPECT_EQ(got.Plugin.size(), c.plugins);
  }
  // The pair holds the number of members and whether the key is among them: two members with "b"
  // present give (2, true). A value that is not an object gives (0, false).
  EXPECT_EQ(hasMapKey(bj::parse(R"({"a":1,"b":2})"), "b"), std::make_pair(size_t{2}, true));
  EXPECT_EQ(hasMapKey(bj::parse("[1]"), "a"), std::make_pair(size_t{0}, false));

  // The definitions: a bare list reads like a container.
  const char* def = R"({"name":"purge","parameters":{}})";
  // Both spellings, {"system":{"defs":[...]}} and {"system":[...]}, must lead to the same single
  // definition.
  for (const std::string& list : {std::string("{\"system\":{\"defs\":[") + def + "]}}",
                                  std::string("{\"system\":[") + def + "]}"}) {
    const baseconfig::ConfigDefTopLevel d =
        DecodeBaseConfigDefUniversal(bj::parse(list)).ConfigDefTopLevel();
    ASSERT_EQ(d.System.Defs.size(), 1u) << list;
    EXPECT_EQ(d.System.Defs[0].Name, "purge");
  }
  // The macro covers decoding and conversion together, so the test leaves open which of the two
  // rejects the number.
  EXPECT_THROW(DecodeBaseConfigDefUniversal(bj::parse(R"({"system":7})")).ConfigDefTopLevel(),
               std::exception);
}

TEST_F(ConnectTest, OldServersSendOnlyTheConfigRequest) {
  client::Connection conn =
      client::Connection::NewConnection(stub_.Url("v5"), std::cout, std::cerr);
  // Drops the settings request made while connecting, so that the list below holds what
  // loadBaseConfig sends.
  stub_.Requests();
  // The result arrives in two places: the values are returned, and the config's name is stored in
  // the connection.
  const baseconfig::ConfigApiTopLevel values = loadBaseConfig({}, conn);
  EXPECT_EQ(Paths(stub_.Requests()), std::vector<std::string>{"GET /v5/config"});
  EXPECT_EQ(conn.ConfigName, "old-config-name");
  EXPECT_EQ(bj::serialize(values.System.Config.at("oai_pmh")),
            R"({"admin_email":[{"Email":"admin@example.org"}]})");
}

// The pages asked for: offset and size of each request.
TEST_F(ConnectTest, ObjectPagesFollowLimitsEndsAndTimeOuts) {
  struct Case {
    const char* name;
    const char* type;
    bool allVersions;
    // A limit of 0 means no limit. With chunk 100 and limit 250 the walk asks for 100, 100 and
    // then the 50 left. A page shorter than asked ends it, except with all versions, where it goes
    // on until a page is empty.
    int64_t start, chunk, limit;
    std::vector<std::string> asked;  // "offset+limit" of each request
    const char* logged;              // a line of the walk, "" for none to look for
  } cases[] = {
      {"limit cuts the last page", "n400", false, 0, 100, 250, {"0+100", "100+100", "200+50"}, ""},
      {"fewer than asked ends", "n250", false, 0, 100, 0, {"0+100", "100+100", "200+100"}, ""},
      {"all versions go on to the empty page",
       "n100-versions",
       true,
       0,
       100,
       0,
       {"0+100", "100+100", "200+100"},
       ""},
      {"empty at offset 0",
       "n0",
       false,
       0,
       100,
       0,
       {"0+100"},
       "Objecttype has no objects, skipping."},
      {"empty after resuming", "n250", false, 300, 100, 0, {"300+100"}, ""},
      {"unknown object type",
       "missing",
       false,
       0,
       100,
       0,
       {"0+100"},
       "Copy: Skipping objecttype. Received error.user.object_not_found error."},
  };
  client::Connection conn =
      client::Connection::NewConnection(stub_.Url("v60"), std::cout, std::cerr);
  conn.SetTimeout(std::chrono::milliseconds(400));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    datamodel::Table table;
    table.Name = c.type;
    // Empties the record, so requests of connecting or of the case before do not count.
    stub_.Requests();
    ::testing::internal::CaptureStderr();
    std::vector<int64_t> before, pages;
    int64_t objects = 0;
    workOnBuckets(
        conn, table, c.allVersions, {},
        [&](client::Bucket& b, int64_t offset) {
          pages.push_back(offset);
          objects += static_cast<int64_t>(b.ObjectList.size());
        },
        [&](int64_t offset) { before.push_back(offset); }, c.start, c.chunk, c.limit);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> asked;
    for (const bj::value& r : stub_.Requests()) {
      const std::string q = Str(r, "query");
      // Cuts out the text between "name=" and the next "&". In "offset=200&limit=50", offset
      // starts at 7 and has 10 - 0 - 6 - 1 = 3 characters. For the last parameter find gives npos,
      // the count becomes huge, and substr stops at the end of the text. The parameter must be
      // present.
      const auto param = [&](const std::string& name) {
        const size_t at = q.find(name + "=");
        return q.substr(at + name.size() + 1, q.find('&', at) - at - name.size() - 1);
      };
      asked.push_back(param("offset") + "+" + param("limit"));
      EXPECT_NE(q.find("format=long"), std::string::npos);
      EXPECT_NE(q.find("skip_reverse_nested=1"), std::string::npos);
      // Checks both directions: the parameter has to be there for all versions and absent
      // otherwise.
      EXPECT_EQ(q.find("all_versions=1") != std::string::npos, c.allVersions) << q;
    }
    EXPECT_EQ(asked, c.asked);
    // The callback before a page runs once per request, also for the request that comes back empty
    // or with an error.
    EXPECT_EQ(before.size(), c.asked.size());
    if (*c.logged) {
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    } else {
      // An empty page means "no objects" only at offset 0. After resuming at 300 it is just the
      // end, and the log must not claim the type is empty.
      EXPECT_EQ(err.find("no objects"), std::string::npos) << err;
    }
  }
}

TEST_F(ConnectTest, ATimedOutPageShrinksToOneAndGrowsBackOrFailsAfterFiveTries) {
  client::Connection conn =
      client::Connection::NewConnection(stub_.Url("v60"), std::cout, std::cerr);
  // A short limit, since the test waits out several time-outs one after another.
  conn.SetTimeout(std::chrono::milliseconds(400));
  datamodel::Table slow;
  slow.Name = "n40-slow";
  stub_.Requests();
  std::vector<int64_t> pages;
  ::testing::internal::CaptureStderr();
  // The slow type answers pages of one object only: 1 succeeds, then 5
  // times out again, and so on.
  workOnBuckets(
      conn, slow, false, {}, [&](client::Bucket&, int64_t offset) { pages.push_back(offset); },
      nullptr, 0, 25, 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The page callback runs for pages that arrived. Offsets 0, 1 and 2 show that the failed larger
  // requests in between neither skipped an object nor delivered one twice.
  EXPECT_EQ(pages, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_NE(err.find("Adjusting chunk size from 1 to: 5."), std::string::npos) << err;

  datamodel::Table stuck;
  stuck.Name = "n10-stuck";
  stub_.Requests();
  std::string error;
  ::testing::internal::CaptureStderr();
  // If nothing is thrown, error stays empty and the search for the message below fails the test.
  try {
    workOnBuckets(
        conn, stuck, false, {}, [](client::Bucket&, int64_t) {}, nullptr, 0, 100, 0);
  } catch (const std::exception& e) {
    error = e.what();
    // The error has gained context on its way up, yet must still be recognisable as a time-out to
    // the caller.
    EXPECT_TRUE(client::IsTimeout(e)) << error;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("Bucket.Load: Error GET objects: Request (took "), std::string::npos)
      << error;
  // The first request and five more at page size 1.
  const std::vector<std::string> asked = Paths(stub_.Requests());
  EXPECT_EQ(asked.size(), 1u + kTimeoutRetries);
}

TEST(RunSetup, TheLogFileIsPrivateEmptiedWithPurgeElseAppended) {
  namespace fs = std::filesystem;
  // The process ID keeps test runs at the same time apart; the removal below clears what an
  // earlier process with the same ID may have left.
  const fs::path dir = fs::temp_directory_path() / ("vyro_runlog_" + std::to_string(getpid()));
  fs::remove_all(dir);
  // setLogger replaces the process-wide logger, so the present one is kept and put back after the
  // loop.
  const logging::Logger kept = global::G().Logger;
  BackupRestoreParams p;
  p.LogFile = (dir / "logs" / "run.log").string();
  // Two runs append and the third, with purge, empties the file first. Without the emptying, three
  // runs of two lines would leave six.
  for (const bool purge : {false, false, true}) {
    SCOPED_TRACE(purge);
    p.Purge = purge;
    ::testing::internal::CaptureStderr();
    const global::Context ctx = setLogger({}, p);
    // Coloured on purpose: the check for '\x1b' below shows that terminal colour codes do not
    // reach the file.
    global::Log({}).Info().Msgf("console %s", base::Color().Green("line"));
    global::Log(ctx).Debug().Msg("context line");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // This notice goes to stderr alone; the count of two lines leaves no room for it in the file.
    EXPECT_NE(err.find("Sending output to \"" + p.LogFile + "\""), std::string::npos) << err;
  }
  global::G().Logger = kept;
  base::SetColor(base::ColorFormatter(true));
  const std::string log = base::test::ReadFile(p.LogFile);
  // Only the run after the purge is left: one console and one context line.
  size_t lines = 0;
  for (char ch : log) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INF console line)")))
      << log;
  struct stat st {};
  ASSERT_EQ(stat(p.LogFile.c_str(), &st), 0);
  // The mask removes the file type bits. 0600 lets just the owner read and write; a file created
  // with the usual 0666 and umask 022 would show 0644 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(dir);
}

// The expression is searched for anywhere in the name: "obj" also finds "my_objects", while "^obj"
// does not. An empty expression keeps both.
TEST(RunSetup, IncludeSelectsObjectTypesAndTargetDirNeedsPurge) {
  struct Case {
    const char* include;
    std::vector<std::string> kept;
  } cases[] = {{"", {"objects", "my_objects"}},
               {"^obj", {"objects"}},
               {"obj", {"objects", "my_objects"}},
               {"^my", {"my_objects"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include);
    const auto re = compileInclude(c.include);
    std::vector<std::string> kept;
    for (const char* name : {"objects", "my_objects"}) {
      // skipTable gets the bare pointer, so re has to live as long as the loop over the names.
      if (!skipTable(name, re.get(), c.include)) kept.push_back(name);
    }
    EXPECT_EQ(kept, c.kept);
  }
  try {
    compileInclude("obj(");
    // ADD_FAILURE records the failure and does not throw, so it is not caught by the handler
    // below.
    ADD_FAILURE() << "an invalid expression was taken";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid --include expression \"obj(\""),
              std::string::npos)
        << e.what();
  }

  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vyro_target_" + std::to_string(getpid()));
  fs::remove_all(dir);
  // Creates the directory, parents of the file included: the stream on the next line could not
  // make it itself. The same call is refused once old.json is there.
  requireTargetDir(dir.string(), false);
  std::ofstream(dir / "old.json") << "{}";
  try {
    requireTargetDir(dir.string(), false);
    ADD_FAILURE() << "an existing target was taken";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to use target dir: \"" + dir.string() +
                                         "\". Target exists. Use --purge to overwrite.");
  }
  // With purge the target is emptied but still exists afterwards, ready to be written to.
  requireTargetDir(dir.string(), true);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyro::cmd
