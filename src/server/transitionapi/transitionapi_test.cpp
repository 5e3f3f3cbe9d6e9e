// The transition endpoints from outside: a real engine listener serving the
// API router, asked by curl with tokens of the server's own password grant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "api/user/password.h"
#include "api/user/user.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/oauth_testing.h"

namespace vyro::transitionapi {
namespace {

struct TransitionAnswer {
  int status = 0;
  std::string headers;
  std::string body;
  bool Has(const std::string& text) const { return headers.find(text) != std::string::npos; }
};

struct TransitionRoad : apiserver::testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

class TransitionEndpoints : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    AddUser(1, "root", "root pw", true);
    AddUser(2, "ada", "ada pw", false);
    // A pool's own transition, which the global endpoints never touch.
    db_->Exec(
        "INSERT INTO transition (id, position, pool_id, op_update, op_delete, op_insert, "
        "sticky, type) VALUES (900, 0, 5, TRUE, FALSE, FALSE, FALSE, 'reject')");
    systemconfig::IncCacheID();

    auto& cfg = global::G().Config.Section(config::kOAuth2ServerSection);
    oldOAuth_ = cfg;
    cfg.SigningSecret = std::string(32, 'z');
    cfg.Clients["web"].Secret = oauth::testing::Bcrypt("web secret");
    global::G().Config.Section(config::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<TransitionRoad>();
    road_->srv->SetLocalStatus("");
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 2;
    engine_ = std::make_unique<http::engine::Server>(opts, road_->srv->ServeAPI());
    engine_->Listen("127.0.0.1:0");
    engine_->Start();
  }
  void TearDown() override {
    engine_->Shutdown(std::chrono::seconds(2));
    engine_.reset();
    road_.reset();
    global::G().Config.Section(config::kOAuth2ServerSection) = oldOAuth_;
    global::G().Config.Section(config::kElasticSection).Settings.clear();
    db_.reset();
  }

  void AddUser(int64_t id, const std::string& login, const std::string& password, bool root) {
    user::UserRow u;
    u.Id = id;
    u.OwnerUserId = 1;
    u.Version = 1;
    u.Type = "ambrel";
    u.UUID = "uuid-" + login;
    u.Login = login;
    u.Password = user::hashPassword("sha-512-crypt", password);
    if (root) u.SystemRights = acl::SystemRights{{"system.root", {}}};
    u.CreatedAt = u.UpdatedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { tx.Insert("user", u); });
  }

  // curl with the arguments (shell words, no outside text) against the path.
  TransitionAnswer Curl(const std::string& args, const std::string& path) {
    const std::string hdr =
        ::testing::TempDir() + "/transitionapi_headers_" + std::to_string(getpid()) + ".txt";
    const std::string cmd = "curl -s -o - -D " + hdr + " -w '\\n%{http_code}' " + args +
                            " 'http://" + engine_->Addr() + path + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    TransitionAnswer a;
    const size_t nl = out.rfind('\n');
    a.status = std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    a.body = nl == std::string::npos ? "" : out.substr(0, nl);
    std::ifstream in(hdr);
    a.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return a;
  }
  std::string Token(const std::string& login, const std::string& password) {
    TransitionAnswer a = Curl("-u 'web:web secret' -d grant_type=password -d username=" + login +
                                  " --data-urlencode 'password=" + password + "' -d scope=read",
                              "/api/oauth2/token");
    EXPECT_EQ(a.status, 200) << a.body;
    return std::string(json::ParseStrict(a.body).as_object().at("access_token").as_string());
  }
  // POST of a body file with the token.
  TransitionAnswer Post(const std::string& token, const std::string& body) {
    const std::string file =
        ::testing::TempDir() + "/transitionapi_body_" + std::to_string(getpid()) + ".json";
    std::ofstream(file) << body;
    return Curl("-X POST -H 'Authorization: Bearer " + token +
                    "' -H 'Content-Type: application/json' --data-binary @" + file,
                "/api/v1/transitions");
  }
  TransitionAnswer Get(const std::string& token) {
    return Curl(token.empty() ? "" : "-H 'Authorization: Bearer " + token + "'",
                "/api/v1/transitions");
  }

  std::unique_ptr<database::testing::TestDB> db_;
  config::ConfigOAuth2Server oldOAuth_;
  std::unique_ptr<TransitionRoad> road_;
  std::unique_ptr<http::engine::Server> engine_;
};

TEST_P(TransitionEndpoints, ReadAndReplaceTheGlobalSet) {
  const std::string root = Token("root", "root pw");
  const std::string ada = Token("ada", "ada pw");

  TransitionAnswer anonymous = Get("");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_TRUE(anonymous.Has("X-Vyro-Error-Code: AuthSessRequired")) << anonymous.headers;

  TransitionAnswer empty = Get(ada);
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]\n") << "the pool's transition is not global";

  const std::string body =
      R"([{"type": "reject", "operations": ["UPDATE", "UPDATE"], "comment": "no",
           "who": [{"_basetype": "user", "user": {"_id": 2}}],
           "actions": [{"type": "set_tags", "info": {"tags": []}}]}])";
  TransitionAnswer refused = Post(ada, body);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(refused.Has("X-Vyro-Error-Code: SystemRightRequired")) << refused.headers;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition"), 1) << "nothing stored";

  TransitionAnswer saved = Post(root, body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(saved.Has("X-Vyro-Cache-Id: ")) << saved.headers;
  const boost::json::array list = json::ParseStrict(saved.body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::Write(list[0].at("operations")), R"(["UPDATE"])");
  EXPECT_EQ(json::Write(list[0].at("actions")), R"([{"type":"set_tags","info":{"tags":[]}}])");

  TransitionAnswer read = Get(ada);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, saved.body);

  TransitionAnswer bad = Post(root, R"([{"type": "reject", "operations": ["update"]}])");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find(R"(Unknown operation: \"update\")"), std::string::npos) << bad.body;
  TransitionAnswer garbage = Post(root, "[{");
  EXPECT_EQ(garbage.status, 400) << garbage.body;
  EXPECT_EQ(Get(ada).body, saved.body) << "failed saves changed nothing";

  TransitionAnswer cleared = Post(root, "[]");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, "[]\n");
  EXPECT_EQ(Get(root).body, "[]\n");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition WHERE pool_id = 5"), 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TransitionEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::transitionapi
