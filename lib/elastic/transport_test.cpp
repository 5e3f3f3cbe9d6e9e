/*
 * Runs one request sequence against the embedded engine and against an HTTP server wrapped around
 * another engine, expecting the same answers from both. Further tests cover a wrong password,
 * moving past a dead address and refused address lists. Exchange expects to create the index
 * "objects" itself, so it needs an engine whose directory is still empty.
 */
#include "elastic/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/error.h"
#include "crypto/base64.h"
#include "http/engine/server.h"
#include "searchdb/engine.h"

namespace elastic {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TransportOptions Options(std::vector<std::string> addresses, std::string user = "",
                         std::string password = "") {
  TransportOptions o;
  o.addresses = std::move(addresses);
  o.username = std::move(user);
  o.password = std::move(password);
  // Shorter than the default of 60 seconds, so a hanging exchange fails sooner.
  o.timeout = std::chrono::seconds(10);
  return o;
}

// The process id keeps test processes running side by side apart, and rand() the directories
// within one. The directory is not created here, only removed at the end with its content.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("elastic-transport-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(rand()));
  ~TempDir() { fs::remove_all(path); }
};

// Our engine served on loopback over real HTTP, behind basic authentication.
struct Served {
  // The order of these members matters: the engine opens in dir and the handler uses the engine,
  // so the server must be destroyed first and the directory last.
  TempDir dir;
  std::shared_ptr<searchdb::Engine> engine = searchdb::Engine::Open(dir.path);
  http::engine::Server server{
      {}, [this](http::Request& r, http::ResponseWriter& w) {
        std::string body = r.ReadBody(1 << 24);
        w.Header().Set("Content-Type", "application/json");
        // Compares the whole header value, scheme included, with what Transport builds from the
        // same user name and password.
        if (r.Headers.Get("Authorization") != "Basic " + crypto::Base64Std("elastic:s3cret")) {
          w.WriteHeader(401);
          w.Write(R"({"error":"unauthorized","status":401})");
          return;
        }
        auto a = engine->Handle(r.Method, r.Target, body);
        w.WriteHeader(a.status);
        w.Write(a.body);
      }};
  std::string url;
  Served() {
    // Port 0 lets the system pick a free port, so url can be put together only after listening has
    // begun.
    server.Listen("127.0.0.1:0");
    server.Start();
    url = "http://127.0.0.1:" + std::to_string(server.Port());
  }
};

// The same exchange through either transport: catalogue requests, an error
// answer, a HEAD answer without a body.
void Exchange(const Transport& t) {
  Reply info = t.Send("GET", "/", "");
  // A failed ASSERT_EQ leaves Exchange only, not the calling test; it keeps the parse below from
  // running on an error answer.
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(
      std::string_view(json::parse(info.body).at("version").at("number").as_string()).substr(0, 2),
      "7.");
  Reply created =
      t.Send("PUT", "/objects", R"({"mappings":{"properties":{"t":{"type":"keyword"}}}})");
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json::parse(created.body).at("index"), "objects");
  // The refusal also shows that the first request really created the index.
  Reply again = t.Send("PUT", "/objects", "{}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body).at("error").at("type"), "resource_already_exists_exception");
  Reply head = t.Send("HEAD", "/objects", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  Reply mapping = t.Send("GET", "/objects/_mapping?pretty", "");
  EXPECT_EQ(
      json::parse(mapping.body).at("objects").at("mappings").at("properties").at("t").at("type"),
      "keyword");
  EXPECT_EQ(t.Send("HEAD", "/missing", "").status, 404);
}

TEST(TransportTest, EmbeddedAddressIsServedInProcess) {
  TempDir dir;
  Transport t(Options({"embedded:" + dir.path.string()}));
  EXPECT_TRUE(t.Embedded());
  Exchange(t);
  // The process's one engine of that directory holds the index.
  auto engine = searchdb::OpenEmbedded("embedded:" + dir.path.string());
  EXPECT_EQ(engine->Handle("HEAD", "/objects", "").status, 200);
}

TEST(TransportTest, UrlsGoOverHttpWithBasicAuthentication) {
  Served s;
  // The trailing slash exercises the trimming in Send; the second transport below uses the address
  // without it.
  Transport t(Options({s.url + "/"}, "elastic", "s3cret"));
  EXPECT_FALSE(t.Embedded());
  Exchange(t);
  Transport wrong(Options({s.url}, "elastic", "nope"));
  // A 401 is an answer, so it is returned and not thrown.
  EXPECT_EQ(wrong.Send("GET", "/", "").status, 401);
}

TEST(TransportTest, MovesOnOnlyWhenTheTransportFails) {
  Served s;
  // Nothing listens on port 1 of the loopback: the connection is refused.
  std::string dead = "http://127.0.0.1:1";
  Transport t(Options({dead, s.url}, "elastic", "s3cret"));
  EXPECT_EQ(t.Send("GET", "/", "").status, 200);
  // With one address the dead one is also the last, so its error reaches the caller instead of
  // being swallowed.
  Transport none(Options({dead}));
  EXPECT_THROW(none.Send("GET", "/", ""), base::Error);
}

TEST(TransportTest, RefusesBadAddressLists) {
  EXPECT_THROW(Transport(Options({})), base::Error);
  // The embedded entry is refused for the length of the list before any engine is opened.
  EXPECT_THROW(Transport(Options({"embedded:/tmp/x", "http://127.0.0.1:9200"})), base::Error);
}

}  // namespace
}  // namespace elastic
