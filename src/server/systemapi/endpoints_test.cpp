// The system endpoints from outside: a real listener asked by curl, on both
// databases, with local-directory locations and S3 locations on s3rver.
#include "server/systemapi/endpoints.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/indexer/client.h"
#include "api/system/system.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/random.h"
#include "db/setup/setup.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "storage/location.h"

namespace vyro::systemapi {
namespace {

namespace fs = std::filesystem;
using apiserver::testing::CurlAnswer;

// Returns the variable's value. An unset one is recorded as a non-fatal failure and answered with
// "", because EXPECT_NE lets the function go on and a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

class SystemEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    ApiBlackBox::AddRoutes(s, v1);
    // The lambda holds the server by reference, so the server must outlive the handlers on this
    // router. The nullptr takes the place of the restore: the purge ends with a fresh instance.
    RegisterSystemRoutes(
        v1, [&s](const global::Context& ctx, bool withStorage, std::string_view rootPassword) {
          s.purge(ctx, nullptr, withStorage, rootPassword);
        },
        [this](const global::Context&, bool block) {
          // Throwing before the push keeps a refused start out of reindexed_.
          if (reindexFails_) throw base::Error("reindex refused");
          reindexed_.push_back(block);
        });
  }
  void SetUp() override {
    // The configuration and the empty location list are in place before the base class's SetUp is
    // called, so whatever that call starts already runs with them.
    auto& cfg = global::G().Config;
    cfg.Vyro.EncryptionKey = "0123456789abcdef0123456789abcdef";
    cfg.Vyro.URLSigningKey = "configured";
    cfg.Vyro.ExternalURL = "https://vyro.example.org/base";
    cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
        config::URL::Parse("http://127.0.0.1:9/");
    cfg.Section(config::kS3Section).Endpoint = Env("VYRO_TEST_S3_ENDPOINT");
    // The random suffix keeps the directories of parallel or aborted runs apart.
    dir_ = fs::temp_directory_path() / ("vyro-sysapi-" + crypto::RandStr(10));
    fs::create_directories(dir_);
    // The list of connected locations belongs to the process; emptying it here keeps locations of
    // an earlier test out of this one's answers.
    storage::StorageLocations().Replace({});
    ApiBlackBox::SetUp();
    // The purge switch of the base configuration, as the test sets it.
    server_->CacheLoads.push_back(
        {.name = "purge switch", .failureMessage = "", .load = [this](const global::Context& work, database::Tx&) {
           auto bc = std::make_shared<baseconfig::BaseConfig>(work.Get(baseconfig::kBaseConfigKey));
           bc->AllowPurge = allowPurge_;
           return work.With(baseconfig::kBaseConfigKey, bc);
         }});
    // "root" and "admin" hold the same right and differ in id and reference. That difference lets
    // the tests separate "has system.root" from "is the root user", which the purge asks for on
    // top. "plain" has a right, but not this one.
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    root_->Reference = "system:root";
    AddUser("admin", 2, R"({"system.root": {}})");
    AddUser("plain", 3, R"({"system.api.publish": {"get": true}})");
  }
  void TearDown() override {
    global::Context ctx;
    // The instance is shut down while the server object is still there, since the base class's
    // TearDown follows. The directory goes last, after the server and the connected locations that
    // use it.
    server_->shutdownInstance(ctx);
    ApiBlackBox::TearDown();
    storage::StorageLocations().Replace({});
    auto& cfg = global::G().Config;
    cfg.Vyro.AllowPurge = false;
    cfg.Section(config::kS3Section).Endpoint.clear();
    cfg.Vyro.ExternalURL.clear();
    cfg.Vyro.Name.clear();
    fs::remove_all(dir_);
  }

  // The purge switches: the start-up one and the base configuration's.
  void Switches(bool startup, bool base) {
    // The start-up switch is plain configuration, but the base configuration's flag reaches a
    // request through the cache load added in SetUp. The new cache ID is what makes that load run
    // again; without it a request could still see the old flag.
    global::G().Config.Vyro.AllowPurge = startup;
    allowPurge_ = base;
    systemconfig::IncCacheID();
  }

