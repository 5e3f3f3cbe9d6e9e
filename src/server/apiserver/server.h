// apiserver: the one server record of the process and the request road of
// its HTTP listeners: the request wrapper with the status gate, the request
// cache, the error writer and common pages, the middleware chain, the
// session from an access token, and the API router.
//
// Contract: one Server exists per process (NewServer). Its listeners serve
// requests on any number of threads; the own status and the request cache
// have their own synchronisation, everything else is written on the
// start-up thread before the listeners serve and only read afterwards.
// Every failure that reaches a client goes through writeError; handlers
// throw, they never answer an error themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/global/context_fwd.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "http/cookie.h"
#include "http/handler.h"
#include "http/router.h"
#include "json/codec.h"
#include "loca/language.h"
#include "server/answer/context.h"
#include "server/apiserver/cache_loads.h"

namespace vyro::global {
struct Global;
}
namespace vyro::shutdown {
class Handler;
}
namespace vyro::tasks {
struct BackgroundMaker;
}
namespace vyro::oauth {
class Provider;
struct EndpointHooks;
}  // namespace vyro::oauth

namespace vyro::apiserver {

class Instance;

// The statuses the gate knows; "busy" only the gate itself produces.
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusStartup = "startup";
inline constexpr std::string_view kStatusPurge = "purge";
inline constexpr std::string_view kStatusReindex = "reindex";
inline constexpr std::string_view kStatusBusy = "busy";

// A rendered answer kept for the current cache generation.
struct reqCache {
  std::string contentType;
  std::string data;
  std::string etag;

  // "Content-Type", "Cache-Control: no-cache, must-revalidate"; 304
  // without body and ETag when "If-None-Match" equals etag exactly, else
  // the ETag and the data with status 200.
  void send(http::ResponseWriter& w, const http::Request& req) const;
};

// Turns an access token into the request's context with the session, its
// user and the token; throws when the token or its user is not accepted.
// The OAuth2 package sets it on the server at start-up.
using SessionFromTokenFunc =
    std::function<global::Context(const global::Context& ctx, oauth::Provider* provider,
                                  std::string_view tokenUse, std::string_view token)>;

// The function that adds routes to the "/api/v1" router.
class Server;
using RouteRegistration = std::function<void(Server& s, http::Router& router)>;

class Server {
 public:
  // Sets g, the own status "startup" and an empty answer table, and
  // registers on sh a function that shuts down the handler g holds then.
  static std::shared_ptr<Server> NewServer(global::Global& g, shutdown::Handler& sh);

  // ---- request wrapper and status gate ----------------------------------
  // Sets the router's method-not-allowed handler and returns the handler
  // every request of the listener (name "api", "backend" or "webapp")
  // passes first. The router must outlive the handler.
  http::Handler serveHTTP(http::Router& router, std::string listenerName);
  // A valid vyro.debug.localStatus, else the own status, else the global
  // status of the system configuration in the context, else "ready".
  std::string CompileStatus(const global::Context& ctx) const;
  // The same with the own status already read.
  std::string CompileStatus(const global::Context& ctx, std::string_view localStatus) const;
  // A context for work that outlives its request: log context named name,
  // the cache, the request's session and client address. Throws
  // "getContextBackground failed: ...".
  global::Context getContextBackground(const global::Context& reqCtx, std::string_view name);
  http::Handler methodNotAllowed();

  std::string LocalStatus() const;
  void SetLocalStatus(std::string_view status);

  // ---- request cache -----------------------------------------------------
  // A generation holds the values of the registered cache loads
  // (core/global/cache_load.h) for one cache id. It is valid while the
  // process's current cache id is above 0 and equal to its id; the test
  // takes no lock. A stale generation is rebuilt by one caller at a time;
  // callers that find it stale meanwhile wait for that rebuild and then use
  // its result. A rebuild holds no lock that an answer to a client waits on.
  //
  // The context with the values of the current cache generation, rebuilt
  // first when the cache id changed. Throws the rebuild's failure; a cache
  // id that cannot be read in time throws an error for which
  // IsCacheTimeout is true.
  global::Context cacheContext(const global::Context& ctx);
  static bool IsCacheTimeout(const std::exception& err);
  // Whether the current generation is valid.
  bool checkCache() const;
  // Reads the stored cache id (10 s at most, less when ctx ends sooner)
  // and, unless a generation for it was built meanwhile, runs every load
  // in one read transaction of a background context with ctx's logger and
  // publishes the result as the new generation with empty kept answers. A
  // failed load is rolled back and thrown wrapped with the load's message;
  // the cache then stays stale, so the next caller tries again.
  void updateCache(const global::Context& ctx);
  // The cache id of the current generation (0 before the first load).
  int64_t CacheID() const;
  // Drops the current generation, so that the next caller loads a new one
  // whatever the stored cache id says (a purged database starts counting
  // again).
  void invalidateCache();
  // The kept answer under key, or none; put stores one for the current
  // generation.
  std::optional<reqCache> keptAnswer(const std::string& key);
  void keepAnswer(const std::string& key, reqCache answer);
  // Keeps the answer, built for the generation of cacheID, unless that
  // generation keeps one under key already; returns the one kept. When the
  // current generation is another one, or the generation keeps
  // kMaxKeptAnswers answers already, nothing is kept and the answer is
  // returned as it is.
  reqCache keepFirstAnswer(int64_t cacheID, const std::string& key, reqCache answer);
  static constexpr size_t kMaxKeptAnswers = 256;
  // The plugin list of the current generation, for the minimal context.
  global::Context pluginContext(const global::Context& ctx);

