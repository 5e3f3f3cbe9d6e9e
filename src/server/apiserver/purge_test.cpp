// Connecting and purging the instance on both databases, with requests
// arriving while the purge runs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "api/user/user.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

using database::testing::TestDB;

int CurlStatus(uint16_t port, const std::string& path) {
  return testing::RunCurl("--max-time 20", "http://127.0.0.1:" + std::to_string(port) + path)
      .status;
}

class Purge : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    systemconfig::IncCacheID();
  }
  void TearDown() override {
    global::Context ctx;
    if (server_) server_->shutdownInstance(ctx);
    db_.reset();
  }
  testing::SourceResources resources_;
  std::unique_ptr<TestDB> db_;
  shutdown::Handler sh_;
  std::shared_ptr<Server> server_ = Server::NewServer(global::G(), sh_);
};

TEST_P(Purge, RequestsDuringAPurgeGetTheGateAndTheInstanceComesBack) {
  global::Context ctx = server_->ConnectIndexDatabaseStorage(global::Context());
  server_->SetLocalStatus("");
  http::engine::Server listener(http::engine::Options{}, server_->ServeAPI());
  listener.Listen("127.0.0.1:0");
  listener.Start();
  ASSERT_EQ(CurlStatus(listener.Port(), "/api/v1/nothing"), 400);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;
  std::thread client([&] {
    while (!stop) {
      const int s = CurlStatus(listener.Port(), "/api/v1/nothing");
      std::lock_guard lock(mu);
      ++statuses[s];
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Twice in a row: the second purge finds the first one's connection
  // and stops it, not a handler that already ran.
  for (int i = 0; i < 2; ++i) {
    server_->purge(ctx, nullptr, false, i == 1 ? "new-root-secret" : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  client.join();
  listener.Shutdown(std::chrono::seconds(3));

  for (const auto& [status, n] : statuses) {
    EXPECT_TRUE(status == 400 || status == 503) << status << " x" << n;
  }
  EXPECT_EQ(server_->LocalStatus(), "");
  const global::Context after = server_->cacheContext(global::Context());
  EXPECT_EQ(after.Get(systemconfig::kSystemConfigKey).GlobalStatus, "");
  const auto hash = database::ExecReadTX(global::Context(), [](database::Tx& tx) {
    return tx.Get<std::string>(R"(SELECT "password" FROM "user" WHERE "reference" = ?)",
                               {std::string("system:root")});
  });
  if (hash) {
    user::User root;
    root.Password = *hash;
    EXPECT_NO_THROW(root.CheckPassword("new-root-secret"));
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Purge, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::apiserver
