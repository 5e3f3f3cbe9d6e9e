// The API's token cookie in a real browser: headless Chromium holds the
// cookie that a request with the bearer header set, and a page of another
// origin on the same host posts a form to the API with it. The API refuses
// to act on the cookie alone for that post and acts for a page of its own
// origin.
//
// The browser runs with --no-sandbox only because the tests run as root,
// where Chromium refuses its sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <unistd.h>

#include "base/test_process.h"
#include "core/database/db_testing.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/groupapi/endpoints.h"
#include "webdriver.h"

namespace vyro::apiserver {
namespace {

using browser_testing::kChromeDriver;
using browser_testing::kChromium;
using browser_testing::WebDriver;

struct CsrfRoad : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

class CookieBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/setup)";
    ASSERT_EQ(access(kChromeDriver, X_OK), 0) << kChromeDriver << " is missing (scripts/setup)";
    dir_ = ::testing::TempDir() + "/cookie_browser_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    acl::SystemRights root;
    root["system.root"] = acl::SystemRight{};
    testing::AddLoginUser(1, "root", "root pw", root, "system", "system:root");
    systemconfig::IncCacheID();
    global::G().Config.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<CsrfRoad>();
    road_->srv->SetLocalStatus("");
    road_->srv->APIRoutes = [](Server& s, http::Router& v1) {
      groupapi::RegisterGroupRoutes(v1);
      RegisterSettingsRoutes(s, v1);
    };
    api_ = std::make_unique<testing::ApiListener>(*road_->srv, testing::ApiListener::Small());
    oldExternal_ = global::G().Config.Vyro.ExternalURL;
    global::G().Config.Vyro.ExternalURL = api_->URL("");

    // The other origin: a page that posts a form to the API at once. A
    // "text/plain" form needs no permission of the API to be sent.
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 1;
    const std::string action = api_->URL("/api/v1/group");
    other_ = std::make_unique<http::engine::Server>(
        opts, [action](http::Request&, http::ResponseWriter& w) {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.Write(R"(<!doctype html><title>other</title>
            <form id="f" method="POST" enctype="text/plain" action=")" +
                  action + R"(">
            <input name='[{"group": {"_version": 1, "name": "from other' value='"}}]'></form>
            <script>document.getElementById("f").submit();</script>)");
        });
    other_->Listen("127.0.0.1:0");
    other_->Start();
  }
  void TearDown() override {
    if (other_) other_->Shutdown(std::chrono::seconds(2));
    api_.reset();
    road_.reset();
    global::G().Config.Vyro.ExternalURL = oldExternal_;
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  int64_t Groups(const std::string& name) {
    return db_->Count("SELECT COUNT(*) FROM \"group\" WHERE name = '" + name + "'");
  }

  std::string dir_;
  std::unique_ptr<database::testing::TestDB> db_;
  testing::WebClientScope webClient_;
  std::unique_ptr<CsrfRoad> road_;
  std::unique_ptr<testing::ApiListener> api_;
  std::unique_ptr<http::engine::Server> other_;
  std::string oldExternal_;
};

TEST_F(CookieBrowser, CrossOriginFormPostIsRefusedSameOriginPostIsServed) {
  const std::string token = testing::PasswordToken(*api_, "root", "root pw");
  ASSERT_FALSE(token.empty());
  WebDriver b(dir_);

  // A page of the API's origin asks with the header: the browser keeps the
  // cookie.
  b.Go(api_->URL("/api/v1/settings"));
  const boost::json::value status = b.Script(
      "var x = new XMLHttpRequest(); x.open('GET', '/api/v1/group', false);"
      "x.setRequestHeader('Authorization', 'Bearer " +
      token + "'); x.send(); return x.status + ' ' + x.responseText;");
  ASSERT_EQ(std::string(status.as_string()).substr(0, 4), "200 ") << status;

  b.Go("http://127.0.0.1:" + std::to_string(other_->Port()) + "/");
  std::string landed;
  for (int i = 0; i < 100 && landed.rfind(api_->URL("/api/v1/group"), 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    landed = b.Url();
  }
  ASSERT_EQ(landed, api_->URL("/api/v1/group")) << "the form was posted";
  const std::string shown(b.Script("return document.body.innerText;").as_string());
  EXPECT_NE(shown.find("AuthSessRequired"), std::string::npos) << shown;
  EXPECT_EQ(Groups("from other="), 0) << "the other origin acted with the cookie";

  // The API's own origin with the cookie alone.
  b.Go(api_->URL("/api/v1/settings"));
  const boost::json::value own = b.Script(
      "var x = new XMLHttpRequest(); x.open('POST', '/api/v1/group', false);"
      "x.setRequestHeader('Content-Type', 'application/json');"
      "x.send('[{\"group\": {\"_version\": 1, \"name\": \"same origin\"}}]'); return x.status;");
  EXPECT_EQ(own.to_number<int64_t>(), 200);
  EXPECT_EQ(Groups("same origin"), 1);
}

}  // namespace
}  // namespace vyro::apiserver
