#include "backup/filewriter/filewriter.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "json/json.h"

namespace vyro::filewriter {

struct Writer::Gzip {
  z_stream z{};
  bool ended = false;
  ~Gzip() {
    if (!ended) deflateEnd(&z);
  }
};

namespace {

void writeAll(int fd, const char* p, size_t n, const std::string& name) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw base::Error(base::Sprintf("write %s: %s", name, std::strerror(errno)));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Deflates the input (all of it) with the flush mode and writes the output.
void deflateOut(z_stream& z, int fd, std::string_view in, int flush, const std::string& name) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char out[16384];
  do {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw base::Error("gzip: deflate failed");
    writeAll(fd, out, sizeof out - z.avail_out, name);
  } while (z.avail_out == 0 || z.avail_in > 0);
}

}  // namespace

std::string GzipName(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  const bool hasExt =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  if (hasExt && name.substr(dot) == ".gz") return std::string(name);
  return std::string(name) + ".gz";
}

std::unique_ptr<Writer> Writer::Open(std::string_view name, int compression, OpenMode mode) {
  std::unique_ptr<Writer> w(new Writer());
  w->compression_ = compression;
  w->Filename = compression != 0 ? GzipName(name) : std::string(name);
  if (compression != 0 && (compression < -2 || compression > 9)) {
    throw base::Wrap(base::Error(base::Sprintf("gzip: invalid compression level: %d", compression)),
                     "initWriter: GZIP writer enable failed");
  }
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (mode == OpenMode::kTruncate ? O_TRUNC : O_APPEND);
  w->fd_ = ::open(w->Filename.c_str(), flags, 0600);
  if (w->fd_ < 0) {
    throw base::Error(base::Sprintf("open %s: %s", w->Filename, std::strerror(errno)));
  }
  if (compression != 0) {
    auto gz = std::make_unique<Gzip>();
    const int level = compression == -2 ? Z_DEFAULT_COMPRESSION : compression;
    const int strategy = compression == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&gz->z, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
      gz->ended = true;
      ::close(w->fd_);
      w->fd_ = -1;
      throw base::Wrap(base::Error("gzip: deflateInit2 failed"),
                       "initWriter: GZIP writer enable failed");
    }
    w->gzipWriter_ = std::move(gz);
  }
  return w;
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void Writer::WriteText(std::string_view text) {
  if (fd_ < 0) throw base::Error("invalid argument");
  if (gzipWriter_) {
    deflateOut(gzipWriter_->z, fd_, text, Z_NO_FLUSH, Filename);
  } else {
    writeAll(fd_, text.data(), text.size(), Filename);
  }
}

void Writer::WriteJSON(const boost::json::value& v) {
  std::string text = base::WithContext("JSON encoding error", [&] {
    return json::Write(v, json::WriteOptions{.Indent = "   ", .Prefix = "", .EscapeHtml = true});
  });
  text += '\n';
  WriteText(text);
}

void Writer::Flush() {
  if (fd_ < 0) throw base::Error("invalid argument");
  if (gzipWriter_ && !gzipWriter_->ended) deflateOut(gzipWriter_->z, fd_, {}, Z_SYNC_FLUSH, Filename);
}

std::string ReadWritten(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string raw;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw base::Error(base::Sprintf("read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!(path.size() > 3 && path.ends_with(".gz"))) return raw;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw base::Error("gzip: inflateInit2 failed");
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // A cut stream ends without its trailer: what came before is kept.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    throw base::Error(base::Sprintf("gzip %s: damaged stream", path));
  }
  return out;
}

void Writer::Close() {
  if (fd_ < 0) throw base::Error("invalid argument");
  if (gzipWriter_ && !gzipWriter_->ended) {
    deflateOut(gzipWriter_->z, fd_, {}, Z_FINISH, Filename);
    deflateEnd(&gzipWriter_->z);
    gzipWriter_->ended = true;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    throw base::Error(base::Sprintf("close %s: %s", Filename, std::strerror(errno)));
  }
}

}  // namespace vyro::filewriter
