// A request through the whole road of the API listener against the bare
// engine route, on equal terms: both engines on the same cores with the
// same threads, wrk on the other cores, 10 s runs alternating, medians of 3,
// 64 connections.
//
// Ours: the request wrapper (log context, transaction tracker, request
// cache check and attach, status gate), the middleware chain (metrics,
// compression, response log, CORS, cache headers, browser cookie, client
// address, recovery), the session from a bearer token that the server's
// own password grant issued (checked by the token store on every request),
// and a handler that answers a small JSON object through answer::Reply. The
// database is SQLite in a temporary directory.
// The baseline: the engine with a plain router route writing the same
// JSON object.
//
// Prints requests/s, p50 and p99 of both, the ratio (target >= 0.8) and
// whether it holds. Settings: VYRO_BENCH_ROUNDS (3) and those of wrk.h;
// VYRO_BENCH_BREAKDOWN set prints first the time of each stage of the road
// on one thread, in memory. Then the session lookup of the token with
// VYRO_BENCH_TOKEN_ROWS (100000) further token rows stored, from the
// database and from memory.
#include <crypt.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include <boost/json.hpp>

#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "crypto/base64.h"
#include "crypto/uuid.h"
#include "db/setup/setup.h"
#include "db/systemconfig/systemconfig.h"
#include "http/client/httpclient.h"
#include "http/compress.h"
#include "http/engine/server.h"
#include "http/recorder.h"
#include "http/router.h"
#include "json/json.h"
#include "loca/language.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/apiserver/server.h"
#include "server/oauth/browser_client.h"
#include "server/oauth/provider.h"
#include "server/oauth/server_config.h"
#include "server/oauth/session.h"
#include "server/oauth/session_cache.h"
#include "server/oauth/store.h"

#include "paired.h"
#include "wrk.h"

namespace road_bench {

namespace fs = std::filesystem;
using namespace vyro;
using bench::Figures;
using bench::kCores;

const boost::json::object kAnswer{{"ping", "pong"}, {"ok", true}};
// The access token of the benchmark's user; set before any request.
std::string kToken;

void Row(const char* who, const Figures& f) {
  std::printf("  %-10s %12.0f req/s   p50 %8.3f ms   p99 %8.3f ms\n", who, f.rps, f.p50, f.p99);
}

// The API routes: the settings, then the ping route.
void AddRoutes(apiserver::Server& s, http::Router& r) {
  apiserver::RegisterSettingsRoutes(s, r);
  r.Handle("GET", "/ping",
           answer::Bind([](const global::Context& ctx, http::Request& req,
                           http::ResponseWriter& w) { answer::Reply(ctx, w, req, kAnswer); }));
}

// Nanoseconds per request of the handler on one thread, in memory.
double NanosPerRequest(const http::Handler& h, int n) {
  auto one = [&h] {
    http::Request req;
    req.Method = "GET";
    req.Path = req.Target = "/api/v1/ping";
    req.RemoteAddr = "127.0.0.1:5000";
    req.Headers.Add("Authorization", std::string("Bearer ") + kToken);
    req.Headers.Add("Accept-Encoding", "gzip");
    http::Recorder w;
    h(req, w);
    benchmark::DoNotOptimize(w.body);
  };
  for (int i = 0; i < n / 10; ++i) one();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) one();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         n;
}

