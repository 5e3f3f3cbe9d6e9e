/*
 * Drives the server through real loopback sockets and checks the bytes it sends back, so framing,
 * limits, time-outs and thread use are judged as a client meets them. Most tests start a server on
 * a free port, send requests written out by hand and compare the text of the answer. Handlers run
 * on the server's threads while the test goes on in its own, so counters and flags they share are
 * atomic or under a mutex. What a handler captures is declared before the server, because the
 * server's destructor waits for handlers that may still use it. The TLS and WebSocket tests use
 * the openssl command and Boost clients instead, and one test puts its server in a child process.
 */
#include "http/engine/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.h"

namespace http::engine {
namespace {

using namespace std::chrono_literals;

// A raw TCP client, so that tests control every byte on the wire.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is kept as a result and fails no test here: the shutdown test expects
    // exactly that once the listener is gone.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // Gives up silently when the peer has closed, since some requests are refused while they are
  // still being sent; the test sees the outcome in what it reads next. MSG_NOSIGNAL turns a write
  // to a closed connection into an error where SIGPIPE would end the test process.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes or the time is up.
  std::string ReadAll(std::chrono::milliseconds limit = 5s) {
    // Starts from an empty string and not from buf_, so bytes that ReadResponse has read beyond
    // its answer do not show up here.
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!ReadSome(out, end)) break;
    }
    return out;
  }
  // Reads one answer (header and a Content-Length or chunked body).
  std::string ReadResponse(std::chrono::milliseconds limit = 5s) {
    // Reads until buf_ holds one whole answer, cuts that off and leaves the rest for the next
    // call; this is how two pipelined answers that arrive together are told apart. When the peer
    // closes or the time is up, it returns whatever came, which may be a partial answer or
    // nothing.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t hdrEnd = buf_.find("\r\n\r\n");
      if (hdrEnd != std::string::npos) {
        std::string head = buf_.substr(0, hdrEnd + 4);
        size_t total = 0;
        auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos) {
          // 16 is the length of "Content-Length: ", and stoul stops at the CR behind the digits.
          // An answer to HEAD names a length that no body follows, so this would wait for bytes
          // that never come; the HEAD tests use ReadAll.
          total = hdrEnd + 4 + std::stoul(head.substr(cl + 16));
        } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
          // The end of a chunked body is the CRLF of the last data chunk plus the zero chunk,
          // seven bytes in all. The payloads of these tests do not contain that sequence, so the
          // first match is the real end.
          size_t z = buf_.find("\r\n0\r\n\r\n", hdrEnd);
          // An empty chunked body has no data chunk before the zero chunk, so the header's own
          // last CRLF takes that place. With hdrEnd at 100, the body starts at 104, z becomes 102
          // and total 109, which is 104 plus the five bytes of "0\r\n\r\n".
          if (buf_.compare(hdrEnd + 4, 5, "0\r\n\r\n") == 0) z = hdrEnd - 2 + 4;
          total = z == std::string::npos ? std::string::npos : z + 7;
        } else {
          // Neither a length nor chunks: the answer ends at its blank line. This is what lets "100
          // Continue" be read as an answer of its own.
          total = hdrEnd + 4;
        }
        if (total != std::string::npos && buf_.size() >= total) {
          std::string r = buf_.substr(0, total);
          buf_.erase(0, total);
          return r;
        }
      }
      if (!ReadSome(buf_, end)) {
        std::string r;
        // The swap also empties buf_, so a later call does not return the same partial bytes
        // again.
        r.swap(buf_);
        return r;
      }
    }
  }
  // Whether the peer has closed the connection (within the time).
  bool Closed(std::chrono::milliseconds limit = 3s) {
    // Drops whatever still arrives until the peer closes or the time is up. A connection that
    // stays open therefore costs the whole limit before this returns false.
    std::string rest;
    auto end = std::chrono::steady_clock::now() + limit;
    while (ReadSome(rest, end)) {
    }
    return eof_;
  }

 private:
  bool ReadSome(std::string& out, std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The rest is counted in whole milliseconds, so less than one counts as time up. It also keeps
    // a negative value from poll, which would take it as "wait for ever".
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // A reset counts as closed just like an orderly end: the tests ask whether the server let go
    // of the connection, not how.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// What follows the first blank line, with any chunk framing still in it; empty when the header
// never ended.
std::string Body(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

// The constructor returns after Start, so a test may connect at once. Port 0 lets the system
// choose, which keeps tests that run side by side from taking each other's port; Port() then tells
// the real one.
struct Running {
  explicit Running(http::Handler h, Options o = {}) : server(std::move(o), std::move(h)) {
    server.Listen("127.0.0.1:0");
    server.Start();
  }
  uint16_t Port() const { return server.Port(); }
  Server server;
};

TEST(Server, AnswersWithRequestFields) {
  Running s([](http::Request& r, http::ResponseWriter& w) {
    // The path arrives decoded while the query stays as sent: "/a%20b/c?x=1&y=%20" must give "/a
    // b/c" and "x=1&y=%20".
    w.Header().Set("X-Echo", r.Method + " " + r.Path + " ? " + r.RawQuery + " @ " + r.Host);
    w.Header().Set("X-Remote", r.RemoteAddr.substr(0, 10));
    // Sent as "X-Custom" and looked up in lower case, so this also checks that names match without
    // regard to case.
    w.Header().Set("X-Hdr", std::string(r.Headers.Get("x-custom")));
    w.Write("hello");
  });
  RawConn c(s.Port());
  c.Send("GET /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: example:80\r\nX-Custom: v1\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("X-Echo: GET /a b/c ? x=1&y=%20 @ example:80\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Remote: 127.0.0.1:"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Hdr: v1\r\n"), std::string::npos) << r;
  // The handler sets no length and never flushes, so the server still has the whole body when the
  // header goes out and can count it.
  EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nDate: "), std::string::npos) << r;
  EXPECT_EQ(Body(r), "hello");
}

TEST(Server, FramesTheAnswer) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> want;
    std::vector<std::string> notWant;
  };
  Running s([](http::Request& r, http::ResponseWriter& w) {
    if (r.Path == "/stream") {
      w.Write("part1,");
      // The flush sends the header before the length is known. An HTTP/1.1 client must then get
      // chunks, and an HTTP/1.0 client a body that ends with the connection.
      w.Flush();
      w.Write("part2");
    } else if (r.Path == "/declared") {
      w.Header().Set("Content-Length", "3");
      w.Write("abc");
    } else if (r.Path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (r.Path == "/inject") {
      // CR and LF must each become a space, which is why the expected line has two of them between
      // "a" and "Set-Cookie". If they went out as they are, the value would start a header field
      // of its own.
      w.Header().Set("X-Bad", "a\r\nSet-Cookie: evil=1");
      w.Write("x");
    } else {
      w.Write("body");
    }
  });
  const std::vector<Case> cases = {
      {"chunked when streamed",
       "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "6\r\npart1,\r\n", "5\r\npart2\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"HTTP/1.0 stream ends with the connection",
       "GET /stream HTTP/1.0\r\n\r\n",
       {"Connection: close\r\n", "\r\n\r\npart1,part2"},
       {"chunked"}},
      {"declared length kept",
       "GET /declared HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"Content-Length: 3\r\n", "\r\n\r\nabc"},
       {"chunked"}},
      {"HEAD has a length but no body",
       "HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"Content-Length: 4\r\n"},
       {"body"}},
      {"204 without body",
       "GET /nocontent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n"},
       {"dropped", "Content-Length", "chunked"}},
      {"no header injection",
       "GET /inject HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"X-Bad: a  Set-Cookie: evil=1\r\n"},
       {"\r\nSet-Cookie"}},
  };
  for (const auto& c : cases) {
    RawConn conn(s.Port());
    conn.Send(c.request);
    // Each request either asks for "Connection: close" or is HTTP/1.0, so the read ends with the
    // connection and the 2 seconds are only a ceiling.
    std::string r = conn.ReadAll(2s);
    for (const auto& w : c.want) EXPECT_NE(r.find(w), std::string::npos) << c.name << ": " << r;
    for (const auto& w : c.notWant) EXPECT_EQ(r.find(w), std::string::npos) << c.name << ": " << r;
  }
}

