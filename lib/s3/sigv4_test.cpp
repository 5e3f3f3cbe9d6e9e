#include "s3/sigv4.h"

#include "base/error.h"
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace s3 {
namespace {

using namespace std::chrono;

// The example credentials and time of the published SigV4 examples for S3.
const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const system_clock::time_point kTime = sys_days{year{2013} / 5 / 24};

std::string SignatureOf(const std::string& auth) {
  auto p = auth.find("Signature=");
  return p == std::string::npos ? "" : auth.substr(p + 10);
}

std::string Header(const std::vector<std::pair<std::string, std::string>>& h,
                   const std::string& name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "";
}

TEST(SigV4, HeaderSignaturesMatchPublishedExamples) {
  struct Case {
    const char* name;
    SignRequest req;
    const char* signedHeaders;
    const char* signature;
  };
  const Case cases[] = {
      {"GET object with range",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/test.txt",
        {},
        {{"Range", "bytes=0-9"}},
        std::string(kEmptyPayloadHash)},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with an escaped key",
       {"PUT",
        "examplebucket.s3.amazonaws.com",
        "/" + UriEncode("test$file.text", true),
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        crypto::Sha256Hex("Welcome to Amazon S3.")},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle (empty query value)",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"lifecycle", ""}},
        {},
        std::string(kEmptyPayloadHash)},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects (query sorted by name)",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {},
        std::string(kEmptyPayloadHash)},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  Signer signer(kCreds, "us-east-1");
  for (const auto& c : cases) {
    auto added = signer.SignHeaders(c.req, kTime);
    EXPECT_EQ(Header(added, "x-amz-date"), "20130524T000000Z") << c.name;
    EXPECT_EQ(Header(added, "x-amz-content-sha256"), c.req.payloadHash) << c.name;
    std::string auth = Header(added, "Authorization");
    EXPECT_NE(auth.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"),
              std::string::npos)
        << c.name;
    EXPECT_NE(auth.find(std::string("SignedHeaders=") + c.signedHeaders + ","), std::string::npos)
        << c.name << ": " << auth;
    EXPECT_EQ(SignatureOf(auth), c.signature) << c.name;
  }
}

TEST(SigV4, PresignedQueryMatchesPublishedExample) {
  Signer signer(kCreds, "us-east-1");
  SignRequest req{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, ""};
  EXPECT_EQ(signer.PresignQuery(req, hours(24), kTime),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, PresignRefusesValidityOutsideLimits) {
  Signer signer(kCreds, "us-east-1");
  SignRequest req{"GET", "h", "/k", {}, {}, ""};
  EXPECT_THROW(signer.PresignQuery(req, seconds(0), kTime), base::Error);
  EXPECT_THROW(signer.PresignQuery(req, kMaxPresignValidity + seconds(1), kTime), base::Error);
  EXPECT_NO_THROW(signer.PresignQuery(req, kMaxPresignValidity, kTime));
}

TEST(SigV4, UriEncode) {
  struct Case {
    const char* in;
    bool keepSlash;
    const char* out;
  };
  const Case cases[] = {
      {"a/b c", true, "a/b%20c"},
      {"a/b c", false, "a%2Fb%20c"},
      {"-_.~AZaz09", false, "-_.~AZaz09"},
      {"ü+=&", true, "%C3%BC%2B%3D%26"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;
}

}  // namespace
}  // namespace s3
