// storage S3 bucket: an S3 bucket (through lib/s3) as a bucket.
//
// Writers: content whose length is announced (WriterOptions.Size) up to the
// multipart threshold of 16 x PartSize (at most 5 GiB) streams in one PUT
// without being held in memory. Other content up to PartSize goes in one
// PUT, larger content as a multipart upload with three parts uploading
// while the next one fills, so a writer holds at most 4 x PartSize. Readers fetch ranges of at most
// ChunkSize, each pinned to the object's ETag of the first one, three ahead
// of the one being read: at most 4 x ChunkSize per reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/bucket.h"

namespace vyro::storage {

struct S3BucketOptions {
  std::string Bucket;
  std::string Endpoint;  // host[:port]
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  bool SSL = true;
  bool PathStyle = true;
  int64_t PartSize = 8 << 20;
  int64_t ChunkSize = 8 << 20;
};

// Opens no connection yet; IsAccessible tells whether the bucket can be
// reached.
std::shared_ptr<Bucket> OpenS3Bucket(const S3BucketOptions& options);

}  // namespace vyro::storage
