#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/filesync/filesync.h"
#include "core/global/context.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::filesync {
namespace {

// An IPv4 address of this machine that is not loopback: the remote files
// are served there, since loopback addresses are refused.
std::string OwnNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  freeifaddrs(list);
  return out;
}

class RemoteFile : public ::testing::Test {
 protected:
  RemoteFile()
      : server_({}, [this](http::Request& r, http::ResponseWriter& w) { Handle(r, w); }) {}

  void SetUp() override {
    ip_ = OwnNonLoopbackIPv4();
    ASSERT_FALSE(ip_.empty()) << "no non-loopback IPv4 address to serve the remote files on";
    server_.Listen(ip_ + ":0");
    server_.Start();
    origin_ = "http://" + ip_ + ":" + std::to_string(server_.Port());
    // A server on loopback that the redirects point at.
    loopback_.Listen("127.0.0.1:0");
    loopback_.Start();

    bc_ = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::ProduceConfig pc;
    json::Decode(json::ParseStrict(R"({"UploadMaxFilesize": 1000, "Classes": {
        "office": {"UploadEnabledExtensions": ["pdf"]}}})"),
                 pc);
    pc.Check();
    bc_->ProduceConfigCompiled = std::make_shared<const baseconfig::ProduceConfig>(pc);
    ctx_ = bc_->Context(global::Context());
  }
  void TearDown() override { SetOwnListenerAddresses({}); }

  void Handle(http::Request& r, http::ResponseWriter& w) {
    if (r.Path == "/doc") {
      w.Header().Set("Content-Disposition", "attachment; filename=\"report.pdf\"");
      w.Header().Set("Content-Length", "10");
      w.WriteHeader(200);
    } else if (r.Path == "/dir/typed") {
      w.Header().Set("Content-Type", "application/pdf");
      w.Header().Set("Content-Length", "7");
      w.WriteHeader(200);
    } else if (r.Path == "/zero.pdf") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else if (r.Path == "/nolength.pdf") {
      w.WriteHeader(200);
      w.Flush();
    } else if (r.Path == "/gone") {
      w.Header().Set("X-Vyro-Error", "the file went away");
      w.WriteHeader(404);
    } else if (r.Path == "/to-loopback") {
      w.Header().Set("Location", "http://127.0.0.1:" + std::to_string(loopback_.Port()) + "/doc");
      w.WriteHeader(302);
    } else if (r.Path == "/to-doc") {
      w.Header().Set("Location", "/doc");
      w.WriteHeader(301);
    } else {
      w.WriteHeader(404);
    }
  }

  baseconfig::File Remote(const std::string& address, std::string name = "", bool leave = false) {
    baseconfig::File f;
    f.RemoteUrl = url::URL::Parse(address);
    f.Filename = std::move(name);
    f.LeaveOnRemote = leave;
    return f;
  }

  http::engine::Server server_;
  http::engine::Server loopback_{{}, [](http::Request&, http::ResponseWriter& w) { w.Write("x"); }};
  std::string ip_, origin_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  global::Context ctx_;
};

TEST_F(RemoteFile, NamesAndSizes) {
  struct Case {
    std::string path, name;
    bool leave;
    std::string wantName;
    int64_t wantSize;
    std::string error;  // the start of the failure's text
  } cases[] = {
      {"/doc", "", false, "report.pdf", 10, ""},
      // a name of a configured class keeps its extension
      {"/doc", "mine.pdf", false, "mine.pdf", 10, ""},
      // an extension of no class gets the download's appended
      {"/doc", "mine.xyz", false, "mine.xyz.pdf", 10, ""},
      {"/doc", "noext", false, "noext.pdf", 10, ""},
      {"/dir/typed", "", false, "typed.pdf", 7, ""},
      {"/to-doc", "", false, "report.pdf", 10, ""},
      {"/nolength.pdf", "", false, "nolength.pdf", 0, ""},
      {"/nolength.pdf", "", true, "", 0,
       "An error during remote request to " + origin_ + "/nolength.pdf occurred. No valid content-length"},
      {"/zero.pdf", "", false, "", 0, "An error during remote request to " + origin_ + "/zero.pdf occurred. No valid"},
      {"/gone", "", false, "", 0,
       "An error during remote request to " + origin_ + "/gone occurred: 404 Not Found: the file went away"},
      {"/to-loopback", "", false, "", 0,
       "An error during remote request to " + origin_ + "/to-loopback occurred: address not allowed"},
  };
  for (const auto& c : cases) {
    baseconfig::File f = Remote(origin_ + c.path, c.name, c.leave);
    try {
      CheckRemoteFile(ctx_, f);
      EXPECT_EQ(c.error, "") << c.path;
      EXPECT_EQ(f.Filename, c.wantName) << c.path;
      EXPECT_EQ(f.Filesize, c.wantSize) << c.path;
    } catch (const std::exception& e) {
      EXPECT_NE(c.error, "") << c.path << ": " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << c.path << ": " << e.what();
    }
  }
}

TEST_F(RemoteFile, AddressesRefused) {
  const std::string loop = "http://127.0.0.1:" + std::to_string(loopback_.Port()) + "/doc";
  for (const std::string& address :
       {loop, std::string("http://localhost:") + std::to_string(loopback_.Port()) + "/doc",
        std::string("http://[::1]/a"), std::string("http://169.254.169.254/latest/meta-data"),
        std::string("http://0.0.0.0/a"), std::string("http://224.0.0.1/a"),
        std::string("ftp://") + ip_ + "/a.pdf", std::string("file:///etc/passwd")}) {
    baseconfig::File f = Remote(address);
    try {
      CheckRemoteFile(ctx_, f);
      ADD_FAILURE() << address << " was asked";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "An error during remote request to " + address + " occurred: address not allowed")
          << address;
    }
  }
  // The system's own listeners are refused too.
  SetOwnListenerAddresses({"0.0.0.0:" + std::to_string(server_.Port())});
  baseconfig::File f = Remote(origin_ + "/doc");
  EXPECT_THROW(CheckRemoteFile(ctx_, f), std::exception);
  SetOwnListenerAddresses({"127.0.0.1:1"});
  f = Remote(origin_ + "/doc");
  EXPECT_NO_THROW(CheckRemoteFile(ctx_, f));
}

TEST(GetFilenameFromHeader, Table) {
  using H = std::vector<http::client::Header>;
  struct Case {
    H headers;
    std::string path, want, error;
  } cases[] = {
      {{{"content-disposition", "inline; filename=\"a b.PDF\""}}, "/x/y.txt", "a b.PDF", ""},
      {{{"Content-Disposition", "attachment"}}, "/x/y.tar.gz", "y.tar.gz", ""},
      {{}, "", ".", ""},
      {{}, "/x/dir.d/", "dir.d", ""},
      {{{"Content-Type", "application/pdf; charset=binary"}}, "/x/noext", "noext.pdf", ""},
      {{{"Content-Type", "image/jpeg"}}, "/x/noext", "noext.jpg", ""},
      {{{"Content-Type", "application/x-no-such-type"}}, "/x/noext", "",
       "Could not get extension for content type: <nil>"},
      {{{"Content-Type", "garbage"}}, "/x/noext", "",
       "Could not get extension for content type: mime: expected slash after first token"},
      {{}, "///", "", "No Content-Type in Header"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(GetFilenameFromHeader(c.headers, c.path), c.want) << c.path;
      EXPECT_EQ(c.error, "") << c.path;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.path;
    }
  }
}

}  // namespace
}  // namespace vyro::filesync
