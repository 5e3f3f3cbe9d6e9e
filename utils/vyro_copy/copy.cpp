#include "vyro_copy/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "http/client/httpclient.h"
#include "http/status.h"
#include "mime/mime.h"

namespace vyro::vyro_copy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kChunk = 32768;
constexpr auto kHeaderWait = std::chrono::seconds(10);
constexpr auto kChunkWait = std::chrono::seconds(5);

http::client::Client client() {
  http::client::Options o;
  o.ConnectTimeout = std::chrono::seconds(10);
  o.Timeout = std::chrono::milliseconds(0);
  o.StallTimeout = std::chrono::milliseconds(0);
  o.KeepAlive = std::chrono::seconds(10);
  o.ExpectContinueTimeout = std::chrono::seconds(10);
  o.NoProxy = true;
  o.FollowRedirects = true;
  return http::client::Client(o);
}

// The status line of an answer as Go prints it ("404 Not Found").
std::string statusLine(int status) {
  return std::to_string(status) + " " + std::string(http::StatusText(status));
}

std::string errnoText(const std::string& op) { return op + ": " + std::strerror(errno); }

class TempFile {
 public:
  TempFile() {
    const auto dir = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 10000; ++attempt) {
      path_ = (dir / ("copy" + std::to_string(base::FastRand64() % 10000000000ULL))).string();
      fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) throw base::Error(errnoText("open " + path_));
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The download: every 32 KiB of the body within 5 s of the one before, the
// headers within 10 s of the start; only a 2xx answer is taken.
void get(const http::client::Client& c, const std::string& url, int fd, int64_t limit) {
  int64_t total = 0;
  int64_t chunkEnd = kChunk;  // the total at which the current chunk is complete
  auto deadline = Clock::now() + kHeaderWait;
  bool body = false;
  auto chunkDone = [&] {
    if (limit > 0 && total > limit) throw base::Error("Size exceeded");
    deadline = Clock::now() + kChunkWait;
  };
  http::client::Request req;
  req.Url = url;
  req.Progress = [&](int64_t, bool headers) {
    if (headers && !body) {
      body = true;
      deadline = Clock::now() + kChunkWait;
    }
    if (Clock::now() > deadline) throw base::Error("context canceled");
  };
  c.Stream(
      req,
      [&](const http::client::Response& resp) {
        if (resp.Status < 200 || resp.Status > 299) throw base::Error(statusLine(resp.Status));
      },
      [&](std::string_view data) {
        while (!data.empty()) {
          const size_t take = size_t(std::min<int64_t>(int64_t(data.size()), chunkEnd - total));
          size_t done = 0;
          while (done < take) {
            const ssize_t w = write(fd, data.data() + done, take - done);
            if (w < 0) {
              if (errno == EINTR) continue;
              throw base::Error(errnoText("write"));
            }
            done += size_t(w);
          }
          total += int64_t(take);
          data.remove_prefix(take);
          if (total == chunkEnd) {
            chunkEnd += kChunk;
            chunkDone();
          }
        }
      });
  // The last, partial chunk.
  if (total != chunkEnd - kChunk) chunkDone();
  if (total == 0) throw base::Error(base::Sprintf("File %q has length 0, unable to copy", url));
}

int64_t put(const http::client::Client& c, const std::string& url, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error(errnoText("open " + path));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) throw base::Error(errnoText("seek " + path));
  if (size == 0) throw base::Error("File has length 0, unable to copy");
  std::string head(mime::kMimeHeadSize, '\0');
  const ssize_t got = pread(fd, head.data(), head.size(), 0);
  std::string type;
  if (got > 0) {
    head.resize(size_t(got));
    try {
      type = mime::MimeTypeWithCharsetOf(head);
    } catch (const base::Error&) {
      // The upload goes without a type then.
    }
  }
  http::client::Request req;
  req.Method = "PUT";
  req.Url = url;
  if (!type.empty()) req.Headers.push_back({"Content-Type", type});
  off_t offset = 0;
  req.BodySize = int64_t(size);
  req.BodyReader = [&](char* buf, size_t n) -> size_t {
    const ssize_t r = pread(fd, buf, n, offset);
    if (r < 0) throw base::Error(errnoText("read " + path));
    offset += r;
    return size_t(r);
  };
  // The answer's headers within 10 s of the last byte sent.
  std::optional<Clock::time_point> sent;
  req.Progress = [&](int64_t, bool headers) {
    if (headers || offset < size) return;
    if (!sent) sent = Clock::now();
    if (Clock::now() - *sent > kHeaderWait) {
      throw base::Error("net/http: timeout awaiting response headers");
    }
  };
  const auto resp = c.Do(req);
  if (resp.Status != 200) throw base::Error(statusLine(resp.Status));
  return int64_t(size);
}

}  // namespace

int64_t CopyFile(const std::string& sourceUrl, const std::string& targetUrl, int64_t limit) {
  std::optional<TempFile> tmp;
  base::WithContext("Could not open tempfile", [&] { tmp.emplace(); });
  const auto c = client();
  base::WithContext(base::Sprintf("Could not get file from '%s'", sourceUrl),
                    [&] { get(c, sourceUrl, tmp->fd(), limit); });
  return base::WithContext(base::Sprintf("Could not put file to '%s'", targetUrl),
                           [&] { return put(c, targetUrl, tmp->path()); });
}

}  // namespace vyro::vyro_copy
