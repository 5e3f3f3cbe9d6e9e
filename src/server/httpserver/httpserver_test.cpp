/*
 * Tests the listener code from the credential check to the graceful stop. The plain functions run
 * through tables of cases, with http::Recorder standing in for a connection. The Listeners fixture
 * starts real servers on loopback ports and swaps the process logger for a Capture, so its tests
 * judge both the answers and the log lines. Each of those tests owns a shutdown::Handler and runs
 * it before it ends, since StartServer leaves the stop to that handler. Log and error texts are
 * compared literally, so rewording them in the listener code fails here.
 */
#include "server/httpserver/httpserver.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "acme/crypto.h"
#include "acme/log.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "http/client/httpclient.h"

namespace vyro::httpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string B64(std::string_view s) { return acme::Base64Std(s); }

TEST(MatchBasicAuth, Cases) {
  // The password "p:q" pins down where the credentials are split: "u:p:q" must give user "u" and
  // password "p:q", so only the first colon separates.
  const std::map<std::string, std::string> users = {{"u", "p:q"}, {"admin", "secret"}};
  struct Case {
    const char* name;
    std::string header;
    bool want;
  };
  // The wrong passwords differ from "secret" in one letter's case, by a missing last character and
  // by an extra one, so a comparison that stops at the shorter length or ignores case would fail.
  const std::vector<Case> cases = {
      {"password with a colon", "Basic " + B64("u:p:q"), true},
      {"scheme in any case", "basic " + B64("admin:secret"), true},
      {"wrong password", "Basic " + B64("admin:secreT"), false},
      {"password prefix", "Basic " + B64("admin:secre"), false},
      {"longer password", "Basic " + B64("admin:secret2"), false},
      {"unknown user", "Basic " + B64("root:secret"), false},
      {"no blank", "Basic" + B64("u:p:q"), false},
      {"not Base64", "Basic %%%notbase64", false},
      {"no colon", "Basic " + B64("admin"), false},
      {"other scheme", "Bearer " + B64("admin:secret"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchBasicAuth(c.header, users), c.want) << c.name;
}

// The limits section: zero keeps the engine's default, a value is taken.
TEST(Limits, SettingsReachTheEngine) {
  // A default-constructed section has zero in each field, so these expectations are the engine's
  // own defaults; changing a default there means changing the numbers here.
  ConfigLimits limits;
  http::engine::Options d = LimitOptions(limits);
  EXPECT_EQ(d.MaxConnections, 10000u);
  EXPECT_EQ(d.MaxBodyHandlers, 0u);
  EXPECT_EQ(d.BodyQueueTimeout, std::chrono::seconds(10));
  limits.MaxConnections = 500;
  limits.MaxBodyHandlers = 3;
  limits.BodyQueueTimeoutSec = 2;
  http::engine::Options o = LimitOptions(limits);
  EXPECT_EQ(o.MaxConnections, 500u);
  EXPECT_EQ(o.MaxBodyHandlers, 3u);
  EXPECT_EQ(o.BodyQueueTimeout, std::chrono::seconds(2));
}

TEST(RedirectHandler, Targets) {
  struct Case {
    const char* name;
    std::string mainAddr, host, target, want;
  };
  // The host comes from the main address when that names one and from the request otherwise, while
  // the port is the main address's: "h:80" with ":443" gives "h:443". An IPv6 host must come out
  // with its brackets again.
  const std::vector<Case> cases = {
      {"host from the request", ":443", "h:80", "/a?b=1", "https://h:443/a?b=1"},
      {"host from the address", "example.org:8443", "other:80", "/x", "https://example.org:8443/x"},
      {"request host without port", ":443", "h", "/", "https://h:443/"},
      {"IPv6 address", "[::1]:443", "h", "/p", "https://[::1]:443/p"},
  };

  for (const auto& c : cases) {
    http::Recorder w;
    http::Request req;
    req.Method = "GET";
    req.Host = c.host;
    req.Target = c.target;
    RedirectHandler(c.mainAddr)(req, w);
    EXPECT_EQ(w.status, 301) << c.name;
    EXPECT_EQ(w.headers.Get("Location"), c.want) << c.name;
    EXPECT_EQ(w.headers.Get("Connection"), "close") << c.name;
  }
  // The address is split when the handler is made, so the bad one fails here, before there is a
  // request.
  EXPECT_THROW(RedirectHandler("noport"), base::Error);

  // The target shows in the page as text, never as markup.
  http::Recorder w;
  http::Request req;
  req.Method = "GET";
  req.Host = "h";
  req.Target = "/x\"><script>alert('1')</script>&";
  RedirectHandler(":443")(req, w);
  EXPECT_EQ(w.body,
            "<a href=\"https://h:443/x&#34;&gt;&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;"
            "\">Moved Permanently</a>.\n\n");
}

// Keeps what the process logger writes. Engine threads log while the test thread looks, so Write
// and the two lookups take the mutex.
struct Capture : logging::LogWriter {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> errors;  // the text fields
  void Write(const logging::LogEntry& e) override {
    std::lock_guard lock(mu);
    lines.emplace_back(std::string(logging::LevelName(e.level)) + " " + std::string(e.message));
    for (const auto& f : e.fields) {
      // Fields of other types are skipped. An error logged as a text field "error" is kept as
      // "error=<text>", which the stop test searches for.
      if (auto* s = std::get_if<std::string>(&f.value)) errors.push_back(f.key + "=" + *s);
    }
  }
  bool Has(std::string_view line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool HasStart(std::string_view start) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(start); });
  }
};

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger must be in place before a server starts, because StartServer writes its first
    // lines to it. Debug level lets every message through to the capture.
    capture = std::make_shared<Capture>();
    global::G().Logger = logging::Logger(capture, logging::Level::kDebug);
    // Process id and test name keep the directories of tests that run at the same time apart.
    dir = fs::temp_directory_path() /
          ("httpserver-test-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override {
    global::G().Logger = global::Global::DefaultLogger();
    fs::remove_all(dir);
  }
  // A certificate for 127.0.0.1 made by the openssl command.
  void MakeCert() {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static http::Handler Hello() {
    // The two delays lie on either side of kShutdownTimeout: 1 s ends within the 3 s of a stop, 5
    // s does not. The body tells whether the request came over TLS.
    return [](http::Request& r, http::ResponseWriter& w) {
      if (r.Path == "/slow") std::this_thread::sleep_for(1s);
      if (r.Path == "/hang") std::this_thread::sleep_for(5s);
      w.Write(r.Tls ? "tls" : "plain");
    };
  }
  static std::string Addr() { return "127.0.0.1:" + std::to_string(FreePort()); }
  static uint16_t FreePort() {
    // Port 0 makes the system choose a free port. The probe is gone once the function returns,
    // which leaves the number for the server under test.
    http::engine::Server probe({}, {});
    probe.Listen("127.0.0.1:0");
    return probe.Port();
  }
  std::string Get(const std::string& url) {
    http::client::Options o;
    // Tests that never call MakeCert name a file that does not exist here; they fetch only http
    // URLs, for which it is not needed.
    o.CaFile = (dir / "cert.pem").string();
    http::client::Request req;
    req.Url = url;
    return http::client::Client(o).Do(req).Body;
  }

  std::shared_ptr<Capture> capture;
  fs::path dir;
};

