// Connecting locations and looking them up, without a database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>

#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "storage/location.h"

namespace vyro::storage {
namespace {

namespace fs = std::filesystem;

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vyro-connect-" + crypto::RandStr(10));
    fs::create_directories(dir_);
    auto& cfg = global::G().Config;
    cfg.Vyro.URLSigningKey = "configured";
    cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
        config::URL::Parse("http://127.0.0.1:9/");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Location FileLocation(const fs::path& dir) {
    Location l;
    l.ID = 3;
    l.Name = "files";
    l.Kind = "file";
    l.Config.File = FileConfig{dir.string()};
    return l;
  }

  global::Context ctx_;
  fs::path dir_;
};

TEST_F(Connect, Failures) {
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    const char* name;
    Location loc;
    const char* messageStart;
    const char* status;
  };
  Location unknown = FileLocation(dir_);
  unknown.Kind = "ftp";
  Location unreachable;
  unreachable.Name = "s3";
  unreachable.Kind = "s3";
  unreachable.Config.S3 = S3Config{.Bucket = "b",
                                   .Endpoint = "127.0.0.1:1",
                                   .AccessKey = "a",
                                   .SecretKey = "s",
                                   .SecretKeyEncrypted = "",
                                   .Region = "",
                                   .SSL = false};
  const Case cases[] = {
      {"unknown kind", unknown, "Unknown location kind \"ftp\"", ""},
      {"dir is a plain file", FileLocation(dir_ / "plain"), "Unable to open \"file\" bucket: ", ""},
      {"store not reachable", unreachable,
       // The store's own failure text stays in the log.
       "Cannot access bucket: Status: \"error\" Msg: \"the bucket could not be reached", "error"},
  };
  for (auto c : cases) {
    try {
      ConnectLocation(ctx_, c.loc);
      ADD_FAILURE() << c.name << ": connected";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(c.loc.Status, c.status) << c.name;
  }
  // Without the backend URL a local directory cannot sign URLs.
  global::G()
      .Config.Section(config::kExecserverClientSection)
      .CallbackBackendInternalURLParsed.reset();
  Location noUrl = FileLocation(dir_);
  EXPECT_THROW(ConnectLocation(ctx_, noUrl), base::Error);
  EXPECT_EQ(noUrl.Status, kStatusError);
  EXPECT_NE(noUrl.StatusMsg.find("callbackBackendInternalURL"), std::string::npos);
}

TEST_F(Connect, MissingDirectoryIsCreatedAndRelativeDirsFollowTheExecutable) {
  Location loc = FileLocation(dir_ / "new/deeper");
  ConnectLocation(ctx_, loc);
  EXPECT_EQ(loc.Status, kStatusConnected);
  EXPECT_TRUE(fs::is_directory(dir_ / "new/deeper"));

  fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  std::string rel = "vyro-connect-rel-" + crypto::RandStr(8);
  Location relative = FileLocation(rel);
  ConnectLocation(ctx_, relative);
  EXPECT_TRUE(fs::is_directory(exeDir / rel));
  fs::remove_all(exeDir / rel);
}

TEST_F(Connect, EmptySigningKeyIsNotForgeable) {
  global::G().Config.Vyro.URLSigningKey = "";
  Location loc = FileLocation(dir_);
  ConnectLocation(ctx_, loc);
  std::string url = loc.GetURL(ctx_, "k", std::chrono::minutes(5));
  EXPECT_EQ(loc.KeyFromURL(ctx_, *boost::urls::parse_uri(url), "GET"), "k");
  // A URL signed with the empty key is refused.
  UrlSigner forger(*loc.UrlSigner);
  std::string forged = UrlSigner(forger.Base(), "").URLFromKey("k", "GET", std::chrono::minutes(5));
  EXPECT_THROW(loc.KeyFromURL(ctx_, *boost::urls::parse_uri(forged), "GET"), base::Error);
}

TEST_F(Connect, PrefixedKeysAndUrls) {
  Location loc = FileLocation(dir_);
  loc.Prefix = "p/";
  ConnectLocation(ctx_, loc);
  std::istringstream in("x");
  loc.Put(ctx_, "a/b", in, nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "p/a/b"));
  std::string url = loc.GetURL(ctx_, "a/b", std::chrono::minutes(1));
  EXPECT_NE(url.find("obj=p%2Fa%2Fb"), std::string::npos) << url;
  EXPECT_EQ(loc.KeyFromURL(ctx_, *boost::urls::parse_uri(url), "GET"), "a/b");

  // A URL of a location with another prefix, signed with the same key,
  // does not reach this location's keys.
  Location other = FileLocation(dir_);
  other.Prefix = "q/";
  ConnectLocation(ctx_, other);
  std::string foreign = other.GetURL(ctx_, "a/b", std::chrono::minutes(1));
  EXPECT_THROW(loc.KeyFromURL(ctx_, *boost::urls::parse_uri(foreign), "GET"), base::Error);
}

TEST_F(Connect, ListLookupsAndKeys) {
  auto loc = std::make_shared<Location>(FileLocation(dir_));
  loc->Status = std::string(kStatusError);
  LocationList list{loc};
  EXPECT_EQ(ByID(list, 3, "")->Name, "files");
  struct Case {
    std::function<void()> fn;
    const char* message;
  };
  const Case cases[] = {
      {[&] { ByID(list, 3, kStatusConnected); },
       R"(Location "files"[3] has status "error" but needs to be in "connected")"},
      {[&] { ByID(list, 4, ""); }, "Location 4 not found"},
      {[&] { ByName(list, "nope"); }, R"(Location "nope" not found)"},
  };
  for (const auto& c : cases) {
    try {
      c.fn();
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  std::string fileKey = loc->NewKey();
  std::vector<std::string> levels;
  for (size_t p = 0, q; p <= fileKey.size(); p = q + 1) {
    q = fileKey.find('/', p);
    if (q == std::string::npos) q = fileKey.size();
    levels.push_back(fileKey.substr(p, q - p));
  }
  ASSERT_EQ(levels.size(), 19u) << fileKey;
  std::string joined;
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(levels[i].size(), 2u) << fileKey;
    joined += levels[i];
  }
  EXPECT_EQ(joined, levels[18]);
  loc->Kind = "s3";
  EXPECT_EQ(loc->NewKey().size(), 36u);
}

}  // namespace
}  // namespace vyro::storage
