#include "http/client/httpclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "http/engine/server.h"

namespace http::client {
namespace {

using namespace std::chrono_literals;

void Handler(http::Request& r, http::ResponseWriter& w) {
  if (r.Path == "/echo") {
    std::string body = r.ReadBody(1 << 24);
    w.Header().Set("X-Method", r.Method);
    w.Header().Set("X-Header", std::string(r.Headers.Get("X-In")));
    w.Header().Set("X-Length", std::to_string(body.size()));
    w.WriteHeader(201);
    w.Write(body);
  } else if (r.Path == "/stream") {
    for (int i = 0; i < 100; ++i) {
      w.Write(std::string(10000, static_cast<char>('a' + i % 26)));
      w.Flush();
    }
  } else if (r.Path == "/slow") {
    std::this_thread::sleep_for(1500ms);
    w.Write("late");
  } else {
    w.WriteHeader(404);
  }
}

// A certificate for 127.0.0.1 and localhost made by the openssl command.
struct SelfSigned {
  std::filesystem::path dir;
  SelfSigned() {
    dir = std::filesystem::temp_directory_path() /
          ("httpclient-test-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(dir);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl req failed";
  }
  ~SelfSigned() { std::filesystem::remove_all(dir); }
  std::string Cert() const { return (dir / "cert.pem").string(); }
  std::string Key() const { return (dir / "key.pem").string(); }
};

struct Fixture : ::testing::Test {
  Fixture() : server({}, Handler) {
    server.Listen("127.0.0.1:0");
    server.Start();
    base = "http://127.0.0.1:" + std::to_string(server.Port());
  }
  http::engine::Server server;
  std::string base;
};

TEST_F(Fixture, SendsMethodHeadersAndBody) {
  Client c;
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& k : std::vector<Case>{{"POST", "hello"},
                                         {"PUT", std::string(200000, 'x')},
                                         {"DELETE", ""},
                                         {"PATCH", "p"},
                                         {"GET", ""}}) {
    Request req;
    req.Method = k.method;
    req.Url = base + "/echo";
    req.Headers = {{"X-In", "v"}};
    req.Body = k.body;
    Response r = c.Do(req);
    EXPECT_EQ(r.Status, 201) << k.method;
    EXPECT_EQ(r.Get("x-method"), k.method);
    EXPECT_EQ(r.Get("X-Header"), "v") << k.method;
    EXPECT_EQ(r.Body, k.body) << k.method;
  }
}

TEST_F(Fixture, StreamsBothWays) {
  Client c;
  // Upload from a reader, chunked.
  size_t left = 3 << 20;
  Request up;
  up.Method = "PUT";
  up.Url = base + "/echo";
  up.BodyReader = [&](char* buf, size_t n) {
    size_t k = std::min(n, left);
    std::fill(buf, buf + k, 'z');
    left -= k;
    return k;
  };
  Response r = c.Stream(up, nullptr, [](std::string_view) {});
  EXPECT_EQ(r.Get("X-Length"), std::to_string(3 << 20));

  // Download in pieces; the header comes first.
  Request down;
  down.Url = base + "/stream";
  int status = 0;
  size_t got = 0, pieces = 0;
  c.Stream(
      down, [&](const Response& h) { status = h.Status; },
      [&](std::string_view d) {
        EXPECT_EQ(status, 200);
        got += d.size();
        ++pieces;
      });
  EXPECT_EQ(got, 1000000u);
  EXPECT_GT(pieces, 1u);
}

TEST_F(Fixture, TransportFailures) {
  Options quick;
  quick.Timeout = 300ms;
  Request slow;
  slow.Url = base + "/slow";
  try {
    Client(quick).Do(slow);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Timeout()) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("Unable to GET " + base + "/slow: ", 0), 0u) << e.what();
  }
  Request refused;
  refused.Url = "http://127.0.0.1:1/";
  EXPECT_THROW(Client().Do(refused), Error);
  // A password in the URL stays out of the error text.
  refused.Url = "http://user:s3cret@127.0.0.1:1/p?q";
  try {
    Client().Do(refused);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to GET http://user:xxxxx@127.0.0.1:1/p?q: ", 0),
              0u)
        << e.what();
  }
  Request bad;
  bad.Url = base + "/echo";
  bad.Headers = {{"X-In", "a\r\nX-Evil: 1"}};
  EXPECT_THROW(Client().Do(bad), Error);
  // A reply read whole is bounded; streamed, the same reply passes.
  Options small;
  small.MaxBody = 999999;
  Request big;
  big.Url = base + "/stream";
  try {
    Client(small).Do(big);
    ADD_FAILURE() << "no bound";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("longer than 999999 bytes"), std::string::npos)
        << e.what();
  }
  small.MaxBody = 1000000;
  EXPECT_EQ(Client(small).Do(big).Body.size(), 1000000u);
  size_t streamed = 0;
  small.MaxBody = 10;
  Client(small).Stream(big, nullptr, [&](std::string_view d) { streamed += d.size(); });
  EXPECT_EQ(streamed, 1000000u);
  // A callback's own exception passes through unchanged.
  Request down;
  down.Url = base + "/stream";
  EXPECT_THROW(
      Client().Stream(down, nullptr, [](std::string_view) { throw std::runtime_error("stop"); }),
      std::runtime_error);
}

TEST(Tls, VerifiesPeersUnlessSwitchedOff) {
  SelfSigned cert;
  http::engine::Options o;
  o.Tls = http::engine::TlsOptions{};
  o.Tls->CertFile = cert.Cert();
  o.Tls->KeyFile = cert.Key();
  http::engine::Server server(o, Handler);
  server.Listen("127.0.0.1:0");
  server.Start();
  Request req;
  req.Method = "POST";
  req.Url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/echo";
  req.Body = "secure";

  EXPECT_THROW(Client().Do(req), Error);  // unknown authority
  Options trusted;
  trusted.CaFile = cert.Cert();
  EXPECT_EQ(Client(trusted).Do(req).Body, "secure");
  Options unchecked;
  unchecked.VerifyTls = false;
  EXPECT_EQ(Client(unchecked).Do(req).Body, "secure");
}

}  // namespace
}  // namespace http::client
