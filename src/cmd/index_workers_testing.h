// The fixture of the index worker tests: an API server of the program's
// routes with the installed set-up hooks and index workers, on the
// embedded search engine in-process (IndexWorkersOverHttp: over a loopback
// HTTP server in front of one), on the database of the test's parameter.
// A parameter "<driver>/es717" runs on the Elasticsearch 7.17 test node of
// scripts/test-servers (VYRO_TEST_ES717_URL; the test fails without it),
// under index names of the test's own that it deletes at the end.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/forwarder_testing.h"
#include "base/test_support.h"
#include "cmd/base_data.h"
#include "cmd/hooks.h"
#include "cmd/routes.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "db/setup/setup.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/workers.h"

namespace vyro::cmd::indextest {

// On the embedded engine in-process; IndexWorkersOverHttp: over a loopback
// HTTP server in front of one.
class IndexWorkers : public apiserver::testing::ApiBlackBox {
 protected:
  virtual bool OverHttp() const { return false; }
  // The loopback server's options (one thread unless a test needs requests
  // served beside a held one).
  virtual http::engine::Options ForwarderOptions() const { return indexer::testing::OneThread(); }
  bool OnCluster() const { return GetParam().ends_with("/es717"); }
  std::string Driver() const override { return GetParam().substr(0, GetParam().find('/')); }
  void AddRoutes(apiserver::Server& s, http::Router& v1) override { AddAPIRoutes(s, v1); }
  void SetUp() override {
    ApiBlackBox::SetUp();
    global::G().Config.Vyro.Name = "e2e";
    std::string uuid = "uuid-e2e";
    if (OnCluster()) {
      const char* url = std::getenv("VYRO_TEST_ES717_URL");
      ASSERT_NE(url, nullptr) << "VYRO_TEST_ES717_URL is not set: start scripts/test-servers";
      static std::atomic<int> runs{0};
      uuid += "-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
      indexer::ElasticClientSettings s;
      s.Addresses = {url};
      es_ = indexer::NewClient(global::Context(), s);
      clusterIndexes_ = "e2e-" + uuid + "-*";
    } else if (OverHttp()) {
      forwarder_.emplace(ForwarderOptions());
      indexer::ElasticClientSettings s;
      s.Addresses = {forwarder_->Url()};
      s.Username = indexer::testing::kUser;
      s.Password = indexer::testing::kPassword;
      es_ = indexer::NewClient(global::Context(), s);
    } else {
      elastic::TransportOptions t;
      t.addresses = {"embedded:" + dir_.path().string()};
      es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    }
    global::G().Set(indexer::kElasticKey, es_);
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, uuid);
      systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
    });
    InstallSetupHooks();
  }
  void TearDown() override {
    if (es_ != nullptr && !clusterIndexes_.empty()) {
      es_->Request(global::Context(), "DELETE", "/" + clusterIndexes_, "");
    }
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    ApiBlackBox::TearDown();
  }
  void Work() { apiserver::Hooks().IndexWorker(global::Context(), *server_, 0); }
  // Whether a search of the base write index, once refreshed, finds the
  // document.
  bool Indexed(const std::string& id) {
    systemconfig::Config sc;
    database::ExecReadTX(global::Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    const std::string index = sc.IndexNames.BaseWrite;
    const elastic::Reply r =
        es_->Request(global::Context(), "POST", indexer::IndexPath(index) + "/_refresh", "");
    EXPECT_LT(r.status, 300) << r.body;
    indexer::SearchSource search;
    search.AddCustom("query", boost::json::object{{"term", boost::json::object{{"_id", id}}}});
    search.AddCustom("track_total_hits", true);
    return es_->Search(global::Context(), index, search).TotalHits() == 1;
  }
  // Base data, an admin, the indexes and a saved (not yet committed) model;
  // gives the system configuration before the commit.
  systemconfig::Config ModelToCommit() {
    namespace dmt = datamodel::testing;
    global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
    InsertBaseData(global::Context(), global::G());
    AddUser("admin", 1000, R"({"system.root": {}})");
    Work();
    const auto before =
        server_->cacheContext(global::Context()).Get(systemconfig::kSystemConfigKey);
    setup::SetupHooks().SetupIndex(server_->cacheContext(global::Context()), global::G(),
                                   before.IndexNames.BaseRead, before.IndexNames.BaseWrite,
                                   before.IndexNames.ObjectRead, before.IndexNames.ObjectWrite);
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    return before;
  }
  // The number of events of the type, once one is there or after 10 s: the
  // reindex queues on a task of its own, which then looks once a second for
  // the switch.
  int64_t waitFor(const char* type) {
    int64_t n = 0;
    for (int i = 0; i < 100 && n == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      n = db_->Count("SELECT COUNT(*) FROM event WHERE type = ?", {std::string(type)});
    }
    return n;
  }
  // The body of a case that runs on both roads.
  void SavedRecordsAreIndexedAndDeletedOnesLeave();

  base::test::TempDir dir_;
  std::optional<indexer::testing::Forwarder> forwarder_;
  std::shared_ptr<indexer::ESClient> es_;
  std::string clusterIndexes_;  // on the cluster: the pattern of this test's indexes
};

class IndexWorkersOverHttp : public IndexWorkers {
 protected:
  bool OverHttp() const override { return true; }
};

}  // namespace vyro::cmd::indextest