TEST_F(Listeners, EmptyAddressStartsNothing) {
  shutdown::Handler handler;
  EXPECT_EQ(StartServer("server", "", Hello(), nullptr, handler), nullptr);
  EXPECT_TRUE(capture->Has("warn Server \"server\" NOT started, Addr not set"));
  auto ctx = global::Context::Background();
  handler.Shutdown(ctx);
  // Still the one warning: with no server started there is no stop on the handler that could log a
  // second line.
  EXPECT_EQ(capture->lines.size(), 1u);
}

TEST_F(Listeners, ChoosesPlainOrFileMode) {
  MakeCert();
  struct Case {
    const char* name;
    TLS tls;
    const char* scheme;
    const char* suffix;
  };
  // The records build on each other, so each case adds one thing: a certificate alone stays plain,
  // the key turns on TLS, and a letsEncrypt section without a manager changes nothing, as
  // StartServer goes by Manager and not by the section.
  TLS certOnly;
  certOnly.CertFile = (dir / "cert.pem").string();
  TLS files = certOnly;
  files.KeyFile = (dir / "key.pem").string();
  TLS filesWithAcmeSection = files;
  filesWithAcmeSection.LetsEncrypt = LetsEncrypt{};
  const std::vector<Case> cases = {
      {"no TLS record", TLS{}, "http", ""},
      {"certificate without key", certOnly, "http", ""},
      {"both files", files, "https", " [TLS]"},
      {"letsEncrypt without a manager", filesWithAcmeSection, "https", " [TLS]"},
  };
  shutdown::Handler handler;
  // The servers of all cases stay up together until the one stop after the loop, hence a new
  // address for each.
  for (const auto& c : cases) {
    std::string addr = Addr();
    auto srv = StartServer("api", addr, Hello(), &c.tls, handler);
    ASSERT_TRUE(srv) << c.name;
    EXPECT_TRUE(capture->Has("info Server \"api " + addr + "\" started" + c.suffix)) << c.name;
    EXPECT_EQ(Get(std::string(c.scheme) + "://" + addr + "/"),
              std::string(c.scheme) == "https" ? "tls" : "plain")
        << c.name;
  }
  auto ctx = global::Context::Background();
  handler.Shutdown(ctx);
}

