#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/cache_load.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

using database::testing::TestDB;
using global::Context;
using testing::ServerFixture;

// Counts the rebuilds that reach the end of the loads; slows them down on
// request, so that concurrent callers pile up behind one.
std::atomic<int> rebuilds{0};
std::atomic<bool> slowRebuilds{false};
const global::CacheLoad kCountRebuilds{
    .name = "test counter",
    .failureMessage = "",
    .load =
        [](const Context& work, database::Tx&) {
          if (slowRebuilds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ++rebuilds;
          return work;
        },
};

class Cache : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    f_.server->SetLocalStatus("");
    f_.server->CacheLoads.push_back(kCountRebuilds);
  }
  void TearDown() override {
    db_.reset();
  }

  // A change elsewhere: the stored id goes up and this process learns it.
  void Bump() { systemconfig::IncCacheID(); }

  testing::SourceResources resources_;
  std::unique_ptr<TestDB> db_;
  ServerFixture f_;
};

// Every load's value reaches the request, and the generation's id is the
// stored one.
TEST_P(Cache, RequestsCarryTheLoadedValues) {
  Bump();
  Context ctx = f_.server->cacheContext(Context());
  EXPECT_EQ(f_.server->CacheID(), systemconfig::CurrentCacheID());
  EXPECT_GT(f_.server->CacheID(), 0);
  EXPECT_EQ(ctx.Get(systemconfig::kSystemConfigKey).CacheID, f_.server->CacheID());
  EXPECT_NE(ctx.Find(baseconfig::kPluginListKey), nullptr);
  EXPECT_FALSE(ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages.empty());
  EXPECT_FALSE(ctx.Get(event::kEventSettingsKey).Events.empty());
  EXPECT_FALSE(ctx.Get(acl::kRightsKey).System.Rights.empty());
  EXPECT_EQ(database::FindTX(ctx), nullptr) << "the rebuild's transaction stays behind";
  EXPECT_TRUE(f_.server->checkCache());
}

// Threads that find the id changed wait for one rebuild and all use its
// generation; each new id is loaded exactly once.
TEST_P(Cache, OneRebuildPerCacheIDUnderConcurrentRequests) {
  Bump();
  f_.server->cacheContext(Context());
  slowRebuilds = true;
  constexpr int kThreads = 12;
  for (int round = 0; round < 3; ++round) {
    Bump();
    const int64_t id = systemconfig::CurrentCacheID();
    const int before = rebuilds;
    std::barrier start(kThreads);
    std::vector<const baseconfig::BaseConfig*> seen(kThreads);
    std::vector<int64_t> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        Context ctx = f_.server->cacheContext(Context());
        seen[i] = &ctx.Get(baseconfig::kBaseConfigKey);
        ids[i] = ctx.Get(systemconfig::kSystemConfigKey).CacheID;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rebuilds - before, 1) << "round " << round;
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u) << "round " << round;
    EXPECT_EQ(std::set(ids.begin(), ids.end()), std::set<int64_t>{id}) << "round " << round;
    EXPECT_EQ(f_.server->CacheID(), id);
  }
  slowRebuilds = false;
  const int before = rebuilds;
  f_.server->cacheContext(Context());
  EXPECT_EQ(rebuilds, before) << "a valid generation is not rebuilt";
}