  // Location body for a local directory. For "/location/new" the id stays 0; for a PUT it has to
  // equal the id in the path. Name and directory are pasted in unescaped, so they must not contain
  // quotes or backslashes.
  std::string FileLocation(const std::string& name, int64_t id = 0) const {
    return R"({"id": )" + std::to_string(id) + R"(, "name": ")" + name +
           R"(", "kind": "file", "config": {"file": {"dir": ")" + dir_.string() + R"("}}})";
  }
  // Location body for an S3 bucket of the test store. An empty endpoint stands for the configured
  // one; the secret is sent exactly as given, unescaped, so masks and empty keys can be tried too.
  static std::string S3Location(const std::string& name, const std::string& secret, int64_t id = 0,
                                const std::string& endpoint = "") {
    return R"({"id": )" + std::to_string(id) + R"(, "name": ")" + name +
           R"(", "kind": "s3", "config": {"s3": {"bucket": ")" + Env("VYRO_TEST_S3_BUCKET") +
           R"(", "endpoint": ")" + (endpoint.empty() ? Env("VYRO_TEST_S3_ENDPOINT") : endpoint) +
           R"(", "accesskey": ")" + Env("VYRO_TEST_S3_ACCESS_KEY") + R"(", "secretkey": ")" +
           secret + R"(", "region": ")" + Env("VYRO_TEST_S3_REGION") + R"("}}})";
  }
  // "<id>:<name>" of the listed locations.
  std::string Listed() {
    // Two locations give for instance "1:a 2:b", an empty list gives "". An answer that is no
    // array comes back as text, so the caller's comparison fails with the body shown instead of
    // as_array failing first.
    CurlAnswer a = Curl("GET", "/api/v1/system/location/list", "root");
    EXPECT_EQ(a.status, 200) << a.body;
    if (!a.Json().is_array()) return "not a list: " + a.body;
    std::string out;
    for (const auto& l : a.Json().as_array()) {
      out += (out.empty() ? "" : " ") + json::Write(l.at("id")) + ":" +
             std::string(l.at("name").as_string());
    }
    return out;
  }
  // The stored secret of the location, decrypted.
  std::string StoredSecret(int64_t id) {
    // Reads the row in a transaction of its own and so gets past the mask that the answers carry.
    // The location must be an S3 one, as Config.S3 is dereferenced unchecked.
    return database::ExecReadTX(global::Context(), [id](database::Tx& tx) {
      return storage::LoadLocationById(tx, id)->Config.S3->SecretKey;
    });
  }

  // Directory of this test alone: target of the file locations, home of the embedded index and of
  // the temporary folder that one test configures.
  fs::path dir_;
  // Change it through Switches, which also causes the reload that makes it count.
  bool allowPurge_ = false;
  // The front-end blocks of the reindexes started; whether they fail.
  std::vector<bool> reindexed_;
  bool reindexFails_ = false;
  std::shared_ptr<user::User> root_;
};

// Who is refused where, and with which code. Without a token, status and purge answer 401 and ask
// for a session, while the location, mail and reindex routes answer 403 for the missing right;
// clients can see this difference, so the table pins it.
TEST_P(SystemEndpoints, RightsAndTheErrorTest) {
  struct Case {
    const char* method;
    const char* path;
    const char* token;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/system/status", "", 401, "AuthSessRequired"},
      {"GET", "/system/status", "plain", 403, "SystemRightRequired"},
      {"POST", "/system/purgeall", "", 401, "AuthSessRequired"},
      {"POST", "/system/purgeall", "plain", 403, "SystemRightRequired"},
      // system.root, but not the root user itself.
      {"POST", "/system/purgeall", "admin", 403, "PurgeSystemRootOnly"},
      {"GET", "/system/location/list", "", 403, "SystemRightRequired"},
      {"GET", "/system/location/list", "plain", 403, "SystemRightRequired"},
      {"GET", "/system/location/1", "", 403, "SystemRightRequired"},
      {"GET", "/system/location/1", "plain", 403, "SystemRightRequired"},
      {"POST", "/system/location/new", "", 403, "SystemRightRequired"},
      {"PUT", "/system/location/1", "plain", 403, "SystemRightRequired"},
      {"DELETE", "/system/location/1", "", 403, "SystemRightRequired"},
      {"DELETE", "/system/location/1", "plain", 403, "SystemRightRequired"},
      {"POST", "/system/sendmail", "", 403, "SystemRightRequired"},
      {"POST", "/system/sendmail", "plain", 403, "SystemRightRequired"},
      {"POST", "/system/reindex", "", 403, "SystemRightRequired"},
      {"POST", "/system/reindex", "plain", 403, "SystemRightRequired"},
      // Not registered here.
      {"GET", "/system/backup/list", "root", 400, "UnknownEndpointMethod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.token);
    // The other methods send a valid location, so a refusal cannot come from the body. Were a
    // right check missing, "/location/new" would store "x" and the counts after the loop would
    // show it.
    CurlAnswer a = Curl(c.method, std::string("/api/v1") + c.path, c.token,
                        std::string(c.method) == "GET" ? "" : FileLocation("x"));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Code(), c.code) << a.body;
  }
  // List, table and recorded reindexes are all still empty: the refusals came before any work was
  // done.
  EXPECT_EQ(Listed(), "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM location"), 0);
  EXPECT_TRUE(reindexed_.empty());

  // The error test answers without a session and without the right. Its 400 is the expected
  // result, with typed parameters that must arrive as an array and a number, not as text.
  for (const char* token : {"", "plain"}) {
    CurlAnswer a = Curl("GET", "/api/v1/system/errortest", token);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Code(), "Test");
    const auto& params = a.Json().at("parameters");
    EXPECT_EQ(json::Write(params.at("strings")), R"(["a","b","c"])");
    EXPECT_EQ(params.at("int"), 1234);
    EXPECT_TRUE(a.BodyHas("Error from above")) << a.body;
  }
}