  // ---- error writer, answers, common pages -------------------------------
  void writeError(http::ResponseWriter& w, http::Request& req, const std::exception& err);
  bool writeRedirect(http::ResponseWriter& w, http::Request& req, std::string_view target,
                     const std::map<std::string, std::string>& params);
  void renderPageError(http::ResponseWriter& w, http::Request& req, std::string_view pageBase,
                       const std::exception& err);
  http::Handler renderPageNotFound(std::string pageBase);
  void renderPageServiceUnavailable(http::ResponseWriter& w, http::Request& req,
                                    std::string_view pageBase, std::string_view status);
  void renderPageStatus(http::ResponseWriter& w, http::Request& req, std::string_view pageBase,
                        int status, std::string_view text);
  void renderPageSignOut(http::ResponseWriter& w, http::Request& req, std::string_view pageBase);
  // Renders the page (templates of the resource directory) with the data
  // and the common page data; a failure renders the "error" page instead.
  void renderTemplate(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                      std::string_view page, boost::json::object data, std::string_view pageBase);
  // renderTemplate with the status of the answer. The page is rendered
  // whole before anything is sent, so a failing template leaves no partial
  // page ahead of the error answer; a failing "error" page answers the
  // status with the failure as plain text.
  void renderPage(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                  int status, std::string_view page, boost::json::object data,
                  std::string_view pageBase);

  // ---- middleware ----------------------------------------------------------
  http::Middleware prometheusHandler();
  http::Handler logResponse(http::Handler next);
  http::Handler allowAllOrigin(http::Handler next);
  http::Handler cacheControl(http::Handler next);
  http::Handler setBrowserClientCookie(http::Handler next);
  http::Handler setIP(http::Handler next);
  http::Handler recover(http::Handler next);
  http::Middleware basicAuth(std::map<std::string, std::string> users, std::string staticPrefix);
  http::Handler setSessionFromToken(http::Handler next);

  // ---- periodic workers, connecting and purging the instance --------------
  // Runs the named worker in the calling thread until its context ends or
  // its shutdown function (registered on the instance's shutdown handler)
  // stops it: work at once, then one period after the end of each run.
  void startWorker(const global::Context& ctx, std::string name, std::chrono::milliseconds period,
                   std::function<void(const global::Context&)> work);
  // Starts the worker on a thread of its own, which the instance's shutdown
  // handler joins.
  void goWorker(const global::Context& ctx, std::string name, std::chrono::milliseconds period,
                std::function<void(const global::Context&)> work);
  // Connects database, storage locations, request cache, search client,
  // cache-id poll and workers, each with its shutdown function on a new
  // instance shutdown handler. Returns the context with the cache.
  global::Context ConnectIndexDatabaseStorage(const global::Context& ctx);
  void initIndexer(const global::Context& ctx);
  // Starts the file worker "file <number + 1>" (period 10 s) on a thread
  // of its own; nothing without a file worker hook.
  void startFileWorker(const global::Context& ctx, int number);
  // Wipes search indexes, optionally the stored files, and the database,
  // sets the instance up again (prepare, when given, restores a backup
  // into the emptied database) and reconnects it, under the database lock
  // "global"; a new root password is set when given.
  void purge(const global::Context& ctx, const std::function<void()>& prepare, bool withStorage,
             std::string_view rootPassword);
  void purgeInstance(const global::Context& ctx, bool withStorage);
  void purgeIndex(const global::Context& ctx);
  void purgeStorage(const global::Context& ctx);
  void closeStorage(const global::Context& ctx);
  // Runs the shutdown handler of the instance's current connection
  // (workers, cache-id poll, storage locations, database) and puts a fresh
  // one in its place, so a later call (another purge, the process's stop)
  // finds nothing left to stop instead of running the same handler twice.
  void shutdownInstance(global::Context& ctx);

  // ---- API router ----------------------------------------------------------
  // Builds the router of the listener "api" (once) and returns it wrapped
  // by serveHTTP. The routes of "/api/v1" are those APIRoutes adds, in its
  // order, then the catch-all.
  http::Handler ServeAPI();
  // The "/api/v1" catch-all: UnknownEndpointMethod for the path and method.
  http::Handler unknownApi();
  // The root page: a heading, the request's URL and a link to the settings.
  void rootPageAPI(http::Request& req, http::ResponseWriter& w);
  void handleSAML(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);

