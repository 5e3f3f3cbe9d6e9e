/*
 * Fills the routers of the API and of the backend by passing them to the endpoint packages, one
 * call per group of routes. Where a package needs something from the server, such as page
 * rendering, purging, kept answers or token sessions, it gets a lambda that calls the server.
 * These lambdas hold the server by reference and run when requests arrive, so the server has to
 * outlive both routers. The token lambdas also need the server's OAuth provider and session
 * function, which AddInspectRoutes fills in when they are missing.
 */
#include "cmd/routes.h"

#include "cmd/reindex.h"

#include "core/global/context.h"
#include "http/router.h"
#include "server/aclapi/endpoints.h"
#include "server/apiserver/server.h"
#include "server/backupapi/endpoints.h"
#include "server/collectionapi/endpoints.h"
#include "server/configapi/config_api.h"
#include "server/datamodelapi/datamodelapi.h"
#include "server/dbapi/endpoints.h"
#include "server/dbinfoapi/endpoints.h"
#include "server/deeplinkapi/deeplinkapi.h"
#include "server/docs/docs.h"
#include "server/eventapi/endpoints.h"
#include "server/exportapi/endpoints.h"
#include "server/groupapi/endpoints.h"
#include "server/inspectapi/inspect.h"
#include "server/mappingapi/endpoints.h"
#include "server/messageapi/endpoints.h"
#include "server/oaiapi/endpoints.h"
#include "server/oauth/provider.h"
#include "server/oauth/server_config.h"
#include "server/oauth/session.h"
#include "server/objecttypeapi/endpoints.h"
#include "server/pluginapi/bundle.h"
#include "server/pluginapi/endpoints.h"
#include "server/poolapi/endpoints.h"
#include "server/publishapi/endpoints.h"
#include "server/searchapi/endpoints.h"
#include "server/systemapi/endpoints.h"
#include "server/tagapi/endpoints.h"
#include "server/transitionapi/transitionapi.h"
#include "server/userapi/userapi.h"
#include "server/uxoapi/endpoints.h"
#include "server/webdavapi/webdavapi.h"

