// The login form in a real browser: headless Chromium, driven over
// WebDriver by chromedriver, walks the authorization-code flow with PKCE
// against a real engine listener serving the API router, lands on the
// client's own listener with a code, and the code is exchanged with curl.
//
// The browser runs with --no-sandbox only because the tests run as root,
// where Chromium refuses its sandbox.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <unistd.h>

#include "api/user/password.h"
#include "api/user/user.h"
#include "base/query.h"
#include "base/test_process.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "crypto/base64.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";
// A verifier and its S256 challenge, computed outside this code base.
constexpr const char* kBrowserVerifier = "dBjftJeZ4CVP-mJ0kzR5BImWbdPBa31Ef-Qr-Ia6bSw";
constexpr const char* kBrowserChallenge = "jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A decoded 8-bit RGB or RGBA PNG without interlacing (what Chromium's
// screenshots are); anything else throws.
struct BrowserPng {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> pixels;  // rows of width * channels bytes

  uint32_t Rgb(uint32_t x, uint32_t y) const {
    const uint8_t* p = &pixels[(size_t(y) * width + x) * channels];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }

  static BrowserPng Decode(std::string_view data) {
    auto be32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at);
      return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    if (data.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
      throw std::runtime_error("not a PNG");
    }
    BrowserPng img;
    std::string idat;
    for (size_t at = 8; at + 12 <= data.size();) {
      const uint32_t len = be32(at);
      const std::string_view type = data.substr(at + 4, 4);
      if (at + 12 + len > data.size()) throw std::runtime_error("truncated chunk");
      const std::string_view body = data.substr(at + 8, len);
      if (type == "IHDR") {
        img.width = be32(at + 8);
        img.height = be32(at + 12);
        const int depth = uint8_t(body[8]), color = uint8_t(body[9]), interlace = uint8_t(body[12]);
        if (depth != 8 || (color != 2 && color != 6) || interlace != 0) {
          throw std::runtime_error("unsupported PNG kind");
        }
        img.channels = color == 6 ? 4 : 3;
      } else if (type == "IDAT") {
        idat.append(body);
      }
      at += 12 + len;
    }
    const size_t stride = size_t(img.width) * img.channels;
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf rawLen = raw.size();
    if (img.channels == 0 ||
        uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
            Z_OK ||
        rawLen != raw.size()) {
      throw std::runtime_error("bad PNG image data");
    }
    img.pixels.resize(stride * img.height);
    const size_t bpp = img.channels;
    for (size_t y = 0; y < img.height; ++y) {
      const uint8_t filter = raw[y * (stride + 1)];
      const uint8_t* in = &raw[y * (stride + 1) + 1];
      uint8_t* out = &img.pixels[y * stride];
      const uint8_t* up = y > 0 ? out - stride : nullptr;
      for (size_t i = 0; i < stride; ++i) {
        const int a = i >= bpp ? out[i - bpp] : 0;
        const int b = up ? up[i] : 0;
        const int c = up && i >= bpp ? up[i - bpp] : 0;
        int pred = 0;
        switch (filter) {
          case 0:
            break;
          case 1:
            pred = a;
            break;
          case 2:
            pred = b;
            break;
          case 3:
            pred = (a + b) / 2;
            break;
          case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                      pc = std::abs(p - c);
            pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
          }
          default:
            throw std::runtime_error("bad PNG filter");
        }
        out[i] = uint8_t(in[i] + pred);
      }
    }
    return img;
  }
};