// "blockFrontend" blocks for "1", "true" and "yes" in any letter case
// (its first value); a failed start is answered by its error alone.
TEST_P(SystemEndpoints, ReindexReadsTheBlockFlag) {
  // Unknown, empty and missing values still start the reindex, just without the block. "yes"
  // followed by "0" blocks because the first value counts, and the last case shows that the
  // parameter's name, unlike its value, is case-sensitive.
  struct Case {
    const char* query;
    bool block;
  } cases[] = {
      {"?blockFrontend=1", true},     {"?blockFrontend=TRUE", true},
      {"?blockFrontend=Yes", true},   {"?blockFrontend=yes&blockFrontend=0", true},
      {"?blockFrontend=on", false},   {"?blockFrontend=", false},
      {"?blockFrontend=0", false},    {"", false},
      {"?blockfrontend=true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Emptied for each case, so the comparison with a one-element list also proves that the
    // request started exactly one reindex.
    reindexed_.clear();
    CurlAnswer a = Curl("POST", std::string("/api/v1/system/reindex") + c.query, "admin");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::Write(a.Json()), R"({"status":"ok"})");
    EXPECT_EQ(reindexed_, std::vector<bool>{c.block});
  }
  // Stays set to the end of the test; the next test gets a new fixture object with the flag off.
  reindexFails_ = true;
  CurlAnswer a = Curl("POST", "/api/v1/system/reindex?blockFrontend=1", "admin");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_TRUE(a.BodyHas("reindex refused")) << a.body;
  EXPECT_FALSE(a.BodyHas(R"("ok")")) << a.body;
}

