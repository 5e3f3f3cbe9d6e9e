#include "s3/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/random.h"

namespace s3 {
namespace {

using namespace std::chrono;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The s3rver started by scripts/test-servers.
class S3Server : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = Env("VYRO_TEST_S3_ENDPOINT");
    ASSERT_FALSE(endpoint_.empty())
        << "VYRO_TEST_S3_ENDPOINT is not set (scripts/test-servers start)";
    bucket_ = Env("VYRO_TEST_S3_BUCKET");
    prefix_ = "s3-client-test/" + crypto::RandStr(12) + "/";
  }

  ClientOptions Options(bool pathStyle = true) const {
    ClientOptions o;
    o.endpoint = endpoint_;
    if (!pathStyle) o.endpoint = "s3.localhost:" + endpoint_.substr(endpoint_.rfind(':') + 1);
    o.region = Env("VYRO_TEST_S3_REGION");
    o.credentials = {Env("VYRO_TEST_S3_ACCESS_KEY"), Env("VYRO_TEST_S3_SECRET_KEY")};
    o.ssl = false;
    o.pathStyle = pathStyle;
    return o;
  }

  std::string Get(const Client& c, const std::string& key, int64_t offset, int64_t length,
                  std::string_view ifMatch = {}) const {
    std::string out;
    c.GetObjectRange(bucket_, key, offset, length, ifMatch,
                     [&](std::string_view p) { out.append(p); });
    return out;
  }

  std::string endpoint_, bucket_, prefix_;
};

TEST_F(S3Server, ObjectRoundTripInBothAddressingStyles) {
  for (bool pathStyle : {true, false}) {
    SCOPED_TRACE(pathStyle ? "path style" : "virtual host");
    Client c(Options(pathStyle));
    ASSERT_TRUE(c.HeadBucket(bucket_));
    std::string key = prefix_ + (pathStyle ? "p" : "v") + "/a b+ü$.txt";
    c.PutObject(bucket_, key, "0123456789",
                {"text/plain", {{"Filename", "a b.txt"}, {"fileid", "12"}}});

    auto info = c.HeadObject(bucket_, key);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 10);
    EXPECT_EQ(info->contentType, "text/plain");
    EXPECT_EQ(info->metadata,
              (std::map<std::string, std::string>{{"filename", "a b.txt"}, {"fileid", "12"}}));
    EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - info->lastModified).count()), 120);

    EXPECT_EQ(Get(c, key, 0, -1), "0123456789");
    EXPECT_EQ(Get(c, key, 2, 3), "234");
    EXPECT_EQ(Get(c, key, 7, -1), "789");
    EXPECT_EQ(Get(c, key, 10, -1), "");
    EXPECT_EQ(Get(c, key, 0, -1, info->etag), "0123456789");

    c.DeleteObject(bucket_, key);
    EXPECT_FALSE(c.HeadObject(bucket_, key).has_value());
    try {
      Get(c, key, 0, -1);
      ADD_FAILURE() << "a deleted key was read";
    } catch (const Error& e) {
      EXPECT_EQ(e.Status(), 404);
    }
  }
}

TEST_F(S3Server, BucketAndCredentialChecks) {
  Client c(Options());
  EXPECT_TRUE(c.HeadBucket(bucket_));
  EXPECT_FALSE(c.HeadBucket("no-such-bucket-" + crypto::RandStr(6)));
  // s3rver checks the access key and the expiry of pre-signed URLs, not
  // SigV4 signatures themselves (the published examples in sigv4_test do).
  ClientOptions wrong = Options();
  wrong.credentials.accessKey = "NOT-A-KEY";
  try {
    Client(wrong).PutObject(bucket_, prefix_ + "x", "x", {});
    ADD_FAILURE() << "an unknown access key was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.Status(), 403);
    EXPECT_EQ(e.Code(), "InvalidAccessKeyId");
  }
}

TEST_F(S3Server, MultipartUploadAssemblesParts) {
  Client c(Options());
  std::string key = prefix_ + "multi";
  std::string part1(5 * 1024 * 1024, 'a'), part2(5 * 1024 * 1024, 'b'), part3 = "tail";
  std::string id =
      c.CreateMultipartUpload(bucket_, key, {"application/octet-stream", {{"k", "v"}}});
  std::vector<std::string> etags{c.UploadPart(bucket_, key, id, 1, part1),
                                 c.UploadPart(bucket_, key, id, 2, part2),
                                 c.UploadPart(bucket_, key, id, 3, part3)};
  c.CompleteMultipartUpload(bucket_, key, id, etags);
  auto info = c.HeadObject(bucket_, key);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, static_cast<int64_t>(part1.size() + part2.size() + part3.size()));
  EXPECT_EQ(info->metadata["k"], "v");
  EXPECT_EQ(Get(c, key, static_cast<int64_t>(part1.size()) - 2, 4), "aabb");
  EXPECT_EQ(Get(c, key, static_cast<int64_t>(part1.size() + part2.size()), -1), "tail");
}

TEST_F(S3Server, ListingPagesThroughAllLevels) {
  Client c(Options());
  std::vector<std::string> keys{"a", "b/c", "b/d/e", "c", "d"};
  for (const auto& k : keys) c.PutObject(bucket_, prefix_ + k, k, {});
  c.PutObject(bucket_, prefix_.substr(0, prefix_.size() - 1) + "-outside", "x", {});
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    ListResult r = c.ListObjectsV2(bucket_, prefix_, token, 2);
    EXPECT_LE(r.contents.size(), 2u);
    for (const auto& e : r.contents) seen.push_back(e.key.substr(prefix_.size()));
    token = r.nextContinuationToken;
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(pages, 3);
}

TEST_F(S3Server, PresignedUrlsWorkOnlyAsSigned) {
  Client c(Options());
  http::client::Client http;
  std::string key = prefix_ + "signed file.txt";
  auto fetch = [&](const std::string& method, const std::string& url,
                   const std::string& body = "") {
    http::client::Request r;
    r.Method = method;
    r.Url = url;
    r.Body = body;
    return http.Do(r).Status;
  };
  std::string put = c.PresignURL("PUT", bucket_, key, minutes(5));
  EXPECT_EQ(fetch("PUT", put, "hello"), 200);
  std::string get = c.PresignURL("GET", bucket_, key, minutes(5));
  EXPECT_EQ(fetch("GET", get), 200);

  std::string expired =
      c.PresignURL("GET", bucket_, key, minutes(5), system_clock::now() - minutes(10));
  EXPECT_EQ(fetch("GET", expired), 403);
}

}  // namespace
}  // namespace s3
