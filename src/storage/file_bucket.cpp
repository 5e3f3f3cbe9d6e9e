#include "storage/file_bucket.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/filepath.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/tasks/tasks.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "json/json.h"
#include "mime/mime.h"
#include "storage/overlap.h"
#include "storage/url_signer.h"

namespace vyro::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAttrsExt = ".attrs";
constexpr std::string_view kTempPrefix = "fileblob";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempRandom = 10;

bool EscapedChar(unsigned char c) {
  return c < 32 || c == '\\' || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '|';
}

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "__0x";
  if (c >= 16) out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
  out += "__";
}

[[noreturn]] void ThrowErrno(std::string_view what, const std::string& path, int err) {
  throw base::Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// A sidecar whose digest is not Base64 reads as one without a digest.
std::string Base64StdDecodeOrEmpty(std::string_view text) {
  try {
    return crypto::Base64StdDecode(text);
  } catch (const base::Error&) {
    return {};
  }
}

std::chrono::system_clock::time_point ModTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool IsTempName(std::string_view name) {
  return name.size() == kTempPrefix.size() + kTempRandom + kTempSuffix.size() &&
         name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix);
}

// The stored attributes of the sidecar, or the defaults without one.
BlobAttributes ReadSidecar(const std::string& path) {
  BlobAttributes a;
  a.ContentType = "application/octet-stream";
  std::ifstream in(path + std::string(kAttrsExt), std::ios::binary);
  if (!in) return a;
  std::stringstream text;
  text << in.rdbuf();
  boost::json::value doc;
  try {
    doc = json::ParseStrict(text.str());
  } catch (const base::Error& e) {
    throw base::Wrap(e, "reading attributes of " + path);
  }
  if (!doc.is_object()) throw base::Error("reading attributes of " + path + ": not a JSON object");
  const auto& o = doc.get_object();
  auto str = [&o](std::string_view k) {
    auto* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  a.CacheControl = str("user.cache_control");
  a.ContentDisposition = str("user.content_disposition");
  a.ContentEncoding = str("user.content_encoding");
  a.ContentLanguage = str("user.content_language");
  a.ContentType = str("user.content_type");
  if (auto* m = o.if_contains("user.metadata"); m != nullptr && m->is_object()) {
    for (const auto& [k, v] : m->get_object()) {
      if (v.is_string()) a.Metadata.emplace(std::string(k), std::string(v.get_string()));
    }
  }
  a.MD5 = Base64StdDecodeOrEmpty(str("md5"));
  return a;
}

// Creates a new temporary file in dir; returns its path, fd its descriptor.
std::string CreateTemp(const std::string& dir, int& fd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "/" + std::string(kTempPrefix) + crypto::RandStr(kTempRandom) +
                       std::string(kTempSuffix);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return path;
    if (errno != EEXIST) ThrowErrno("create", path, errno);
  }
  throw base::Error("create temporary file in " + dir + ": too many collisions");
}

void WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads a byte range of an open file.
class RangeBuf final : public std::streambuf {
 public:
  RangeBuf(int fd, int64_t offset, int64_t length) : fd_(fd), pos_(offset), left_(length) {}
  ~RangeBuf() override { ::close(fd_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ <= 0) return traits_type::eof();
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, sizeof buf_));
    ssize_t n;
    do {
      n = ::pread(fd_, buf_, want, pos_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw base::Error(std::string("read: ") + std::strerror(errno));
    if (n == 0) {
      left_ = 0;
      return traits_type::eof();
    }
    pos_ += n;
    left_ -= n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  int fd_;
  int64_t pos_;
  int64_t left_;
  char buf_[64 * 1024];
};

// Moves the new file to its key. Over a stored file the two swap places
// and the old one goes under the temporary name: a rename over a file has
// ext4 write the new file's data back first (its guard for programs that
// replace files without fsync), which costs a put as much as the write.
// The old file is unlinked on a thread of its own: freeing a large file
// waits for its pages still being written back, and nobody waits for that
// (listings skip temporary names). At every moment readers find the old
// file or the new one.
void MoveIntoPlace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    try {
      tasks::Go(global::Context(), "unlink",
                [old = from](std::stop_token) { ::unlink(old.c_str()); });
    } catch (const std::system_error&) {
      ::unlink(from.c_str());
    }
    return;
  }
  // Nothing to replace (ENOENT), or a file system that cannot swap.
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("rename to", to, errno);
}