TEST_P(SystemEndpoints, StatusAnswersTheStatisticsOrOnlyTheError) {
  // The statistics read the file tables, so they are created where the schema under test lacks
  // them. Dropping one of them further down is how the failure is forced.
  db_->Exec("CREATE TABLE IF NOT EXISTS \"file\" (\"status\" TEXT NOT NULL)");
  db_->Exec("CREATE TABLE IF NOT EXISTS \"file_queue\" (\"id\" INTEGER)");
  // This one waiting row is the 1 expected as "total_not_indexed" below.
  db_->Exec("INSERT INTO \"index_queue\" (\"type\", \"object_id\") VALUES ('user', 1)");
  // Index names need an instance name.
  global::G().Config.Vyro.Name = "sysapi";
  // Has to follow the name and precede cacheContext below: the index names are taken from the
  // system configuration, which must be loaded again with the name set.
  systemconfig::IncCacheID();
  elastic::TransportOptions options;
  // The embedded index lives in the test's directory, so no search server is needed and TearDown
  // removes its files.
  options.addresses = {"embedded:" + (dir_ / "index").string()};
  auto transport = std::make_shared<elastic::Transport>(options);
  global::G().Set(indexer::kElasticKey, std::make_shared<indexer::ESClient>(transport));
  const systemconfig::IndexNames names =
      server_->cacheContext(global::Context()).Get(systemconfig::kSystemConfigKey).IndexNames;
  // A new instance reads and writes one index per kind.
  for (const std::string& index : std::set<std::string>{names.BaseRead, names.BaseWrite,
                                                        names.ObjectRead, names.ObjectWrite}) {
    // Keyword fields keep their values whole and can be aggregated, which text fields do not allow
    // by default.
    const elastic::Reply r =
        transport->Send("PUT", "/" + index,
                        R"({"mappings":{"properties":{"_basetype":{"type":"keyword"},)"
                        R"("_objecttype":{"type":"keyword"},"_masks":{"type":"keyword"}}}})");
    ASSERT_LT(r.status, 300) << index << ": " << r.body;
  }

  CurlAnswer ok = Curl("GET", "/api/v1/system/status", "admin");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json().at("total_not_indexed"), 1) << ok.body;
  EXPECT_TRUE(ok.Json().as_object().contains("indices_stats")) << ok.body;

  // With the table gone the statistics fail inside the database, after the same request has just
  // succeeded.
  db_->Exec("DROP TABLE \"file_queue\"");
  CurlAnswer failed = Curl("GET", "/api/v1/system/status", "root");
  // The client is taken out of the global state before the checks, so later tests do not meet one
  // whose index directory is gone.
  global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
  // A database failure is answered without its text, as every one is.
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.Code(), "ServerGeneric") << failed.body;
  EXPECT_FALSE(failed.BodyHas("objecttypes")) << failed.body;
}

