// Plugin sources against real peers: nginx over TLS (a test authority and
// a server certificate made by openssl, the authority given through the
// plugin section's "ca_file") serving archives made by zip, and a python3
// server for what nginx does not do (no Content-Length, failing first
// attempts, failing ranges, chosen headers, plain http).
#include "api/plugin/source.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/plugin_config.h"
#include "api/baseconfig/produce_config.h"
#include "base/test_support.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/typed.h"
#include "crypto/digest.h"
#include "http/recorder.h"
#include "http/request.h"
#include "storage/location.h"
#include "storage/url_signer.h"

namespace vyro::plugin {
namespace {

namespace fs = std::filesystem;
using base::test::WriteFile;
using baseconfig::Plugin;

// The shell's output; the test fails unless it exits 0.
std::string Sh(const std::string& cmd) {
  std::string out;
  // With set -e a failing command ends the script, so a sequence cannot hide a failure in its
  // middle.
  FILE* p = popen(("set -e; " + cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, which is 0 only for a normal exit with code 0. The output goes
  // into the message.
  EXPECT_EQ(pclose(p), 0) << cmd << ": " << out;
  return out;
}

uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, which lets the kernel choose a free one; getsockname then
  // tells which. Closing the socket leaves the number for the server started next.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Tries one connection over loopback and drops it; a port without a listener refuses it, so this
// can be polled.
bool Listening(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    // execvp wants pointers to non-const characters but does not change them. The strings belong
    // to argv, which stays alive in the child until the program is replaced.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

// Arguments are the TLS port, the plain port and the folder with root.zip and the certificate.
// Both servers share one handler and its counters, kept by path over HEAD and GET alike. "/flaky/"
// drops the first three requests for a path, "/nolength/" leaves out the size, "/rangefail/"
// answers every GET with 503, and "/headers/" chooses headers by the path's ending. "/count" does
// not count itself. Other paths serve root.zip by ranges.
const char* kPeer = R"PY(
import http.server, ssl, sys, threading
counts = {}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def answer(self, body):
        counts[self.path] = counts.get(self.path, 0) + 1
        n = counts[self.path]
        p = self.path
        if p == "/count":
            self.send_response(200); self.end_headers()
            self.wfile.write(str(sum(v for k, v in counts.items() if k != "/count")).encode()); return
        if p.startswith("/flaky/") and n <= 3:
            self.connection.shutdown(2); return
        if p.startswith("/headers/"):
            status = 500 if p.endswith("error") else 200
            self.send_response(status)
            if p.endswith("both") or p.endswith("etag") or p.endswith("error"): self.send_header("ETag", '"e1"')
            if p.endswith("both"): self.send_header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")
            self.send_header("Content-Length", "0"); self.end_headers(); return
        data = open(sys.argv[3] + "/root.zip", "rb").read()
        rng = self.headers.get("Range")
        if self.command == "HEAD":
            self.send_response(200)
            if not p.startswith("/nolength/"): self.send_header("Content-Length", str(len(data)))
            self.end_headers(); return
        if p.startswith("/rangefail/"):
            self.send_response(503); self.send_header("Content-Length", "0"); self.end_headers(); return
        a, b = rng[6:].split("-")
        a, b = int(a), min(int(b), len(data) - 1)
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (a, b, len(data)))
        self.send_header("Content-Length", str(b - a + 1)); self.end_headers()
        self.wfile.write(data[a:b + 1])
    def do_HEAD(self): self.answer(None)
    def do_GET(self): self.answer(None)
tls = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3] + "/srv.pem", sys.argv[3] + "/srv.key")
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
plain = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), H)
threading.Thread(target=plain.serve_forever, daemon=True).start()
tls.serve_forever()
)PY";

// A plugin folder: manifest named `name`, a cookbook, texts and main.js.
void MakePlugin(const fs::path& dir, const std::string& name, const std::string& extra = "") {
  fs::create_directories(dir / "build/webfrontend");
  // The extra text follows the plugin block without indentation, so tests can add further
  // top-level keys to the manifest.
  WriteFile(dir / "manifest.yml", "plugin:\n  name: " + name + "\n" + extra);
  WriteFile(dir / "build/webfrontend/main.js", "console.log('" + name + "');\n");
}