TEST(Server, StreamsRequestBodies) {
  Running s([](http::Request& r, http::ResponseWriter& w) {
    std::string body = r.ReadBody(10 << 20);
    // Needs a body of at least four bytes: with less, size() - 4 wraps around and substr throws.
    // The bodies sent below have eight or more.
    w.Write(std::to_string(body.size()) + ":" + body.substr(0, 4) + ":" +
            body.substr(body.size() - 4));
  });
  // 3 MiB is far more than the 64 KiB that are read ahead, so most of it is read while the handler
  // runs. The marks at both ends show that neither the first nor the last piece was lost.
  std::string big(3 << 20, 'x');
  big.replace(0, 4, "HEAD");
  big.replace(big.size() - 4, 4, "TAIL");
  {
    RawConn c(s.Port());
    c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n");
    c.Send(big);
    EXPECT_EQ(Body(c.ReadResponse()), std::to_string(big.size()) + ":HEAD:TAIL");
  }
  {
    RawConn c(s.Port());
    c.Send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunks of 4, 3 and 4 bytes make a body of 11, which is the size the handler must report once
    // the framing is removed.
    c.Send("4\r\nHEAD\r\n3\r\nmid\r\n4\r\nTAIL\r\n0\r\n\r\n");
    EXPECT_EQ(Body(c.ReadResponse()), "11:HEAD:TAIL");
  }
  {
    // The body follows only after "100 Continue".
    RawConn c(s.Port());
    c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer has no length, so ReadResponse ends it at the blank line and leaves the
    // final answer for the next call.
    std::string cont = c.ReadResponse();
    EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("HEADTAIL");
    EXPECT_EQ(Body(c.ReadResponse()), "8:HEAD:TAIL");
  }
}