TEST_P(SystemEndpoints, PurgeRefusalsChangeNothing) {
  // A purge that runs raises this epoch, as the next test shows. An unchanged value after all
  // cases therefore proves that none of them got as far as purging.
  const system::Time epoch = system::CacheEpoch();
  // Each switch alone is not enough, so three cases cover the off states. "//elsewhere.example/x"
  // starts with a slash like a local path, but a browser reads it as another host and keeps only
  // the scheme, which is why it must be refused as well.
  struct Case {
    const char* name;
    bool startup, base;
    std::string args;  // curl arguments after the token
    int status;
    std::string want;  // the code or a text of the answer
  } cases[] = {
      {"both off", false, false, "", 400, "PurgeNotAllowed"},
      {"start-up switch off", false, true, "", 400, "PurgeNotAllowed"},
      {"base configuration off", true, false, "", 400, "PurgeNotAllowed"},
      {"password in the URL", true, true, "?set_password=s3cret", 400, "form body only"},
      {"redirect to another site", true, true, " -d redirect=https://elsewhere.example/x", 400,
       "must be a path on this server"},
      {"redirect to another host on a path", true, true, " -d redirect=//elsewhere.example/x", 400,
       "must be a path on this server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Switches(c.startup, c.base);
    std::string url = "/api/v1/system/purgeall";
    std::string args = "-X POST -H 'Authorization: Bearer root'";
    // Arguments that start with "?" belong to the URL, the others to curl's command line.
    // "?set_password=s3cret" gives "/api/v1/system/purgeall?set_password=s3cret" and no form body;
    // " -d redirect=..." needs its leading space to stay apart from the header.
    if (c.args.starts_with("?")) {
      url += c.args;
    } else {
      args += c.args;
    }
    CurlAnswer a = listener_->Curl(args, url);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The switch cases expect an error code, the others a part of the message, so either match
    // will do.
    EXPECT_TRUE(a.Code() == c.want || a.BodyHas(c.want)) << a.body;
    // The refusal must not repeat the password it refuses.
    EXPECT_FALSE(a.BodyHas("s3cret")) << a.body;
  }
  EXPECT_EQ(system::CacheEpoch(), epoch);
  EXPECT_EQ(server_->LocalStatus(), "");
}

TEST_P(SystemEndpoints, PurgeSetsUpTheInstanceAgainWithTheNewRootPassword) {
  database::testing::ScopedLogCapture logs;
  Switches(true, true);
  // The base data of the new instance: its root user.
  setup::Hooks& hooks = setup::SetupHooks();
  const auto keptHook = hooks.InsertBaseData;
  hooks.InsertBaseData = [](const global::Context&, global::Global&) {
    apiserver::testing::AddLoginUser(1, "root", "default", {}, "system", "system:root");
  };
  // Puts the kept hook back in the destructor, so this also happens when a failed ASSERT leaves
  // the test early.
  struct Restore {
    setup::Hooks& h;
    decltype(keptHook) kept;
    ~Restore() { h.InsertBaseData = kept; }
  } restore{hooks, keptHook};
  const system::Time epoch = system::CacheEpoch();
  // Marker row: it can only vanish if the database was really wiped.
  db_->Exec("INSERT INTO \"index_queue\" (\"type\", \"object_id\") VALUES ('user', 77)");
  // The password contains spaces, so curl has to encode it. It goes in the form body, the one
  // place where it is accepted.
  CurlAnswer a = listener_->Curl(
      "-X POST -H 'Authorization: Bearer root' --data-urlencode 'set_password=new root secret'",
      "/api/v1/system/purgeall");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"status":"ok"})"
                    "\n");
  EXPECT_GT(system::CacheEpoch(), epoch);
  EXPECT_EQ(server_->LocalStatus(), "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE object_id = 77"), 0);
  // The hash is read from the table and put into a bare user object, so CheckPassword tests what
  // the purge stored, without a login.
  const auto hash = database::ExecReadTX(global::Context(), [](database::Tx& tx) {
    return tx.Get<std::string>(R"(SELECT "password" FROM "user" WHERE "reference" = ?)",
                               {std::string("system:root")});
  });
  ASSERT_TRUE(hash.has_value());
  user::User stored;
  stored.Password = *hash;
  EXPECT_NO_THROW(stored.CheckPassword("new root secret"));
  EXPECT_THROW(stored.CheckPassword("default"), std::exception);
  // Covers every line logged since the test began, the purge included. The check after the loop
  // demands at least one line, as an empty capture would prove nothing.
  for (const auto& line : logs->Lines()) {
    EXPECT_EQ(line.message.find("new root secret"), std::string::npos) << line.message;
  }
  EXPECT_GT(logs->Lines().size(), 0u);

  // With a redirect on this server the answer comes after a second, while
  // the purge goes on.
  db_->Exec("INSERT INTO \"index_queue\" (\"type\", \"object_id\") VALUES ('user', 78)");
  CurlAnswer sent = listener_->Curl("-X POST -H 'Authorization: Bearer root' -d redirect=/after",
                                    "/api/v1/system/purgeall");
  EXPECT_EQ(sent.status, 302) << sent.body;
  EXPECT_EQ(sent.Header("Location"), "/after");
  // The purge ends with its own status cleared (the process state is only
  // read again then); it had a second to start.
  bool seen = server_->LocalStatus() == "purge";
  for (int i = 0; i < 300; ++i) {
    if (server_->LocalStatus() == "purge") {
      seen = true;
    } else if (seen || i >= 20) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server_->LocalStatus(), "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE object_id = 78"), 0);
  // Exactly one: the second setup replaced the root user and did not add another.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"user\" WHERE reference = 'system:root'"), 1);
}

// A fault inside the purge task does not end the process and is answered
// as a fault of the request, not as success.
TEST_P(SystemEndpoints, AFaultInThePurgeIsAnswered) {
  // Both switches are on, so the request gets past the refusals and into the purge itself.
  Switches(true, true);
  setup::Hooks& hooks = setup::SetupHooks();
  const auto keptHook = hooks.InsertBaseData;
  // Throws from deep inside the purge, while the new instance gets its base data. The purge runs
  // as a task, so the fault has to be carried from there back to the waiting request.
  hooks.InsertBaseData = [](const global::Context&, global::Global&) {
    throw base::Panic("base data fault");
  };
  struct Restore {
    setup::Hooks& h;
    decltype(keptHook) kept;
    ~Restore() { h.InsertBaseData = kept; }
  } restore{hooks, keptHook};
  CurlAnswer a =
      listener_->Curl("-X POST -H 'Authorization: Bearer root'", "/api/v1/system/purgeall");
  // The exact status is left open; what counts is that an error arrives at all, which also shows
  // that the process is still running.
  EXPECT_GE(a.status, 400) << a.body;
  EXPECT_FALSE(a.BodyHas(R"("status":"ok")")) << a.body;
  EXPECT_TRUE(a.BodyHas("Request caused a panic")) << a.body;
}

