// The API listener from outside: a real engine listener with the whole
// road, asked by curl.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "core/verrors/catalogue.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

using database::testing::TestDB;

// Routes of this test only: a search route for GET and POST, a missing
// object and a fault.
void AddTestRoutes(Server& s, http::Router& r) {
  // The paths here are relative: the tests ask for this route as /api/v1/search.
  r.Handle(
      "GET,POST", "/search",
      answer::Bind([](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        // The padding brings the body above 2000 bytes; the --compressed request further down
        // expects this answer to arrive gzipped.
        answer::Reply(ctx, w, req,
                      boost::json::object{{"count", 0}, {"padding", std::string(2000, 'x')}});
      }));
  r.Handle("GET", "/test/missing", [](http::Request&, http::ResponseWriter&) {
    throw verrors::ObjectNotFound().Object("42");
  });
  // The panic's own text is not what the client is expected to see: ErrorsPerAccept looks for
  // ServerGeneric and "Request caused a panic".
  r.Handle("GET", "/test/fault",
           [](http::Request&, http::ResponseWriter&) { throw base::Panic("nil pointer"); });
  RegisterSettingsRoutes(s, r);
}

using testing::ApiListener;
using Answer = testing::CurlAnswer;

// gtest builds the fixture anew for each test, so each starts with a fresh schema and a server
// that answers 503 until the test calls SetLocalStatus("").
class BlackBox : public ::testing::Test {
 protected:
  BlackBox() {
    db_ = std::make_unique<TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(false));
    // A cache generation counts as valid only while the current cache id is above 0 and equal to
    // its own.
    systemconfig::IncCacheID();
    server_ = Server::NewServer(global::G(), sh_);
    // Has to be set before the next line, where ApiListener calls ServeAPI() and starts to accept
    // requests.
    server_->APIRoutes = &AddTestRoutes;
    listener_ = std::make_unique<ApiListener>(*server_);
  }
  ~BlackBox() override {
    // The listener goes first, so that its shutdown, given 3 seconds, comes while the database
    // still exists for running requests.
    listener_.reset();
    db_.reset();
  }

  // curl with the arguments (shell words) against the path.
  Answer Curl(const std::string& args, const std::string& path) {
    return listener_->Curl(args, path);
  }

  testing::SourceResources resources_;
  std::unique_ptr<TestDB> db_;
  // Declared before server_, which is built with it, and therefore destroyed after it.
  shutdown::Handler sh_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<ApiListener> listener_;
};

TEST_F(BlackBox, GateDuringStartUpThenReady) {
  Answer json = Curl("", "/api/v1/search");
  EXPECT_EQ(json.status, 503);
  EXPECT_NE(json.body.find("\"ServerUnavailable\""), std::string::npos) << json.body;
  Answer page = Curl("-H 'Accept: text/html'", "/api/v1/search");
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body;

  // The empty status opens the gate: the same request now reaches the route.
  server_->SetLocalStatus("");
  Answer ready = Curl("", "/api/v1/search");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_NE(ready.body.find("\"count\":0"), std::string::npos) << ready.body;
  EXPECT_TRUE(ready.Has("X-Vyro-Cache-Id: ")) << ready.headers;
  EXPECT_TRUE(ready.Has("X-Ambrel-Base-Schema-Version: 73")) << ready.headers;
}