TEST(Server, RefusesWhatExceedsTheLimits) {
  Options o;
  o.MaxHeaderBytes = 4096;
  o.MaxRequestLineBytes = 1000;
  o.MaxHeaderLineBytes = 2000;
  o.MaxHeaderFields = 10;
  o.MaxBodyBytes = 100;
  std::atomic<int> readFailures{0};
  Running s(
      [&](http::Request& r, http::ResponseWriter& w) {
        // A handler may allow its route a larger body.
        if (r.Path == "/large" && r.Body != nullptr) r.Body->SetLimit(200);
        try {
          // The 1 MiB given here is far above the listener's 100 bytes, so it is the listener's
          // limit, or the 200 set for "/large", that decides.
          r.ReadBody(1 << 20);
        } catch (const http::StatusError& e) {
          // Reached by the declared body of 101 bytes and by the chunk of hex 80, which is 128
          // bytes, both above 100. The 150 bytes to "/large" stay below 200 and pass.
          ++readFailures;
          w.WriteHeader(e.Status());
          return;
        }
        w.Write("ok");
      },
      o);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // Several cases sit right at a limit, so a change from "more than" to "at least" shows. A body
  // of 100 passes and one of 101 fails. The long request line has 5 + 1000 + 9 = 1014 bytes
  // against 1000.
  const std::vector<Case> cases = {
      {"header too large",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"declared body too large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
           std::string(128, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"broken escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"body at the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'c'),
       "HTTP/1.1 200 "},
      {"body over the listener's limit on a route that allows it",
       "POST /large HTTP/1.1\r\nHost: h\r\nContent-Length: 150\r\n\r\n" + std::string(150, 'c'),
       "HTTP/1.1 200 "},
      {"request line too long", "GET /" + std::string(1000, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 414 "},
      {"request line too long, still arriving", "GET /" + std::string(3000, 'p'), "HTTP/1.1 414 "},
      {"field line too long",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"too many fields",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           [] {
             std::string f;
             // Ten fields and Host make eleven, one above MaxHeaderFields.
             for (int i = 0; i < 10; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
             return f;
           }() +
           "\r\n",
       "HTTP/1.1 431 "},
      {"ten fields",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           [] {
             std::string f;
             // Nine fields and Host make exactly ten, which is still allowed.
             for (int i = 0; i < 9; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
             return f;
           }() +
           "\r\n",
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    RawConn conn(s.Port());
    conn.Send(c.request);
    // The request line that is "still arriving" has no line end, so its 414 must come from the
    // length alone. Three seconds is well below the default header time-out of 20, so a server
    // that merely waited would fail here.
    std::string r = conn.ReadResponse(3s);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << c.name << ": " << r.substr(0, 80);
  }
  // The declared and the chunked body too large.
  EXPECT_EQ(readFailures.load(), 2);
}

// A field longer than the HTTP library can hold is a client's mistake, not
// a failure of the I/O thread.
TEST(Server, AnswersFieldsBeyondTheParserWith431) {
  Options o;
  // Both limits are raised to 1 MiB so that the server's own checks let these fields through and
  // the parser's bound is the one that is met.
  o.MaxHeaderBytes = o.MaxHeaderLineBytes = 1 << 20;
  Running s([](http::Request&, http::ResponseWriter& w) { w.Write("ok"); }, o);
  // One field has the long value and the other the long name, as either part can be the one that
  // does not fit.
  for (const std::string& field :
       {"X-Big: " + std::string(65534, 'v'), std::string(65534, 'n') + ": v"}) {
    RawConn c(s.Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n" + field + "\r\n\r\n");
    std::string r = c.ReadResponse(3s);
    EXPECT_EQ(r.rfind("HTTP/1.1 431 ", 0), 0u) << r.substr(0, 80);
  }
  // A new connection must still be served, which shows that the two refusals ended their own
  // connections and not the I/O thread.
  RawConn after(s.Port());
  after.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(after.ReadResponse()), "ok");
}

// A small body that arrives slowly is read before its handler runs: it
// holds no thread, so the only worker answers others meanwhile; a body
// slower than the least rate closes its connection.
TEST(Server, SlowBodiesHoldNoThreadAndEndBelowTheRate) {
  Options o;
  o.IoThreads = 1;
  o.Workers = 1;
  // At 1000 bytes per second after 400 ms of grace, a client that stops after 2 of its 10 bytes
  // soon falls below the rate.
  o.MinBodyRate = 1000;
  o.BodyRateGrace = 400ms;
  std::atomic<int> handlers{0};
  Running s(
      [&](http::Request& r, http::ResponseWriter& w) {
        ++handlers;
        w.Write(std::to_string(r.ReadBody(1 << 20).size()));
      },
      o);
  std::vector<std::unique_ptr<RawConn>> slow;
  // Twenty stalled bodies against one I/O thread and one spare: if each held a thread, the quick
  // request below could not be answered.
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.Port()));
    slow.back()->Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
  }
  RawConn quick(s.Port());
  quick.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(Body(quick.ReadResponse(1s)), "3");
  // Only the quick request has run. The stalled ones have not reached the handler, and the same
  // count after they are closed shows that they never do.
  EXPECT_EQ(handlers.load(), 1);
  for (auto& c : slow) EXPECT_TRUE(c->Closed(3s));
  EXPECT_EQ(handlers.load(), 1);
}

// Uploads beyond what is read ahead run in a few places only: slow ones
// cannot take every thread, others wait for a place without one, and
// beyond that queue or its time-out they are answered 503.
TEST(Server, SlowLargeBodiesRunInABoundedNumberOfHandlers) {
  Options o;
  // One I/O thread takes all the uploads, so the order in which they arrive is the order in which
  // they get places or queue.
  o.IoThreads = 1;
  o.MaxBodyHandlers = 2;
  o.BodyQueueTimeout = 1s;
  // No least rate, since the stalled uploads would otherwise be closed for slowness before the
  // queue's rules could be seen.
  o.MinBodyRate = 0;
  std::mutex mu;
  std::string started;  // the uploads whose handlers ran, in order
  Running s(
      [&](http::Request& r, http::ResponseWriter& w) {
        {
          // The lock covers just the note and is released before the body is read; held longer,
          // one stalled upload would block every other handler and the test's own ran().
          std::lock_guard lock(mu);
          started += r.Headers.Get("X-N");
        }
        w.Write(std::to_string(r.ReadBody(1 << 20).size()));
      },
      o);
  auto ran = [&] {
    std::lock_guard lock(mu);
    return started;
  };
  constexpr size_t kSize = 200000;
  // The first 100000 bytes exceed the 64 KiB that are read ahead and still leave half of the body
  // missing. Each upload therefore needs one of the two places and then waits in its handler.
  const std::string ahead(100000, 'a');
  const std::string rest(kSize - ahead.size(), 'b');
  std::vector<std::unique_ptr<RawConn>> c;
  for (int i = 0; i < 5; ++i) {
    c.push_back(std::make_unique<RawConn>(s.Port()));
    c.back()->Send("POST / HTTP/1.1\r\nHost: h\r\nX-N: " + std::to_string(i) +
                   "\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" + ahead);
    // Lets the server take in one upload before the next is sent. Without the pause the order, and
    // with it the expected "01", would be left to chance.
    std::this_thread::sleep_for(100ms);
  }
  // Two run, two wait and the fifth finds the queue full.
  EXPECT_EQ(ran(), "01");
  EXPECT_NE(c[4]->ReadResponse(1s).find("HTTP/1.1 503 "), std::string::npos);
  // Taken about 200 ms after upload 3 began to wait: it was sent before the pause that preceded
  // upload 4 and the one that followed it.
  auto queuedAt = std::chrono::steady_clock::now();

  // Requests without a large body still get threads.
  RawConn quick(s.Port());
  quick.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(Body(quick.ReadResponse(1s)), "3");

  // A finished upload hands its place to the first that waits.
  c[0]->Send(rest);
  // Upload 2 must get this place before its own second in the queue is over; it has waited for
  // roughly 300 ms by now.
  EXPECT_EQ(Body(c[0]->ReadResponse()), std::to_string(kSize));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran(), "012");

  // The other one gives up after the queue's time-out, without a handler.
  const std::string refused = c[3]->ReadResponse(3s);
  EXPECT_NE(refused.find("HTTP/1.1 503 "), std::string::npos) << refused;
  // Upload 3 is refused one second after it queued, so about 800 ms after queuedAt. The 500 ms
  // leave room for a slow machine and still rule out a refusal that came at once.
  EXPECT_GE(std::chrono::steady_clock::now() - queuedAt, 500ms);
  // Uploads 1 and 2 hold the two places and must finish as usual, untouched by the refusals around
  // them.
  for (int i : {1, 2}) {
    c[i]->Send(rest);
    EXPECT_EQ(Body(c[i]->ReadResponse()), std::to_string(kSize));
  }
  EXPECT_EQ(ran(), "012");
}

TEST(Server, ConnectionBoundKeepsDescriptorsForTheRest) {
  struct Case {
    uint64_t files;
    size_t bound;
  };
  // In these cases half of the files is kept back up to 1024, and a quarter from 4096 on: 1024
  // gives 512, and 4096 gives 4096 - 1024 = 3072.
  for (auto [files, bound] : {Case{256, 128}, Case{1024, 512}, Case{4096, 3072}, Case{65536, 49152},
                              Case{1048576, 786432}}) {
    EXPECT_EQ(ConnectionBound(files), bound) << files;
  }
}

// A process whose open-file limit is 400 holds at most 200 connections,
// also when the listener is configured for more: beyond, the oldest idle
// ones are closed, and descriptors stay for everything else.
TEST(Server, ConnectionsStayWithinTheOpenFileLimit) {
  // The pipe carries the port, which the child learns only after it has bound.
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  // The file limit holds for a whole process. Lowered in this one, it would also bind the 261
  // client sockets and the tests that follow, so the server gets a process of its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ports[0]);
    rlimit lim{400, 400};
    // _exit leaves without the exit handlers and buffered output that the child has copied from
    // the test process.
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    Options o;
    o.IoThreads = 1;
    // Far above what 400 files allow, so the bound must come from the file limit: 400 gives 200.
    o.MaxConnections = 100000;
    o.MaxConnectionsPerAddress = 0;
    o.LogError = [](std::string_view) {};
    Server server(o, [](http::Request&, http::ResponseWriter& w) { w.Write("ok"); });
    server.Listen("127.0.0.1:0");
    server.Start();
    uint16_t port = server.Port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(ports[1]);
  uint16_t port = 0;
  // The parent has closed its own write end by now. A child that ends early thus gives end of file
  // and a failed assertion, where the read would otherwise wait for ever.
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 260; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    // A pause after each 50 connections lets the single I/O thread accept them before more pile up
    // in the listen queue.
    if (i % 50 == 49) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  RawConn late(port);
  late.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(late.ReadResponse()), "ok");
  size_t closed = 0;
  // A short limit is enough because the closing is over by now; each connection that is still open
  // costs the full 10 ms.
  for (auto& c : idle) closed += c->Closed(10ms) ? 1 : 0;
  // At least 261 - 200 = 61 must be gone. The upper bound of 100 shows that the server closes
  // about as many as it needs to and does not drop idle connections wholesale.
  EXPECT_GE(closed, 61u);  // 261 against a bound of 200
  EXPECT_LE(closed, 100u);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ports[0]);
}