// The certificates, archives and both servers are made once and shared by all tests of the suite,
// since starting them is slow. Tests therefore work in subfolders of their own and put back any
// global setting they change.
class Sources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::test::TempDir();
    const fs::path d = dir_->path();
    const std::string q = "cd '" + d.string() + "' && ";
    // A self-signed certificate that acts as the authority. It signs the server's certificate
    // below and is the file that "ca_file" names.
    Sh(q +
       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
       "-subj /CN=vyro-test-ca");
    Sh(q + "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1");
    // Clients compare the host they connect to with the certificate's alternative names, so the
    // loopback address has to be listed there as an IP.
    Sh(q +
       "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
       "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
       "-days 2 -extfile ext.cnf");
    // The archives: manifest at the root of a folder named after the
    // plugin, only in a subfolder, two manifests, none, and one larger than
    // a read-ahead window.
    const fs::path src = d / "src";
    MakePlugin(src / "root/demo", "demo");
    MakePlugin(src / "sub/x/deeper", "nested");
    MakePlugin(src / "two/a", "first");
    MakePlugin(src / "two", "second");
    fs::create_directories(src / "none/y");
    WriteFile(src / "none/y/readme.txt", "no manifest");
    MakePlugin(src / "big/demo", "demo");
    fs::create_directories(d / "www/norange");
    // Adds 1,500,000 random bytes, which makes this archive too large to be covered by one read
    // from offset 0; the "/norange/" case depends on that.
    Sh(q + "head -c 1500000 /dev/urandom > src/big/demo/blob.bin");
    for (const char* a : {"root", "sub", "two", "none", "big"}) {
      // Packed from within the folder, so entry names start at the archive's root. "-0" stores
      // files without compression.
      Sh(q + "cd src/" + a + " && zip -q -r -0 ../../www/" + a + ".zip .");
    }
    Sh(q + "cp www/big.zip www/norange/big.zip && cp www/root.zip root.zip");
    // nginx's workers read the files as another user.
    Sh("chmod 0755 '" + d.string() + "' && chmod -R a+rX '" + (d / "www").string() + "'");
    nginxPort_ = FreePort();
    // "daemon off" keeps nginx the direct child, so the pid from Spawn is the one to signal. The
    // temporary paths lie in the test folder, so no system directory has to be writable.
    // "max_ranges 0" makes nginx ignore Range and answer 200 with the whole file.
    WriteFile(d / "nginx.conf",
              "daemon off; worker_processes 1; pid " + (d / "nginx.pid").string() + "; error_log " +
                  (d / "nginx.log").string() +
                  ";\nevents {}\nhttp {\n access_log off;\n"
                  " client_body_temp_path " +
                  d.string() + "/t1; proxy_temp_path " + d.string() + "/t2; fastcgi_temp_path " +
                  d.string() + "/t3; uwsgi_temp_path " + d.string() + "/t4; scgi_temp_path " +
                  d.string() + "/t5;\n server {\n  listen 127.0.0.1:" + std::to_string(nginxPort_) +
                  " ssl;\n  ssl_certificate " + d.string() + "/srv.pem;\n  ssl_certificate_key " +
                  d.string() + "/srv.key;\n  root " + d.string() +
                  "/www;\n  location /norange/ { max_ranges 0; }\n"
                  "  location /missing/ { return 404; }\n  location /broken/ { return 500; }\n"
                  " }\n}\n");
    nginx_ = Spawn({"nginx", "-e", (d / "nginx.log").string(), "-c", (d / "nginx.conf").string()});
    peerPort_ = FreePort();
    plainPort_ = FreePort();
    WriteFile(d / "peer.py", kPeer);
    peer_ = Spawn({"python3", (d / "peer.py").string(), std::to_string(peerPort_),
                   std::to_string(plainPort_), d.string()});
    // Polls up to 100 times with 50 ms between, about 5 seconds. Running out is not reported here;
    // SetUp then fails every test, with nginx's log for its port.
    for (int i = 0;
         i < 100 && !(Listening(nginxPort_) && Listening(peerPort_) && Listening(plainPort_));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    global::G().Config.Section(baseconfig::kPluginSection).CaFile = (d / "ca.pem").string();
    // A case that uses up its 30 attempts now pauses 29 times 5 ms, about 145 ms, instead of 29
    // seconds.
    SetRetryPause(std::chrono::milliseconds(5));
  }
  static void TearDownTestSuite() {
    for (pid_t pid : {nginx_, peer_}) {
      kill(pid, SIGTERM);
      // Waits for each server to end, so that none is still using the folder when it is deleted
      // below.
      waitpid(pid, nullptr, 0);
    }
    // The setting and the pause are global to the process and would otherwise carry over into
    // other suites.
    global::G().Config.Section(baseconfig::kPluginSection).CaFile.clear();
    SetRetryPause(std::chrono::seconds(1));
    delete dir_;
  }
  void SetUp() override {
    // A fatal check: without the servers every later failure would only be a consequence of this
    // one.
    ASSERT_TRUE(Listening(nginxPort_)) << base::test::ReadFile(dir_->path() / "nginx.log");
    ASSERT_TRUE(Listening(peerPort_));
    ASSERT_TRUE(Listening(plainPort_));
  }

  static std::string Nginx(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(nginxPort_) + path;
  }
  static std::string Peer(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(peerPort_) + path;
  }
  // Asks over plain http with a default client, so it needs no certificate. Asking does not change
  // the number it returns.
  static std::string PeerCount() {
    return http::client::Client()
        .Do({.Url = "http://127.0.0.1:" + std::to_string(plainPort_) + "/count"})
        .Body;
  }
  static Plugin UrlPlugin(const std::string& url) {
    Plugin p;
    p.Type = "url";
    p.UpdatePolicy = "automatic";
    p.URL = url;
    return p;
  }

  // Static because gtest makes a new fixture object for every test, while these values have to
  // last for the whole suite.
  static inline base::test::TempDir* dir_ = nullptr;
  static inline uint16_t nginxPort_ = 0, peerPort_ = 0, plainPort_ = 0;
  static inline pid_t nginx_ = 0, peer_ = 0;
};

