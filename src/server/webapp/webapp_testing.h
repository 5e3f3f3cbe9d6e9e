// Test support for the web application listener: a server record with the
// OAuth2 client "webapp" (secret "webapp secret") registered for the
// listener's callback, its API listener, and the web application listener
// on a loopback port whose address is also the external URL; the front end
// is the stand-in of tests/frontend. For tests only (header only; link
// vyro_webapp, vyro_apiserver, http_engine). Make the database first.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/indexer/elastic_config.h"
#include "base/test_process.h"
#include "core/global/global.h"
#include "http/engine/server.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/oauth_testing.h"
#include "server/oauth/server_config.h"
#include "server/webapp/webapp.h"

namespace vyro::webapp::testing {

class WebappRig {
 public:
  // With a backend proxy target when backend is not empty; with is called
  // on the listener's configuration before the listener is built.
  explicit WebappRig(std::string backend = "",
                     const std::function<void(httpserver::ConfigWebapp&)>& with = {}) {
    global::Global& g = global::G();
    oldOAuth_ = g.Config.Section(oauth::kOAuth2ServerSection);
    oldWeb_ = g.Config.Section(httpserver::kWebappSection);
    oldExternal_ = g.Config.Vyro.ExternalURL;
    port = base::test::FreePort();
    external = "http://127.0.0.1:" + std::to_string(port);
    g.Config.Vyro.ExternalURL = external;
    auto& oauth = g.Config.Section(oauth::kOAuth2ServerSection);
    oauth.SigningSecret = std::string(32, 's');
    oauth.Clients["webapp"].Secret = oauth::testing::Bcrypt("webapp secret");
    oauth.Clients["webapp"].RedirectURIs = {external + "/oauth2/callback"};
    oauth.Clients["oidc"].Secret = oauth::testing::Bcrypt("oidc secret");
    oauth.Clients["oidc"].RedirectURIs = {"http://127.0.0.1:9/cb"};
    g.Config.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";

    road_ = std::make_unique<Road>();
    g.LoadLoca();
    road_->srv->SetLocalStatus("");
    api = std::make_unique<apiserver::testing::ApiListener>(
        *road_->srv, apiserver::testing::ApiListener::Small());
    auto& web = g.Config.Section(httpserver::kWebappSection);
    web.Path = std::string(VYRO_SOURCE_DIR) + "/tests/frontend";
    web.OAuth2 = {"webapp", "webapp secret"};
    web.ReverseProxy.API = api->URL("");
    web.ReverseProxy.Backend = std::move(backend);
    if (with) with(web);
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 4;
    engine_ = std::make_unique<http::engine::Server>(opts, ServeWebapp(*road_->srv));
    engine_->Listen("127.0.0.1:" + std::to_string(port));
    engine_->Start();
  }
  ~WebappRig() {
    engine_->Shutdown(std::chrono::seconds(2));
    api.reset();
    road_.reset();
    global::Global& g = global::G();
    g.Config.Section(oauth::kOAuth2ServerSection) = oldOAuth_;
    g.Config.Section(httpserver::kWebappSection) = oldWeb_;
    g.Config.Vyro.ExternalURL = oldExternal_;
    g.Config.Section(indexer::kElasticSection).Settings.clear();
  }
  WebappRig(const WebappRig&) = delete;
  WebappRig& operator=(const WebappRig&) = delete;

  apiserver::Server& Srv() { return *road_->srv; }

  uint16_t port = 0;
  std::string external;
  std::unique_ptr<apiserver::testing::ApiListener> api;

 private:
  struct Road : apiserver::testing::RoadTest {
    using RoadTest::srv;
    void TestBody() override {}
  };
  oauth::ConfigOAuth2Server oldOAuth_;
  httpserver::ConfigWebapp oldWeb_;
  std::string oldExternal_;
  std::unique_ptr<Road> road_;
  std::unique_ptr<http::engine::Server> engine_;
};

}  // namespace vyro::webapp::testing
