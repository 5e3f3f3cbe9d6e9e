// Saved users, groups, pools and collections reach the search index through
// the installed index workers, and leave it again when deleted.
#include "cmd/index_builders.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/indexer/client.h"
#include "api/pool/pool_store.h"
#include "api/user/session.h"
#include "base/test_support.h"
#include "cmd/base_data.h"
#include "cmd/hooks.h"
#include "cmd/routes.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "db/queue/queue.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/workers.h"

namespace vyro::cmd {
namespace {

class IndexWorkers : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override { AddAPIRoutes(s, v1); }
  void SetUp() override {
    ApiBlackBox::SetUp();
    global::G().Config.Vyro.Name = "e2e";
    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, "uuid-e2e");
      systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
    });
    InstallSetupHooks();
  }
  void TearDown() override {
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    ApiBlackBox::TearDown();
  }
  void Work() { apiserver::Hooks().IndexWorker(global::Context(), *server_, 0); }
  bool Indexed(const std::string& id) {
    systemconfig::Config sc;
    database::ExecReadTX(global::Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    try {
      es_->Get(global::Context(), sc.IndexNames.BaseWrite, id);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
};

TEST_P(IndexWorkers, SavedRecordsAreIndexedAndDeletedOnesLeave) {
  global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
  InsertBaseData(global::Context(), global::G());
  AddUser("admin", 1000, R"({"system.root": {}})");
  ASSERT_EQ(Curl("POST", "/api/v1/pool", "admin",
                 R"([{"pool": {"_version": 1, "reference": "p1", "name": {"en-US": "x"},)"
                 R"( "lookup:_id_parent": {"reference": "system:standard"}}, "_acl": []}])")
                .status,
            200);
  const auto user = Curl("POST", "/api/v1/user", "admin",
                         R"([{"user": {"_version": 1, "login": "u1", "type": "email"}}])");
  ASSERT_EQ(user.status, 200) << user.body;
  const auto group =
      Curl("POST", "/api/v1/group", "admin", R"([{"group": {"_version": 1, "name": "g1"}}])");
  ASSERT_EQ(group.status, 200) << group.body;

  std::vector<queue::IndexQueue> rows;
  db_->db().Query(rowsmith::Context{}, rows,
                  "SELECT * FROM index_queue WHERE action = 'index' AND type <> 'event'");
  std::set<std::pair<std::string, int64_t>> queued;
  for (const auto& r : rows) queued.emplace(r.Type, r.ObjectID);
  std::set<std::string> types;
  for (const auto& [type, id] : queued) types.insert(type);
  EXPECT_EQ(types, (std::set<std::string>{"collection", "group", "pool", "user"}));
  Work();
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type <> 'event'"), 0);
  for (const auto& [type, id] : queued) {
    EXPECT_TRUE(Indexed(type + ":" + std::to_string(id))) << type << " " << id;
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX'"),
            static_cast<int64_t>(queued.size()));

  const int64_t p1 = db_->Count("SELECT id FROM pool WHERE reference = 'p1'");
  ASSERT_EQ(Curl("DELETE", "/api/v1/pool/" + std::to_string(p1), "admin").status, 200);
  Work();
  EXPECT_FALSE(Indexed("pool:" + std::to_string(p1)));
}

// A queued grant-rights check reaches the collection package: an empty
// collection flagged invalid comes out valid.
TEST_P(IndexWorkers, QueuedCollectionAclChecksRun) {
  global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
  InsertBaseData(global::Context(), global::G());
  const int64_t root = db_->Count("SELECT id FROM collection WHERE reference = 'system:root'");
  db_->Exec("UPDATE collection SET invalid_acl = TRUE WHERE id = " + std::to_string(root));
  db_->Exec("DELETE FROM index_queue");
  db_->Exec("INSERT INTO index_queue (type, object_id, action, last_status_at) VALUES ('system', " +
            std::to_string(root) + ", 'collection_acl_check', '2020-01-01 00:00:00')");
  Work();
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection WHERE invalid_acl"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE action = 'collection_acl_check'"),
            0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, IndexWorkers, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::cmd