// Where the time of one request goes: each stage on its own around a
// handler that answers nothing, one thread, in memory.
void Breakdown(apiserver::Server& api, const http::Handler& full, const http::Handler& bare) {
  const int n = 20000;
  http::Handler nothing = [](http::Request&, http::ResponseWriter& w) { w.Write("{}"); };
  http::Router router;
  router.HandlePrefix("", "/", nothing);
  http::Handler wrapper = api.serveHTTP(router, "api");
  // The middlewares need the wrapper's context: measured inside it.
  auto inWrapper = [&](http::Handler h) {
    auto r = std::make_shared<http::Router>();
    r->HandlePrefix("", "/", std::move(h));
    static std::vector<std::shared_ptr<http::Router>> keep;
    keep.push_back(r);
    return api.serveHTTP(*r, "api");
  };
  const double base = NanosPerRequest(wrapper, n);
  auto timeIt = [n](const char* what, const std::function<void()>& fn) {
    for (int i = 0; i < n / 10; ++i) fn();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) fn();
    std::printf(
        "    %-26s %8.0f\n", what,
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
            n);
  };
  timeIt("log context",
         [&] { benchmark::DoNotOptimize(api.g.LogContext(global::Context(), "api")); });
  timeIt("new UUID", [&] { benchmark::DoNotOptimize(crypto::NewUUID()); });
  timeIt("browser cookie text", [&] {
    oauth::BrowserClient c{"0a1b2c3d-0000-4000-8000-000000000000",
                           loca::LanguageTag::Parse("de-DE")};
    benchmark::DoNotOptimize(c.Cookie());
  });
  timeIt("language tag parse",
         [&] { benchmark::DoNotOptimize(loca::LanguageTag::Parse("de-DE")); });
  timeIt("cache context", [&] { benchmark::DoNotOptimize(api.cacheContext(global::Context())); });
  std::printf("in-process, one thread, ns per request:\n");
  std::printf("  %-28s %8.0f\n", "full road", NanosPerRequest(full, n));
  std::printf("  %-28s %8.0f\n", "bare route", NanosPerRequest(bare, n));
  std::printf("  %-28s %8.0f\n", "wrapper + cache", base);
  struct Stage {
    const char* name;
    http::Handler h;
  };
  std::vector<Stage> stages = {
      {"metrics", api.prometheusHandler()(nothing)},
      {"compression", http::Compress(nothing)},
      {"response log", api.logResponse(nothing)},
      {"CORS", api.allowAllOrigin(nothing)},
      {"cache headers", api.cacheControl(nothing)},
      {"browser cookie", api.setBrowserClientCookie(nothing)},
      {"client address", api.setIP(nothing)},
      {"recovery", api.recover(nothing)},
      {"session from token", api.setSessionFromToken(nothing)},
  };
  for (auto& st : stages) {
    std::printf("  + %-26s %8.0f\n", st.name, NanosPerRequest(inWrapper(st.h), n) - base);
  }
}

// The session of the benchmark's token with that many other token rows
// stored: checked in the database (the first request of a token, or one
// after a cache id change), and from memory (every later request).
void TokenLookups(apiserver::Server& api, int rows) {
  if (rows > 0) {
    std::vector<oauth::Token> list(static_cast<size_t>(rows));
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < rows; ++i) {
      oauth::Token& t = list[static_cast<size_t>(i)];
      t.Signature = "bench-signature-" + std::to_string(i);
      t.Type = "access_token";
      t.RequestID = "bench-request-" + std::to_string(i);
      t.RequestedAt = now;
      t.ClientID = "bench";
      t.Active = true;
      t.UserID = 1000;
    }
    database::ExecWriteTX(global::Context(),
                          [&](database::Tx& tx) { tx.Insert("oauth2_token", list); });
  }
  const oauth::Provider& provider = *api.OauthProvider;
  const std::string sig = provider.signatureOf(kToken);
  const global::Context ctx;
  auto perCall = [&](bool fromDatabase) {
    const int n = fromDatabase ? 2000 : 200000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (fromDatabase) provider.Sessions().Drop(sig);
      benchmark::DoNotOptimize(oauth::SessionFromToken(ctx, provider, "access_token", kToken));
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
               .count() /
           n;
  };
  std::printf("session from a token with %d more token rows stored, one thread, us per call:\n",
              rows);
  std::printf("  checked in the database (two read transactions)   %10.2f\n", perCall(true));
  std::printf("  from memory (no statement)                        %10.2f\n", perCall(false));
}

// A client secret as the configuration stores it (bcrypt).
std::string BcryptOf(const std::string& secret) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  crypt_data data{};
  return crypt_r(secret.c_str(), salt, &data);
}

