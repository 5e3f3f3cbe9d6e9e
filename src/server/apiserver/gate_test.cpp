/*
 * Sends requests through the status gate and checks whether they reach the router, whose answer
 * here is "served", or are refused. ServerFixture supplies the server and the recorded answer; a
 * test sets the own status first, because the handler reads it anew for each request. The debug
 * status lives in the process-wide configuration, so it is set through a scope object that clears
 * it again. The last tests leave the gate and cover the shutdown of workers and the conditional
 * answers of reqCache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

using database::testing::ScopedLogCapture;
using testing::ServerFixture;

// Sets the debug status for one scope. The destructor clears it instead of restoring an earlier
// value, so two of these must not be nested.
struct DebugStatus {
  explicit DebugStatus(std::string s) { global::G().Config.Vyro.Debug.LocalStatus = std::move(s); }
  ~DebugStatus() { global::G().Config.Vyro.Debug.LocalStatus.clear(); }
};

// One request and its expected outcome: served means 200 from the router, otherwise 503.
struct GateCase {
  std::string listener;
  std::string status;  // the own status
  std::string path;
  bool served;
};

// Without a database every status comes from the own status; each path
// either reaches the router or gets the service-unavailable page.
TEST(Gate, LetsThroughOnlyTheListedPathsWhileNotReady) {
  // The rows include near misses on purpose: "/login" is an exact entry, so "/login/other" and
  // "/loginx" fail, while the prefix "/inspect/" accepts "/inspect/x" but not "/inspect". Paths
  // open during "reindex" are repeated under other statuses to show that the lists do not apply
  // there.
  const std::vector<GateCase> cases = {
      {"api", "startup", "/api/v1/objects", false},
      {"api", "startup", "/api/page/static/app.css", true},
      {"api", "startup", "/api/v1/settings", false},
      {"api", "purge", "/api/oauth2/token", false},
      {"api", "busy", "/api/v1/system/status", false},
      {"api", "busy", "/api/page/static/x", true},
      {"api", "reindex", "/api/v1/settings", true},
      {"api", "reindex", "/api/oauth2/token", true},
      {"api", "reindex", "/api/v1/system/info", true},
      {"api", "reindex", "/api/v1/objects", false},
      {"api", "reindex", "/page/static/x", false},
      {"webapp", "startup", "/page/static/main.js", true},
      {"webapp", "startup", "/login", false},
      {"webapp", "reindex", "/login", true},
      {"webapp", "reindex", "/login/other", false},
      {"webapp", "reindex", "/loginx", false},
      {"webapp", "reindex", "/inspect/x", true},
      {"webapp", "reindex", "/inspect", false},
      {"webapp", "reindex", "/api/oauth2/auth", true},
      {"webapp", "reindex", "/oauth2/callback/x", true},
      {"webapp", "reindex", "/api/page/static", true},
      {"webapp", "reindex", "/api/v1/settings", true},
      {"webapp", "reindex", "/api/v1/system", true},
      {"webapp", "reindex", "/api/v1/objects", false},
      {"webapp", "purge", "/inspect/x", false},
      {"backend", "startup", "/inspect/page/static/a.png", true},
      {"backend", "startup", "/inspect/", false},
      {"backend", "purge", "/healthz", false},
      {"backend", "reindex", "/healthz", true},
      {"backend", "reindex", "/anything/at/all", true},
  };
  ServerFixture f;
  for (const GateCase& c : cases) {
    // One server runs through all rows; this works because the gate reads the own status per
    // request and keeps nothing from the row before.
    f.server->SetLocalStatus(c.status);
    testing::RecordingWriter w = f.Serve(c.listener, c.path);
    const std::string label = c.listener + " " + c.status + " " + c.path;
    if (c.served) {
      EXPECT_EQ(w.status, 200) << label;
      EXPECT_EQ(w.body, "served") << label;
    } else {
      EXPECT_EQ(w.status, 503) << label;
      // Shows that the routed handler did not add its body to the refusal.
      EXPECT_EQ(w.body.find("served"), std::string::npos) << label;
    }
  }
}

// An unknown status is refused even on a static path, which the gate admits under each of the
// known statuses. An unknown listener fails earlier, when its handler is built.
TEST(Gate, UnknownStatusAndListener) {
  ServerFixture f;
  f.server->SetLocalStatus("weird");
  testing::RecordingWriter w = f.Serve("api", "/api/page/static/x");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Unknown status weird\n");

  try {
    // No request is sent: the gate lookup runs inside serveHTTP itself.
    f.server->serveHTTP(f.router, "exec");
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Message(), "unavailable, unsupported logserver");
  }
}

// A valid debug status beats the own status; an unknown one is logged at
// error level on every request and changes nothing.
TEST(Gate, DebugStatusComesFirst) {
  ServerFixture f;
  f.server->SetLocalStatus("startup");
  {
    DebugStatus debug("reindex");
    ScopedLogCapture logs;
    // The own status "startup" would refuse this path, so the 200 proves that "reindex" was used.
    EXPECT_EQ(f.Serve("api", "/api/v1/settings").status, 200);
    EXPECT_EQ(f.Serve("api", "/api/v1/objects").status, 503);
    // Two requests, each compiling the status once, give two warnings.
    EXPECT_EQ(logs->Count(R"(vyro.debug.localStatus "reindex" set)"), 2);
  }
  {
    DebugStatus debug("maintenance");
    ScopedLogCapture logs;
    EXPECT_EQ(f.Serve("api", "/api/v1/settings").status, 503);
    // "backend" opens all paths while reindexing, so this 503 shows that "startup" still applies
    // after the unknown debug value.
    EXPECT_EQ(f.Serve("backend", "/healthz").status, 503);
    int errors = 0;
    for (const auto& line : logs->Lines()) {
      // The full message is compared, so the other lines logged by the two requests do not count.
      if (line.message == R"(Unable to set vyro.debug.localStatus "maintenance": unknown status)") {
        EXPECT_EQ(line.level, logging::Level::kError);
        ++errors;
      }
    }
    EXPECT_EQ(errors, 2);
  }
  // With an empty own status and no database the server would be "ready"; the 503 below can only
  // come from the debug value.
  f.server->SetLocalStatus("");
  DebugStatus debug("purge");
  EXPECT_EQ(f.Serve("backend", "/healthz").status, 503) << "also without an own status";
}

// Without a database the request carries the minimal typed settings and
// the (empty) plugin list, and the server is ready.
TEST(Gate, NoDatabaseServesWithMinimalSettings) {
  // With an open database and an empty own status the handler would take the cache branch, and the
  // minimal settings would not be used.
  ASSERT_EQ(global::G().DB, nullptr);
  ServerFixture f;
  // A new server starts with the own status "startup", which would refuse the page.
  f.server->SetLocalStatus("");
  std::vector<std::string> databaseLanguages, frontendLanguages;
  bool plugins = false;
  // Runs during the request and copies the names out, so the checks below do not depend on the
  // request's context still existing.
  f.seen = [&](const global::Context& ctx) {
    const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
    for (const auto& l : bc.DatabaseLanguages) databaseLanguages.push_back(l.Name());
    for (const auto& t : bc.FrontendLanguages) frontendLanguages.push_back(t.String());
    plugins = ctx.Find(baseconfig::kPluginListKey) != nullptr;
  };
  testing::RecordingWriter w = f.Serve("webapp", "/some/page");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(databaseLanguages, (std::vector<std::string>{"de-DE", "en-US"}));
  // MinimalBaseConfig derives the frontend tags from the database languages, hence the same names
  // in the same order.
  EXPECT_EQ(frontendLanguages, databaseLanguages);
  // Find returns a pointer, so an empty plugin list passes as well; only a missing key fails.
  EXPECT_TRUE(plugins);
  // A bare context has no system config, and neither the own nor the debug status is set, so the
  // last fallback applies.
  EXPECT_EQ(f.server->CompileStatus(global::Context()), "ready");

  // A known path with another method: the typed error through the writer.
  testing::RecordingWriter post = f.Serve("api", testing::Get("/x", "POST"));
  EXPECT_NE(post.body.find("Unknown endpoint method POST /x"), std::string::npos) << post.body;
}

// The server command's shutdown stops the workers of the instance
// connection that is in place when it runs, and does nothing without one.
TEST(Server, ShutdownStopsTheInstanceOfThatMoment) {
  shutdown::Handler sh;
  std::shared_ptr<Server> s = Server::NewServer(global::G(), sh);
  // Written by the worker thread and polled by this one, hence atomic.
  std::atomic<bool> started{false};
  global::Context ctx;
  // The loop below waits for the first run, so the test relies on the function being run at once
  // and not after the hour.
  s->goWorker(ctx, "probe", std::chrono::hours(1), [&](const global::Context&) { started = true; });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sh.Shutdown(ctx);  // returns only when the worker stopped
  global::Context again;
  // The worker is already gone here; stopping a second time must not throw.
  EXPECT_NO_THROW(s->shutdownInstance(again));

  shutdown::Handler none;
  auto t = Server::NewServer(global::G(), none);
  // No worker was started on this server, so the call has nothing to stop and must simply return.
  // The own status keeps its initial value.
  none.Shutdown(ctx);
  EXPECT_EQ(t->LocalStatus(), "startup");
}

// The header is compared with the kept ETag as exact text: "7-1.0.0" gives 304, while another
// number or the same text in quotes gives the full answer.
TEST(KeptAnswer, SendsNotModifiedForItsETag) {
  const reqCache kept{"text/css", "body{}", "7-1.0.0"};
  struct Case {
    const char* ifNoneMatch;  // nullptr: no header
    int status;
  };
  for (const Case& c :
       {Case{nullptr, 200}, Case{"7-1.0.0", 304}, Case{"6-1.0.0", 200}, Case{"\"7-1.0.0\"", 200}}) {
    http::Request req = testing::Get("/bundle.css");
    if (c.ifNoneMatch) req.Headers.Set("If-None-Match", c.ifNoneMatch);
    testing::RecordingWriter w;
    kept.send(w, req);
    const std::string label = c.ifNoneMatch ? c.ifNoneMatch : "(none)";
    EXPECT_EQ(w.status, c.status) << label;
    // Type and cache rule are expected on both outcomes; only the body and the ETag differ.
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/css") << label;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache, must-revalidate") << label;
    if (c.status == 304) {
      EXPECT_EQ(w.body, "") << label;
      EXPECT_FALSE(w.headers.Has("ETag")) << label;
    } else {
      EXPECT_EQ(w.body, "body{}") << label;
      EXPECT_EQ(w.headers.Get("ETag"), "7-1.0.0") << label;
    }
  }
  // An answer kept without an ETag is never "not modified".
  http::Request req = testing::Get("/x");
  // Header and kept ETag are both empty and thus equal, so a bare comparison would answer 304; the
  // 200 shows that an empty ETag is excluded.
  req.Headers.Set("If-None-Match", "");
  testing::RecordingWriter w;
  reqCache{"text/plain", "x", ""}.send(w, req);
  EXPECT_EQ(w.status, 200);
}

}  // namespace
}  // namespace vyro::apiserver