// From this block size on, the digest runs beside the write.
constexpr size_t kBackgroundDigestFrom = 128 * 1024;

class FileWriter final : public Writer {
 public:
  FileWriter(std::string path, std::map<std::string, std::string> metadata)
      : path_(std::move(path)),
        metadata_(std::move(metadata)),
        md5_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (md5_ == nullptr || EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) != 1) {
      throw base::Error("MD5 init failed");
    }
    std::string dir = fs::path(path_).parent_path().string();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw base::Error("create directory " + dir + ": " + ec.message());
    temp_ = CreateTemp(dir, fd_);
  }
  ~FileWriter() override { Abort(); }

  void Write(std::string_view bytes) override {
    if (fd_ < 0) throw base::Error("write " + path_ + ": writer is closed");
    if (head_.size() < kSniffSize) head_.append(bytes.substr(0, kSniffSize - head_.size()));
    if (bytes.size() < kBackgroundDigestFrom) {
      // The blocks before enter the digest first.
      Settle();
      EVP_DigestUpdate(md5_.get(), bytes.data(), bytes.size());
      WriteAll(fd_, bytes.data(), bytes.size(), temp_);
      return;
    }
    // The block's digest is queued behind the last one's, so the digest
    // thread goes on without waiting for this thread: a put then costs
    // about the digest alone. The last block's bytes are the caller's again
    // once its digest is done.
    if (!digest_) digest_ = std::make_unique<Overlap>();
    const uint64_t previous = std::exchange(pending_, digest_->Start([md = md5_.get(), bytes] {
      EVP_DigestUpdate(md, bytes.data(), bytes.size());
    }));
    try {
      WriteAll(fd_, bytes.data(), bytes.size(), temp_);
    } catch (...) {
      if (previous != 0) WaitQuietly(previous);
      throw;
    }
    if (previous != 0) digest_->Wait(previous);
  }

  void Close() override {
    if (fd_ < 0) throw base::Error("close " + path_ + ": writer is closed");
    Settle();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5_.get(), digest, &len);
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(temp_.c_str());
      ThrowErrno("close", temp_, err);
    }
    try {
      boost::json::object attrs;
      attrs["user.cache_control"] = "";
      attrs["user.content_disposition"] = "";
      attrs["user.content_encoding"] = "";
      attrs["user.content_language"] = "";
      attrs["user.content_type"] = mime::MimeTypeOf(head_);
      boost::json::object meta;
      for (const auto& [k, v] : metadata_) meta[k] = v;
      attrs["user.metadata"] = std::move(meta);
      attrs["md5"] =
          crypto::Base64Std(std::string_view(reinterpret_cast<const char*>(digest), len));
      std::string text = json::Write(attrs);
      std::string dir = fs::path(path_).parent_path().string();
      int afd = -1;
      std::string atemp = CreateTemp(dir, afd);
      try {
        WriteAll(afd, text.data(), text.size(), atemp);
      } catch (...) {
        ::close(afd);
        ::unlink(atemp.c_str());
        throw;
      }
      ::close(afd);
      std::string attrsPath = path_ + std::string(kAttrsExt);
      if (::rename(atemp.c_str(), attrsPath.c_str()) != 0) {
        int err = errno;
        ::unlink(atemp.c_str());
        ThrowErrno("rename to", attrsPath, err);
      }
      MoveIntoPlace(temp_, path_);
    } catch (...) {
      ::unlink(temp_.c_str());
      throw;
    }
  }

  void Abort() noexcept override {
    if (pending_ != 0) WaitQuietly(std::exchange(pending_, 0));
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
  }

 private:
  // Waits for the digest of the last large block.
  void Settle() {
    if (pending_ != 0) digest_->Wait(std::exchange(pending_, 0));
  }
  void WaitQuietly(uint64_t ticket) noexcept {
    try {
      digest_->Wait(ticket);
    } catch (...) {
    }
  }

  std::string path_;
  std::map<std::string, std::string> metadata_;
  // Owned here, so that a constructor that throws frees it too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5_;
  std::unique_ptr<Overlap> digest_;  // started by the first large block
  uint64_t pending_ = 0;             // the ticket of the last block's digest, if it may run
  std::string temp_;
  int fd_ = -1;
  std::string head_;
};