TEST(Server, BoundsConnectionsPerAddressClosingTheOldestIdle) {
  Options o;
  o.MaxConnectionsPerAddress = 3;
  Running s([](http::Request&, http::ResponseWriter& w) { w.Write("ok"); }, o);
  // Connected in the order of declaration, so "oldest" is the one idle for longest once the fourth
  // exceeds the bound of three.
  RawConn oldest(s.Port()), second(s.Port()), third(s.Port());
  std::this_thread::sleep_for(100ms);
  RawConn fourth(s.Port());
  fourth.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(fourth.ReadResponse()), "ok");
  EXPECT_TRUE(oldest.Closed(2s));
  // Busy connections are never closed for a newer one: the newest is.
  for (RawConn* c : {&second, &third, &fourth}) c->Send("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1");
  // The three headers end in the middle of a field. Until the server has read these bytes the
  // connections still count as idle, and one of them could be closed in place of the new one.
  std::this_thread::sleep_for(100ms);
  RawConn refused(s.Port());
  EXPECT_TRUE(refused.Closed(2s));
  // Completing the header shows that this connection was left alone and kept what it had already
  // received.
  second.Send("\r\n\r\n");
  EXPECT_EQ(Body(second.ReadResponse()), "ok");
}

TEST(Server, KeepsConnectionsAlive) {
  std::atomic<int> calls{0};
  Running s([&](http::Request& r, http::ResponseWriter& w) {
    ++calls;
    // The program's values of one request never reach the next request
    // of the connection.
    if (r.Context.has_value() || r.Route != nullptr) {
      w.Write("stale program values");
      return;
    }
    // Leaves a value behind on purpose: if the connection reused it for its next request, the
    // check above would answer "stale program values".
    r.Context = calls.load();
    if (r.Path == "/ignore-body") {
      w.Write("ignored");
      return;
    }
    w.Write("n=" + std::to_string(calls.load()));
  });
  RawConn c(s.Port());
  // A handler that leaves the body unread must not confuse the next request.
  c.Send("POST /ignore-body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(Body(c.ReadResponse()), "ignored");
  // Two pipelined requests in one write.
  c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  // The request with the ignored body was call 1, so these are 2 and 3. The answer also shows that
  // the unread "abcde" was skipped and not parsed as the start of this request.
  EXPECT_EQ(Body(c.ReadResponse()), "n=2");
  EXPECT_EQ(Body(c.ReadResponse()), "n=3");
  c.Send("GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string last = c.ReadResponse();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(c.Closed());
}

TEST(Server, ClosesIdleAndSlowConnections) {
  Options o;
  o.IdleTimeout = 300ms;
  o.ReadHeaderTimeout = 300ms;
  Running s([](http::Request&, http::ResponseWriter& w) { w.Write("ok"); }, o);
  // This one never sends a byte and the other stops within its header, so waiting for a request
  // and reading one are both covered.
  RawConn idle(s.Port());
  RawConn partial(s.Port());
  partial.Send("GET / HTTP/1.1\r\nHo");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.Closed(3s));
  EXPECT_TRUE(partial.Closed(3s));
  // The defaults are 120 and 20 seconds, so closing within 2 shows that the 300 ms from the
  // options took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Server, SlowClientDoesNotBlockOthers) {
  // One I/O thread: the slow connections share it with the others.
  Options o;
  o.IoThreads = 1;
  o.Workers = 2;
  Running s(
      [](http::Request& r, http::ResponseWriter& w) {
        if (r.Path == "/upload") r.ReadBody(1 << 20);  // waits for a slow sender
        w.Write("done");
      },
      o);
  RawConn slowHeader(s.Port());
  slowHeader.Send("GET / HTTP/1.1\r\nHost:");
  RawConn slowBody(s.Port());
  // Two of ten bytes, and the rest follows only after the loop, so this upload is pending during
  // all five quick requests.
  slowBody.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    RawConn c(s.Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Body(c.ReadResponse(2s)), "done");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // The stalled upload must still be alive and complete normally; the 20 seconds of grace before
  // the least rate counts are far from over.
  slowBody.Send("cdefghij");
  EXPECT_EQ(Body(slowBody.ReadResponse()), "done");
}

TEST(Server, HandlerFailureAnswers500) {
  Running s([](http::Request& r, http::ResponseWriter& w) {
    if (r.Path == "/late") {
      w.Write("begun");
      // Sends the header with status 200, so the failure after it can no longer become a 500.
      w.Flush();
    }
    throw base::Error("boom");
  });
  {
    RawConn c(s.Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_EQ(r.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
  }
  {
    RawConn c(s.Port());
    c.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string r = c.ReadAll(2s);
    // After the header went out, the connection ends without the last
    // chunk.
    EXPECT_NE(r.find("begun"), std::string::npos) << r;
    // The missing last chunk is what tells a client that the answer was cut off. With it, "begun"
    // would pass for a complete body.
    EXPECT_EQ(r.find("0\r\n\r\n"), std::string::npos) << r;
  }
}

TEST(Server, GracefulShutdownFinishesRequestsInFlight) {
  std::atomic<int> started{0};
  auto server = std::make_unique<Running>([&](http::Request& r, http::ResponseWriter& w) {
    ++started;
    std::this_thread::sleep_for(r.Path == "/slow" ? 800ms : 0ms);
    w.Write("finished");
  });
  uint16_t port = server->Port();
  RawConn idle(port);
  // One finished request makes this a kept-alive idle connection and brings started to 1; the loop
  // below then waits for 2, so "/slow" is surely in its handler when Shutdown is called.
  idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(Body(idle.ReadResponse()), "finished");
  RawConn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (started < 2) std::this_thread::sleep_for(5ms);

  auto start = std::chrono::steady_clock::now();
  server->server.Shutdown(3s);
  auto took = std::chrono::steady_clock::now() - start;
  // The handler sleeps for 800 ms and began slightly before the clock did, so 600 ms is a cautious
  // proof that Shutdown waited for it.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  std::string r = busy.ReadResponse();
  // The handler writes only after Shutdown has begun, so its answer must announce that the
  // connection ends.
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  EXPECT_EQ(Body(r), "finished");
  EXPECT_TRUE(idle.Closed(1s));
  RawConn late(port);
  EXPECT_FALSE(late.Connected());
}

TEST(Server, ShutdownGivesUpAfterItsTimeout) {
  std::atomic<bool> release{false};
  std::atomic<bool> inHandler{false};
  Running s([&](http::Request&, http::ResponseWriter& w) {
    inHandler = true;
    while (!release) std::this_thread::sleep_for(5ms);
    w.Write("late");
  });
  RawConn c(s.Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!inHandler) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(s.server.Shutdown(300ms), base::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The connection is closed although its handler is still in its loop.
  EXPECT_TRUE(c.Closed(1s));
  // Must come before the server is destroyed, as the destructor waits for this handler. The checks
  // above use EXPECT and not ASSERT so that this line is reached even when one of them fails.
  release = true;
}

// The body of an answer, its chunks joined.
std::string Unchunked(const std::string& response) {
  std::string body = Body(response);
  if (response.find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = body.find("\r\n", pos);
    // A body that was cut off gives a text that equals none of the expected contents, so the
    // comparison fails with no special check.
    if (eol == std::string::npos) return "<bad chunk>";
    size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) return out;
    out.append(body, eol + 2, n);
    // Moves past the size line, the data and the CRLF behind it. For "5\r\nhead,\r\n" at pos 0,
    // eol is 1, the data starts at 3 and the next size line at 1 + 2 + 5 + 2 = 10.
    pos = eol + 2 + n + 2;
  }
}

TEST(Server, SendsFilesAndLargePieces) {
  std::string content(3 << 20, '\0');
  // A period of 23 shares no factor with buffer sizes that are powers of two: a block of 64 KiB
  // lost or sent twice shifts the letters by 9 and shows in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  char path[] = "/tmp/vyro-engine-file-XXXXXX";
  // mkstemp writes the real name over the X's, so path has to be an array that can be changed;
  // unlink uses it at the end.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  std::string big(100000, 'B');
  Running s([&](http::Request& r, http::ResponseWriter& w) {
    if (r.Path == "/file") {
      // The declared length must match the range, which leaves out the first ten bytes of the
      // file.
      w.Header().Set("Content-Length", std::to_string(content.size() - 10));
      w.WriteFile(fd, 10, static_cast<int64_t>(content.size()) - 10);
    } else if (r.Path == "/mixed") {
      // Memory, file, a large piece and memory again: the answer is right only when the file part
      // keeps its place between the pieces around it.
      w.Write("head,");
      w.WriteFile(fd, 0, 5);
      w.Write(big);
      w.Write(",tail");
    } else if (r.Path == "/filethen") {
      w.WriteFile(fd, 0, static_cast<int64_t>(content.size()));
      w.Write(",end");
    } else if (r.Path == "/short") {
      // Three bytes are left in the file for a range of ten.
      w.WriteFile(fd, static_cast<int64_t>(content.size()) - 3, 10);
    }
  });
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole range with a length", "GET /file HTTP/1.1\r\nHost: h\r\n\r\n", content.substr(10)},
      {"file among pieces, chunked", "GET /mixed HTTP/1.1\r\nHost: h\r\n\r\n",
       "head," + content.substr(0, 5) + big + ",tail"},
  };
  // Both cases use one connection, so wrong framing in the first answer would also spoil the
  // second.
  RawConn c(s.Port());
  for (const auto& k : cases) {
    c.Send(k.request);
    std::string r = c.ReadResponse();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << k.name << ": " << r.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of content.
    EXPECT_TRUE(Unchunked(r) == k.want) << k.name << ": " << Unchunked(r).size() << " bytes";
  }
  // A reader that comes late: the socket fills up, the rest of the file
  // follows after the handler has returned, and before what it wrote after
  // the file.
  RawConn late(s.Port());
  // Both requests go out at once: the second answer may start only after the delayed rest of the
  // first, or the two would mix on the wire.
  late.Send("GET /filethen HTTP/1.1\r\nHost: h\r\n\r\nGET /file HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Unchunked(late.ReadResponse()) == content + ",end");
  EXPECT_TRUE(Unchunked(late.ReadResponse()) == content.substr(10));
  RawConn head(s.Port());
  head.Send("HEAD /file HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string h = head.ReadAll(2s);
  EXPECT_NE(h.find("Content-Length: " + std::to_string(content.size() - 10)), std::string::npos)
      << h;
  // WriteFile must send nothing for HEAD either, although the header still names the length.
  EXPECT_EQ(Body(h), "");
  // A file that ends before the range does not end in a complete answer.
  RawConn shortFile(s.Port());
  shortFile.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r = shortFile.ReadAll(2s);
  EXPECT_EQ(r.find("0\r\n\r\n"), std::string::npos) << r;
  ::close(fd);
  ::unlink(path);
}

TEST(Server, BlockingHandlersStallNoOtherConnection) {
  // One I/O thread, one spare: the blocked handler's connection and the
  // others share the thread.
  Options o;
  o.IoThreads = 1;
  o.Workers = 1;
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  Running s(
      [&](http::Request& r, http::ResponseWriter& w) {
        if (r.Path == "/block") {
          blocked = true;
          while (!release) std::this_thread::sleep_for(5ms);
        }
        w.Write("done " + r.Path);
      },
      o);
  RawConn busy(s.Port());
  busy.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!blocked) std::this_thread::sleep_for(5ms);
  RawConn c(s.Port());
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    // The same connection is used each time, so it must be served again and again while the one
    // I/O thread's first handler is stuck.
    c.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Body(c.ReadResponse(2s)), "done /fast");
    // Half a second is loose against the hand-over after a millisecond, but tight enough to fail
    // when the connection has to wait for the blocked handler.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
  release = true;
  EXPECT_EQ(Body(busy.ReadResponse()), "done /block");
  // The blocked handler's connection goes on as any other.
  busy.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(busy.ReadResponse()), "done /again");
}

TEST(Server, WriteTimeoutEndsASlowReader) {
  Options o;
  o.WriteTimeout = 300ms;
  std::promise<std::chrono::steady_clock::duration> failedAfter;
  Running s(
      [&](http::Request&, http::ResponseWriter& w) {
        std::string piece(1 << 20, 'x');
        auto start = std::chrono::steady_clock::now();
        try {
          // Up to 1 GiB in total, far more than the socket buffers of both ends take in, so a
          // write must block sooner or later.
          for (int i = 0; i < 1024; ++i) w.Write(piece);
        } catch (const base::Error&) {
          failedAfter.set_value(std::chrono::steady_clock::now() - start);
          // Passed on to the server after it is noted, so that it treats the request as failed.
          throw;
        }
        // If every write went through, the promise still gets a value, and the hour fails the
        // check below where an unset promise would just run into the wait.
        failedAfter.set_value(std::chrono::hours(1));
      },
      o);
  RawConn c(s.Port());  // never reads
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto f = failedAfter.get_future();
  // Has to stop the test here: get() on a future that is not ready would wait without limit.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_LT(f.get(), 3s);
}

TEST(Server, ListenFailures) {
  Server a({}, [](http::Request&, http::ResponseWriter&) {});
  // Binding alone is enough to hold the port; this server is never started.
  a.Listen("127.0.0.1:0");
  Server b({}, [](http::Request&, http::ResponseWriter&) {});
  EXPECT_THROW(b.Listen("127.0.0.1:" + std::to_string(a.Port())), base::Error);
  EXPECT_THROW(b.Listen("no-port"), base::Error);
  Server c({}, [](http::Request&, http::ResponseWriter&) {});
  c.Listen(":0");
  EXPECT_NE(c.Port(), 0);
}

}  // namespace
}  // namespace http::engine

