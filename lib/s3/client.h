// s3 client: the S3 operations vyro uses, over the one HTTP client
// (httpclient), signed with SigV4.
//
// Contract: a Client holds only its options and may be used from any
// number of threads at once. Object bodies never pass whole through
// memory: puts take a body of bounded size (one part) or a reader, ranged
// gets deliver pieces to a callback. An answer of the store with an error
// status throws s3::Error (status, S3 error code, message); a transport
// failure throws http::client::Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client/httpclient.h"
#include "s3/sigv4.h"

namespace s3 {

struct ClientOptions {
  // host[:port] of the store; a text with "://" is taken as the base URL
  // (and ssl is ignored). Empty: AWS for the region.
  std::string endpoint;
  std::string region;  // empty: "us-east-1"
  Credentials credentials;
  bool ssl = true;
  // The bucket in the path (true) or in the host name.
  bool pathStyle = true;
  http::client::Options http;
};

class Error : public base::ErrorBase<Error> {
 public:
  Error(std::string message, int status, std::string code)
      : ErrorBase(std::move(message)), status_(status), code_(std::move(code)) {}
  int Status() const { return status_; }
  // The store's error code ("NoSuchKey", "SignatureDoesNotMatch", ...).
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

struct ObjectInfo {
  int64_t size = 0;
  std::chrono::system_clock::time_point lastModified;
  std::string etag;  // as sent, with quotes
  std::string contentType;
  std::string cacheControl;
  std::string contentDisposition;
  std::string contentEncoding;
  std::string contentLanguage;
  // User metadata, keys in lower case without "x-amz-meta-".
  std::map<std::string, std::string> metadata;
};

struct PutOptions {
  std::string contentType;
  std::map<std::string, std::string> metadata;
};

struct ListEntry {
  std::string key;
  int64_t size = 0;
  std::chrono::system_clock::time_point lastModified;
  std::string etag;
};

struct ListResult {
  std::vector<ListEntry> contents;
  // Set while more keys follow.
  std::string nextContinuationToken;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // true: the bucket exists and may be used; false: the store answers that
  // it does not exist (404) or is not ours (403).
  bool HeadBucket(std::string_view bucket) const;
  // nullopt for a missing key.
  std::optional<ObjectInfo> HeadObject(std::string_view bucket, std::string_view key) const;
  // One PUT of a body in memory.
  void PutObject(std::string_view bucket, std::string_view key, std::string_view body,
                 const PutOptions& options) const;
  // One PUT of size bytes that reader delivers in pieces (0 ends them
  // early, which fails the transfer), unsigned as a streamed body must be.
  void PutObjectStream(std::string_view bucket, std::string_view key, int64_t size,
                       const std::function<size_t(char* buf, size_t n)>& reader,
                       const PutOptions& options) const;
  // Multipart upload for bodies above one part.
  std::string CreateMultipartUpload(std::string_view bucket, std::string_view key,
                                    const PutOptions& options) const;
  // Returns the part's ETag.
  std::string UploadPart(std::string_view bucket, std::string_view key, std::string_view uploadId,
                         int partNumber, std::string_view body) const;
  void CompleteMultipartUpload(std::string_view bucket, std::string_view key,
                               std::string_view uploadId,
                               const std::vector<std::string>& etags) const;
  void AbortMultipartUpload(std::string_view bucket, std::string_view key,
                            std::string_view uploadId) const;

  struct RangeResult {
    ObjectInfo info;     // size is the object's whole size
    int64_t length = 0;  // bytes delivered
  };
  // GETs length bytes from offset (length < 0: to the end), delivering the
  // body to onData. With ifMatch, the object must still have that ETag
  // (else s3::Error 412). A range starting at or after the end delivers
  // nothing. A missing key throws s3::Error 404 "NoSuchKey".
  RangeResult GetObjectRange(std::string_view bucket, std::string_view key, int64_t offset,
                             int64_t length, std::string_view ifMatch,
                             const std::function<void(std::string_view)>& onData) const;
  void DeleteObject(std::string_view bucket, std::string_view key) const;
  // ListObjectsV2 without delimiter; maxKeys <= 0 lets the store choose.
  ListResult ListObjectsV2(std::string_view bucket, std::string_view prefix,
                           std::string_view continuationToken, int maxKeys) const;
  // A pre-signed URL for the method on the key.
  std::string PresignURL(
      std::string_view method, std::string_view bucket, std::string_view key,
      std::chrono::seconds validity,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // The URL of a key (for diagnostics and tests).
  std::string ObjectURL(std::string_view bucket, std::string_view key) const;

 private:
  struct Target {
    std::string host;  // Host header
    std::string path;  // encoded
    std::string url;   // without query
  };
  Target target(std::string_view bucket, std::string_view key) const;
  http::client::Request signedRequest(const Target& t, std::string method,
                                      std::vector<std::pair<std::string, std::string>> query,
                                      std::vector<std::pair<std::string, std::string>> headers,
                                      std::string payloadHash) const;
  http::client::Response send(
      const Target& t, std::string method, std::vector<std::pair<std::string, std::string>> query,
      std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
      const std::function<void(const http::client::Response&)>& onHeader = nullptr,
      const std::function<void(std::string_view)>& onData = nullptr) const;

  ClientOptions options_;
  std::string scheme_;  // "http" or "https"
  std::string host_;    // host[:port]
  std::string basePath_;
  Signer signer_;
  http::client::Client http_;
};

}  // namespace s3