TEST_F(Sources, PrepareChecksTypeAndPolicyFirst) {
  struct Case {
    const char* type;
    const char* policy;
    const char* want;
  } cases[] = {
      {"zip", "always", R"(Type "zip" does not support update_policy "always" only "never")"},
      {"zip", "never", R"(File required for type "zip")"},
      {"url", "never", R"(URL not found for type "url")"},
      {"disk", "never", R"(Path not found for type "disk")"},
      {"ftp", "never", R"(Unsupported type for plugin.check "ftp")"},
  };
  // None of these plugins has a file, URL or path. The first row must still fail on its policy,
  // which shows that the policy is checked before the missing file.
  for (const Case& c : cases) {
    Plugin p;
    p.Type = c.type;
    p.UpdatePolicy = c.policy;
    EXPECT_EQ(base::test::WhatOf([&] { Prepare(global::Context(), p); }), c.want) << c.type;
  }
}

TEST_F(Sources, APreparedListWithTheDisableFlagDisablesOnlyTheFailingPlugin) {
  MakePlugin(dir_->path() / "list/good", "good");
  // Refused for its scheme, so nothing has to listen on that port.
  auto bad = std::make_shared<Plugin>(UrlPlugin("http://127.0.0.1:1/x.zip"));
  bad->Enabled = true;
  auto good = std::make_shared<Plugin>();
  good->Type = "disk";
  good->Enabled = true;
  good->Path = (dir_->path() / "list/good/manifest.yml").string();
  // The failing plugin comes first, so that whether the second one was read shows how the list
  // went on.
  baseconfig::PluginList list{bad, good};
  EXPECT_NE(base::test::WhatOf([&] { Prepare(global::Context(), list, false); }), "");
  EXPECT_EQ(good->Name, "") << "without the flag the first failure ends the list";
  Prepare(global::Context(), list, true);
  EXPECT_FALSE(bad->Enabled);
  EXPECT_TRUE(good->Enabled);
  EXPECT_EQ(good->Name, "good");
  // The manifest names no display name, so Prepare must have put the empty localized text in place
  // of the absent one.
  EXPECT_FALSE(good->Manifest.Plugin.Displayname.IsAbsent());
}

