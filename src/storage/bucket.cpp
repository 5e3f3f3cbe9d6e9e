#include "storage/bucket.h"

#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace vyro::storage {

bool IsNotFound(const std::exception& e) {
  auto* err = dynamic_cast<const base::Error*>(&e);
  return err != nullptr && base::As<NotFoundError>(*err) != nullptr;
}

Reader::Reader(std::unique_ptr<std::streambuf> buf, int64_t size, std::string contentType,
               std::chrono::system_clock::time_point modTime, std::optional<LocalRange> local)
    : std::istream(buf.get()),
      buf_(std::move(buf)),
      size_(size),
      contentType_(std::move(contentType)),
      modTime_(modTime),
      local_(local) {
  // Failures of the store while reading reach the caller as exceptions.
  exceptions(std::ios::badbit);
}

Reader::~Reader() = default;

namespace {

class Prefixed final : public Bucket {
 public:
  Prefixed(std::shared_ptr<Bucket> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  Accessible IsAccessible() override { return inner_->IsAccessible(); }
  bool Exists(std::string_view key) override { return inner_->Exists(k(key)); }
  void Delete(std::string_view key) override { inner_->Delete(k(key)); }
  BlobAttributes Attributes(std::string_view key) override { return inner_->Attributes(k(key)); }
  std::unique_ptr<Reader> NewRangeReader(std::string_view key, int64_t offset, int64_t length,
                                         const ReaderOptions& options) override {
    return inner_->NewRangeReader(k(key), offset, length, options);
  }
  std::unique_ptr<Writer> NewWriter(std::string_view key, const WriterOptions& options) override {
    return inner_->NewWriter(k(key), options);
  }
  ListPage List(std::string_view prefix, std::string_view pageToken, int pageSize) override {
    ListPage page = inner_->List(k(prefix), pageToken, pageSize);
    for (auto& o : page.Objects) {
      if (o.Key.starts_with(prefix_)) o.Key.erase(0, prefix_.size());
    }
    return page;
  }
  std::string SignedURL(std::string_view key, std::string_view method,
                        std::chrono::seconds validity) override {
    return inner_->SignedURL(k(key), method, validity);
  }
  void Close() override { inner_->Close(); }

 private:
  std::string k(std::string_view key) const {
    std::string out = prefix_;
    out += key;
    return out;
  }

  std::shared_ptr<Bucket> inner_;
  std::string prefix_;
};

}  // namespace

std::shared_ptr<Bucket> PrefixedBucket(std::shared_ptr<Bucket> inner, std::string prefix) {
  return std::make_shared<Prefixed>(std::move(inner), std::move(prefix));
}

std::map<std::string, std::string> LowerMetadataKeys(
    const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> meta;
  for (const auto& [k, v] : metadata) {
    if (k.empty()) throw base::Error("metadata keys may not be empty");
    std::string lower = base::AsciiLower(k);
    if (!meta.emplace(lower, v).second) {
      throw base::Error("duplicate keys (case-insensitive) " + lower + " in metadata");
    }
  }
  return meta;
}

}  // namespace vyro::storage