class FileBucket final : public Bucket {
 public:
  FileBucket(std::string dir, std::shared_ptr<const UrlSigner> signer)
      : dir_(std::move(dir)), signer_(std::move(signer)) {}

  Accessible IsAccessible() override {
    check();
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) {
      if (errno == ENOENT) return Accessible::kNo;
      ThrowErrno("stat", dir_, errno);
    }
    return S_ISDIR(st.st_mode) ? Accessible::kYes : Accessible::kNo;
  }

  bool Exists(std::string_view key) override {
    struct stat st {};
    return statKey(key, st);
  }

  void Delete(std::string_view key) override {
    std::string path = keyPath(key);
    struct stat st {};
    if (!statPath(path, st)) throw NotFoundError("blob (key " + std::string(key) + ") not found");
    if (::unlink(path.c_str()) != 0) ThrowErrno("delete", path, errno);
    std::string attrs = path + std::string(kAttrsExt);
    if (::unlink(attrs.c_str()) != 0 && errno != ENOENT) ThrowErrno("delete", attrs, errno);
  }

  BlobAttributes Attributes(std::string_view key) override {
    std::string path = keyPath(key);
    struct stat st {};
    if (!statPath(path, st)) throw NotFoundError("blob (key " + std::string(key) + ") not found");
    BlobAttributes a = ReadSidecar(path);
    a.Size = st.st_size;
    a.ModTime = ModTimeOf(st);
    a.ETag =
        base::Sprintf("\"%x-%x\"", int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                      int64_t{st.st_size});
    return a;
  }

  std::unique_ptr<Reader> NewRangeReader(std::string_view key, int64_t offset, int64_t length,
                                         const ReaderOptions& options) override {
    std::string path = keyPath(key);
    if (offset < 0) throw base::Error("negative offset " + std::to_string(offset));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        throw NotFoundError("blob (key " + std::string(key) + ") not found");
      ThrowErrno("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw NotFoundError("blob (key " + std::string(key) + ") not found");
    }
    int64_t avail = std::max<int64_t>(0, st.st_size - offset);
    int64_t n = length < 0 ? avail : std::min(length, avail);
    auto buf = std::make_unique<RangeBuf>(fd, offset, n);
    std::string contentType = ReadSidecar(path).ContentType;
    if (options.LocalFile) options.LocalFile(path);
    return std::make_unique<Reader>(std::move(buf), n, std::move(contentType), ModTimeOf(st),
                                    LocalRange{fd, offset});
  }

  std::unique_ptr<Writer> NewWriter(std::string_view key, const WriterOptions& options) override {
    std::string path = keyPath(key);
    std::map<std::string, std::string> meta = LowerMetadataKeys(options.Metadata);
    return std::make_unique<FileWriter>(std::move(path), std::move(meta));
  }

  ListPage List(std::string_view prefix, std::string_view pageToken, int pageSize) override {
    check();
    std::vector<ListObject> all;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string name = it->path().filename().string();
      if (name.ends_with(kAttrsExt) || IsTempName(name)) continue;
      std::string rel = it->path().lexically_relative(dir_).generic_string();
      std::string key = UnescapeKey(rel);
      if (!key.starts_with(prefix) || key <= pageToken) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;  // removed meanwhile
      all.push_back({std::move(key), st.st_size, ModTimeOf(st)});
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw base::Error("list " + dir_ + ": " + ec.message());
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    ListPage page;
    size_t n = pageSize > 0 ? std::min(all.size(), static_cast<size_t>(pageSize)) : all.size();
    page.Objects.assign(std::make_move_iterator(all.begin()),
                        std::make_move_iterator(all.begin() + n));
    if (n < all.size()) page.NextPageToken = page.Objects.back().Key;
    return page;
  }

  std::string SignedURL(std::string_view key, std::string_view method,
                        std::chrono::seconds validity) override {
    check();
    if (!signer_) throw base::Error("sign URL: the bucket has no URL signer");
    return signer_->URLFromKey(key, method, validity);
  }

  void Close() override { closed_ = true; }

 private:
  void check() const {
    if (closed_) throw base::Error("bucket " + dir_ + " is closed");
  }

  // The file of a key, refused when it would not lie inside the directory.
  std::string keyPath(std::string_view key) const {
    check();
    std::string path = dir_ + "/" + EscapeKey(key);
    std::string clean = base::CleanPath(path);
    if (key.empty() || !clean.starts_with(dir_ + "/") || clean.size() == dir_.size() + 1) {
      throw base::Error("invalid key " + base::Sprintf("%q", std::string(key)) +
                        ": outside the bucket");
    }
    if (clean.ends_with(kAttrsExt)) {
      throw base::Error("invalid key " + base::Sprintf("%q", std::string(key)) +
                        ": ends in .attrs");
    }
    return clean;
  }

  static bool statPath(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      ThrowErrno("stat", path, errno);
    }
    return S_ISREG(st.st_mode);
  }
  bool statKey(std::string_view key, struct stat& st) const { return statPath(keyPath(key), st); }

  // Fixed after construction.
  const std::string dir_;
  const std::shared_ptr<const UrlSigner> signer_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string EscapeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    bool escape = EscapedChar(c);
    if (c == '/') {
      std::string_view before = key.substr(0, i);
      escape = before.ends_with("..") || before.ends_with("/") || i + 1 == key.size();
    }
    if (escape) {
      AppendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string UnescapeKey(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (path.substr(i).starts_with("__0x")) {
      size_t end = path.find("__", i + 4);
      if (end != std::string_view::npos && end > i + 4 && end <= i + 6) {
        std::string_view hex = path.substr(i + 4, end - i - 4);
        unsigned v = 0;
        bool ok = true;
        for (char h : hex) {
          v <<= 4;
          if (h >= '0' && h <= '9') {
            v |= static_cast<unsigned>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            v |= static_cast<unsigned>(h - 'a' + 10);
          } else {
            ok = false;
          }
        }
        if (ok && (EscapedChar(static_cast<unsigned char>(v)) || v == '/')) {
          out.push_back(static_cast<char>(v));
          i = end + 2;
          continue;
        }
      }
    }
    out.push_back(path[i]);
    ++i;
  }
  return out;
}

std::shared_ptr<Bucket> OpenFileBucket(const std::string& dir,
                                       std::shared_ptr<const UrlSigner> signer) {
  std::string clean = base::CleanPath(dir);
  if (!clean.starts_with("/"))
    throw base::Error("open file bucket: " + dir + " is not an absolute path");
  std::error_code ec;
  auto st = fs::status(clean, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw base::Error("open file bucket " + clean + ": " + ec.message());
  }
  if (!fs::exists(st)) {
    fs::create_directories(clean, ec);
    if (ec) throw base::Error("open file bucket: create " + clean + ": " + ec.message());
  } else if (!fs::is_directory(st)) {
    throw base::Error("open file bucket: " + clean + " is not a directory");
  }
  return std::make_shared<FileBucket>(std::move(clean), std::move(signer));
}

}  // namespace vyro::storage