TEST_F(Sources, ArchivesAtAnAddressAreReadFromTheirFirstManifest) {
  // The archive's bytes as nginx serves them, from which the matching pin is computed.
  const std::string root = base::test::ReadFile(dir_->path() / "www/root.zip");
  struct Case {
    std::string url;
    std::string name;  // the plugin read, or
    std::string err;   // a part of the failure
  } cases[] = {
      {Nginx("/root.zip"), "demo", ""},
      {Nginx("/sub.zip"), "nested", ""},
      // "a" comes before "manifest.yml": the subfolder is searched first.
      {Nginx("/two.zip"), "first", ""},
      {Nginx("/none.zip"), "", "manifest.yml not found in ZIP"},
      {Nginx("/missing/root.zip"), "", "404 Not Found"},
      // The whole archive for a range: refused, retried, then failed.
      {Nginx("/norange/big.zip"), "", "not answered: 200"},
      {Peer("/nolength/root.zip"), "", "Could not create zip reader"},
      {Peer("/flaky/root.zip"), "demo", ""},
      {Peer("/rangefail/root.zip"), "", "not answered: 503"},
      {Nginx("/root.zip#sha256=" + crypto::Sha256Hex(root)), "demo", ""},
      {Nginx("/root.zip#sha256=" + std::string(64, 'a')), "",
       "the address pins " + std::string(64, 'a')},
      {Nginx("/root.zip#sha256=abc"), "", "64 hexadecimal digits"},
  };
  // A row with an empty err must succeed and give the name; the others must fail with a message
  // that contains err.
  for (const Case& c : cases) {
    Plugin p = UrlPlugin(c.url);
    const std::string err = base::test::WhatOf([&] { Prepare(global::Context(), p); });
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << c.url;
      EXPECT_EQ(p.Name, c.name) << c.url;
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << c.url << ": " << err;
    }
  }
  // The pin compares the digest of the archive as fetched.
  Plugin pinned = UrlPlugin(Nginx("/root.zip#sha256=" + std::string(64, 'a')));
  try {
    Prepare(global::Context(), pinned);
    ADD_FAILURE() << "a wrong pin was taken";
  } catch (const std::exception& e) {
    EXPECT_TRUE(verrors::Is(e, "PluginInvalid"));
    // The message has to name the digest that was really found, not only the pinned one.
    EXPECT_NE(std::string(e.what()).find(crypto::Sha256Hex(root)), std::string::npos);
  }
}

TEST_F(Sources, PlainHttpAndUntrustedPeersAreRefusedBeforeAnythingIsRead) {
  // Taken before the refused calls and compared afterwards: an unchanged number proves that no
  // request reached the peer, which a thrown error alone would not show.
  const std::string before = PeerCount();
  Plugin p = UrlPlugin("http://127.0.0.1:" + std::to_string(plainPort_) + "/root.zip");
  try {
    Prepare(global::Context(), p);
    ADD_FAILURE() << "http was read";
  } catch (const std::exception& e) {
    EXPECT_TRUE(verrors::Is(e, "PluginInvalid")) << e.what();
    EXPECT_NE(std::string(e.what()).find("fetched over https only"), std::string::npos);
  }
  // The checksum has an https check of its own, apart from the one used for reading, so it is
  // tried separately.
  EXPECT_NE(base::test::WhatOf([&] { CalcChksum(global::Context(), p); }), "");
  EXPECT_EQ(PeerCount(), before) << "the plain address was asked";
  // Without the test authority the certificate is not trusted.
  std::string& ca = global::G().Config.Section(baseconfig::kPluginSection).CaFile;
  const std::string saved = ca;
  // Works at once because every fetch builds its client from the current setting. The certificate
  // was signed by the test authority, which the system's own list does not contain.
  ca.clear();
  Plugin q = UrlPlugin(Nginx("/root.zip"));
  // Only some failure is asked for, since its wording comes from the TLS library.
  EXPECT_NE(base::test::WhatOf([&] { Prepare(global::Context(), q); }), "");
  // Restored here because the other tests of the suite need the authority again.
  ca = saved;
}