// chromedriver started by this test, and one browser session of it. Every
// call throws std::runtime_error with the driver's answer when it fails.
class WebDriver {
 public:
  explicit WebDriver(const std::string& dir) {
    port_ = base::test::FreePort();
    driver_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{kChromeDriver, "--port=" + std::to_string(port_)},
        std::vector<std::string>{}, dir + "/chromedriver.log");
    if (!driver_->Started()) throw std::runtime_error("cannot start chromedriver");
    for (int i = 0; i < 100; ++i) {
      try {
        if (Call("GET", "/status").at("ready") == true) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    boost::json::value caps = json::ParseStrict(R"({"capabilities": {"alwaysMatch": {
      "browserName": "chrome",
      "goog:chromeOptions": {"binary": ")" + std::string(kChromium) +
                                                R"(", "args": [
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        "--no-first-run", "--password-store=basic", "--hide-scrollbars",
        "--window-size=800,600", "--user-data-dir=)" +
                                                dir + R"(/profile"]}}}})");
    session_ = std::string(Call("POST", "/session", caps).at("sessionId").as_string());
    Call("POST", S("/timeouts"), json::ParseStrict(R"({"implicit": 5000, "pageLoad": 20000})"));
  }
  ~WebDriver() {
    if (!session_.empty()) {
      try {
        Call("DELETE", S(""));
      } catch (const std::exception&) {
      }
    }
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // The "value" of the driver's answer.
  boost::json::value Call(const std::string& method, const std::string& path,
                          const boost::json::value& body = nullptr) {
    http::client::Request req;
    req.Method = method;
    req.Url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (method == "POST") {
      req.Body = json::Write(body.is_null() ? boost::json::value(boost::json::object()) : body);
      req.Headers.push_back({"Content-Type", "application/json"});
    }
    http::client::Options opts;
    opts.Timeout = std::chrono::seconds(30);
    const http::client::Response res = http::client::Client(opts).Do(req);
    if (res.Status != 200) {
      throw std::runtime_error(method + " " + path + ": " + std::to_string(res.Status) + " " +
                               res.Body);
    }
    return json::ParseStrict(res.Body).as_object().at("value");
  }
  std::string S(const std::string& path) const { return "/session/" + session_ + path; }

  void Go(const std::string& url) { Call("POST", S("/url"), {{"url", url}}); }
  std::string Url() { return std::string(Call("GET", S("/url")).as_string()); }
  std::string Find(const std::string& css) {
    boost::json::value v = Call("POST", S("/element"), {{"using", "css selector"}, {"value", css}});
    return std::string(v.at(kElementKey).as_string());
  }
  void Type(const std::string& css, const std::string& text) {
    Call("POST", S("/element/" + Find(css) + "/value"), {{"text", text}});
  }
  void Click(const std::string& css) { Call("POST", S("/element/" + Find(css) + "/click")); }
  boost::json::value Script(const std::string& script) {
    return Call("POST", S("/execute/sync"), {{"script", script}, {"args", boost::json::array()}});
  }
  std::string Screenshot() {
    return crypto::Base64StdDecode(Call("GET", S("/screenshot")).as_string());
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<base::test::Background> driver_;
  std::string session_;
};

struct BrowserRoad : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

// The SQLite database only: the browser's side of the flow (form, cookie,
// form token, redirects) does not depend on the driver, and the stored
// side of the same flow runs on both drivers in the API server's tests.
class LoginBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/setup)";
    ASSERT_EQ(access(kChromeDriver, X_OK), 0) << kChromeDriver << " is missing (scripts/setup)";
    dir_ = ::testing::TempDir() + "/login_browser_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);

    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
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
    systemconfig::IncCacheID();

    // The client application's own listener: it keeps the query of its
    // callback (the browser asks for other paths too, such as its icon).
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 1;
    client_ = std::make_unique<http::engine::Server>(
        opts, [this](http::Request& req, http::ResponseWriter& w) {
          if (req.Path == "/cb") {
            std::lock_guard lock(mu_);
            clientQuery_ = req.RawQuery;
          }
          w.Write("<!doctype html><title>client</title><p>signed in</p>");
        });
    client_->Listen("127.0.0.1:0");
    client_->Start();
    callback_ = "http://127.0.0.1:" + std::to_string(client_->Port()) + "/cb";

    auto& cfg = global::G().Config.Section(config::kOAuth2ServerSection);
    oldOAuth_ = cfg;
    cfg.SigningSecret = std::string(32, 'f');
    cfg.Clients["spa"].Public = true;
    cfg.Clients["spa"].RedirectURIs = {callback_};
    global::G().Config.Section(config::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<BrowserRoad>();
    global::G().LoadLoca();
    road_->srv->SetLocalStatus("");
    api_ = road_->srv->ServeAPI();
    engine_ = std::make_unique<http::engine::Server>(opts, api_);
    engine_->Listen("127.0.0.1:0");
    engine_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(engine_->Port());
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown(std::chrono::seconds(2));
    if (client_) client_->Shutdown(std::chrono::seconds(2));
    road_.reset();
    global::G().Config.Section(config::kOAuth2ServerSection) = oldOAuth_;
    global::G().Config.Section(config::kElasticSection).Settings.clear();
    db_.reset();
    // The screenshot, driver log and browser profile stay for a failed run.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // curl's answer body, the status on the last line.
  static std::string Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "-w", "\n%{http_code}"});
    return base::test::Run(args).out;
  }

  std::string ClientQuery() {
    std::lock_guard lock(mu_);
    return clientQuery_;
  }

  std::string dir_;
  std::unique_ptr<database::testing::TestDB> db_;
  config::ConfigOAuth2Server oldOAuth_;
  std::unique_ptr<BrowserRoad> road_;
  http::Handler api_;
  std::unique_ptr<http::engine::Server> engine_;
  std::unique_ptr<http::engine::Server> client_;
  std::string base_;
  std::string callback_;
  std::mutex mu_;
  std::string clientQuery_;  // guarded by mu_
};

