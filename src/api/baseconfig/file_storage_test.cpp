// Storage keys and signed URLs of file records, for a local directory and
// for the S3 server of the test servers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "base/test_process.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/systemconfig/systemconfig.h"
#include "storage/location.h"

namespace vyro::baseconfig {
namespace {

namespace fs = std::filesystem;

// A missing variable is recorded as a failure but does not end the test. The null check remains
// necessary after it, since a std::string must not be built from a null pointer.
std::string UrlEnv(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

// Gives the message of what fn throws, or an empty string if it returns normally, so a refusal
// that fails to happen shows up as a mismatch with the expected text.
std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// curl's status and body for a request to the URL.
std::pair<int, std::string> Curl(const std::string& method, const std::string& url,
                                 const std::string& body = "") {
  // -g stops curl from expanding brackets and braces in the URL. -w appends a newline and the
  // status code after the body, which is how both come back in one output.
  std::vector<std::string> args{"curl", "-s", "-g", "-X", method, "-w", "\n%{http_code}"};
  if (method == "PUT") args.insert(args.end(), {"--data-binary", body});
  args.push_back(url);
  const base::test::Result r = base::test::Run(args);
  EXPECT_EQ(r.exit, 0) << "curl " << url << ": " << r.out;
  // The last newline is the one added by -w, so newlines within the body survive: "produced
  // bytes\n200" splits into 200 and "produced bytes". Output without a newline gives status 0 and
  // an empty body.
  const size_t nl = r.out.rfind('\n');
  const int status = nl == std::string::npos ? 0 : std::atoi(r.out.c_str() + nl + 1);
  return {status, r.out.substr(0, nl == std::string::npos ? 0 : nl)};
}

// Asks botocore (Debian's python3-boto3) to presign the same request at
// the same second, and tells whether its URL has the same path and
// signature as ours.
constexpr const char* kBotoOracle = R"(
import datetime, sys, types, urllib.parse
import boto3, botocore.auth
from botocore.config import Config
ours, method, endpoint, bucket, access, secret, region = sys.argv[1:8]
parts = urllib.parse.urlsplit(ours)
q = dict(urllib.parse.parse_qsl(parts.query))
at = datetime.datetime.strptime(q['X-Amz-Date'], '%Y%m%dT%H%M%SZ')
class Frozen(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return at
botocore.auth.datetime = types.SimpleNamespace(datetime=Frozen, timedelta=datetime.timedelta)
key = urllib.parse.unquote(parts.path[len('/' + bucket + '/'):])
s3 = boto3.client('s3', endpoint_url='http://' + endpoint, aws_access_key_id=access,
                  aws_secret_access_key=secret, region_name=region,
                  config=Config(signature_version='s3v4', s3={'addressing_style': 'path'}))
op = {'GET': 'get_object', 'PUT': 'put_object'}[method]
theirs = s3.generate_presigned_url(op, Params={'Bucket': bucket, 'Key': key},
                                   ExpiresIn=int(q['X-Amz-Expires']))
t = urllib.parse.urlsplit(theirs)
tq = dict(urllib.parse.parse_qsl(t.query))
same = t.path == parts.path and tq['X-Amz-Signature'] == q['X-Amz-Signature']
print('same' if same else 'differs: ' + theirs)
)";

// Runs each test once per kind of location. SetUp connects one location, publishes it in the
// global set that key and URL creation search, and builds a context with the instance UUID and the
// default locations. TearDown empties that set again and removes what was stored.
class FileStorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto& cfg = global::G().Config;
    cfg.Vyro.URLSigningKey = "file-storage-test-key";
    cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
        config::URL::Parse("http://127.0.0.1:9/backend");
    loc_ = std::make_shared<storage::Location>();
    loc_->ID = 3;
    loc_->Kind = GetParam();
    loc_->AllowPurge = true;
    // A random prefix keeps the objects of different runs apart when they share a bucket.
    loc_->Prefix = "file-url-test-" + crypto::RandStr(8) + "/";
    if (IsS3()) {
      loc_->Name = "s3";
      loc_->Config.S3 = storage::S3Config{.Bucket = UrlEnv("VYRO_TEST_S3_BUCKET"),
                                          .Endpoint = UrlEnv("VYRO_TEST_S3_ENDPOINT"),
                                          .AccessKey = UrlEnv("VYRO_TEST_S3_ACCESS_KEY"),
                                          .SecretKey = UrlEnv("VYRO_TEST_S3_SECRET_KEY"),
                                          .SecretKeyEncrypted = "",
                                          .Region = UrlEnv("VYRO_TEST_S3_REGION"),
                                          .SSL = false};
    } else {
      loc_->Name = "local";
      dir_ = fs::temp_directory_path() / ("vyro-file-url-" + crypto::RandStr(8));
      loc_->Config.File = storage::FileConfig{dir_.string()};
    }
    storage::ConnectLocation(global::Context(), *loc_);
    // On failure the test body is skipped but TearDown still runs, which is why TearDown looks at
    // the status before purging.
    ASSERT_EQ(loc_->Status, storage::kStatusConnected);
    storage::StorageLocations().Replace({loc_});

    systemconfig::Config sc;
    sc.UUID = "0b7c5a52-instance";
    bc_ = std::make_shared<BaseConfig>();
    // One entry for each outcome: 3 is the location published above, 99 belongs to no location,
    // and 0 counts as not configured.
    bc_->DefaultLocations = {{"originals", 3}, {"versions", 99}, {"backups", 0}};
    // The contexts are nested so that ctx_ carries both: NewLocationKey reads the instance UUID
    // from the system config in it.
    ctx_ = bc_->Context(sc.Context(global::Context()));
  }
  void TearDown() override {
    // The set is global, so it is emptied to keep this location from later tests. loc_ still holds
    // the object, which the purge below needs.
    storage::StorageLocations().Replace({});
    if (loc_->Status == storage::kStatusConnected) {
      storage::PurgeLocation(global::Context(), *loc_, "");
    }
    // dir_ is set for the local kind alone; for S3 it stays empty and nothing is deleted from
    // disk.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool IsS3() const { return GetParam() == "s3"; }

  // What a client gets for the URL: over HTTP from the S3 server; for a
  // local directory the signature check of the backend's "/fileblob/"
  // route, then the location.
  std::pair<int, std::string> Present(const std::string& method, const std::string& url,
                                      const std::string& body = "") {
    if (IsS3()) return Curl(method, url, body);
    std::string key;
    try {
      // The method is passed along with the URL, so a URL signed for GET can be refused for PUT.
      // Any exception from this check is reported as 403, as a client would see it.
      key = loc_->KeyFromURL(ctx_, *boost::urls::parse_uri(url), method);
    } catch (const std::exception&) {
      return {403, ""};
    }
    if (method == "PUT") {
      std::istringstream in(body);
      loc_->Put(ctx_, key, in, nullptr);
      return {200, ""};
    }
    auto r = loc_->NewRangeReader(ctx_, key, 0, -1);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string got((std::istreambuf_iterator<char>(*r)), std::istreambuf_iterator<char>());
    return {200, got};
  }

  // The same object as in the global set, not a copy, so a status changed through this pointer is
  // seen by the next lookup.
  std::shared_ptr<storage::Location> loc_;
  fs::path dir_;
  std::shared_ptr<BaseConfig> bc_;
  global::Context ctx_;
};

TEST_P(FileStorageTest, NewLocationKey) {
  // Matches a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    int64_t id;
    std::string tail;  // before the UUID
  };
  // The ids sit on the edges of the grouping: 999 is the last with both parts 0, 1999 rounds down
  // to 1000, and 1000000 is the first with a leading 1. Zero and negative ids must give no folder
  // part.
  for (const Case& c : std::vector<Case>{{999, "0/0/999-"},
                                         {1000, "0/1000/1000-"},
                                         {1999, "0/1000/1999-"},
                                         {1000000, "1/1000000/1000000-"},
                                         {123456789, "123/123456000/123456789-"},
                                         {0, ""},
                                         {-5, ""}}) {
    auto [location, key] = bc_->NewLocationKey(ctx_, "originals", c.id);
    // Compares pointers, so the very location published in SetUp must come back.
    EXPECT_EQ(location, loc_) << c.id;
    EXPECT_TRUE(
        std::regex_match(key, std::regex("vyro-0b7c5a52-instance/originals/" + c.tail + uuid)))
        << c.id << ": " << key;
  }
  // Two calls for the same file must differ, as each draws a new UUID; a second upload thus gets
  // its own key.
  EXPECT_NE(bc_->NewLocationKey(ctx_, "originals", 5).second,
            bc_->NewLocationKey(ctx_, "originals", 5).second);

