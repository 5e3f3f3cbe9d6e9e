#include "storage/s3_bucket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "mime/mime.h"
#include "s3/client.h"

namespace vyro::storage {

namespace {

constexpr size_t kSniffSize = 512;
// Parts uploaded, or ranges fetched ahead, at the same time.
constexpr size_t kInFlight = 3;
// Content of a known length up to this many parts goes in one streamed PUT:
// one stream moves it as fast as parts in parallel do, holds no part in
// memory and needs no completing step; beyond, parts upload in parallel.
// One PUT takes at most 5 GiB.
constexpr int64_t kPartsInOnePut = 16;
constexpr int64_t kMaxOnePut = int64_t{5} << 30;

int64_t MultipartThreshold(int64_t partSize) {
  return partSize > kMaxOnePut / kPartsInOnePut ? kMaxOnePut : partSize * kPartsInOnePut;
}

// A missing key becomes NotFoundError; other failures pass unchanged.
template <class F>
auto MapNotFound(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const s3::Error& e) {
    if (e.Status() == 404) throw NotFoundError(e.Message());
    throw;
  }
}

std::string MD5FromETag(std::string_view etag) {
  if (etag.size() == 34 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, 32);
  if (etag.size() != 32) return {};
  std::string out;
  out.reserve(16);
  for (size_t i = 0; i < 32; i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(etag[i]), lo = nib(etag[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

struct Shared {
  std::shared_ptr<const s3::Client> client;
  std::string bucket;
  S3BucketOptions options;
};

// Fetches up to kInFlight ranges ahead of the one being read, each pinned
// to the ETag of the first: at most kInFlight + 1 ranges of ChunkSize are
// held at once.
class ChunkBuf final : public std::streambuf {
 public:
  ChunkBuf(std::shared_ptr<const Shared> s, std::string key, int64_t pos, int64_t end,
           std::string etag, std::string first)
      : s_(std::move(s)),
        key_(std::move(key)),
        next_(pos + static_cast<int64_t>(first.size())),
        end_(end),
        etag_(std::move(etag)),
        chunk_(std::move(first)) {
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    FetchAhead();
  }
  // Waits for the ranges still on their way; their failures no longer matter.
  ~ChunkBuf() override {
    for (auto& f : ahead_) {
      try {
        f.get();
      } catch (...) {
      }
    }
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    FetchAhead();
    if (ahead_.empty()) return traits_type::eof();
    std::future<std::string> f = std::move(ahead_.front());
    ahead_.pop_front();
    chunk_ = f.get();
    FetchAhead();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  void FetchAhead() {
    while (ahead_.size() < kInFlight && next_ < end_) {
      int64_t pos = next_;
      int64_t n = std::min(end_ - pos, s_->options.ChunkSize);
      next_ += n;
      ahead_.push_back(std::async(std::launch::async, [s = s_, key = key_, etag = etag_, pos, n] {
        std::string chunk;
        chunk.reserve(static_cast<size_t>(n));
        MapNotFound([&] {
          return s->client->GetObjectRange(s->bucket, key, pos, n, etag,
                                           [&chunk](std::string_view p) { chunk.append(p); });
        });
        if (static_cast<int64_t>(chunk.size()) != n) {
          throw base::Error("s3: GET " + key + ": object ended early");
        }
        return chunk;
      }));
    }
  }

  std::shared_ptr<const Shared> s_;
  std::string key_;
  int64_t next_;  // the object offset of the next range to fetch
  int64_t end_;
  std::string etag_;
  std::string chunk_;  // the range being read
  std::deque<std::future<std::string>> ahead_;
};

// One streamed PUT of content of a known length: Hand gives bytes to the
// upload's thread, which reads them while the caller fills its next block.
// The last byte waits for Finish, so that nothing is stored under the key
// before the writer is closed.
class OnePut {
 public:
  OnePut(const std::shared_ptr<const Shared>& s, const std::string& key, const s3::PutOptions& put,
         int64_t size)
      : size_(size) {
    done_ = std::async(std::launch::async, [this, s, key, put] {
      struct Ended {
        OnePut& p;
        ~Ended() {
          std::lock_guard lock(p.mu_);
          p.ended_ = true;
          p.cv_.notify_all();
        }
      } ended{*this};
      s->client->PutObjectStream(
          s->bucket, key, size_, [this](char* buf, size_t n) { return Read(buf, n); }, put);
    });
  }
  ~OnePut() { Abort(); }
  OnePut(const OnePut&) = delete;
  OnePut& operator=(const OnePut&) = delete;

  // Waits until the bytes handed before are read, then hands these over;
  // they must stay valid until the next call. Throws the upload's failure
  // when it ended.
  void Hand(std::string_view bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pending_.empty() || ended_; });
    if (ended_) {
      lock.unlock();
      Result();
      throw base::Error("the upload ended before its content");
    }
    pending_ = bytes;
    cv_.notify_all();
  }
  // Lets the last byte go and waits for the store's answer.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    Result();
  }
  void Abort() noexcept {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      cv_.notify_all();
    }
    try {
      Result();
    } catch (...) {
    }
  }

 private:
  size_t Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (aborted_) throw base::Error("upload aborted");
      size_t avail = pending_.size();
      if (avail > 0 && !closed_ && sent_ + static_cast<int64_t>(avail) == size_) --avail;
      if (avail > 0) {
        const size_t k = std::min(n, avail);
        std::memcpy(buf, pending_.data(), k);
        pending_.remove_prefix(k);
        sent_ += static_cast<int64_t>(k);
        if (pending_.empty()) cv_.notify_all();
        return k;
      }
      if (closed_ && pending_.empty()) return 0;
      cv_.wait(lock);
    }
  }
  // The upload's outcome, once.
  void Result() {
    if (!done_.valid()) return;
    done_.get();
  }

