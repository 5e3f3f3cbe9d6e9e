// storage buckets: the blob-storage facility under storage locations, with
// a local-directory and an S3 back end and a prefixing wrapper.
//
// Contract: a Bucket is opened by OpenFileBucket, OpenS3Bucket or
// PrefixedBucket and shared by every task that uses its location; puts,
// reads, deletes and listings may run concurrently. Close ends it; using a
// closed bucket is an error. Keys are texts with "/" between levels. Store
// failures are thrown as base::Error; a missing key gives a
// NotFoundError (IsNotFound). Content streams through: neither readers nor
// writers hold a whole object in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vyro::storage {

// The leading bytes of a blob that its content type is told from.
inline constexpr std::size_t kSniffSize = 512;

// A key that the store does not hold.
class NotFoundError : public base::ErrorBase<NotFoundError> {
 public:
  using ErrorBase::ErrorBase;
};
bool IsNotFound(const std::exception& e);

// What the store keeps about a key.
struct BlobAttributes {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  // User metadata; keys in lower case.
  std::map<std::string, std::string> Metadata;
  std::chrono::system_clock::time_point ModTime;
  int64_t Size = 0;
  // The MD5 digest of the content (16 raw bytes), empty when unknown.
  std::string MD5;
  std::string ETag;
};

struct ReaderOptions {
  // Called with the path of the file that holds the content, before the
  // reader is returned; only buckets of local directories call it.
  std::function<void(const std::string& path)> LocalFile;
};

// Where the bytes of a reader lie in a local file, so that they can be sent
// without a copy (http::ResponseWriter::WriteFile(Fd, Offset, Size())).
struct LocalRange {
  int Fd = -1;  // open while the reader lives; the reader owns it
  int64_t Offset = 0;
};

// A byte range of a stored key; reading failures throw from the stream.
class Reader : public std::istream {
 public:
  Reader(std::unique_ptr<std::streambuf> buf, int64_t size, std::string contentType,
         std::chrono::system_clock::time_point modTime,
         std::optional<LocalRange> local = std::nullopt);
  ~Reader() override;
  // The number of bytes in the range.
  int64_t Size() const { return size_; }
  const std::string& ContentType() const { return contentType_; }
  std::chrono::system_clock::time_point ModTime() const { return modTime_; }
  // The file behind the range, for buckets of local directories; empty
  // for other stores. It stays where it is while the stream is read.
  const std::optional<LocalRange>& Local() const { return local_; }

 private:
  std::unique_ptr<std::streambuf> buf_;
  int64_t size_;
  std::string contentType_;
  std::chrono::system_clock::time_point modTime_;
  std::optional<LocalRange> local_;
};

struct WriterOptions {
  // User metadata; keys are stored in lower case and must not be empty.
  std::map<std::string, std::string> Metadata;
  // The length of the content when it is known before the first Write, or
  // -1. A writer may rely on it: other content fails.
  int64_t Size = -1;
};

// The metadata with lower-case keys; throws base::Error for an empty key
// or for two keys that differ only in case.
std::map<std::string, std::string> LowerMetadataKeys(
    const std::map<std::string, std::string>& metadata);

// Receives the content of one key; it may read a Write's bytes until the next call on it. Nothing
// is visible under the key before Close succeeds; Abort (or an unclosed writer's end) discards it
// (content streamed in one PUT is cut short of its announced length, which the store refuses).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Stores the content; the content type is detected from its first bytes.
  virtual void Close() = 0;
  virtual void Abort() noexcept = 0;
};

struct ListObject {
  std::string Key;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
};

struct ListPage {
  std::vector<ListObject> Objects;
  // Empty on the last page.
  std::string NextPageToken;
};

enum class Accessible { kYes, kNo };

class Bucket {
 public:
  virtual ~Bucket() = default;

  // Whether the store can be reached and the bucket exists; a failure to
  // find out throws.
  virtual Accessible IsAccessible() = 0;
  virtual bool Exists(std::string_view key) = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual BlobAttributes Attributes(std::string_view key) = 0;
  // length < 0 reads to the end.
  virtual std::unique_ptr<Reader> NewRangeReader(std::string_view key, int64_t offset,
                                                 int64_t length, const ReaderOptions& options) = 0;
  virtual std::unique_ptr<Writer> NewWriter(std::string_view key, const WriterOptions& options) = 0;
  // Keys beginning with prefix, of all levels, in byte order, at most
  // pageSize of them after the page that gave pageToken.
  virtual ListPage List(std::string_view prefix, std::string_view pageToken, int pageSize) = 0;
  // A URL that lets its holder GET or PUT the key until validity ends.
  virtual std::string SignedURL(std::string_view key, std::string_view method,
                                std::chrono::seconds validity) = 0;
  virtual void Close() = 0;
};

// A bucket that puts prefix in front of every key; listings give keys
// without it. The inner bucket is closed with it.
std::shared_ptr<Bucket> PrefixedBucket(std::shared_ptr<Bucket> inner, std::string prefix);

}  // namespace vyro::storage