TEST_F(Listeners, StartFailures) {
  shutdown::Handler handler;
  std::string addr = Addr();
  // Holds the address for the rest of the test, so that the second listener finds it taken.
  auto first = StartServer("one", addr, Hello(), nullptr, handler);
  try {
    StartServer("two", addr, Hello(), nullptr, handler);
    ADD_FAILURE() << "listened twice";
  } catch (const base::Error& e) {
    // Only the start of the text is compared, because the cause after "listen tcp " holds the
    // address and the system's wording.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to start server \"two\": listen tcp ", 0), 0u)
        << e.what();
  }
  // Unreadable certificate files are a serving failure: logged, not thrown.
  TLS missing;
  missing.CertFile = (dir / "none.pem").string();
  missing.KeyFile = (dir / "none.key").string();
  EXPECT_NO_THROW(StartServer("web", Addr(), Hello(), &missing, handler));
  EXPECT_TRUE(capture->Has("error Unable to server \"web\" on listener, using tls: true"));
  auto ctx = global::Context::Background();
  handler.Shutdown(ctx);
}

TEST_F(Listeners, StopFinishesRequestsWithinTheBound) {
  shutdown::Handler handler;
  std::string addr = Addr();
  StartServer("backend", addr, Hello(), nullptr, handler);
  // Both requests run on threads of their own, since they must be in flight while this thread
  // stops the server.
  auto slow = std::async(std::launch::async, [&] { return Get("http://" + addr + "/slow"); });
  auto hung = std::async(std::launch::async, [&] {
    try {
      return Get("http://" + addr + "/hang");
    } catch (const std::exception& e) {
      return std::string("failed");
    }
  });
  // Gives both requests time to reach their handlers. A stop that came earlier could refuse them,
  // and "/slow" would then fail as well.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  auto ctx = global::Context::Background();
  handler.Shutdown(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slow.get(), "plain");
  EXPECT_EQ(hung.get(), "failed");
  // At the stop "/slow" has about 0.8 s left and finishes, "/hang" about 4.8 s and is cut off. The
  // stop therefore takes its full 3 s; the limits leave 0.1 s below and 1 s above for timing.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4s);
  bool logged = false;
  // The exception of Server::Shutdown does not leave the handler's Shutdown; it shows up as the
  // text field of a log entry.
  for (const auto& f : capture->errors) logged |= f.rfind("error=Shutdown failed: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(Listeners, EngineFailuresReachTheProcessLogger) {
  shutdown::Handler handler;
  std::string addr = Addr();
  StartServer(
      "api", addr, [](http::Request&, http::ResponseWriter&) { throw base::Error("store gone"); },
      nullptr, handler);
  try {
    // The query is there to be left out: the expected line has " failed" directly after
    // "/objects", so the token does not get between them. The line arrives through the LogError
    // callback that StartServer puts into the engine's options.
    Get("http://" + addr + "/objects?token=secret");
  } catch (const std::exception&) {
    // the answer to a failed handler is not what this test checks
  }
  auto ctx = global::Context::Background();
  handler.Shutdown(ctx);
  // With the id that the client's answer names.
  EXPECT_TRUE(capture->HasStart("error handler of GET /objects failed: store gone [error id "));
}

TEST_F(Listeners, StopWithoutRequestsIsQuick) {
  shutdown::Handler handler;
  std::string addr = Addr();
  StartServer("backend", addr, Hello(), nullptr, handler);
  EXPECT_EQ(Get("http://" + addr + "/"), "plain");
  auto start = std::chrono::steady_clock::now();
  auto ctx = global::Context::Background();
  handler.Shutdown(ctx);
  // Well under the 3 s bound, which shows that the timeout is a limit and not a fixed wait, even
  // after a client has been served.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(capture->Has("info Server \"backend " + addr + "\" shut down"));
}

}  // namespace
}  // namespace vyro::httpserver