namespace vyro::cmd {

// The order of the calls is part of the behaviour: where two patterns fit the same path, moving a
// call can change which handler answers.
void AddAPIRoutes(apiserver::Server& s, http::Router& v1) {
  collectionapi::RegisterCollectionRoutes(v1);
  configapi::RegisterConfigRoutes(v1);
  groupapi::RegisterGroupRoutes(v1);
  datamodelapi::RegisterL10nRoutes(v1);
  dbapi::RegisterDbRoutes(v1);
  dbinfoapi::RegisterDbInfoRoutes(v1);
  datamodelapi::RegisterMaskRoutes(v1);
  poolapi::RegisterPoolRoutes(v1);
  eventapi::RegisterEventRoutes(v1);
  // The page data arrives by value and is moved on, so the renderer takes it over without a copy.
  exportapi::RegisterExportRoutes(
      v1, [&s](const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
               std::string_view page, boost::json::object data, std::string_view pageBase) {
        s.renderTemplate(ctx, w, req, page, std::move(data), pageBase);
      });
  messageapi::RegisterMessageRoutes(v1);
  oaiapi::RegisterOAIRoutes(v1);
  deeplinkapi::RegisterDeepLinkRoutes(v1);
  publishapi::RegisterPublishRoutes(v1);
  objecttypeapi::RegisterObjecttypeRoutes(v1);
  // The hooks split a bundle request in two: SendKept tries an answer kept under the key, and
  // KeepAndSend stores and sends a freshly built one. CacheID is asked for through a function, so
  // the caller gets the value current at that moment and can pass it back to KeepAndSend with the
  // bundle built under it.
  pluginapi::RegisterBundleRoutes(
      v1, {.CacheID = [&s] { return s.CacheID(); },
           .SendKept =
               [&s](const std::string& key, http::Request& req, http::ResponseWriter& w) {
                 // The optional is held in a local value, so the answer stays alive until send has
                 // finished.
                 const std::optional<apiserver::reqCache> kept = s.keptAnswer(key);
                 if (kept) kept->send(w, req);
                 // False means that nothing was written to the response, so the caller still has
                 // to answer.
                 return kept.has_value();
               },
           .KeepAndSend = [&s](int64_t cacheID, const std::string& key, pluginapi::Bundle b,
                               http::Request& req, http::ResponseWriter& w) {
             // What goes out is the answer that keepFirstAnswer returns, not the bundle, whose
             // three parts have been moved away by then.
             s.keepFirstAnswer(cacheID, key,
                               {std::move(b.ContentType), std::move(b.Data), std::move(b.ETag)})
                 .send(w, req);
           }});
  pluginapi::RegisterPluginRoutes(v1);
  aclapi::RegisterRightRoutes(v1);
  datamodelapi::RegisterSchemaRoutes(
      v1, [&s](const global::Context& ctx) { return s.cacheContext(ctx); });
  searchapi::RegisterSearchRoutes(v1);
  apiserver::RegisterSettingsRoutes(s, v1);
  // The system routes get the purge and the reindex as functions. The purge passes nullptr as its
  // second argument, since there is no preparing step here, unlike in the inspector's PurgeWith.
  systemapi::RegisterSystemRoutes(
      v1,
      [&s](const global::Context& ctx, bool withStorage, std::string_view rootPassword) {
        s.purge(ctx, nullptr, withStorage, rootPassword);
      },
      IndexAll);
  backupapi::RegisterBackupRoutes(v1);
  tagapi::RegisterTagRoutes(v1);
  transitionapi::RegisterTransitionRoutes(v1);
  uxoapi::RegisterUxoRoutes(v1);
  userapi::RegisterUserRoutes(v1);
  // The session function and the provider are looked up for each token, not when the route is
  // added, so they may be set later but must be there before the first token arrives.
  webdavapi::RegisterWebDAVRoutes(
      v1, {.SessionFromToken = [&s](const global::Context& ctx, std::string_view token) {
        return s.SessionFromToken(ctx, s.OauthProvider.get(), "access_token", token);
      }});
  mappingapi::RegisterMappingRoutes(v1);
}

void AddInspectRoutes(apiserver::Server& s, http::Router& backend) {
  const auto& cfg = s.g.Config;
  // A provider that is already set is kept, so the API and the inspector check tokens against the
  // same one. A new one is made from the OAuth2 section and the external URL.
  if (!s.OauthProvider) {
    s.OauthProvider = std::make_shared<oauth::Provider>(cfg.Section(oauth::kOAuth2ServerSection),
                                                        cfg.Vyro.ExternalURL);
  }
  // A session function set earlier stays in force; the default goes in only when there is none.
  if (!s.SessionFromToken) s.SessionFromToken = &oauth::SessionContextFromToken;
  inspectapi::Hooks hooks;
  hooks.SessionFromToken = [&s](const global::Context& ctx, std::string_view token) {
    return s.SessionFromToken(ctx, s.OauthProvider.get(), "access_token", token);
  };
  hooks.TokenFromRequest = &apiserver::tokenFromRequest;
  hooks.WriteError = [&s](http::ResponseWriter& w, http::Request& req, const std::exception& e) {
    s.writeError(w, req, e);
  };
  // Status pages and static pages are tied to "backend" here, so the inspector need not know which
  // set of pages it belongs to.
  hooks.RenderStatus = [&s](http::ResponseWriter& w, http::Request& req, int status,
                            std::string_view text) {
    s.renderPageStatus(w, req, "backend", status, text);
  };
  hooks.RenderPage = [&s](const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                          std::string_view page, boost::json::object data,
                          std::string_view pageBase) {
    s.renderTemplate(ctx, w, req, page, std::move(data), pageBase);
  };
  hooks.StaticPages = [&s](std::vector<std::string> dirParts) {
    return s.handleStaticPages("backend", std::move(dirParts));
  };
  // Goes through the same SystemPurge handler as an HTTP endpoint, which takes the request and the
  // response itself and gets the server's purge as a function.
  hooks.Purge = [&s](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
    systemapi::SystemPurge(
        [&s](const global::Context& c, bool withStorage, std::string_view rootPassword) {
          s.purge(c, nullptr, withStorage, rootPassword);
        },
        ctx, req, w);
  };
  hooks.Reindex = IndexAll;
  // For a purge started from inspector code: it hands on the caller's prepare step and gives an
  // empty root password, where the Purge hook passes no prepare step and the password it receives.
  hooks.PurgeWith = [&s](const global::Context& ctx, const std::function<void()>& prepare,
                         bool withStorage) { s.purge(ctx, prepare, withStorage, ""); };
  hooks.CacheContext = [&s](const global::Context& ctx) { return s.cacheContext(ctx); };
  // The hooks are moved away here, so each of them has to be set above this line.
  inspectapi::inspectRegisterRoutes(backend.Mount("/inspect"), "/inspect/", std::move(hooks));
  // Started before the "/docs" route is added, with a log context of its own, as no request
  // context exists yet.
  docs::StartReleaseCache(s.g.LogContext(global::Context(), "docs"));
  backend.HandlePrefix("GET", "/docs", [&s](http::Request& req, http::ResponseWriter& w) {
    // An exception from the documentation becomes the server's error answer here instead of
    // leaving the handler.
    try {
      docs::Serve(w, req, "/docs");
    } catch (const std::exception& e) {
      s.writeError(w, req, e);
    }
  });
}

}  // namespace vyro::cmd