TEST_P(SystemEndpoints, LocationsCreateReplaceAndDelete) {
  // A new location has no id yet, so a body with id 5 contradicts the route, just as a PUT with a
  // wrong id does.
  CurlAnswer mismatch = Curl("POST", "/api/v1/system/location/new", "root", FileLocation("a", 5));
  EXPECT_EQ(mismatch.status, 400) << mismatch.body;
  EXPECT_EQ(mismatch.Code(), "LocationMustMatchID");
  CurlAnswer noName = Curl("POST", "/api/v1/system/location/new", "root", FileLocation(""));
  EXPECT_EQ(noName.status, 400) << noName.body;
  EXPECT_EQ(noName.Code(), "LocationNameRequired");
  EXPECT_EQ(Listed(), "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM location"), 0);

  // Fatal on failure, because the ids taken from these answers are used in all the steps that
  // follow.
  CurlAnswer a = Curl("POST", "/api/v1/system/location/new", "root", FileLocation("a"));
  ASSERT_EQ(a.status, 200) << a.body;
  const int64_t idA = a.Json().at("id").as_int64();
  EXPECT_GT(idA, 0);
  EXPECT_EQ(a.Json().at("status"), "connected") << a.body;
  CurlAnswer b = Curl("POST", "/api/v1/system/location/new", "root", FileLocation("b"));
  ASSERT_EQ(b.status, 200) << b.body;
  const int64_t idB = b.Json().at("id").as_int64();
  const std::string a0 = std::to_string(idA), b0 = std::to_string(idB);
  EXPECT_EQ(Listed(), a0 + ":a " + b0 + ":b");

  CurlAnswer got = Curl("GET", "/api/v1/system/location/" + a0, "root");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json().at("name"), "a");

  // An unknown id is answered differently by method: 401 "LocationNotFound" for PUT and DELETE,
  // 404 "ResourceNotFound" for GET. The body of the first case carries b's id on a's path, and
  // "[1, 2]" is valid JSON but no object.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* code;
  } refusals[] = {
      {"PUT", "/system/location/" + a0, FileLocation("a", idB), 400, "LocationMustMatchID"},
      {"PUT", "/system/location/999", FileLocation("x", 999), 401, "LocationNotFound"},
      {"DELETE", "/system/location/999", "", 401, "LocationNotFound"},
      {"GET", "/system/location/999", "", 404, "ResourceNotFound"},
      {"POST", "/system/location/new", "[1, 2]", 400, "ServerGeneric"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    CurlAnswer r = Curl(c.method, "/api/v1" + c.path, "root", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code) << r.body;
  }
  EXPECT_TRUE(Curl("GET", "/api/v1/system/location/999", "root").BodyHas("location: 999"));
  // None of the refusals touched either location.
  EXPECT_EQ(Listed(), a0 + ":a " + b0 + ":b");

  CurlAnswer renamed =
      Curl("PUT", "/api/v1/system/location/" + a0, "root", FileLocation("a2", idA));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // A PUT replaces the content but keeps the creation time, and the location keeps its place in
  // the list.
  EXPECT_EQ(renamed.Json().at("created_at"), a.Json().at("created_at"));
  EXPECT_EQ(Listed(), a0 + ":a2 " + b0 + ":b");

  CurlAnswer del = Curl("DELETE", "/api/v1/system/location/" + a0, "root");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"status":{"acknowledged":"ok"}})"
                      "\n");
  EXPECT_EQ(Listed(), b0 + ":b");
  EXPECT_EQ(Curl("GET", "/api/v1/system/location/" + a0, "root").status, 404);

  // A stored location that was not connected at start-up is neither
  // listed nor answered.
  const int64_t hidden = database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
    storage::Location l;
    l.Name = "hidden";
    l.Kind = "file";
    l.Config.File = storage::FileConfig{dir_.string()};
    storage::SaveLocation(tx, l);
    return l.ID;
  });
  CurlAnswer h = Curl("GET", "/api/v1/system/location/" + std::to_string(hidden), "root");
  EXPECT_EQ(h.status, 404) << h.body;
  EXPECT_TRUE(h.BodyHas("location: " + std::to_string(hidden))) << h.body;
  EXPECT_EQ(Listed(), b0 + ":b");
}

