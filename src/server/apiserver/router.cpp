// The API router: the route-registration list, ServeAPI, the "/api/v1"
// catch-all, the root page and the SAML tree.
#include <algorithm>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin_callback.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/global/run.h"
#include "http/compress.h"
#include "http/router.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/apiserver/server.h"
#include "server/oauth/callback_tokens.h"
#include "server/oauth/endpoints.h"
#include "server/oauth/provider.h"
#include "server/oauth/server_config.h"
#include "server/oauth/session.h"
#include "server/oauth/throttle.h"
#include "server/saml/saml.h"

namespace vyro::apiserver {

struct Server::RouterState {
  http::Router root;
};

http::Handler Server::unknownApi() {
  return [this](http::Request& req, http::ResponseWriter& w) {
    writeError(w, req, answer::ErrUnknownEndpointMethod().Endpoint(req.Path).Method(req.Method));
  };
}

void Server::rootPageAPI(http::Request& req, http::ResponseWriter& w) {
  // The request target is the client's text: escaped for the page, and
  // the content type is stated rather than left to sniffing.
  std::string page = "<h1>vyro server</h1>\n<h3>URL: ";
  base::AppendHtmlEscaped(page, base::Quote(req.Target));
  page += "</h3>\n<a href=\"/api/v1/settings\">/api/v1/settings</a>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  DenyFraming(w);
  w.WriteHeader(200);
  w.Write(page);
}

void Server::handleSAML(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // The service provider answers only once identity-provider metadata is
  // loaded.
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->HasSAML() || bc->LoginSAML.IDP.SamlSP == nullptr) {
    http::WritePlainError(w, "404 page not found", 404);
    return;
  }
  saml::ServeHTTP(ctx, *bc->LoginSAML.IDP.SamlSP, req, w);
}

oauth::EndpointHooks Server::oauthHooks() {
  oauth::EndpointHooks hooks;
  hooks.PageLanguages = [](const global::Context& ctx) { return prefLang(ctx).Frontend; };
  hooks.RenderTemplate = [this](const global::Context& ctx, http::ResponseWriter& w,
                                http::Request& req, std::string_view page, boost::json::object data,
                                std::string_view pageBase) {
    renderTemplate(ctx, w, req, page, std::move(data), pageBase);
  };
  return hooks;
}

http::Handler Server::ServeAPI() {
  if (router_) throw base::Panic("ServeAPI called twice");
  router_ = std::make_shared<RouterState>();
  http::Router& root = router_->root;
  root.HeadMatchesGet(false);

  root.Use(prometheusHandler());
  root.Use([](http::Handler next) { return http::Compress(std::move(next)); });
  root.Use([this](http::Handler next) { return logResponse(std::move(next)); });
  root.Use([this](http::Handler next) { return allowAllOrigin(std::move(next)); });
  root.Use([this](http::Handler next) { return cacheControl(std::move(next)); });
  root.Use([this](http::Handler next) { return setBrowserClientCookie(std::move(next)); });
  root.Use([this](http::Handler next) { return setIP(std::move(next)); });
  root.Use([this](http::Handler next) { return recover(std::move(next)); });

  const http::Middleware session = [this](http::Handler next) {
    return setSessionFromToken(std::move(next));
  };

  // OAuth2 and OpenID Connect server: its endpoints come with the token
  // store; the tree is mounted so that its session rule holds already.
  http::Router& oauth2 = root.Mount("/api/oauth2");
  oauth2.Use(session);
  if (!OauthProvider) {
    OauthProvider = std::make_shared<oauth::Provider>(g.Config.Section(oauth::kOAuth2ServerSection),
                                                      g.Config.Vyro.ExternalURL);
  }
  // Plugin callbacks and webhooks of this server's requests get tokens of
  // its provider.
  baseconfig::SetCallbackTokenIssuer(oauth::NewCallbackTokenIssuer(OauthProvider));
  oauth::LoginThrottle::Logins().Configure(g.Config.Section(oauth::kLoginThrottleSection));
  if (!SessionFromToken) SessionFromToken = &oauth::SessionContextFromToken;
  oauth::MountEndpoints(oauth2, OauthProvider, oauthHooks());

  root.HandlePrefix("GET,POST", "/api/saml",
                    answer::Bind([this](const global::Context& ctx, http::Request& req,
                                        http::ResponseWriter& w) { handleSAML(ctx, req, w); }));

  http::Router& v1 = root.Mount("/api/v1");
  v1.Use(session);
  if (APIRoutes) APIRoutes(*this, v1);
  v1.HandlePrefix("", "/", unknownApi());

  http::Router& pages = root.Mount("/api/page");
  registerServerPages(pages, "/api/page/");

  root.HandlePrefix("GET", "/",
                    [this](http::Request& req, http::ResponseWriter& w) { rootPageAPI(req, w); });

  return serveHTTP(root, "api");
}

}  // namespace vyro::apiserver