// A failing load fails the request (a database failure: with an error id,
// its text only in the log) and leaves the cache stale; the next request
// loads again and succeeds.
TEST_P(Cache, FailedLoadIsRetriedByTheNextRequest) {
  Bump();
  f_.server->cacheContext(Context());
  const int64_t good = f_.server->CacheID();
  db_->Exec("ALTER TABLE baseconfig RENAME TO baseconfig_away");
  Bump();
  testing::RecordingWriter failed = f_.Serve("api", "/api/v1/objects");
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_NE(failed.body.find("error id"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("baseconfig"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("served"), std::string::npos);
  EXPECT_FALSE(f_.server->checkCache());
  EXPECT_EQ(f_.server->CacheID(), good);

  db_->Exec("ALTER TABLE baseconfig_away RENAME TO baseconfig");
  testing::RecordingWriter ok = f_.Serve("api", "/api/v1/objects");
  EXPECT_EQ(ok.body, "served");
  EXPECT_EQ(f_.server->CacheID(), systemconfig::CurrentCacheID());
}

TEST_P(Cache, KeptAnswersLastOneGeneration) {
  Bump();
  f_.server->cacheContext(Context());
  f_.server->keepAnswer("bundle.css", reqCache{"text/css", "a{}", "1-1.0.0"});
  ASSERT_TRUE(f_.server->keptAnswer("bundle.css"));
  EXPECT_EQ(f_.server->keptAnswer("bundle.css")->data, "a{}");
  f_.server->cacheContext(Context());
  EXPECT_TRUE(f_.server->keptAnswer("bundle.css")) << "same generation";
  Bump();
  f_.server->cacheContext(Context());
  EXPECT_FALSE(f_.server->keptAnswer("bundle.css"));
}

// The global status of the database gates the request unless the server
// has its own status; clearing it opens the server again.
TEST_P(Cache, GlobalStatusFromTheDatabase) {
  auto setGlobal = [](std::string status) {
    database::ExecWriteTX(Context(),
                          [&](database::Tx& tx) { systemconfig::UpdateGlobalStatus(tx, status); });
    systemconfig::GetCacheID(Context());
  };
  setGlobal("reindex");
  EXPECT_EQ(f_.Serve("api", "/api/v1/objects").status, 503);
  EXPECT_EQ(f_.Serve("api", "/api/v1/settings").body, "served");
  EXPECT_EQ(f_.Serve("backend", "/inspect/").body, "served");
  f_.server->SetLocalStatus("startup");
  EXPECT_EQ(f_.Serve("api", "/api/v1/settings").status, 503) << "own status first";
  f_.server->SetLocalStatus("");
  setGlobal("");
  EXPECT_EQ(f_.Serve("api", "/api/v1/objects").body, "served");
}

// Work that outlives its request gets the cache, the request's session
// and client address, and a log context of its own.
TEST_P(Cache, BackgroundContextOfARequest) {
  Bump();
  auto session = std::make_shared<user::Session>();
  auto [reqCtx, cancel] =
      global::WithIPAddr(Context().With(user::kSessionKey, session), global::IPAddr{10, 0, 0, 7})
          .WithCancel();
  Context bg = f_.server->getContextBackground(reqCtx, "export");
  cancel();
  EXPECT_FALSE(bg.Done()) << "the request's end does not end the work";
  EXPECT_EQ(bg.FindShared(user::kSessionKey), session);
  EXPECT_EQ(global::IPAddrStr(bg), "10.0.0.7");
  EXPECT_EQ(global::G().LogEnv(bg), "export");
  EXPECT_NE(bg.Find(baseconfig::kBaseConfigKey), nullptr);
  EXPECT_EQ(global::IPAddrStr(f_.server->getContextBackground(Context(), "x")), "");

  db_->Exec("ALTER TABLE baseconfig RENAME TO baseconfig_away");
  Bump();
  try {
    f_.server->getContextBackground(reqCtx, "export");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Message().starts_with("getContextBackground failed: LoadBaseConfig error: "))
        << e.Message();
  }
  db_->Exec("ALTER TABLE baseconfig_away RENAME TO baseconfig");
}

INSTANTIATE_TEST_SUITE_P(Drivers, Cache, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

// A cache id that cannot be read before the deadline: the request is
// answered by the gate as "busy" with "Retry-After: 5", and static files
// are still served.
TEST(CacheTimeout, BusyWhileTheCacheIDCannotBeRead) {
  testing::SourceResources resources;
  TestDB db("postgres", setup::testing::DriverSchema("postgres"));
  ServerFixture f;
  f.server->SetLocalStatus("");
  systemconfig::IncCacheID();

  // Another session holds the table, so the read waits.
  std::shared_ptr<rowsmith::DB> locker = db.db().Begin(rowsmith::Context{});
  locker->Exec(rowsmith::Context{}, "LOCK TABLE systemconfig IN ACCESS EXCLUSIVE MODE");
  for (const char* path : {"/api/v1/objects", "/api/page/static/app.css"}) {
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(300));
    http::Request req = testing::Get(path);
    answer::SetContext(req, ctx);
    const auto started = std::chrono::steady_clock::now();
    testing::RecordingWriter w = f.Serve("api", std::move(req));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;
    EXPECT_EQ(w.headers.Get("Retry-After"), "5") << path;
    EXPECT_EQ(w.status, std::string_view(path).starts_with("/api/page/static/") ? 200 : 503)
        << path;
    cancel();
  }
  EXPECT_FALSE(f.server->checkCache());
  locker->Rollback();

  EXPECT_EQ(f.Serve("api", "/api/v1/objects").body, "served");
}

}  // namespace
}  // namespace vyro::apiserver