TEST_F(LoginBrowser, FormRoundTripLandsOnTheClientWithACode) {
  WebDriver b(dir_);
  std::string auth = base_ + "/api/oauth2/auth?response_type=code&client_id=spa&redirect_uri=";
  base::AppendQueryEscaped(auth, callback_);
  auth += std::string("&scope=openid+read&state=browser-state-1&code_challenge=") +
          kBrowserChallenge + "&code_challenge_method=S256";
  b.Go(auth);
  EXPECT_EQ(b.Script("return document.title;"), "Log in");

  // The form as drawn: the screenshot has the page's size, and the form's
  // box holds both its background and the strokes of labels and fields.
  const std::string shot = b.Screenshot();
  std::ofstream(dir_ + "/login-form.png", std::ios::binary) << shot;
  const BrowserPng png = BrowserPng::Decode(shot);
  const boost::json::array view = b.Script(
                                       "return [window.innerWidth * devicePixelRatio, "
                                       "window.innerHeight * devicePixelRatio, devicePixelRatio];")
                                      .as_array();
  EXPECT_EQ(png.width, view[0].to_number<double>());
  EXPECT_EQ(png.height, view[1].to_number<double>());
  const boost::json::object box =
      b.Call("GET", b.S("/element/" + b.Find("form.login") + "/rect")).as_object();
  const double dpr = view[2].to_number<double>();
  const auto x0 = uint32_t(box.at("x").to_number<double>() * dpr),
             y0 = uint32_t(box.at("y").to_number<double>() * dpr);
  const auto x1 = std::min(png.width, uint32_t(x0 + box.at("width").to_number<double>() * dpr)),
             y1 = std::min(png.height, uint32_t(y0 + box.at("height").to_number<double>() * dpr));
  ASSERT_GT(x1, x0 + 50) << "the form is drawn inside the page";
  ASSERT_GT(y1, y0 + 30) << "the form is drawn inside the page";
  std::unordered_map<uint32_t, size_t> colours;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) ++colours[png.Rgb(x, y)];
  }
  size_t background = 0;
  for (const auto& [rgb, n] : colours) background = std::max(background, n);
  const double area = double(x1 - x0) * (y1 - y0);
  const double share = (area - double(background)) / area;
  EXPECT_GT(share, 0.01) << "the form's box is blank";
  EXPECT_LT(share, 0.9) << "the form's box is a picture, not a form";

  // A wrong password shows the form again, with a form token that works.
  b.Type("#login", "ada");
  b.Type("#password", "wrong");
  b.Click("#login-submit");
  b.Find("#login-error");
  EXPECT_EQ(b.Url().rfind(base_ + "/api/oauth2/auth?", 0), 0u) << b.Url();

  b.Type("#login", "ada");
  b.Type("#password", "ada pw");
  b.Click("#login-submit");
  std::string landed;
  for (int i = 0; i < 100 && landed.rfind(callback_, 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    landed = b.Url();
  }
  ASSERT_EQ(landed.rfind(callback_ + "?", 0), 0u) << landed;
  const base::UrlValues got = base::ParseQuery(landed.substr(landed.find('?') + 1));
  EXPECT_EQ(base::FirstValue(got, "state"), "browser-state-1");
  const std::string code(base::FirstValue(got, "code"));
  ASSERT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9._~-]{20,}"))) << code;
  EXPECT_EQ(ClientQuery(), landed.substr(landed.find('?') + 1)) << "the client was reached";

  const std::string token =
      Curl({"-d", "grant_type=authorization_code", "-d", "client_id=spa", "--data-urlencode",
            "redirect_uri=" + callback_, "-d", std::string("code_verifier=") + kBrowserVerifier,
            "--data-urlencode", "code=" + code, base_ + "/api/oauth2/token"});
  ASSERT_EQ(token.substr(token.rfind('\n') + 1), "200") << token;
  const boost::json::object t = json::ParseStrict(token.substr(0, token.rfind('\n'))).as_object();
  const std::string access(t.at("access_token").as_string());
  const std::string info =
      Curl({"-H", "Authorization: Bearer " + access, base_ + "/api/oauth2/userinfo"});
  ASSERT_EQ(info.substr(info.rfind('\n') + 1), "200") << info;
  EXPECT_EQ(json::ParseStrict(info.substr(0, info.rfind('\n'))).at("sub"), "ada");
}

}  // namespace
}  // namespace vyro::apiserver