TEST_F(Sources, UrlChecksumsComeFromTheHeadAnswer) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/headers/both", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT"},
      {"/headers/etag", "Etag: \"e1\""},
      {"/headers/neither", ""},
      {"/headers/error", "Etag: \"e1\""},
  };
  // The "both" row shows that the date replaces the ETag, and the "error" row that a 500 is read
  // like any other answer.
  for (const Case& c : cases) {
    EXPECT_EQ(CalcChksum(global::Context(), UrlPlugin(Peer(c.path))), c.want) << c.path;
  }
  // nginx sends both headers for a static file, so the date must win here too.
  const std::string nginx = CalcChksum(global::Context(), UrlPlugin(Nginx("/root.zip")));
  EXPECT_TRUE(nginx.starts_with("Last-Modified: ")) << nginx;
}

TEST_F(Sources, DiskChecksumIsTheDirectoryHashOfEveryFile) {
  const fs::path d = dir_->path() / "hash/p";
  MakePlugin(d, "hashed");
  // The folder holds a hidden file, a subfolder and names that sort around them, so that the order
  // and completeness of the walk matter.
  WriteFile(d / ".hidden", "one");
  fs::create_directories(d / "b");
  WriteFile(d / "b/z.txt", "zz");
  WriteFile(d / "a.txt", "aa");
  Plugin p;
  p.Type = "disk";
  p.Path = (d / "manifest.yml").string();
  const auto sum = [&] { return CalcChksum(global::Context(), p); };
  // The same value worked out with shell tools alone: a sha256sum line for each sorted path, the
  // digest of those lines, and its hex turned into bytes and then Base64. LC_ALL=C sorts by bytes
  // as the code does; tr is there because basenc takes upper-case hex only.
  const std::string ref =
      "h1:" + Sh("cd '" + d.string() +
                 "' && find . -type f -printf '%P\\n' | LC_ALL=C sort | xargs -d '\\n' sha256sum"
                 " | sha256sum | cut -c1-64 | tr a-f A-F | basenc --base16 -d | base64");
  // base64 ends its output with a newline, which the checksum does not have.
  EXPECT_EQ(sum() + "\n", ref);
  const std::string first = sum();
  WriteFile(d / ".hidden", "two");
  const std::string changed = sum();
  EXPECT_NE(changed, first) << "a hidden file counts";
  // The content stays the same, so only the name can account for a new checksum.
  fs::rename(d / "a.txt", d / "c.txt");
  EXPECT_NE(sum(), changed) << "a name counts";
  // The same files made in another order hash alike.
  const fs::path e = dir_->path() / "hash/q";
  // Rebuilds the first folder in its present state: "aa" is now in c.txt and .hidden holds "two".
  fs::create_directories(e / "b");
  WriteFile(e / "c.txt", "aa");
  WriteFile(e / "b/z.txt", "zz");
  WriteFile(e / ".hidden", "two");
  fs::create_directories(e / "build/webfrontend");
  WriteFile(e / "build/webfrontend/main.js", "console.log('hashed');\n");
  WriteFile(e / "manifest.yml", "plugin:\n  name: hashed\n");
  // Copied for its type only; the path is set to the second folder next.
  Plugin q = p;
  q.Path = (e / "manifest.yml").string();
  EXPECT_EQ(CalcChksum(global::Context(), q), sum());
}

TEST_F(Sources, DiskPluginsKeepEveryNameInsideTheirFolder) {
  const fs::path d = dir_->path() / "inside";
  fs::create_directories(d / "p");
  WriteFile(d / "secret.yml", "name: x\n");
  // The name "link.yml" is harmless in itself, so this case is caught only once the link has been
  // resolved.
  fs::create_symlink(d / "secret.yml", d / "p/link.yml");
  struct Case {
    const char* extra;
  } cases[] = {
      {"vas_config:\n  cookbooks: [../secret.yml]\n"},
      {"vas_config:\n  cookbooks: [/etc/hostname]\n"},
      {"vas_config:\n  cookbooks: [link.yml]\n"},
      {"vas_config:\n  produce_config: a/../../secret.yml\n"},
  };
  // The cases cover a leading "..", an absolute path, a link leading out, and a ".." that leaves
  // only at its second step.
  for (const Case& c : cases) {
    // Overwrites the manifest for each case; the link beside it stays.
    MakePlugin(d / "p", "inside", c.extra);
    Plugin p;
    p.Type = "disk";
    p.UpdatePolicy = "never";
    p.Path = (d / "p/manifest.yml").string();
    try {
      Prepare(global::Context(), p);
      ADD_FAILURE() << c.extra;
    } catch (const std::exception& e) {
      EXPECT_TRUE(verrors::Is(e, "PluginInvalid")) << c.extra << e.what();
      // The text matters here: a file that was merely missing would also give PluginInvalid.
      EXPECT_NE(std::string(e.what()).find("leaves the plugin"), std::string::npos) << e.what();
    }
  }
}