namespace http::engine {
namespace {

TEST(Server, UpgradesToWebSocket) {
  Running s([](http::Request& r, http::ResponseWriter& w) {
    if (!IsWebSocketUpgrade(r)) {
      w.WriteHeader(400);
      return;
    }
    auto ws = AcceptWebSocket(r, w);
    // The WebSocket belongs to the handler, so the echo goes on in this call and the connection
    // ends when the loop does.
    std::string msg;
    while (ws->Read(msg)) ws->Write("echo:" + msg);
  });
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), s.Port()});
  beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
  ws.handshake("127.0.0.1", "/console");
  for (std::string m : {"one", "two"}) {
    ws.write(asio::buffer(m));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + m);
  }
  ws.close(beast::websocket::close_code::normal);
  // A plain request on the same server is still answered.
  RawConn c(s.Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The 400 comes from the handler's own check, which shows that a plain request is not taken for
  // an upgrade.
  EXPECT_EQ(c.ReadResponse().rfind("HTTP/1.1 400 ", 0), 0u);
}

struct CertFiles {
  std::string dir;
  CertFiles() {
    // The process id keeps test processes that run side by side apart. Two objects in one process
    // would share the directory, so a test makes just one.
    dir = "/tmp/engine-test-cert-" + std::to_string(getpid());
    std::string cmd =
        "mkdir -p " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=a.test -addext subjectAltName=DNS:a.test -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    // ASSERT cannot be used in a constructor, so a failed openssl is reported here and the test
    // goes on to fail where it loads the files.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~CertFiles() { std::system(("rm -rf " + dir).c_str()); }
};

// The client offers a key share of the strict profile's first curve: with the
// machine's own OpenSSL defaults it may lead with a curve the server does not
// take, and the server's retry request makes a second ClientHello.
std::string SClient(uint16_t port, const std::string& args) {
  // "Q" makes s_client leave after the handshake without sending a request, and the time-out ends
  // one that hangs. Its error output is joined in, since a failed handshake is reported there.
  std::string cmd =
      "echo Q | timeout 10 openssl s_client -groups X25519:P-256 -connect 127.0.0.1:" +
      std::to_string(port) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Server, ChoosesCertificatesPerHandshake) {
  CertFiles files;
  auto cert = Certificate::FromFiles(files.dir + "/cert.pem", files.dir + "/key.pem");
  EXPECT_EQ(cert->DnsNames(), std::vector<std::string>{"a.test"});
  std::mutex mu;
  std::vector<ClientHello> hellos;
  Options o;
  o.Tls = TlsOptions{};
  o.Tls->Strict = true;
  o.Tls->Protocols = {"http/1.1", "acme-tls/1"};
  // Called by the server's threads during a handshake, hence the lock. Returning null means there
  // is no certificate for the name, and the handshake must then fail.
  o.Tls->GetCertificate = [&](const ClientHello& h) -> std::shared_ptr<const Certificate> {
    std::lock_guard lock(mu);
    hellos.push_back(h);
    // The first client asks for "A.TEST", so this comparison succeeds only when the name arrives
    // in lower case.
    return h.ServerName == "a.test" ? cert : nullptr;
  };
  std::atomic<int> handled{0};
  Running s(
      [&](http::Request&, http::ResponseWriter& w) {
        ++handled;
        w.Write("ok");
      },
      o);

  std::string ok = SClient(s.Port(), "-servername A.TEST -alpn http/1.1");
  EXPECT_NE(ok.find("ALPN protocol: http/1.1"), std::string::npos) << ok;
  EXPECT_NE(ok.find("BEGIN CERTIFICATE"), std::string::npos) << ok;
  std::string unknown = SClient(s.Port(), "-servername other.test");
  EXPECT_EQ(unknown.find("BEGIN CERTIFICATE"), std::string::npos) << unknown;
  // A handshake-only protocol ends the connection after the handshake.
  std::string alpn = SClient(s.Port(), "-servername a.test -alpn acme-tls/1");
  EXPECT_NE(alpn.find("ALPN protocol: acme-tls/1"), std::string::npos) << alpn;
  // Declared after the server, so it is released before the server's destructor runs and cannot
  // hold up a callback.
  std::lock_guard lock(mu);
  // Exactly one call for each handshake, including the one for "other.test" at index 1 that got no
  // certificate.
  ASSERT_EQ(hellos.size(), 3u);
  EXPECT_EQ(hellos[0].ServerName, "a.test");
  EXPECT_EQ(hellos[0].Protocols, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(hellos[2].Protocols, std::vector<std::string>{"acme-tls/1"});
  // None of the clients sent a request, so the handler must not have run, not even for the
  // handshake-only protocol.
  EXPECT_EQ(handled.load(), 0);
}

TEST(Server, StreamsLargeAnswersOverTls) {
  CertFiles files;
  Options o;
  o.Tls = TlsOptions{};
  o.Tls->CertFile = files.dir + "/cert.pem";
  o.Tls->KeyFile = files.dir + "/key.pem";
  std::string big(1 << 20, 'b');
  std::string want;
  for (int i = 0; i < 3; ++i) want += "small," + big;
  Running s(
      [&](http::Request&, http::ResponseWriter& w) {
        for (int i = 0; i < 3; ++i) {
          w.Write("small,");
          // Sends the small piece on its own, so that the large one follows on a stream whose
          // header is already out, three times in a row.
          w.Flush();
          w.Write(big);
        }
      },
      o);
  namespace ssl = boost::asio::ssl;
  namespace bhttp = boost::beast::http;
  boost::asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The certificate is self-signed and made for another name than the address, so checking it
  // would fail.
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<boost::asio::ip::tcp::socket> tls(ioc, ctx);
  tls.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), s.Port()});
  tls.handshake(ssl::stream_base::client);
  // Kept for both rounds: a read may take in bytes beyond the current message, and they belong to
  // the next one.
  boost::beast::flat_buffer buf;
  // Twice on one connection: after a streamed answer the next is read.
  for (int round = 0; round < 2; ++round) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/", 11);
    req.set(bhttp::field::host, "a.test");
    bhttp::write(tls, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // The body has 3 * (6 + 1048576) = 3145746 bytes, which fits well below this limit.
    parser.body_limit(16 << 20);
    bhttp::read(tls, buf, parser);
    EXPECT_EQ(parser.get().result_int(), 200);
    EXPECT_TRUE(parser.get().body() == want)
        << "round " << round << ": " << parser.get().body().size() << " bytes";
  }
}

TEST(Tls, StrictCipherOrderFollowsTheProcessor) {
  // Both calls list the same six suites. The argument only moves the ChaCha20 pair behind or ahead
  // of the AES-GCM ones; AES-256 stays before AES-128, and ECDSA before RSA within each pair.
  EXPECT_EQ(
      StrictCipherList(true),
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  EXPECT_EQ(
      StrictCipherList(false),
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
}

}  // namespace
}  // namespace http::engine
