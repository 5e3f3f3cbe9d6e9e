// The transition endpoints from outside: a real engine listener serving the
// API router, asked by curl with tokens of the server's own password grant.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"
#include "server/transitionapi/transitionapi.h"

namespace vyro::transitionapi {
namespace {

using TransitionAnswer = apiserver::testing::CurlAnswer;

// Makes the RoadTest fixture usable as a plain object: the empty TestBody lets it be created
// outside the test runner, and the using declaration makes srv reachable from the fixture below.
struct TransitionRoad : apiserver::testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

// Starts a database, a server and a listener for each test. "root" holds system.root and may
// replace the list; "ada" has only a session. Requests go through curl with tokens from a real
// login.
class TransitionEndpoints : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    apiserver::testing::AddLoginUser(1, "root", "root pw", {{"system.root", {}}});
    apiserver::testing::AddLoginUser(2, "ada", "ada pw");
    // A pool's own transition, which the global endpoints never touch.
    db_->Exec(
        "INSERT INTO transition (id, position, pool_id, op_update, op_delete, op_insert, "
        "sticky, type) VALUES (900, 0, 5, TRUE, FALSE, FALSE, FALSE, 'reject')");
    // The users and the pool's transition were added beside the server, so the cache id is raised
    // to have cached data loaded anew.
    systemconfig::IncCacheID();

    // This is process-wide configuration, which is why TearDown clears it again.
    global::G().Config.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<TransitionRoad>();
    road_->srv->SetLocalStatus("");
    // The routes are set before the listener is created, so that they are in place when it begins
    // to serve.
    road_->srv->APIRoutes = [](apiserver::Server& s, http::Router& v1) {
      apiserver::RegisterSettingsRoutes(s, v1);
      RegisterTransitionRoutes(v1);
    };
    engine_ = std::make_unique<apiserver::testing::ApiListener>(
        *road_->srv, apiserver::testing::ApiListener::Small());
  }
  void TearDown() override {
    // Taken down in reverse order of use: the listener was built on the road's server and must go
    // first, and the database goes last, when no server is left that could use it.
    engine_.reset();
    road_.reset();
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
  }

  // curl with the arguments (shell words, no outside text) against the path.
  TransitionAnswer Curl(const std::string& args, const std::string& path,
                        const std::optional<std::string>& body = std::nullopt) {
    return engine_->Curl(args, path, body);
  }
  std::string Token(const std::string& login, const std::string& password) {
    return apiserver::testing::PasswordToken(*engine_, login, password);
  }
  // POST of a body file with the token.
  TransitionAnswer Post(const std::string& token, const std::string& body) {
    return Curl("-X POST -H 'Authorization: Bearer " + token + "'", "/api/v1/transitions", body);
  }
  TransitionAnswer Get(const std::string& token) {
    // An empty token sends no Authorization header at all, which makes the request anonymous.
    return Curl(token.empty() ? "" : "-H 'Authorization: Bearer " + token + "'",
                "/api/v1/transitions");
  }

  std::unique_ptr<database::testing::TestDB> db_;
  apiserver::testing::WebClientScope webClient_;
  std::unique_ptr<TransitionRoad> road_;
  std::unique_ptr<apiserver::testing::ApiListener> engine_;
};

// Walks the global set through its states: empty, refused save, saved, failed saves, cleared. The
// transition of pool 5 is there throughout and must neither show up in an answer nor be deleted.
TEST_P(TransitionEndpoints, ReadAndReplaceTheGlobalSet) {
  const std::string root = Token("root", "root pw");
  const std::string ada = Token("ada", "ada pw");

  TransitionAnswer anonymous = Get("");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_TRUE(anonymous.Has("X-Vyro-Error-Code: AuthSessRequired")) << anonymous.headers;

  TransitionAnswer empty = Get(ada);
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]\n") << "the pool's transition is not global";

  // UPDATE is listed twice on purpose of the check below, which expects it back once; "who" names
  // ada by her id.
  const std::string body =
      R"([{"type": "reject", "operations": ["UPDATE", "UPDATE"], "comment": "no",
           "who": [{"_basetype": "user", "user": {"_id": 2}}],
           "actions": [{"type": "set_tags", "info": {"tags": []}}]}])";
  TransitionAnswer refused = Post(ada, body);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(refused.Has("X-Vyro-Error-Code: SystemRightRequired")) << refused.headers;
  // The one row is the pool's transition from SetUp.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition"), 1) << "nothing stored";

  TransitionAnswer saved = Post(root, body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(saved.Has("X-Vyro-Cache-Id: ")) << saved.headers;
  const boost::json::array list = json::ParseStrict(saved.body).as_array();
  ASSERT_EQ(list.size(), 1u);
  // The duplicate is gone: ["UPDATE", "UPDATE"] was stored as ["UPDATE"].
  EXPECT_EQ(json::Write(list[0].at("operations")), R"(["UPDATE"])");
  EXPECT_EQ(json::Write(list[0].at("actions")), R"([{"type":"set_tags","info":{"tags":[]}}])");

  TransitionAnswer read = Get(ada);
  EXPECT_EQ(read.status, 200);
  // Byte for byte the same, so the answer to a save shows exactly what a later read loads,
  // generated values included.
  EXPECT_EQ(read.body, saved.body);

  // Operation names are case-sensitive: "update" is refused although "UPDATE" was accepted above.
  TransitionAnswer bad = Post(root, R"([{"type": "reject", "operations": ["update"]}])");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // The backslashes are part of the expected text, because the message with its quotes sits inside
  // a JSON string of the error body.
  EXPECT_NE(bad.body.find(R"(Unknown operation: \"update\")"), std::string::npos) << bad.body;
  TransitionAnswer garbage = Post(root, "[{");
  EXPECT_EQ(garbage.status, 400) << garbage.body;
  // Neither the unknown operation nor the broken JSON may touch the stored set, although a save
  // replaces it as a whole.
  EXPECT_EQ(Get(ada).body, saved.body) << "failed saves changed nothing";

  // An empty list is a valid save: it replaces the global set with nothing and so deletes it.
  TransitionAnswer cleared = Post(root, "[]");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, "[]\n");
  EXPECT_EQ(Get(root).body, "[]\n");
  // Clearing the global set left the pool's own row in place.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition WHERE pool_id = 5"), 1);
}

// Runs the test on both databases; the parameter picks the driver and its schema in SetUp.
INSTANTIATE_TEST_SUITE_P(Drivers, TransitionEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::transitionapi