TEST_F(Sources, ZipPacksTheFolderUnderThePluginName) {
  const fs::path d = dir_->path() / "pack";
  MakePlugin(d, "packed");
  WriteFile(d / ".hidden", "h");
  Plugin p;
  p.Type = "disk";
  p.Name = "packed";
  p.Path = (d / "manifest.yml").string();
  std::ostringstream out;
  ZIP(p, out);
  // Written to disk so that unzip, a reader independent of the packing code, can judge the
  // archive.
  WriteFile(dir_->path() / "packed.zip", out.str());
  // "-Z1" prints bare entry names, one to a line. The comparison is exact, so it also fixes the
  // order, the hidden file's presence and the absence of entries for folders.
  EXPECT_EQ(Sh("unzip -Z1 '" + (dir_->path() / "packed.zip").string() + "'"),
            "packed/.hidden\npacked/build/webfrontend/main.js\npacked/manifest.yml\n");
}

http::Request Get(const std::string& path) {
  http::Request req;
  req.Method = "GET";
  req.Path = path;
  req.Target = path;
  return req;
}

TEST_F(Sources, StaticFilesOfDiskAndArchivePlugins) {
  const fs::path d = dir_->path() / "serve/demo";
  MakePlugin(d, "demo");
  // A link that leads out of the delivery folder, for the refused request further down.
  fs::create_symlink("/etc/hostname", d / "build/webfrontend/out.txt");
  Plugin disk;
  disk.Type = "disk";
  disk.Name = "demo";
  disk.Path = (d / "manifest.yml").string();
  Plugin zip = UrlPlugin(Nginx("/root.zip"));
  zip.Name = "demo";
  const std::string js = "console.log('demo');\n";
  // The same request goes to both kinds: one reads its folder, the other fetches the member out of
  // the archive at nginx. The answers have to match.
  for (const Plugin* p : {&disk, &zip}) {
    http::Recorder w;
    ServeFile(global::Context(), *p, w, Get("/api/v1/plugin/static/base/demo/main.js"));
    EXPECT_EQ(w.status, 200) << p->Type;
    EXPECT_EQ(w.body, js) << p->Type;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache, must-revalidate") << p->Type;
    EXPECT_NE(w.headers.Get("Content-Type"), "") << p->Type;
  }
  {
    http::Recorder w;
    http::Request req = Get("/api/v1/plugin/static/base/demo/main.js");
    // Both ends count, so 0 to 6 is seven bytes, "console".
    req.Headers.Set("Range", "bytes=0-6");
    ServeFile(global::Context(), disk, w, req);
    EXPECT_EQ(w.status, 206);
    EXPECT_EQ(w.body, "console");
  }
  {
    http::Recorder w;
    http::Request req = Get("/api/v1/plugin/static/base/demo/main.js");
    // The date lies far ahead of the file's own, so the file counts as unchanged and no body is
    // due.
    req.Headers.Set("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
    ServeFile(global::Context(), disk, w, req);
    EXPECT_EQ(w.status, 304);
  }
  struct Refused {
    const char* path;
    int status;
  } refused[] = {
      {"/api/v1/plugin/static/base/demo/../../manifest.yml", 400},
      {"/api/v1/plugin/static/base/demo/out.txt", 400},
      {"/api/v1/plugin/static/base/demo/nothing.js", 404},
  };
  // For a disk plugin refusals arrive as a status in the recorder, not as an exception.
  for (const Refused& r : refused) {
    http::Recorder w;
    ServeFile(global::Context(), disk, w, Get(r.path));
    EXPECT_EQ(w.status, r.status) << r.path;
  }
  http::Recorder w;
  EXPECT_NE(base::test::WhatOf([&] {
              ServeFile(global::Context(), zip, w,
                        Get("/api/v1/plugin/static/base/demo/nothing.js"));
            }),
            "");
  // The recorder still shows 0, so no status was written and the caller is free to choose one.
  EXPECT_EQ(w.status, 0) << "a failure is left to the caller";
  try {
    ServeFile(global::Context(), zip, w, Get("/api/v1/plugin/static/base/demo/../manifest.yml"));
    ADD_FAILURE();
  } catch (const http::StatusError& e) {
    // Refused for the ".." in the rest, before any archive is opened; the exception carries the
    // status for the caller.
    EXPECT_EQ(e.Status(), 400);
  }
}

TEST_F(Sources, JobUrlsAreAlikeForADayAndChangeWithTheChecksum) {
  config::Config& cfg = global::G().Config;
  auto& client = cfg.Section(config::kExecserverClientSection);
  // The signing key is global, so it is kept and put back at the end.
  const std::string oldKey = cfg.Vyro.URLSigningKey;
  cfg.Vyro.URLSigningKey = "plugin-job-test-key";
  // Has a path and a query on purpose: the path must lead the job address, the query must not
  // appear in it.
  client.CallbackBackendInternalURL = "http://127.0.0.1:9/backend?x=1";
  client.CallbackBackendInternalURLParsed = config::URL::Parse(client.CallbackBackendInternalURL);
  Plugin p;
  p.Name = "demo";
  // Contains ":", "+", "/" and "=", which have to appear in the query as %3A, %2B, %2F and %3D.
  p.Chksum = "h1:ab+/=";
  const std::string a = p.JobURL(global::Context());
  // Longer than a second, so an address built from the current second would differ the second
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(p.JobURL(global::Context()), a);
  const boost::urls::url_view u(a);
  EXPECT_EQ(u.path(), "/backend/plugin/demo");
  // Reads the signed address back through the verifying side, which must yield the same object for
  // the same method.
  EXPECT_EQ(storage::BackendURLObject(u, "GET"), Plugin::JobObject("demo", "h1:ab+/="));
  EXPECT_NE(u.encoded_query().find("chksum=h1%3Aab%2B%2F%3D"), std::string::npos) << a;
  EXPECT_EQ(u.encoded_query().find("x=1"), std::string::npos) << a;
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // The expiry is midnight UTC at the end of tomorrow. An address made at 10:00 is therefore valid
  // for 38 hours, and all addresses of one day share the same end.
  const auto end = std::chrono::duration_cast<std::chrono::seconds>(
      (today + std::chrono::days(2)).time_since_epoch());
  EXPECT_NE(a.find("expiry=" + std::to_string(end.count())), std::string::npos) << a;
  // A metadata recipe of a plugin of the request's list gets its address.
  baseconfig::ProduceVersionConfigBase step;
  // The part before the first colon names the plugin, which is looked up in the list that the
  // context carries.
  step.RecipeName = "demo:book:thumbs";
  const global::Context withList =
      baseconfig::PluginList{std::make_shared<Plugin>(p)}.Context(global::Context());
  EXPECT_EQ(step.CompilePluginURL(withList), a);
  step.RecipeName = "other:book:thumbs";
  EXPECT_EQ(base::test::WhatOf([&] { step.CompilePluginURL(withList); }),
            R"(Plugin for metadata recipe "other:book:thumbs" not found)");
  p.Chksum = "h1:other";
  EXPECT_NE(p.JobURL(global::Context()), a);
  // The address was made for GET, so the same address must be refused for PUT.
  EXPECT_NE(base::test::WhatOf([&] { storage::BackendURLObject(u, "PUT"); }), "");
  cfg.Vyro.URLSigningKey = oldKey;
  client.CallbackBackendInternalURL.clear();
  client.CallbackBackendInternalURLParsed.reset();
}

}  // namespace
}  // namespace vyro::plugin