namespace vyro::httpserver {
namespace {

TEST(CertLogger, WritesEveryLevelWithPrefixAndFields) {
  struct Lines : logging::LogWriter {
    std::vector<std::pair<logging::Level, std::string>> got;
    std::vector<std::string> fields;
    void Write(const logging::LogEntry& e) override {
      got.emplace_back(e.level, std::string(e.message));
      for (const auto& f : e.fields) {
        // Takes text and int64_t only; a field of another type would make std::get throw and fail
        // the test.
        std::string v = std::holds_alternative<std::string>(f.value)
                            ? std::get<std::string>(f.value)
                            : std::to_string(std::get<int64_t>(f.value));
        fields.push_back(f.key + "=" + v);
      }
    }
  };
  auto lines = std::make_shared<Lines>();
  auto core = NewCertLogger(logging::Logger(lines, logging::Level::kInfo), "tlsvault: ");
  struct Case {
    acme::LogLevel level;
    bool written;
    logging::Level mapped;
  };
  // The target logger stands at info, so debug is dropped. kDPanic has no level of its own on the
  // process logger and comes out as kPanic.
  const std::vector<Case> cases = {
      {acme::LogLevel::kDebug, false, logging::Level::kDebug},
      {acme::LogLevel::kInfo, true, logging::Level::kInfo},
      {acme::LogLevel::kWarn, true, logging::Level::kWarn},
      {acme::LogLevel::kError, true, logging::Level::kError},
      {acme::LogLevel::kDPanic, true, logging::Level::kPanic},
      {acme::LogLevel::kPanic, true, logging::Level::kPanic},
      {acme::LogLevel::kFatal, true, logging::Level::kFatal},  // written, and the process goes on
  };
  for (const auto& c : cases) {
    lines->got.clear();
    acme::Log(core, c.level, "msg");
    ASSERT_EQ(lines->got.size(), c.written ? 1u : 0u) << static_cast<int>(c.level);
    if (c.written) {
      EXPECT_EQ(lines->got[0].first, c.mapped);
      EXPECT_EQ(lines->got[0].second, "tlsvault: msg");
    }
  }
  // The Interface value must win over the integer 0 given to the constructor, so the field is
  // written as "c=v".
  acme::LogField any("c", int64_t{0});
  any.Interface = "v";
  core->With({{"dropped", "x"}})
      ->Write({acme::LogLevel::kInfo, "m"}, {{"a", "text"}, {"b", int64_t{7}}, any});
  // Fields bound by With are not written, so "x" is missing. The list is not cleared after the
  // loop above, so equality also shows that those messages carried no fields.
  EXPECT_EQ(lines->fields, (std::vector<std::string>{"a=text", "b=7", "c=v"}));
}

TEST(RedirectMatch, PlaceholdersCaptureAndTheRestIsLiteral) {
  struct Case {
    const char* from;
    const char* to;
    const char* url;
    const char* want;
    bool matched;
  };
  // Some cases settle what the syntax leaves open. "{id1}" has a digit and is literal text. On
  // "/1/2/3", "/{a}/{b}" gives a the shortest text "1" and b the rest "2/3", so the target is
  // "/2/3/1/1". "{zz}" is not in From and stays as written. "/p/more" shows that From must cover
  // the whole URL.
  const Case cases[] = {
      {"/old/{id}/view", "/new/{id}", "/old/12/view", "/new/12", true},
      {"/old/{id}/view", "/new/{id}", "/old/12/edit", "/old/12/edit", false},
      {"/a.b", "/t", "/a.b", "/t", true},
      {"/a.b", "/t", "/aXb", "/aXb", false},
      {"/x/{id1}", "/y", "/x/{id1}", "/y", true},
      {"/x/{id1}", "/y", "/x/5", "/x/5", false},
      {"/{a}/{b}", "/{b}/{a}/{a}", "/1/2/3", "/2/3/1/1", true},
      {"/p?q={q}", "/s/{q}/{zz}", "/p?q=a(b)*", "/s/a(b)*/{zz}", true},
      {"/p", "/t", "/p/more", "/p/more", false},
  };
  for (const Case& c : cases) {
    const Redirect r{c.from, c.to, 301};
    const MatchResult m = r.Match(c.url);
    EXPECT_EQ(m.target, c.want) << c.from << " " << c.url;
    EXPECT_EQ(m.matched, c.matched) << c.from << " " << c.url;
  }
}

}  // namespace
}  // namespace vyro::httpserver