int Run(const fs::path& dir) {
  global::Global& g = global::G();
  g.Logger = logging::Logger(g.Logger).WithLevel(logging::Level::kWarn);
  g.Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  g.Config.Section(indexer::kElasticSection).Settings =
      std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
  auto& db = g.Config.Section(database::kDBSection);
  db.Driver = "sqlite3";
  db.DSN = (dir / "road.db").string();
  const global::Context root;
  setup::InitIndexDatabaseStorage(root, g, nullptr);
  database::ConnectDatabase(g, root);
  systemconfig::IncCacheID();

  shutdown::Handler sh;
  std::shared_ptr<apiserver::Server> api = apiserver::Server::NewServer(g, sh);
  // A user who logs in with the password grant of the server itself.
  user::UserRow u;
  u.Id = 1000;
  u.OwnerUserId = 1000;
  u.Version = 1;
  u.Type = "ambrel";
  u.UUID = "bench-user";
  u.Login = "bench";
  u.Password = user::hashPassword("sha-512-crypt", "bench pw");
  u.CreatedAt = u.UpdatedAt =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  database::ExecWriteTX(root, [&](database::Tx& tx) { tx.Insert("user", u); });
  auto& oauth2 = g.Config.Section(oauth::kOAuth2ServerSection);
  oauth2.SigningSecret = std::string(32, 'b');
  oauth2.Clients["bench"].Secret = BcryptOf("bench secret");
  api->APIRoutes = &AddRoutes;
  http::Handler full = api->ServeAPI();
  api->SetLocalStatus("");

  http::Router bare;
  bare.Handle("GET", "/api/v1/ping", [](http::Request& req, http::ResponseWriter& w) {
    answer::WriteJSON(w, req, 200, boost::json::value(kAnswer));
  });

  http::engine::Options o;
  o.IoThreads = kCores.ServerCount();
  o.Workers = kCores.ServerCount() * 2;
  http::engine::Server ours(o, full);
  http::engine::Server base(o, bare.AsHandler());
  ours.Listen("127.0.0.1:0");
  base.Listen("127.0.0.1:0");
  bench::Cores::Bind(kCores.server);
  ours.Start();
  base.Start();
  bench::Cores::Bind(kCores.client);

  {
    http::client::Client client;
    http::client::Request r;
    r.Method = "POST";
    r.Url = "http://127.0.0.1:" + std::to_string(ours.Port()) + "/api/oauth2/token";
    r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", "Basic " + crypto::Base64Std("bench:bench%20secret")}};
    r.Body = "grant_type=password&username=bench&password=bench+pw&scope=read";
    http::client::Response resp = client.Do(r);
    if (resp.Status != 200) {
      std::fprintf(stderr, "password grant failed: %d %s\n", resp.Status, resp.Body.c_str());
      return 1;
    }
    kToken = std::string(json::ParseStrict(resp.Body).as_object().at("access_token").as_string());
  }

  if (std::getenv("VYRO_BENCH_BREAKDOWN") != nullptr) Breakdown(*api, full, bare.AsHandler());
  TokenLookups(*api, bench::Env("VYRO_BENCH_TOKEN_ROWS", 100000));

  const int rounds = std::max(1, bench::Env("VYRO_BENCH_ROUNDS", 3));
  const int conns = 64;
  std::printf(
      "servers on cores %s (%d I/O threads, %d spare threads for blocking handlers each), wrk "
      "on cores %s; %d s runs alternating, medians of %d, %d connections; load before: %s\n",
      kCores.server.c_str(), o.IoThreads, o.Workers, kCores.client.c_str(),
      bench::Env("VYRO_BENCH_SECONDS", 10), rounds, conns, bench::LoadAverage().c_str());
  const std::string header = std::string("-H 'Authorization: Bearer ") + kToken + "'";
  std::vector<double> a[3], b[3];
  for (int i = 0; i < rounds; ++i) {
    Figures x = bench::Wrk("http://127.0.0.1:" + std::to_string(ours.Port()) + "/api/v1/ping",
                           conns, header);
    Figures y = bench::Wrk("http://127.0.0.1:" + std::to_string(base.Port()) + "/api/v1/ping",
                           conns, header);
    a[0].push_back(x.rps), a[1].push_back(x.p50), a[2].push_back(x.p99);
    b[0].push_back(y.rps), b[1].push_back(y.p50), b[2].push_back(y.p99);
  }
  Figures x{bench::MedianOr0(a[0]), bench::MedianOr0(a[1]), bench::MedianOr0(a[2])};
  Figures y{bench::MedianOr0(b[0]), bench::MedianOr0(b[1]), bench::MedianOr0(b[2])};
  std::printf("GET /api/v1/ping with a bearer token, small JSON answer\n");
  Row("full road", x);
  Row("bare route", y);
  const double ratio = y.rps > 0 ? x.rps / y.rps : 0;
  const bool ok = ratio >= 0.8;
  std::printf("  ratio road/bare %.2f (target >= 0.80)   %s\n", ratio, ok ? "meets" : "MISSES");
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  ours.Shutdown(std::chrono::seconds(3));
  base.Shutdown(std::chrono::seconds(3));
  global::Context ctx;
  api->shutdownInstance(ctx);
  database::CloseDatabase(g, root);
  return ok ? 0 : 2;
}

}  // namespace road_bench

int main() {
  using namespace road_bench;
  const fs::path dir = fs::temp_directory_path() / ("vyro-bench-road-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int rc = Run(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
