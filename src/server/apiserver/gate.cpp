// The request wrapper of every listener and its status gate.
#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "http/router.h"
#include "rowsmith/rowsmith.h"
#include "server/apiserver/cache_state.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

namespace {

// What a listener lets through while the status is not "ready".
struct Gate {
  // Compared for equality with the name given to serveHTTP, so a new listener needs its own row in
  // kGates.
  std::string_view listener;
  // Always allowed; also the page base of the service-unavailable page.
  std::string_view staticPrefix;
  // Also allowed while reindexing: exact paths and path prefixes.
  std::span<const std::string_view> reindexExact;
  // Matched as plain text starts, not as path segments: "/api/v1/system" also admits
  // "/api/v1/system/info", while "/inspect/" does not admit "/inspect".
  std::span<const std::string_view> reindexPrefixes;
  // When set, both path lists are skipped and any path passes while reindexing.
  bool reindexAll = false;
};

// The spans in kGates point into these arrays, which therefore need static storage.
constexpr std::array<std::string_view, 3> kApiReindex{"/api/oauth2", "/api/v1/settings",
                                                      "/api/v1/system"};
constexpr std::array<std::string_view, 1> kWebappReindexExact{"/login"};
constexpr std::array<std::string_view, 6> kWebappReindex{"/inspect/",        "/api/oauth2",
                                                         "/oauth2/callback", "/api/page/static",
                                                         "/api/v1/settings", "/api/v1/system"};

constexpr std::array<Gate, 3> kGates{{
    {"api", "/api/page/static/", {}, kApiReindex, false},
    {"webapp", "/page/static/", kWebappReindexExact, kWebappReindex, false},
    {"backend", "/inspect/page/static/", {}, {}, true},
}};

// The reference points into kGates and stays valid for the whole process, so the request handler
// can keep it. An unlisted name throws while the handler is being built, before any request
// arrives.
const Gate& GateOf(std::string_view listener) {
  for (const Gate& gate : kGates) {
    if (gate.listener == listener) return gate;
  }
  throw base::Panic("unavailable, unsupported logserver");
}

// The order decides: static files pass under any status, and the lists count only for "reindex".
// For "api", "/api/oauth2/token" is refused during "purge" and passes during "reindex".
bool Allowed(const Gate& gate, std::string_view status, std::string_view path) {
  if (path.starts_with(gate.staticPrefix)) return true;
  if (status != kStatusReindex) return false;
  if (gate.reindexAll) return true;
  for (std::string_view exact : gate.reindexExact) {
    if (path == exact) return true;
  }
  for (std::string_view prefix : gate.reindexPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// The typed settings of a server without its cache: the default database
// languages and their tags as frontend languages. Shared read-only.
std::shared_ptr<baseconfig::BaseConfig> MinimalBaseConfig() {
  // Built once on the first call; all later requests share this object, so a change made through
  // the pointer would show in all of them.
  static const std::shared_ptr<baseconfig::BaseConfig> bc = [] {
    auto out = std::make_shared<baseconfig::BaseConfig>();
    out->DatabaseLanguages = baseconfig::DefaultLanguageConfigs();
    out->FrontendLanguages = out->DatabaseLanguages.Tags();
    return out;
  }();
  return bc;
}

// The request target for the log: the path and the query with its secret
// values masked.
std::string LoggedURL(const http::Request& req) {
  if (req.RawQuery.empty()) return req.Path;
  return req.Path + "?" + global::LogQuery(req.RawQuery);
}

}  // namespace

// Loads the own status anew. serveHTTP calls the other overload with the value it has already
// read, so that its choice of branch and the resulting status cannot disagree.
std::string Server::CompileStatus(const global::Context& ctx) const {
  return CompileStatus(ctx, *cache_->localStatus.load());
}

// The first non-empty source wins: a valid debug value, the own status, the system config's
// GlobalStatus, then "ready". An own status of "" with a GlobalStatus of "reindex" gives
// "reindex".
std::string Server::CompileStatus(const global::Context& ctx, std::string_view localStatus) const {
  std::string status(localStatus);
  const std::string& debug = g.Config.Vyro.Debug.LocalStatus;
  if (!debug.empty()) {
    // Only these three can be forced; "ready" or "busy" as a debug value ends in the error branch
    // and leaves the own status in force.
    if (debug == kStatusPurge || debug == kStatusReindex || debug == kStatusStartup) {
      g.Log(ctx).Warn().Msgf("vyro.debug.localStatus %q set", debug);
      status = debug;
    } else {
      g.Log(ctx).Error().Msgf("Unable to set vyro.debug.localStatus %q: unknown status", debug);
    }
  }
  if (status.empty()) {
    if (const systemconfig::Config* sc = ctx.Find(systemconfig::kSystemConfigKey)) {
      status = sc->GlobalStatus;
    }
  }
  if (status.empty()) status = kStatusReady;
  return status;
}

http::Handler Server::serveHTTP(http::Router& router, std::string listenerName) {
  router.MethodNotAllowed(methodNotAllowed());
  // Looked up before the capture below moves listenerName away. The router is captured by
  // reference and must outlive the returned handler.
  const Gate& gate = GateOf(listenerName);
  return [this, &router, &gate, name = std::move(listenerName)](http::Request& req,
                                                                http::ResponseWriter& w) {
    // The engine owns the body stream and closes it after the handler.
    const global::Context* given = answer::FindContext(req);
    global::Context ctx = g.LogContext(given ? *given : global::Context::Background(), name);
    if (g.Log(ctx).Enabled(logging::Level::kTrace)) {
      g.Log(ctx)
          .Trace()
          .Str("Path", LoggedURL(req))
          .Str("Method", req.Method)
          .Msg("Request started");
    }
    ctx = database::WithTxTracker(ctx);

    std::string status;
    const std::shared_ptr<rowsmith::DB>& db = g.DB;
    // Read once: a change while the request runs takes effect on the next.
    const std::shared_ptr<const std::string> local = cache_->localStatus.load();
    // With an own status set, or without an open database, the request does not touch the cache
    // and runs on the minimal settings.
    if (!local->empty() || !db || db->IsClosed()) {
      ctx = pluginContext(ctx.With(baseconfig::kBaseConfigKey, MinimalBaseConfig()));
      status = CompileStatus(ctx, *local);
    } else {
      // The request is already over, so nothing is written.
      if (ctx.Done()) return;
      try {
        ctx = cacheContext(ctx);
        status = CompileStatus(ctx, *local);
      } catch (const std::exception& e) {
        // Only a cache timeout turns into "busy"; other failures are answered at once. The context
        // is attached first because writeError is given the request, not ctx.
        if (!IsCacheTimeout(e)) {
          answer::SetContext(req, ctx);
          writeError(w, req, e);
          return;
        }
        // Set before the gate decides, so both a static file and the unavailable page carry it.
        w.Header().Set("Retry-After", "5");
        status = kStatusBusy;
      }
    }

    // Has to come before the router runs: middlewares and handlers look the context up through the
    // request.
    answer::SetContext(req, ctx);
    if (status == kStatusReady) {
      router.Serve(req, w);
    } else if (status == kStatusPurge || status == kStatusReindex || status == kStatusStartup ||
               status == kStatusBusy) {
      if (Allowed(gate, status, req.Path)) {
        router.Serve(req, w);
      } else {
        renderPageServiceUnavailable(w, req, gate.staticPrefix, status);
      }
    } else {
      // Reached by a text outside the known set, for instance from GlobalStatus. Static paths get
      // this 500 too, since Allowed is not asked.
      http::WritePlainError(w, "Unknown status " + status, 500);
    }
  };
}

}  // namespace vyro::apiserver