  const int64_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // handed over, not yet read
  int64_t sent_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  std::future<void> done_;
};

// Content of a known length up to the multipart threshold streams in one
// PUT. Other content fills one part while up to kInFlight parts before it
// are uploaded: at most kInFlight + 1 parts are held in memory.
class S3Writer final : public Writer {
 public:
  S3Writer(std::shared_ptr<const Shared> s, std::string key,
           std::map<std::string, std::string> metadata, int64_t size)
      : s_(std::move(s)), key_(std::move(key)) {
    put_.metadata = std::move(metadata);
    if (size >= 0 && size <= MultipartThreshold(s_->options.PartSize)) {
      size_ = size;
    } else {
      buf_.reserve(static_cast<size_t>(s_->options.PartSize));
    }
  }
  ~S3Writer() override { Abort(); }

  void Write(std::string_view bytes) override {
    if (done_) throw base::Error("write " + key_ + ": writer is closed");
    if (size_ >= 0) {
      writeOne(bytes);
      return;
    }
    const size_t part = static_cast<size_t>(s_->options.PartSize);
    while (!bytes.empty()) {
      size_t take = std::min(bytes.size(), part - buf_.size());
      buf_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buf_.size() == part) flushPart();
    }
  }

  void Close() override {
    if (done_) throw base::Error("close " + key_ + ": writer is closed");
    try {
      if (size_ >= 0) {
        if (written_ != size_) {
          throw base::Error("close " + key_ + ": " + std::to_string(written_) +
                            " bytes written of " + std::to_string(size_) + " announced");
        }
        if (one_ == nullptr) startOne();
        one_->Finish();
      } else if (uploadId_.empty()) {
        sniff();
        s_->client->PutObject(s_->bucket, key_, buf_, put_);
      } else {
        if (!buf_.empty()) flushPart();
        while (!inflight_.empty()) waitOldest();
        s_->client->CompleteMultipartUpload(s_->bucket, key_, uploadId_, etags_);
      }
    } catch (...) {
      Abort();
      throw;
    }
    done_ = true;
    buf_ = std::string();
    spare_.clear();
  }

  void Abort() noexcept override {
    if (done_) return;
    done_ = true;
    if (one_ != nullptr) one_->Abort();
    while (!inflight_.empty()) {
      try {
        waitOldest();
      } catch (...) {
      }
    }
    if (!uploadId_.empty()) {
      try {
        s_->client->AbortMultipartUpload(s_->bucket, key_, uploadId_);
      } catch (...) {
        // The store drops unfinished uploads by its own rules.
      }
    }
    buf_ = std::string();
    spare_.clear();
  }

 private:
  struct Part {
    std::unique_ptr<std::string> body;  // stays put while the upload reads it
    std::future<std::string> etag;
  };

  void sniff() {
    if (put_.contentType.empty()) {
      put_.contentType = mime::MimeTypeOf(std::string_view(buf_).substr(0, kSniffSize));
    }
  }
  // The streamed PUT starts once the bytes that tell the content type are
  // there; they go first.
  void writeOne(std::string_view bytes) {
    if (static_cast<int64_t>(bytes.size()) > size_ - written_) {
      throw base::Error("write " + key_ + ": more than the " + std::to_string(size_) +
                        " bytes announced");
    }
    written_ += static_cast<int64_t>(bytes.size());
    if (one_ == nullptr) {
      const size_t head = std::min(kSniffSize, static_cast<size_t>(size_));
      const size_t take = std::min(bytes.size(), head - buf_.size());
      buf_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buf_.size() < head) return;
      startOne();
    }
    if (!bytes.empty()) one_->Hand(bytes);
  }
  void startOne() {
    sniff();
    one_ = std::make_unique<OnePut>(s_, key_, put_, size_);
    one_->Hand(buf_);
  }
  // Waits for the oldest upload; its buffer is kept for a later part.
  void waitOldest() {
    Part p = std::move(inflight_.front());
    inflight_.pop_front();
    std::string etag = p.etag.get();
    etags_.push_back(std::move(etag));
    p.body->clear();
    spare_.push_back(std::move(p.body));
  }
  void flushPart() {
    if (uploadId_.empty()) {
      sniff();
      uploadId_ = s_->client->CreateMultipartUpload(s_->bucket, key_, put_);
    }
    if (inflight_.size() >= kInFlight) waitOldest();
    std::unique_ptr<std::string> body;
    if (!spare_.empty()) {
      body = std::move(spare_.back());
      spare_.pop_back();
    } else {
      body = std::make_unique<std::string>();
      body->reserve(static_cast<size_t>(s_->options.PartSize));
    }
    body->swap(buf_);
    int number = static_cast<int>(etags_.size() + inflight_.size()) + 1;
    const std::string* data = body.get();
    std::future<std::string> etag = std::async(std::launch::async, [this, number, data] {
      return s_->client->UploadPart(s_->bucket, key_, uploadId_, number, *data);
    });
    inflight_.push_back(Part{std::move(body), std::move(etag)});
  }

  std::shared_ptr<const Shared> s_;
  std::string key_;
  s3::PutOptions put_;
  std::string buf_;            // the part being filled
  std::deque<Part> inflight_;  // oldest first
  std::vector<std::unique_ptr<std::string>> spare_;
  std::string uploadId_;
  std::vector<std::string> etags_;  // of the parts done, in order
  int64_t size_ = -1;               // the announced length of a streamed PUT, or -1
  int64_t written_ = 0;             // of a streamed PUT
  std::unique_ptr<OnePut> one_;
  bool done_ = false;
};

