/*
 * Checks how a path becomes an endpoint label, and how requests sent through the middleware show
 * up in the rendered default registry. That registry is shared by the whole process, so the exact
 * counts hold only while nothing else observes the same labels. The last step needs promtool on
 * the machine.
 */
#include <gtest/gtest.h>

#include "http/recorder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "server/apiserver/metrics.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {
namespace {

using Writer = http::Recorder;

TEST(Metrics, EndpointLabel) {
  struct Case {
    const char* path;
    bool observed;
    const char* endpoint;
  };
  const Case cases[] = {
      {"/api/v1", false, ""},
      {"/api/v1/", true, ""},
      {"/api/v1/objects", true, "objects"},
      {"/api/v1/objects/uuid/12/x", true, "objects"},
      {"/api/page/login", false, ""},
      {"/x/api/v1/db/a", true, "db"},
      {"/", false, ""},
  };
  for (const auto& c : cases) {
    std::string_view got;
    EXPECT_EQ(apiEndpointLabel(c.path, got), c.observed) << c.path;
    // On false the label is left unset, so there is nothing to compare.
    if (c.observed) {
      EXPECT_EQ(got, c.endpoint) << c.path;
    }
  }
}

// Requests through the middleware land in the default registry under the
// status, method and endpoint, and the page passes promtool.
TEST(Metrics, ObservesRequestsOnce) {
  shutdown::Handler sh;
  auto s = Server::NewServer(global::G(), sh);
  auto s2 = Server::NewServer(global::G(), sh);
  http::Router r;
  r.Use(s->prometheusHandler());
  r.Use(s2->prometheusHandler());  // a second router: no second registration
  r.HandlePrefix("GET", "/api/v1/objects",
                 [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(404); });
  r.HandlePrefix("", "/", [](http::Request&, http::ResponseWriter& w) { w.Write("ok"); });
  // Two paths under "objects" pass two middlewares, which gives the count 4; "/api/v1/" alone has
  // the empty endpoint and gives 2. "/api/v1" and "/other" yield no label and are not observed.
  for (const char* path :
       {"/api/v1/objects/1", "/api/v1/objects", "/api/v1", "/api/v1/", "/other"}) {
    http::Request req;
    req.Method = "GET";
    req.Path = path;
    Writer w;
    r.Serve(req, w);
  }
  const std::string page = metrics::RenderDefault();
  EXPECT_NE(page.find("# HELP vyro_server_api Number of HTTP requests\n"
                      "# TYPE vyro_server_api histogram\n"),
            std::string::npos)
      << page;
  // Both middlewares observe every request.
  EXPECT_NE(
      page.find("vyro_server_api_count{code=\"404\",method=\"GET\",endpoint=\"objects\"} 4\n"),
      std::string::npos)
      << page;
  // Also requires both observations to take at most 0.01 seconds.
  EXPECT_NE(
      page.find(
          "vyro_server_api_bucket{code=\"200\",method=\"GET\",endpoint=\"\",le=\"0.01\"} 2\n"),
      std::string::npos)
      << page;
  // The seven configured bounds and the "+Inf" bucket that closes a histogram.
  for (const char* bound : {"0.01", "0.05", "0.1", "0.5", "1", "2", "5", "+Inf"}) {
    EXPECT_NE(page.find(std::string("le=\"") + bound + "\"}"), std::string::npos) << bound;
  }

  ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0)
      << "promtool is missing: run scripts/setup (package prometheus)";
  const std::string file = ::testing::TempDir() + "/apiserver_metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << page;
  EXPECT_EQ(std::system(("promtool check metrics < " + file).c_str()), 0) << page;
}

}  // namespace
}  // namespace vyro::apiserver
