#include "http/client/httpclient.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "http/client/pull.h"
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
  } else if (r.Path == "/long") {
    // 4 MB, each block of 10000 bytes one letter
    for (int i = 0; i < 400; ++i) w.Write(std::string(10000, static_cast<char>('a' + i % 26)));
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

TEST_F(Fixture, PulledBodyArrivesWholeAndInOrder) {
  // Longer than the buffer, read in pieces that fit neither the buffer nor
  // the blocks: every byte in its place.
  Request req;
  req.Url = base + "/long";
  auto a = Open(Client(), req);
  EXPECT_EQ(a->Status(), 200);
  std::this_thread::sleep_for(50ms);  // the buffer fills up
  std::string got;
  char buf[7777];
  for (size_t n; (n = a->Read(buf, sizeof buf)) > 0;) got.append(buf, n);
  ASSERT_EQ(got.size(), 4000000u);
  for (size_t i = 0; i < got.size(); i += 10000) {
    ASSERT_EQ(got.find_first_not_of(static_cast<char>('a' + (i / 10000) % 26), i),
              i + 10000 < got.size() ? i + 10000 : std::string::npos)
        << "block " << i / 10000;
  }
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

TEST_F(Fixture, PoolKeepsConnectionsForGetAndHeadOnly) {
  Options o;
  o.Connections = std::make_shared<Pool>();
  const Client c(o);
  Request get;
  get.Url = base + "/echo";
  const Response first = c.Do(get);
  EXPECT_FALSE(first.ConnectionReused);
  EXPECT_EQ(o.Connections->Idle(), 1u);
  std::this_thread::sleep_for(5ms);
  const Response again = c.Do(get);
  EXPECT_TRUE(again.ConnectionReused);
  EXPECT_EQ(again.Connection, first.Connection);
  EXPECT_GE(again.ConnectionIdle, 5ms);
  // Another method leaves the kept connection where it is and goes on one
  // of its own, which is kept after it.
  for (const char* method : {"PUT", "POST"}) {
    Request put;
    put.Method = method;
    put.Url = base + "/echo";
    put.Body = "x";
    const Response r = c.Do(put);
    EXPECT_FALSE(r.ConnectionReused) << method;
    EXPECT_EQ(r.Body, "x");
  }
  EXPECT_EQ(o.Connections->Idle(), 3u);
  // An answer that closes its connection leaves nothing to keep; a failed
  // transfer neither.
  Request closing = get;
  closing.Headers = {{"Connection", "close"}};
  Pool::Limits one;
  one.PerOrigin = 1;
  Options bounded;
  bounded.Connections = std::make_shared<Pool>(one);
  Client(bounded).Do(closing);
  EXPECT_EQ(bounded.Connections->Idle(), 0u);
  Request down;
  down.Url = base + "/stream";
  EXPECT_THROW(Client(bounded).Stream(down, nullptr,
                                      [](std::string_view) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(bounded.Connections->Idle(), 0u);
  // At most PerOrigin of one origin stay: a GET while another one runs
  // takes a second connection.
  bool nested = false;
  Client(bounded).Stream(down, nullptr, [&](std::string_view) {
    if (!std::exchange(nested, true)) Client(bounded).Do(get);
  });
  EXPECT_EQ(bounded.Connections->Idle(), 1u);
}

// A peer that answers the first request of each connection and keeps it
// open, and reads any later request on it whole, then closes the
// connection without an answer: a kept connection that dies under a
// request.
struct OneAnswerPeer {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};
  std::thread loop;

  OneAnswerPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    loop = std::thread([this] {
      std::vector<std::thread> conns;
      while (!stop) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        conns.emplace_back([this, c] { Serve(c); });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~OneAnswerPeer() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    loop.join();
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    for (int n = 0;; ++n) {
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t k = ::read(c, buf, sizeof buf);
        if (k <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, size_t(k));
      }
      in.erase(0, in.find("\r\n\r\n") + 4);
      ++requests;
      if (n > 0) break;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::write(c, answer.data(), answer.size()) < 0) break;
    }
    ::close(c);
  }
};

TEST(Pool, SendsAgainOnlyWhatMayBeSentTwice) {
  OneAnswerPeer peer;
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/";
  Options o;
  o.Connections = std::make_shared<Pool>();
  const Client c(o);
  Request get;
  get.Url = url;
  EXPECT_EQ(c.Do(get).Body, "ok");
  // The kept connection dies under the next GET: it goes again on a new
  // connection.
  const Response again = c.Do(get);
  EXPECT_EQ(again.Body, "ok");
  EXPECT_FALSE(again.ConnectionReused);
  EXPECT_EQ(peer.requests, 3);
  // A PUT goes on a connection of its own, never on the kept one, so it
  // reaches the peer once; the peer's silence is its failure.
  ASSERT_EQ(o.Connections->Idle(), 1u);
  peer.requests = 0;
  Request put;
  put.Method = "PUT";
  put.Url = url;
  put.Body = "job";
  EXPECT_EQ(c.Do(put).Body, "ok");
  EXPECT_EQ(peer.requests, 1);
  EXPECT_EQ(o.Connections->Idle(), 2u);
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