class S3Bucket final : public Bucket {
 public:
  explicit S3Bucket(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  Accessible IsAccessible() override {
    check();
    return s_->client->HeadBucket(s_->bucket) ? Accessible::kYes : Accessible::kNo;
  }

  bool Exists(std::string_view key) override {
    check();
    return s_->client->HeadObject(s_->bucket, key).has_value();
  }

  void Delete(std::string_view key) override {
    check();
    s_->client->DeleteObject(s_->bucket, key);
  }

  BlobAttributes Attributes(std::string_view key) override {
    check();
    auto info = s_->client->HeadObject(s_->bucket, key);
    if (!info) throw NotFoundError("blob (key " + std::string(key) + ") not found");
    BlobAttributes a;
    a.CacheControl = info->cacheControl;
    a.ContentDisposition = info->contentDisposition;
    a.ContentEncoding = info->contentEncoding;
    a.ContentLanguage = info->contentLanguage;
    a.ContentType = info->contentType;
    a.Metadata = std::move(info->metadata);
    a.ModTime = info->lastModified;
    a.Size = info->size;
    a.MD5 = MD5FromETag(info->etag);
    a.ETag = info->etag;
    return a;
  }

  std::unique_ptr<Reader> NewRangeReader(std::string_view key, int64_t offset, int64_t length,
                                         const ReaderOptions&) override {
    check();
    if (offset < 0) throw base::Error("negative offset " + std::to_string(offset));
    std::string first;
    int64_t want = length < 0 ? s_->options.ChunkSize : std::min(length, s_->options.ChunkSize);
    auto r = MapNotFound([&] {
      return s_->client->GetObjectRange(s_->bucket, key, offset, want, {},
                                        [&first](std::string_view p) { first.append(p); });
    });
    int64_t avail = std::max<int64_t>(0, r.info.size - offset);
    int64_t n = length < 0 ? avail : std::min(length, avail);
    auto buf = std::make_unique<ChunkBuf>(s_, std::string(key), offset, offset + n, r.info.etag,
                                          std::move(first));
    return std::make_unique<Reader>(std::move(buf), n, r.info.contentType, r.info.lastModified);
  }

  std::unique_ptr<Writer> NewWriter(std::string_view key, const WriterOptions& options) override {
    check();
    std::map<std::string, std::string> meta = LowerMetadataKeys(options.Metadata);
    return std::make_unique<S3Writer>(s_, std::string(key), std::move(meta), options.Size);
  }

  ListPage List(std::string_view prefix, std::string_view pageToken, int pageSize) override {
    check();
    s3::ListResult r = s_->client->ListObjectsV2(s_->bucket, prefix, pageToken, pageSize);
    ListPage page;
    page.Objects.reserve(r.contents.size());
    for (auto& e : r.contents) page.Objects.push_back({std::move(e.key), e.size, e.lastModified});
    page.NextPageToken = std::move(r.nextContinuationToken);
    return page;
  }

  std::string SignedURL(std::string_view key, std::string_view method,
                        std::chrono::seconds validity) override {
    check();
    return s_->client->PresignURL(method, s_->bucket, key, validity);
  }

  void Close() override { closed_ = true; }

 private:
  void check() const {
    if (closed_) throw base::Error("bucket " + s_->bucket + " is closed");
  }

  const std::shared_ptr<const Shared> s_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Bucket> OpenS3Bucket(const S3BucketOptions& options) {
  if (options.Bucket.empty()) throw base::Error("no bucket name given");
  if (options.PartSize < 1 || options.ChunkSize < 1)
    throw base::Error("part and chunk sizes must be positive");
  s3::ClientOptions co;
  co.endpoint = options.Endpoint;
  co.region = options.Region;
  co.credentials = {options.AccessKey, options.SecretKey};
  co.ssl = options.SSL;
  co.pathStyle = options.PathStyle;
  auto shared = std::make_shared<Shared>();
  shared->client = std::make_shared<const s3::Client>(std::move(co));
  shared->bucket = options.Bucket;
  shared->options = options;
  shared->options.SecretKey.clear();
  return std::make_shared<S3Bucket>(std::move(shared));
}

}  // namespace vyro::storage
