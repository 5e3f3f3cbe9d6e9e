// The hooks that the program installs, seen from outside: a real listener
// asked by curl over a real database.
#include "cmd/hooks.h"
#include "cmd/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "api/baseconfig/file.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/pool/pool_store.h"
#include "api/user/session.h"
#include "base/test_support.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "searchdb/engine.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::cmd {
namespace {

class InstalledHooks : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override { AddAPIRoutes(s, v1); }
};

TEST_P(InstalledHooks, PoolHoldingObjectsIsNotDeleted) {
  InstallSetupHooks();
  auto root = AddUser("root", 1, R"({"system.root": {}})");
  database::ExecWriteTX(user::SessionWithUser(global::Context(), root), [](database::Tx& tx) {
    pool::PoolList system = pool::NewSystemPools(1);
    for (const auto& p : system) p->Name = loca::LocaValue{{"en-US", *p->Reference}};
    pool::Save(tx, system);
  });
  for (const char* ref : {"full", "empty"}) {
    ASSERT_EQ(Curl("POST", "/api/v1/pool", "root",
                   std::string(R"([{"pool": {"_version": 1, "reference": ")") + ref +
                       R"(", "name": {"en-US": "x"}, "lookup:_id_parent": {"reference": )"
                       R"("system:standard"}}, "_acl": []}])")
                  .status,
              200);
  }
  const std::string full =
      std::to_string(db_->Count("SELECT id FROM pool WHERE reference = 'full'"));
  const std::string empty =
      std::to_string(db_->Count("SELECT id FROM pool WHERE reference = 'empty'"));
  // Two current objects in "full"; a deleted one in "empty" does not count.
  db_->Exec(setup::testing::ObjectRows({{1, 10, 1}, {2, 11, 1}, {3, 12, 1, true, true}}));
  db_->Exec("UPDATE object SET pool_id = " + full + " WHERE id IN (1, 2)");
  db_->Exec("UPDATE object SET pool_id = " + empty + " WHERE id = 3");

  const apiserver::testing::CurlAnswer refused = Curl("DELETE", "/api/v1/pool/" + full, "root");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Code(), "PoolNotEmpty");
  EXPECT_NE(refused.body.find("2 "), std::string::npos) << refused.body;
  EXPECT_EQ(Curl("DELETE", "/api/v1/pool/" + empty, "root").status, 200);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE id = 3 AND pool_id IS NULL"), 1);
}

// A holder's files (here a bare list, as the settings and custom data
// collect them) load through the installed loader, which attaches the
// uploading user's API form; the bare row load attaches none.
TEST_P(InstalledHooks, HoldersLoadFilesWithTheirUploadingUsers) {
  AddUser("root", 1, R"({"system.root": {}})");
  auto saved = std::make_shared<baseconfig::File>();
  saved->Filename = "logo.png";
  saved->Extension = "png";
  saved->Status = "done";
  saved->UploadUserId = 1;
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { baseconfig::Save(tx, saved); });
  auto loadedBy = [&](bool installed) {
    if (installed) {
      InstallSetupHooks();
    } else {
      baseconfig::SetFileLoader(nullptr);
    }
    auto bare = std::make_shared<baseconfig::File>();
    bare->Id = saved->Id;
    baseconfig::FileList holder{bare};
    database::ExecReadTX(global::Context(),
                         [&](database::Tx& tx) { baseconfig::Load(tx, holder); });
    EXPECT_TRUE(bare->Loaded);
    return bare->UploadWhoApi;
  };
  EXPECT_TRUE(loadedBy(false).is_null());
  const boost::json::value who = loadedBy(true);
  ASSERT_TRUE(who.is_object()) << who;
  EXPECT_EQ(who.as_object().at("_id").to_number<int64_t>(), 1);
}

// The program's route list: "/db_info" is reached past the "/db" routes,
// ids that the collection routes refuse reach the unknown endpoint.
TEST_P(InstalledHooks, RouteListReachesCollectionsAndDbInfo) {
  AddUser("root", 1, R"({"system.root": {}})");
  const apiserver::testing::CurlAnswer info = Curl("POST", "/api/v1/db_info/create", "root", "{}");
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_TRUE(info.Json().as_object().contains("_available_objecttypes")) << info.body;
  EXPECT_EQ(Curl("GET", "/api/v1/collection/list", "root").status, 200);
  EXPECT_EQ(Curl("GET", "/api/v1/collection/07", "root").Code(), "UnknownEndpointMethod");
}

// The instance's shutdown lets go of the search client, and with it of the
// embedded engine: its background threads end and its folder is free
// again. An engine left in the process state ran on into the process's
// exit, under the static objects being destroyed.
TEST_P(InstalledHooks, InstanceShutdownClosesTheEmbeddedEngine) {
  base::test::TempDir dir;
  indexer::ConfigElastic& es = global::G().Config.Section(indexer::kElasticSection);
  const indexer::ConfigElastic saved = es;
  es.Addresses = {"embedded:" + dir.path().string()};
  es.ElasticParsed.Addresses = es.Addresses;
  InstallSetupHooks();
  global::Context ctx = server_->ConnectIndexDatabaseStorage(global::Context());
  EXPECT_TRUE(global::G().Find(indexer::kElasticKey) != nullptr);
  EXPECT_THROW(searchdb::Engine::Open(dir.path()), std::exception) << "the server holds it";

  server_->shutdownInstance(ctx);
  es = saved;
  EXPECT_TRUE(global::G().Find(indexer::kElasticKey) == nullptr);
  EXPECT_NO_THROW(searchdb::Engine::Open(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Drivers, InstalledHooks, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::cmd
