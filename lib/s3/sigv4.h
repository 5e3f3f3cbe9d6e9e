// s3 SigV4: AWS Signature Version 4 for S3 requests, in the Authorization
// header and as pre-signed query parameters.
//
// Pure functions over plain values; any thread. Times are the caller's, so
// that signatures are reproducible.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace s3 {

// The hex SHA-256 of an empty payload.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// The most a pre-signed URL may be valid (seven days).
inline constexpr std::chrono::seconds kMaxPresignValidity{7 * 24 * 3600};

struct Credentials {
  std::string accessKey;
  std::string secretKey;
};

// A request as it will be sent, before signing.
struct SignRequest {
  std::string method;  // "GET", "PUT", ...
  std::string host;    // the Host header: name and, unless default, ":port"
  // The absolute path as sent, already percent-encoded (see UriEncode).
  std::string path;
  // Query parameters, not encoded; order does not matter.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign besides "host"; names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The hex SHA-256 of the body, or kUnsignedPayload.
  std::string payloadHash = std::string(kUnsignedPayload);
};

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when
// keepSlash), with upper-case hex digits.
std::string UriEncode(std::string_view s, bool keepSlash);

class Signer {
 public:
  Signer(Credentials credentials, std::string region, std::string service = "s3");

  // The headers to add to the request: "x-amz-date", "x-amz-content-sha256"
  // and "Authorization" (which signs them together with req.Headers).
  std::vector<std::pair<std::string, std::string>> SignHeaders(
      const SignRequest& req, std::chrono::system_clock::time_point now) const;

  // The complete query string of a pre-signed URL for the request (its own
  // parameters plus the X-Amz-* ones, ending with X-Amz-Signature). Only the
  // host header is signed. A validity outside 1 s to seven days throws
  // base::Error.
  std::string PresignQuery(const SignRequest& req, std::chrono::seconds validity,
                           std::chrono::system_clock::time_point now) const;

  // The canonical request text of the SigV4 algorithm (for tests and
  // diagnostics of signature mismatches).
  static std::string CanonicalRequest(
      const SignRequest& req, const std::vector<std::pair<std::string, std::string>>& headers,
      std::string_view signedHeaders);

 private:
  std::string signature(std::string_view canonicalRequest, std::string_view amzDate) const;
  std::string scope(std::string_view date) const;

  Credentials credentials_;
  std::string region_;
  std::string service_;
};

}  // namespace s3
