// The password grant and a request with its token through a real engine
// listener serving the API router.
#include <gtest/gtest.h>

#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "crypto/base64.h"
#include "db/setup/schema_testing.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/oauth_testing.h"
#include "server/oauth/server_config.h"

namespace vyro::apiserver {
namespace {

// A route of this test binary: the login of the request's session user.
void AddRoadWhoAmI(Server& srv, http::Router& r) {
  r.Get("/oauth-test/whoami",
        answer::Bind([](const global::Context& ctx, http::Request&, http::ResponseWriter& w) {
          const user::Session* s = user::SessionFromContext(ctx);
          w.Write(s != nullptr && s->User != nullptr ? *s->User->Login : "-");
        }));
  RegisterSettingsRoutes(srv, r);
}

struct Road : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

class OauthRoad : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    user::UserRow u;
    u.Id = 1;
    u.OwnerUserId = 1;
    u.Version = 1;
    u.Type = "ambrel";
    u.UUID = "uuid-ada";
    u.Login = "ada";
    u.Password = user::hashPassword("sha-512-crypt", "ada pw");
    u.CreatedAt = u.UpdatedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { tx.Insert("user", u); });

    auto& cfg = global::G().Config.Section(oauth::kOAuth2ServerSection);
    oldOAuth_ = cfg;
    cfg.SigningSecret = std::string(32, 'z');
    cfg.Clients["web"].Secret = oauth::testing::Bcrypt("web secret");

    global::G().Config.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<Road>();
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown(std::chrono::seconds(2));
    road_.reset();
    global::G().Config.Section(oauth::kOAuth2ServerSection) = oldOAuth_;
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
  }

  std::unique_ptr<database::testing::TestDB> db_;
  oauth::ConfigOAuth2Server oldOAuth_;
  std::unique_ptr<Road> road_;
  std::unique_ptr<http::engine::Server> engine_;
};

TEST_P(OauthRoad, PasswordGrantThenApiRequest) {
  Server& srv = *road_->srv;
  srv.SetLocalStatus("");
  srv.APIRoutes = &AddRoadWhoAmI;
  http::Handler api = srv.ServeAPI();
  http::engine::Options opts;
  opts.IoThreads = 1;
  opts.Workers = 2;
  engine_ = std::make_unique<http::engine::Server>(opts, api);
  engine_->Listen("127.0.0.1:0");
  engine_->Start();
  const std::string base = "http://" + engine_->Addr();
  http::client::Client client;

  auto post = [&](std::string body, std::string basic) {
    http::client::Request r;
    r.Method = "POST";
    r.Url = base + "/api/oauth2/token";
    r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!basic.empty()) r.Headers.push_back({"Authorization", "Basic " + basic});
    r.Body = std::move(body);
    return client.Do(r);
  };
  const std::string webBasic = crypto::Base64Std("web:web%20secret");

  auto bad = post("grant_type=password&username=ada&password=wrong&scope=read", webBasic);
  EXPECT_EQ(bad.Status, 400) << bad.Body;
  EXPECT_EQ(json::ParseStrict(bad.Body).as_object().at("error"), "invalid_grant");
  auto noClient = post(
      "grant_type=password&username=ada&password=ada+pw&client_id=web&"
      "client_secret=guess",
      "");
  EXPECT_EQ(noClient.Status, 401) << noClient.Body;

  auto ok = post("grant_type=password&username=ada&password=ada+pw&scope=read", webBasic);
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  EXPECT_EQ(ok.Get("Cache-Control"), "no-store");
  boost::json::object t = json::ParseStrict(ok.Body).as_object();
  const std::string token(t.at("access_token").as_string());
  EXPECT_EQ(t.at("token_type"), "bearer");
  EXPECT_EQ(t.at("expires_in"), 86400);

  auto who = [&](std::string authorization) {
    http::client::Request r;
    r.Method = "GET";
    r.Url = base + "/api/v1/oauth-test/whoami";
    if (!authorization.empty()) r.Headers = {{"Authorization", std::move(authorization)}};
    return client.Do(r).Body;
  };
  EXPECT_EQ(who("Bearer " + token), "ada");
  EXPECT_EQ(who(""), "-");
  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(who("Bearer " + tampered), "-");
}

INSTANTIATE_TEST_SUITE_P(Drivers, OauthRoad, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::apiserver
