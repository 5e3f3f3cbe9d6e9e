// Automatic certificates end to end: pebble (the ACME test authority) issues
// a certificate over the TLS-ALPN-01 challenge, the listener serves TLS with
// it, and curl and openssl s_client talk to it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "acme/manager.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "http/client/httpclient.h"
#include "rowsmith/test_support.h"
#include "server/httpserver/httpserver.h"

namespace vyro::httpserver {
namespace {

namespace fs = std::filesystem;

// Collects the process logger's lines.
struct Capture : logging::LogWriter {
  // Guards lines, since server threads may log while the test body counts.
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(const logging::LogEntry& e) override {
    std::lock_guard lock(mu);
    lines.emplace_back(e.message);
  }
  int Count(std::string_view prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so this tests a prefix. The
    // comparison adds 0 or 1: "tlsvault: certificate obtained" counts for the prefix "tlsvault: "
    // too, but a line with that text further in does not.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// Owns a scratch folder and the pebble process that runs on the files in it. The constructor
// starts the process last, once key, certificate and configuration are written; callers must wait
// for Ready() before they use the authority.
struct Pebble {
  fs::path dir;
  uint16_t acmePort, mgmtPort, tlsPort;
  std::unique_ptr<base::test::Background> proc;

  explicit Pebble(uint16_t challengePort) : tlsPort(challengePort) {
    // The process id keeps test processes that run at the same time apart; removing the folder
    // first clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("vyro-pebble-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    acmePort = base::test::FreePort();
    mgmtPort = base::test::FreePort();
    auto r =
        base::test::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    EXPECT_EQ(r.exit, 0) << r.out;
    // tlsPort is where pebble connects to validate a TLS-ALPN-01 challenge, so it has to equal the
    // port in the test's ChallengeAddr.
    base::test::WriteFile(
        dir / "pebble.json",
        R"({"pebble": {"listenAddress": "127.0.0.1:)" + std::to_string(acmePort) +
            R"(", "managementListenAddress": "127.0.0.1:)" + std::to_string(mgmtPort) +
            R"(", "certificate": ")" + (dir / "cert.pem").string() + R"(", "privateKey": ")" +
            (dir / "key.pem").string() + R"(", "httpPort": )" +
            std::to_string(base::test::FreePort()) + R"(, "tlsPort": )" + std::to_string(tlsPort) +
            R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false}})");
    // PEBBLE_VA_NOSLEEP switches off the random pause pebble otherwise makes before it validates a
    // challenge.
    proc = std::make_unique<base::test::Background>(
        std::vector<std::string>{"pebble", "-config", (dir / "pebble.json").string()},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1"}, dir / "pebble.log");
  }
  ~Pebble() {
    // Members are destroyed only after this body, so without the reset the folder would be removed
    // while the process object, whose log lies in it, still existed.
    proc.reset();
    fs::remove_all(dir);
  }
  std::string Directory() const { return "https://127.0.0.1:" + std::to_string(acmePort) + "/dir"; }
  std::string Ca() const { return (dir / "cert.pem").string(); }
  // Waits until the directory answers.
  bool Ready() const {
    http::client::Options o;
    o.CaFile = Ca();
    o.Timeout = std::chrono::seconds(2);
    // With connections refused at once, 100 rounds of 100 ms give pebble about 10 seconds.
    // Requests that hang add up to 2 seconds each.
    for (int i = 0; i < 100; ++i) {
      // A failed connection is expected while pebble starts, so an exception counts as "not yet"
      // and leads to the next round.
      try {
        http::client::Request req;
        req.Url = Directory();
        if (http::client::Client(o).Do(req).Status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The root of the chains pebble issues (made anew at every start).
  std::string Root() const {
    // Ca() verifies this request to pebble itself; the body returned is a different root, the one
    // that clients of the issued certificate must trust.
    http::client::Options o;
    o.CaFile = Ca();
    http::client::Request req;
    req.Url = "https://127.0.0.1:" + std::to_string(mgmtPort) + "/roots/0";
    return http::client::Client(o).Do(req).Body;
  }
};

TEST(Acme, ObtainsACertificateAndServesTlsWithIt) {
  ASSERT_TRUE(base::test::Run({"pebble", "-version"}).exit >= 0)
      << "pebble is not installed (scripts/setup)";
  // One port has three uses in turn: pebble validates against it, InitCertificates answers the
  // challenge on it, and StartServer then listens on it.
  uint16_t port = base::test::FreePort();
  uint16_t redirectPort = base::test::FreePort();
  Pebble pebble(port);
  ASSERT_TRUE(pebble.proc->Started());
  ASSERT_TRUE(pebble.Ready()) << base::test::ReadFile(pebble.dir / "pebble.log");

  // Shared with the global logger, which therefore keeps it alive. It is put in place before
  // InitCertificates so that the lines about obtaining the certificate are caught.
  auto capture = std::make_shared<Capture>();
  global::G().Logger = logging::Logger(capture, logging::Level::kDebug);
  rowsmith::testing::TestDatabase tdb("sqlite3");
  tdb.db()->Exec(rowsmith::Context{}, setup::testing::SchemaScript(false));

  TLS tls;
  tls.LetsEncrypt = LetsEncrypt{};
  tls.LetsEncrypt->Email = "admin@example.org";
  tls.LetsEncrypt->ForwardHttpAddr = "127.0.0.1:" + std::to_string(redirectPort);
  tls.LetsEncrypt->DirectoryURL = pebble.Directory();
  tls.LetsEncrypt->CAFile = pebble.Ca();
  tls.LetsEncrypt->ChallengeAddr = ":" + std::to_string(port);
  auto ctx = global::Context::Background();
  // Declared outside the macro, because ASSERT_NO_THROW puts its statement in a block of its own
  // and a variable declared there would be gone afterwards.
  std::optional<TLS> managed;
  ASSERT_NO_THROW(managed = InitCertificates(ctx, tdb.db(), tls, "localhost", global::G().Logger))
      << base::test::ReadFile(pebble.dir / "pebble.log");
  ASSERT_TRUE(managed && managed->Manager);
  EXPECT_GT(capture->Count("tlsvault: "), 0);
  int64_t certRows = 0;
  // The pattern limits the count to certificate entries; anything stored under other keys is left
  // out.
  tdb.db()->Query(rowsmith::Context{}, certRows,
                  R"(SELECT COUNT(*) FROM "tlsvault_data" WHERE "key" LIKE 'certificates/%')");
  EXPECT_EQ(certRows, 3);  // certificate, key, metadata

  shutdown::Handler handler;
  auto srv = StartServer(
      "web", ":" + std::to_string(port),
      [](http::Request& r, http::ResponseWriter& w) {
        w.Write(r.Tls ? "secure hello" : "plain hello");
      },
      &*managed, handler);
  ASSERT_TRUE(srv);
  EXPECT_EQ(capture->Count("Server \"web :" + std::to_string(port) + "\" started [TLS + Cert]"), 1);

  fs::path root = pebble.dir / "root.pem";
  base::test::WriteFile(root, pebble.Root());
  // Uses the name localhost, for which the certificate was requested, since curl checks the host
  // against it.
  std::string url = "https://localhost:" + std::to_string(port) + "/";
  auto curl = base::test::Run({"curl", "-sS", "--cacert", root.string(), url});
  EXPECT_EQ(curl.exit, 0) << curl.out;
  EXPECT_EQ(curl.out, "secure hello");

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool connects;
    std::string want;
  };
  // An empty want means that the output is not searched. In the case of h2 alone the handshake
  // still succeeds, just without an agreed protocol.
  const std::vector<Case> cases = {
      {"ALPN prefers http/1.1 and never offers h2",
       {"-alpn", "h2,http/1.1"},
       true,
       "ALPN protocol: http/1.1"},
      {"h2 alone is not negotiated", {"-alpn", "h2"}, true, "No ALPN negotiated"},
      {"TLS 1.1 refused", {"-tls1_1"}, false, ""},
      {"curve P-384 refused", {"-tls1_2", "-curves", "P-384"}, false, ""},
      {"X25519 first", {"-tls1_2"}, true, "Server Temp Key: X25519"},
      {"server picks its first suite", {"-tls1_2"}, true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {
        "openssl",     "s_client",  "-connect", "127.0.0.1:" + std::to_string(port),
        "-servername", "localhost", "-CAfile",  root.string()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    // The line Q makes s_client close the connection after the handshake instead of waiting for
    // more input.
    auto r = base::test::Run(argv, "Q\n");
    // Judged by the printed server certificate rather than the exit status; a handshake refused
    // before the certificate arrives prints none.
    bool connected = r.out.find("BEGIN CERTIFICATE") != std::string::npos;
    EXPECT_EQ(connected, c.connects) << c.name << ": " << r.out.substr(0, 1500);
    if (!c.want.empty()) {
      EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ": " << r.out.substr(0, 3000);
    }
  }

  // The redirect listener sends plain HTTP to the TLS listener.
  auto redirect =
      base::test::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                     "http://127.0.0.1:" + std::to_string(redirectPort) + "/a?b=1"});
  EXPECT_EQ(redirect.out, "301 https://127.0.0.1:" + std::to_string(port) + "/a?b=1");

  // A second process on the same database takes the stored certificate.
  int obtained = capture->Count("tlsvault: certificate obtained");
  auto again = InitCertificates(ctx, tdb.db(), tls, "localhost", global::G().Logger);
  ASSERT_TRUE(again && again->Manager);
  // Compared with the count taken just before the second call, so the check does not depend on how
  // many such lines the first one wrote.
  EXPECT_EQ(capture->Count("tlsvault: certificate obtained"), obtained);
  http::engine::ClientHello hello;
  hello.ServerName = "localhost";
  hello.Protocols = {"http/1.1"};
  // Equal expiry times back up the log check: both managers hand out a certificate with the same
  // end of validity for the same hello.
  EXPECT_EQ(again->Manager->GetCertificate(hello)->NotAfter(),
            managed->Manager->GetCertificate(hello)->NotAfter());

  handler.Shutdown(ctx);
  EXPECT_EQ(capture->Count("Server \"web :" + std::to_string(port) + "\" shut down"), 1);
  // The global logger outlives this test, so the default is put back for whatever runs later in
  // the process.
  global::G().Logger = global::Global::DefaultLogger();
}

}  // namespace
}  // namespace vyro::httpserver