  struct Refusal {
    const char* name;
    std::string error;
  };
  // "backups" has id 0 and "elsewhere" has no entry, yet both give the same error. "versions"
  // passes that check and fails in the location lookup, so its message carries the cause after the
  // wrap.
  for (const Refusal& r : std::vector<Refusal>{
           {"backups", "NewLocationKey: No location configured for \"backups\""},
           {"elsewhere", "NewLocationKey: No location configured for \"elsewhere\""},
           {"versions",
            "NewLocationKey: Location \"versions\" not found: Location 99 not found"}}) {
    EXPECT_EQ(Thrown([&] { bc_->NewLocationKey(ctx_, r.name, 1); }), r.error) << r.name;
  }
  // Takes effect without another Replace, because the global set points to this object.
  loc_->Status = storage::kStatusError;
  EXPECT_EQ(Thrown([&] { bc_->NewLocationKey(ctx_, "originals", 1); }),
            "NewLocationKey: Location \"originals\" not found: Location \"" + loc_->Name +
                "\"[3] has status \"error\" but needs to be in \"connected\"");
  // Must be restored, since TearDown purges only a connected location.
  loc_->Status = storage::kStatusConnected;
}

TEST_P(FileStorageTest, SignedUrlsReadAndWriteTheStoredBytes) {
  File f;
  f.Id = 41;
  f.LocationID = loc_->ID;
  // The key is stored in the record because both URLs are made from it; PUT and GET must name the
  // same object for the bytes to come back.
  f.LocationKey = bc_->NewLocationKey(ctx_, "originals", f.Id).second;

  // A program writes the bytes through the PUT URL, a client reads them
  // through the GET URL.
  const std::string put = f.PUTUrl(ctx_, std::chrono::hours(24));
  EXPECT_EQ(Present("PUT", put, "produced bytes").first, 200) << put;
  const std::string get = f.GETUrl(ctx_);
  EXPECT_EQ(Present("GET", get), (std::pair<int, std::string>(200, "produced bytes"))) << get;
  if (IsS3()) {
    // 24 hours asked for PUT are 86400 seconds; GET takes no lifetime and is fixed at one hour,
    // 3600 seconds.
    EXPECT_NE(put.find("X-Amz-Expires=86400"), std::string::npos) << put;
    EXPECT_NE(get.find("X-Amz-Expires=3600"), std::string::npos) << get;
    for (const auto& [method, url] :
         {std::pair<std::string, std::string>{"PUT", put}, {"GET", get}}) {
      // The arguments after the script must keep the order in which it unpacks sys.argv: URL,
      // method, endpoint, bucket, access key, secret key, region.
      const base::test::Result r = base::test::Run(
          {"/usr/bin/python3", "-c", kBotoOracle, url, method, UrlEnv("VYRO_TEST_S3_ENDPOINT"),
           UrlEnv("VYRO_TEST_S3_BUCKET"), UrlEnv("VYRO_TEST_S3_ACCESS_KEY"),
           UrlEnv("VYRO_TEST_S3_SECRET_KEY"), UrlEnv("VYRO_TEST_S3_REGION")});
      EXPECT_EQ(r.exit, 0) << r.out;
      EXPECT_EQ(r.out, "same\n") << method << " " << url;
    }
  } else {
    // The expiry the backend checks: an hour for GET, the asked lifetime
    // for PUT; the GET URL does not let its holder write.
    auto expiry = [](const std::string& url) {
      const auto u = boost::urls::parse_uri(url);
      auto it = u->params().find("expiry");
      // A URL without an expiry yields 0, which lies far outside the tolerance below and so fails
      // the check.
      return it == u->params().end() ? int64_t(0) : std::stoll(std::string((*it).value));
    };
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Five seconds of tolerance cover the time between signing the URLs and reading the clock.
    EXPECT_NEAR(expiry(get) - now, 3600, 5);
    EXPECT_NEAR(expiry(put) - now, 86400, 5);
    EXPECT_EQ(Present("PUT", get, "x").first, 403);
  }

  // A remote file without location gives its URL; the other refusals.
  File remote;
  remote.Id = 42;
  remote.RemoteUrl = url::URL::Parse("https://example.org/a%20b.jpg?x=1");
  // The escaped space and the query must come back unchanged.
  EXPECT_EQ(remote.GETUrl(ctx_), "https://example.org/a%20b.jpg?x=1");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  File bare;
  bare.Id = 43;
  // Copied from f so that it has a key; only the unknown id 77 is left to cause the refusal, which
  // then comes from the location lookup.
  File elsewhere = f;
  elsewhere.LocationID = 77;
  // bare has neither location nor URL, while remote has a URL, which PUT must still refuse. The
  // lambdas capture by reference and are called while these records are in scope.
  const std::vector<Case> cases = {
      {"GET without location or URL", [&] { bare.GETUrl(ctx_); }, "Location not set in file 43"},
      {"PUT without location", [&] { remote.PUTUrl(ctx_, std::chrono::hours(24)); },
       "Put is only available for storage based files"},
      {"PUT with location but no key",
       [&] {
         // Works on a copy so that bare stays without a location. With the id set and the key
         // empty, the second half of PUTUrl's condition is what refuses.
         File k = bare;
         k.LocationID = loc_->ID;
         k.PUTUrl(ctx_, std::chrono::hours(1));
       },
       "Put is only available for storage based files"},
      {"GET of an unknown location", [&] { elsewhere.GETUrl(ctx_); }, "Location 77 not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Thrown(c.call), c.error) << c.name;
}

// The parameter itself becomes the test name suffix, so a new kind must consist of letters, digits
// or underscores to be a valid name. SetUp treats any value other than "s3" as a local directory.
INSTANTIATE_TEST_SUITE_P(Kinds, FileStorageTest, ::testing::Values("file", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::baseconfig