TEST_F(BlackBox, ErrorsPerAccept) {
  server_->SetLocalStatus("");
  struct Case {
    const char* args;
    const char* path;
    int status;
    const char* code;  // X-Vyro-Error-Code
    const char* body;  // a part of the body
  } cases[] = {
      {"", "/api/v1/nothing", 400, "UnknownEndpointMethod",
       "Unknown endpoint method GET /api/v1/nothing"},
      {"-X PUT", "/api/v1/search", 400, "UnknownEndpointMethod",
       "Unknown endpoint method PUT /api/v1/search"},
      {"", "/api/v1/test/missing", 404, "ObjectNotFound", "\"statuscode\":404"},
      {"-H 'Accept: text/html'", "/api/v1/test/missing", 404, "ObjectNotFound", "<html"},
      {"-H 'Accept: image/png, */*;q=0.5'", "/api/v1/test/missing", 404, "ObjectNotFound",
       "\"code\":\"ObjectNotFound\""},
      {"-H 'Accept: image/png'", "/api/v1/test/missing", 400, "ObjectNotFound", "<html"},
      {"-X POST", "/somewhere", 400, "UnknownEndpointMethod", "POST /somewhere"},
      {"-I", "/", 400, "UnknownEndpointMethod", ""},
      {"", "/api/v1/test/fault", 400, "ServerGeneric", "Request caused a panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.path);
    Answer a = Curl(c.args, c.path);
    EXPECT_EQ(a.status, c.status) << a.headers << a.body;
    EXPECT_TRUE(a.Has(std::string("X-Vyro-Error-Code: ") + c.code)) << a.headers;
    // The HEAD row looks for an empty text, which find reports at 0, so that row tests only the
    // status and the header.
    EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
  }
  // The fault left the server serving.
  EXPECT_EQ(Curl("", "/api/v1/search").status, 200);
}

TEST_F(BlackBox, CorsCompressionRootPageAndCleanPaths) {
  server_->SetLocalStatus("");
  // The preflight is answered by itself, with 200 and no body, where an unknown endpoint would
  // give 400.
  Answer pre = Curl(
      "-X OPTIONS -H 'Origin: https://elsewhere.example' "
      "-H 'Access-Control-Request-Headers: content-type'",
      "/api/v1/objects");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  // An origin on no configured list is not reflected and gets no
  // credentials.
  EXPECT_TRUE(pre.Has("Access-Control-Allow-Origin: *")) << pre.headers;
  EXPECT_FALSE(pre.Has("Access-Control-Allow-Credentials")) << pre.headers;
  EXPECT_TRUE(pre.Has("Access-Control-Allow-Headers: content-type")) << pre.headers;

  Answer gz = Curl("--compressed", "/api/v1/search");
  EXPECT_EQ(gz.status, 200);
  EXPECT_TRUE(gz.Has("Content-Encoding: gzip")) << gz.headers;
  // With --compressed curl decodes the body but leaves the headers as received, so both can be
  // checked on one answer.
  EXPECT_NE(gz.body.find("\"count\":0"), std::string::npos) << "curl inflated it";

  // The query decodes to a script tag, which must not turn up in the page as markup.
  Answer root = Curl("", "/?q=%3Cscript%3E");
  EXPECT_EQ(root.status, 200);
  EXPECT_TRUE(root.Has("Content-Type: text/html; charset=utf-8")) << root.headers;
  EXPECT_NE(root.body.find("<h1>vyro server</h1>"), std::string::npos) << root.body;
  EXPECT_EQ(root.body.find("<script>"), std::string::npos) << root.body;
  // The bare prefix and an unknown oauth2 path fall through to the root page, unlike unknown paths
  // below /api/v1/, which give 400.
  EXPECT_EQ(Curl("", "/api/v1").status, 200) << "the root page";
  EXPECT_EQ(Curl("", "/api/oauth2/nothing").status, 200) << "the root page";

  // The doubled slash is answered with a redirect to the clean path, and the query has to survive
  // it.
  Answer moved = Curl("--path-as-is", "/api//v1/search?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_TRUE(moved.Has("Location: /api/v1/search?x=1")) << moved.headers;

  // This path gets a plain 404 text rather than the API's UnknownEndpointMethod error.
  Answer saml = Curl("", "/api/saml/metadata");
  EXPECT_EQ(saml.status, 404);
  EXPECT_NE(saml.body.find("404 page not found"), std::string::npos);

  // What the requests left in the histogram passes promtool.
  ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0)
      << "promtool is missing: run scripts/setup (package prometheus)";
  const std::string file = ::testing::TempDir() + "/blackbox_metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << metrics::RenderDefault();
  EXPECT_EQ(std::system(("promtool check metrics < " + file).c_str()), 0);
  // The label carries the endpoint without its prefix or slash; the searches above have to come
  // first to produce it.
  EXPECT_NE(metrics::RenderDefault().find("endpoint=\"search\""), std::string::npos);
}

}  // namespace
}  // namespace vyro::apiserver
