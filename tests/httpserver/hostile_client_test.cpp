// Hostile clients against the API listener as the program starts it: the
// engine with its default limits serving the real API router on loopback.
// Every row ends with the process alive and answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::apiserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string BigFile() { return ::testing::TempDir() + "/hostile_big_" + std::to_string(getpid()); }
constexpr int64_t kBigFileSize = int64_t{100} << 20;

// Routes of this test only: a database failure any client can cause, a
// large file answer through the engine's file path and a body reader.
void AddTestRoutes(Server& s, http::Router& r) {
  {
    r.Handle("GET", "/test/db-fault",
             answer::Bind([](const global::Context& ctx, http::Request&, http::ResponseWriter&) {
               database::ExecReadTX(ctx, [](database::Tx& tx) {
                 int64_t n = 0;
                 tx.Query(n, "SELECT hidden_column FROM no_such_table WHERE marker = 'SQL-MARKER'");
               });
             }));
    r.Handle("GET", "/test/bigfile", [](http::Request&, http::ResponseWriter& w) {
      int fd = ::open(BigFile().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw base::Error("no big file");
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      w.Header().Set("Content-Length", std::to_string(kBigFileSize));
      w.WriteFile(fd, 0, kBigFileSize);
    });
    r.Handle("POST", "/test/body", [](http::Request& req, http::ResponseWriter& w) {
      w.Write(std::to_string(req.ReadBody(1 << 20).size()));
    });
  }
  RegisterSettingsRoutes(s, r);
}

// A raw client connection: the tests control every byte on the wire.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return connected_; }
  // Sends all of s; false when the peer no longer takes it.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes, the time is up or max bytes came.
  std::string Read(std::chrono::milliseconds limit = 10s, size_t max = SIZE_MAX) {
    std::string out;
    auto end = Clock::now() + limit;
    char b[65536];
    while (out.size() < max) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the server has closed the connection (it sends nothing more).
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char b[256];
    ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

int StatusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// A memory figure of the process from /proc/self/status in bytes: "VmRSS"
// now, "VmHWM" the peak since the last reset.
int64_t Memory(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class HostileClients : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The client side of these rows needs thousands of descriptors too.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    db_ = std::make_unique<database::testing::TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    systemconfig::IncCacheID();
    server_ = Server::NewServer(global::G(), sh_);
    server_->SetLocalStatus("");
    server_->APIRoutes = &AddTestRoutes;
    // The listener as the program starts it: the engine's defaults.
    real_ = std::make_unique<testing::ApiListener>(*server_);
  }
  void TearDown() override {
    real_.reset();
    server_.reset();
    db_.reset();
  }

 public:
  // For the rows of the table.
  uint16_t Port() const { return real_->Port(); }

  // One request on a connection of its own: the whole answer.
  std::string Ask(const std::string& request, std::chrono::milliseconds limit = 10s) {
    Raw c(Port());
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    return c.Read(limit);
  }
  std::string Get(const std::string& path) {
    return Ask("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  void ExpectAlive() { EXPECT_EQ(StatusOf(Get("/api/v1/settings")), 200); }

  // 200 connections that open with start and then send one byte of their
  // body per 5 s, for 15 s, while 4 clients keep asking: those are answered
  // 200 within 1 s each time. The slow connections, to look at afterwards.
  std::vector<std::unique_ptr<Raw>> SlowBodiesWhileOthersAsk(const std::string& start,
                                                             const std::string& ask) {
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 200; ++i) {
      slow.push_back(std::make_unique<Raw>(Port()));
      slow.back()->Send(start);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, late{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!stop) {
          auto begin = Clock::now();
          int status = StatusOf(Ask(ask, 5s));
          if (status != 200) ++failed;
          if (Clock::now() - begin > 1s) ++late;
          ++answered;
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    for (int round = 0; round < 3; ++round) {
      for (auto& c : slow) c->Send("x");
      std::this_thread::sleep_for(5s);
    }
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_GT(answered.load(), 40);
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    return slow;
  }

 protected:
  // The token endpoint's client, made before the server.
  testing::WebClientScope web_;
  testing::SourceResources resources_;
  std::unique_ptr<database::testing::TestDB> db_;
  shutdown::Handler sh_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<testing::ApiListener> real_;
};

TEST_P(HostileClients, NoClientStopsTheProcessOrStallsOthers) {
  struct Row {
    const char* name;
    std::function<void(HostileClients&)> run;
  };
  const Row rows[] = {
      {"a header value of 65,534 bytes",
       [](HostileClients& t) {
         EXPECT_EQ(StatusOf(t.Ask("GET /api/v1/settings HTTP/1.1\r\nHost: h\r\nX-Big: " +
                                  std::string(65534, 'v') + "\r\n\r\n")),
                   431);
         EXPECT_EQ(StatusOf(t.Ask("GET /api/v1/settings HTTP/1.1\r\nHost: h\r\n" +
                                  std::string(65534, 'n') + ": v\r\n\r\n")),
                   431);
       }},
      {"10,000 header fields",
       [](HostileClients& t) {
         std::string req = "GET /api/v1/settings HTTP/1.1\r\nHost: h\r\n";
         for (int i = 0; i < 10000; ++i) req += "X-" + std::to_string(i) + ": v\r\n";
         EXPECT_EQ(StatusOf(t.Ask(req + "\r\n")), 431);
       }},
      {"a request line of 1 MiB",
       [](HostileClients& t) {
         EXPECT_EQ(StatusOf(t.Ask("GET /api/v1/settings?q=" + std::string(1 << 20, 'q') +
                                  " HTTP/1.1\r\nHost: h\r\n\r\n")),
                   414);
       }},
      {"200 bodies at one byte per 5 s while 4 clients go on",
       [](HostileClients& t) {
         t.SlowBodiesWhileOthersAsk(
             "POST /api/v1/test/body HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n",
             "POST /api/v1/test/body HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
             "Content-Length: 5\r\n\r\nhello");
       }},
      {"200 large bodies beyond the read-ahead at one byte per 5 s while 4 clients go on",
       [](HostileClients& t) {
         auto slow = t.SlowBodiesWhileOthersAsk(
             "POST /api/v1/test/body HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" +
                 std::string(100000, 'x'),
             "GET /api/v1/settings HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
         // Beyond the body handlers and their queue, uploads were refused.
         int refused = 0;
         for (auto& c : slow) refused += StatusOf(c->Read(10ms)) == 503 ? 1 : 0;
         EXPECT_GT(refused, 0);
       }},
      {"5,000 idle connections and normal requests",
       [](HostileClients& t) {
         std::vector<std::unique_ptr<Raw>> idle;
         for (int i = 0; i < 5000; ++i) {
           idle.push_back(std::make_unique<Raw>(t.Port()));
           ASSERT_TRUE(idle.back()->Connected()) << i;
         }
         for (int i = 0; i < 20; ++i) t.ExpectAlive();
         // The oldest idle ones made room; the server holds no more than
         // its bound per address.
         std::this_thread::sleep_for(500ms);
         int closed = 0;
         for (auto& c : idle) closed += c->ClosedNow() ? 1 : 0;
         EXPECT_GE(closed, 5000 - 1000);
       }},
      {"a declared body of 1 GiB",
       [](HostileClients& t) {
         Raw c(t.Port());
         c.Send(
             "POST /api/oauth2/token HTTP/1.1\r\nHost: h\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: 1073741824\r\n\r\n");
         c.Send(std::string(1 << 20, 'a'));
         std::string answer = c.Read(5s);
         EXPECT_EQ(StatusOf(answer), 413) << answer.substr(0, 300);
       }},
      {"a JSON form of 240 MiB to the token endpoint",
       [](HostileClients& t) {
         Raw c(t.Port());
         c.Send(
             "POST /api/oauth2/token HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n");
         std::string unit;
         while (unit.size() < (1 << 20)) unit += "\"a\":1,";
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", unit.size() + 1);
         std::string first = size + ("{" + unit) + "\r\n";
         std::snprintf(size, sizeof size, "%zx\r\n", unit.size());
         std::string chunk = size + unit + "\r\n";
         const int64_t before = Memory("VmRSS");
         ResetPeakRss();
         bool taken = c.Send(first);
         for (int64_t sent = 0; taken && sent < (int64_t{240} << 20); sent += unit.size()) {
           taken = c.Send(chunk);
         }
         std::string answer = c.Read(5s);
         EXPECT_EQ(StatusOf(answer), 413) << answer.substr(0, 200);
         // The form's limit is 10 MiB.
         EXPECT_LT(Memory("VmHWM") - before, int64_t{2} * (10 << 20));
       }},
      {"a JSON body nested 100,000 deep",
       [](HostileClients& t) {
         std::string body = std::string(100000, '[') + std::string(100000, ']');
         std::string answer = t.Ask(
             "POST /api/oauth2/token HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
             "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
         EXPECT_EQ(StatusOf(answer), 400) << answer.substr(0, 300);
       }},
      {"a database error seen by an anonymous client",
       [](HostileClients& t) {
         std::string answer = t.Get("/api/v1/test/db-fault");
         EXPECT_EQ(StatusOf(answer), 500) << answer;
         EXPECT_NE(answer.find("error id"), std::string::npos) << answer;
         // The record and the error header: nothing of the statement, the
         // driver's text or an address.
         std::string shown = answer.substr(std::min(answer.find("\r\n\r\n"), answer.size()));
         if (size_t h = answer.find("X-Vyro-Error:"); h != std::string::npos) {
           shown += answer.substr(h, answer.find("\r\n", h) - h);
         }
         for (const char* secret : {"SQL-MARKER", "no_such_table", "SELECT", "0x"}) {
           EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << answer;
         }
       }},
      {"a reset during a file answer of 100 MiB",
       [](HostileClients& t) {
         for (int i = 0; i < 3; ++i) {
           Raw c(t.Port());
           c.Send("GET /api/v1/test/bigfile HTTP/1.1\r\nHost: h\r\n\r\n");
           std::string got = c.Read(5s, size_t{1} << 20);
           EXPECT_EQ(StatusOf(got), 200);
           c.Reset();
         }
       }},
  };
  struct BigFileScope {
    BigFileScope() {
      std::ofstream big(BigFile(), std::ios::binary);
      std::string mb(1 << 20, 'f');
      for (int64_t i = 0; i < kBigFileSize; i += static_cast<int64_t>(mb.size())) big << mb;
    }
    ~BigFileScope() { std::filesystem::remove(BigFile()); }
  } bigFile;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run(*this);
    ExpectAlive();
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostileClients, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) {
                           return std::string(info.param == "sqlite3" ? "Sqlite" : "Postgres");
                         });

}  // namespace
}  // namespace vyro::apiserver
