// The middleware chain of the API listener on a real engine listener,
// answered over HTTP.
#include <gtest/gtest.h>

#include "base/error.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "server/answer/errors.h"
#include "server/apiserver/test_support.h"
#include "server/httpserver/httpserver.h"

namespace vyro::apiserver {
namespace {

// Builds the chain by hand around a small route and puts it behind an engine on a loopback port,
// so the answers checked are those a client reads from the socket.
class Chain : public testing::RoadTest {
 protected:
  Chain() {
    // The origin list lives in the process-wide config, which is why the destructor clears it
    // again.
    global::G().Config.Section(httpserver::kAPISection).AllowedOrigins = {
        "https://app.example.org"};
    http::Handler route =
        answer::Bind([](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
          // A panic and an ordinary error take separate ways through recover: this one must end as
          // a 400, the missing pool below as its own 404.
          if (req.Path == "/api/v1/panic") throw base::Panic("broken handler");
          if (req.Path == "/api/v1/missing") {
            auto e = answer::ErrResourceNotFound();
            e.Resource("Pool 9");
            throw e;
          }
          w.Header().Set("Content-Type", "text/plain");
          // The address is in the context only if setIP ran before the route, so the body proves
          // that order.
          w.Write("hello " + global::IPAddrStr(ctx));
        });
    // The innermost wrapper is recover, so a throwing route is already an answer when control
    // returns to the cookie, cache, origin and logging layers.
    http::Handler chain = srv->logResponse(srv->allowAllOrigin(
        srv->cacheControl(srv->setBrowserClientCookie(srv->setIP(srv->recover(route))))));
    // Gives each request the log, timers and log environment in its context before the chain
    // starts.
    http::Handler outer = [this, chain](http::Request& req, http::ResponseWriter& w) {
      answer::SetContext(
          req, global::WithLogEnv(global::WithTimers(global::WithLog(
                                      global::Context(), std::make_shared<logging::Logger>(
                                                             lines, logging::Level::kTrace))),
                                  "api"));
      chain(req, w);
    };
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 2;
    engine_ = std::make_unique<http::engine::Server>(opts, outer);
    // Port 0 lets the system pick a free port, so the address can be asked for only after Listen.
    engine_->Listen("127.0.0.1:0");
    engine_->Start();
    base_ = "http://" + engine_->Addr();
  }
  ~Chain() override {
    // Stops the engine while the fixture members its handler uses still exist.
    engine_->Shutdown(std::chrono::seconds(2));
    global::G().Config.Section(httpserver::kAPISection).AllowedOrigins.clear();
  }

  http::client::Response Do(std::string method, std::string path,
                            std::vector<http::client::Header> headers = {}) {
    http::client::Request r;
    r.Method = std::move(method);
    r.Url = base_ + path;
    r.Headers = std::move(headers);
    return client_.Do(r);
  }

  std::unique_ptr<http::engine::Server> engine_;
  std::string base_;
  http::client::Client client_;
};

TEST_F(Chain, EndToEnd) {
  // The empty body shows that the preflight is answered before the route, which would have written
  // a greeting. A listed origin is echoed and may send credentials.
  auto pre = Do("OPTIONS", "/api/v1/objects",
                {{"Origin", "https://app.example.org"},
                 {"Access-Control-Request-Headers", "X-Vyro-Authorization"}});
  EXPECT_EQ(pre.Status, 200);
  EXPECT_EQ(pre.Body, "");
  EXPECT_EQ(pre.Get("Access-Control-Allow-Origin"), "https://app.example.org");
  EXPECT_EQ(pre.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.Get("Access-Control-Allow-Headers"), "X-Vyro-Authorization");

  auto panic = Do("GET", "/api/v1/panic");
  EXPECT_EQ(panic.Status, 400);
  EXPECT_EQ(panic.Get("X-Vyro-Error"), "Request caused a panic");
  EXPECT_NE(panic.Body.find(R"("code":"ServerGeneric")"), std::string::npos) << panic.Body;

  // The Accept header turns the same error into an HTML page.
  auto page = Do("GET", "/api/v1/missing", {{"Accept", "text/html,*/*;q=0.8"}});
  EXPECT_EQ(page.Status, 404);
  EXPECT_EQ(page.Get("X-Vyro-Error-Code"), "ResourceNotFound");
  EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find("Resource Pool 9 not found"), std::string::npos) << page.Body;

  // An origin not on the list gets the wildcard and no credentials header. The request sends no
  // cookie, so one is set.
  auto ok = Do("GET", "/api/v1/hello?cache_seconds=60", {{"Origin", "https://other.example"}});
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "hello 127.0.0.1");
  EXPECT_EQ(ok.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ok.Get("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(ok.Get("Cache-Control"), "max-age=60, public");
  EXPECT_TRUE(ok.Get("Set-Cookie").starts_with("vyro-browser-id="));
}

}  // namespace
}  // namespace vyro::apiserver