  // ---- OAuth2 server and HTML pages ------------------------------------
  // What the OAuth2 endpoints take from this server: the page renderer and
  // the JSON answer.
  oauth::EndpointHooks oauthHooks();
  // The "/api/page" tree (prefix "/api/page/"): its not-found page and the
  // static page files below "/static".
  void registerServerPages(http::Router& router, std::string_view prefix);
  // Serves the files below <resources>/<dirParts...>; the path below the
  // matched route is cleaned as a rooted path, so no request leaves the
  // directory. A missing file gets the not-found page with pageBase.
  http::Handler handleStaticPages(std::string pageBase, std::vector<std::string> dirParts);

  global::Global& g;
  // The OAuth2 authorization server; set when the API router is built.
  std::shared_ptr<oauth::Provider> OauthProvider;
  // Set by the OAuth2 package at start-up; while it is empty every token
  // is rejected.
  SessionFromTokenFunc SessionFromToken;
  // The loads of the request cache, in their order; tests may add their
  // own before the first request.
  std::vector<global::CacheLoad> CacheLoads = RequestCacheLoads();
  // Adds the routes of "/api/v1"; the program sets its one route list
  // (src/cmd) before ServeAPI. Unset, "/api/v1" has the catch-all only.
  RouteRegistration APIRoutes;

 private:
  explicit Server(global::Global& global);
  // Each part keeps its state in its own record, defined in its source
  // file: the own status and the request cache (made by the constructor),
  // the request histogram (made by prometheusHandler), the API router
  // (made by ServeAPI).
  struct CacheState;
  struct MetricsState;
  struct RouterState;
  std::shared_ptr<CacheState> cache_;
  // The instance connection: its shutdown handler and worker threads.
  std::shared_ptr<Instance> instance_ = MakeInstance();
  static std::shared_ptr<Instance> MakeInstance();
  std::shared_ptr<MetricsState> metrics_;
  std::shared_ptr<RouterState> router_;
  // Builds the background contexts of tasks (getContextBackground); every
  // cache generation carries it (tasks::kBackgroundKey).
  std::shared_ptr<tasks::BackgroundMaker> background_;
};

// ---- error writer, pages, middleware: helpers ------------------------------

// The request's context, or a background context before the wrapper ran.
global::Context RequestContext(const http::Request& req);
// The error text as it may travel in a response header: control characters
// (CR, LF, ...) dropped, at most 1000 bytes, never a split UTF-8 sequence.
std::string SafeHeaderText(std::string_view text);
// The static prefix of the pages of the request's listener: "api",
// "backend", else the web application's.
std::string PageBaseOf(const global::Context& ctx);
// The transport attributes of every cookie the server sets: HttpOnly,
// Secure when the request came over TLS, SameSite=Lax (Strict for the
// inspector's, whose path starts with "/inspect").
void SecureCookie(http::Cookie& c, const http::Request& req);

// Forbids other sites to show the HTML answer in a frame (clickjacking).
void DenyFraming(http::ResponseWriter& w);

// Whether the path of a static file request can name a file: no NUL or
// other control character, and no separator hidden as "%2F" or "%5C".
bool StaticPathAllowed(const http::Request& req);

// Answers the file (content type by extension, else sniffed; an ETag of
// its content with 304 for a matching "If-None-Match"); false, with
// nothing written, when it is no readable regular file.
bool ServeStaticFile(http::ResponseWriter& w, const http::Request& req,
                     const std::filesystem::path& file);

// The languages of a page request: the browser client's language, then the
// configured frontend languages (built-in defaults without any); data and
// search languages from the database languages.
struct PrefLang {
  std::vector<loca::LanguageTag> Frontend;
  std::vector<loca::LanguageTag> Data;
  std::vector<loca::LanguageTag> Search;
  std::vector<loca::LanguageTag> FrontendConfig;
};
PrefLang prefLang(const global::Context& ctx);

// Where a request's access token came from.
enum class TokenSource { kNone, kHeader, kQuery, kCookie };
struct RequestToken {
  std::string Token;
  TokenSource Source = TokenSource::kNone;
  // The token cookie of the path's scope as the request sent it, or none.
  std::optional<std::string> Cookie;
};

// The access token of the request: an "Authorization" or
// "X-Vyro-Authorization" value "Bearer <token>" (longer than 10
// characters) first; else, for GET and HEAD, the query value
// "access_token"; else the token cookie of the path's scope (/inspect,
// /docs, /api/v1), even an empty one. A cookie alone authenticates an
// unsafe method only when the request's "Origin" (without one, its
// "Referer") is the external URL or an allowed origin of the API listener:
// a page of another origin cannot act with the browser's cookie.
RequestToken requestToken(const http::Request& req);
// The token of requestToken.
std::string tokenFromRequest(const http::Request& req);

// The client address of a request: the peer's, or, when the peer is one of
// the trusted proxies (addresses or CIDR ranges), the last address of
// "X-Forwarded-For" that is not a trusted proxy itself. Empty when none
// parses.
global::IPAddr ClientAddress(const http::Request& req,
                             const std::vector<std::string>& trustedProxies);

// Adds GET "/settings": the instance's public self-description with the
// server status in "X-Vyro-Status"; it needs no session.
void RegisterSettingsRoutes(Server& s, http::Router& router);

}  // namespace vyro::apiserver