TEST_P(SystemEndpoints, S3SecretsAreNeverAnswered) {
  database::testing::ScopedLogCapture logs;
  // The suffix makes the key differ from the one the store itself uses, so finding the whole
  // string in an answer, a row or a log line points to this location.
  const std::string secret = Env("VYRO_TEST_S3_SECRET_KEY") + "-and-more";
  CurlAnswer made = Curl("POST", "/api/v1/system/location/new", "root", S3Location("s3", secret));
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = made.Json().at("id").as_int64();
  const std::string path = "/api/v1/system/location/" + std::to_string(id);
  EXPECT_EQ(made.Json().at("status"), "connected") << made.body;
  const auto& s3 = made.Json().at("config").at("s3").as_object();
  EXPECT_EQ(s3.at("secretkey"), "*****");
  EXPECT_FALSE(s3.contains("secretkey_encrypted"));
  EXPECT_EQ(StoredSecret(id), secret);
  // Searches the stored configuration for the key in plain text; StoredSecret above has shown that
  // the same row still yields it after decryption.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM location WHERE config LIKE ?", {"%" + secret + "%"}),
            0);

  // An empty key and the masks keep the stored key; another one replaces it.
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {{"", secret}, {"*****", secret}, {"***", secret}, {"changed-key", "changed-key"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("sent \"" + c.sent + "\"");
    CurlAnswer put = Curl("PUT", path, "root", S3Location("s3", c.sent, id));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.Json().at("config").at("s3").at("secretkey"), "*****");
    EXPECT_FALSE(put.BodyHas(c.stored)) << put.body;
    EXPECT_EQ(StoredSecret(id), c.stored);
  }
  for (const std::string& p : {path, std::string("/api/v1/system/location/list")}) {
    CurlAnswer read = Curl("GET", p, "root");
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_TRUE(read.BodyHas(R"("secretkey":"*****")")) << read.body;
    EXPECT_FALSE(read.BodyHas("changed-key")) << read.body;
    EXPECT_FALSE(read.BodyHas("secretkey_encrypted")) << read.body;
  }

  // A bucket the object store refuses: saved and listed with its status,
  // which shows none of the store's own answer.
  std::string refused = S3Location("gone", "wrong-key");
  refused.replace(refused.find(Env("VYRO_TEST_S3_BUCKET")), Env("VYRO_TEST_S3_BUCKET").size(),
                  "no-such-bucket-here");
  CurlAnswer gone = Curl("POST", "/api/v1/system/location/new", "root", refused);
  ASSERT_EQ(gone.status, 200) << gone.body;
  // The save still succeeds: a location that cannot be connected is kept, and its status tells so.
  EXPECT_NE(gone.Json().at("status"), "connected") << gone.body;
  // Typical pieces of an S3 error document. Passing them on would show the caller what the store
  // answered.
  for (const char* peer : {"<Error>", "<Code>", "NoSuchBucket", "SignatureDoesNotMatch",
                           "InvalidAccessKeyId", "<?xml"}) {
    EXPECT_FALSE(gone.BodyHas(peer)) << peer << " in " << gone.body;
  }
  EXPECT_EQ(Listed(), std::to_string(id) + ":s3 " + json::Write(gone.Json().at("id")) + ":gone");
  // Both the message and the separate error field of each line are searched, for the old key and
  // for the new one.
  for (const auto& line : logs->Lines()) {
    for (const std::string& text : {line.message, line.error}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find("changed-key"), std::string::npos) << text;
    }
  }
}

// A location reaches only what it may: a local one no directory of the
// system or of the server itself, an S3 one only the configured store.
// Each refusal names the setting; nothing is stored.
TEST_P(SystemEndpoints, LocationsAreRefusedOutsideTheirPlaces) {
  auto& cfg = global::G().Config;
  // Kept so that the process-wide setting can be put back at the end of the test.
  const std::string keptTemp = cfg.Vyro.TempDir;
  const fs::path temp = dir_ / "temp";
  // "inner" and "plain-file" really exist, so their cases are refused for the rule they test and
  // not as missing.
  fs::create_directories(temp / "inner");
  cfg.Vyro.TempDir = temp.string();
  std::ofstream(dir_ / "plain-file") << "x";
  // Everything but the directory is valid here, so the directory is the sole reason for a refusal.
  auto file = [](const std::string& dir) {
    return R"({"id": 0, "name": "l", "kind": "file", "config": {"file": {"dir": ")" + dir +
           R"("}}})";
  };
  // "/tmp/.." is absolute and does not read "/", yet it must be refused as the root directory:
  // dots have to be resolved before the comparison. "missing" shows that the server does not
  // create the directory, and the last case names the setting that fixes the permitted S3
  // endpoint.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"empty", file(""), "must be an absolute path"},
      {"relative", file("some/dir"), "must be an absolute path"},
      {"root", file("/"), "must not be the root directory"},
      {"root by dots", file("/tmp/.."), "must not be the root directory"},
      {"proc", file("/proc/self"), "must not lie below /proc"},
      {"sys", file("/sys"), "must not lie below /sys"},
      {"dev", file("/dev"), "must not lie below /dev"},
      {"missing", file((dir_ / "missing").string()), "does not exist"},
      {"a file", file((dir_ / "plain-file").string()), "is not a directory"},
      {"temporary", file((temp / "inner").string()),
       "must not lie inside the server's temporary folder"},
      {"other store", S3Location("s3", "k", 0, "127.0.0.1:1"), "vyro.s3.endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = Curl("POST", "/api/v1/system/location/new", "root", c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(a.BodyHas(c.want)) << a.body;
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM location"), 0);
  // The parent of the temporary folder is accepted: what is refused is a place inside that folder,
  // not one that contains it.
  EXPECT_EQ(Curl("POST", "/api/v1/system/location/new", "root", FileLocation("ok")).status, 200);
  cfg.Vyro.TempDir = keptTemp;
}

// Eight readers ask for the list while saves and deletes change it: each
// answer is a whole list, and the list ends as the table does.
TEST_P(SystemEndpoints, ListReadersWhileLocationsChange) {
  // Shared with the reader threads, hence atomic. The readers count their faults here, and the
  // main thread checks the sums after the join.
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        CurlAnswer a = apiserver::testing::RunCurl("-H 'Authorization: Bearer root'",
                                                   listener_->URL("/api/v1/system/location/list"));
        std::set<std::string> ids;
        // A bad answer counts as a fault and the reader goes on asking, so one failure does not
        // take load off the server.
        if (a.status != 200 || !a.Json().is_array()) {
          ++faults;
          continue;
        }
        for (const auto& l : a.Json().as_array()) {
          // insert reports false for an id already in the set: the same location twice in one
          // answer means the list was read halfway through a change.
          if (!ids.insert(json::Write(l.at("id"))).second) ++faults;
        }
        ++reads;
      }
    });
  }
  std::vector<std::string> kept;  // "<id>:<name>"
  // Every third step deletes the oldest location, the others create one: l0, l1, delete l0, l3,
  // l4, delete l1 and so on. Two are created before each deletion, so kept is not empty when
  // front() is called. Over 100 steps that makes 67 created, 33 deleted and 34 left.
  for (int i = 0; i < 100; ++i) {
    if (i % 3 == 2) {
      // The id is the part before the colon, "12" of "12:l5".
      const std::string id = kept.front().substr(0, kept.front().find(':'));
      kept.erase(kept.begin());
      EXPECT_EQ(Curl("DELETE", "/api/v1/system/location/" + id, "root").status, 200);
    } else {
      const std::string name = "l" + std::to_string(i);
      CurlAnswer a = Curl("POST", "/api/v1/system/location/new", "root", FileLocation(name));
      ASSERT_EQ(a.status, 200) << a.body;
      kept.push_back(json::Write(a.Json().at("id")) + ":" + name);
    }
  }
  // The flag must be set before the join, or the readers would loop on and the join would not
  // return.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults, 0);
  // Without a single good read, zero faults would say nothing.
  EXPECT_GT(reads, 0);
  std::string want;
  // Joined with spaces in the order of creation, the form that Listed returns, so the comparison
  // covers the order too.
  for (const std::string& k : kept) want += (want.empty() ? "" : " ") + k;
  EXPECT_EQ(Listed(), want);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM location"), static_cast<int64_t>(kept.size()));
}

// Runs each test on both databases; DriverName supplies the name suffix that tells the two runs
// apart.
INSTANTIATE_TEST_SUITE_P(Drivers, SystemEndpoints, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::systemapi
