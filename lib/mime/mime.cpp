/*
 * Detects media types from the first bytes of some data with libmagic. MimeTypeReader takes those
 * bytes from a stream and returns, along with the type, a new stream that gives them again before
 * going on with the source. Detection uses one libmagic handle per thread and purpose, opened on
 * first use.
 */
#include "mime/mime.h"

#include <magic.h>

#include <algorithm>
#include <cstring>
#include <streambuf>

#include "base/error.h"

namespace mime {

namespace {

// Owns one libmagic handle with its loaded database; copying is off because two owners would close
// the same handle.
class Magic {
 public:
  explicit Magic(int flags = MAGIC_MIME_TYPE) : cookie_(magic_open(flags | MAGIC_ERROR)) {
    if (cookie_ == nullptr) throw base::Error("Unable to start MIME detector");
    if (magic_load(cookie_, nullptr) != 0) {
      // Copied before the handle is closed, since the message belongs to it.
      std::string why = magic_error(cookie_) ? magic_error(cookie_) : "unknown error";
      // The destructor does not run when a constructor throws, so the handle is released here.
      magic_close(cookie_);
      cookie_ = nullptr;
      throw base::Error("Unable to load MIME database: " + why);
    }
  }
  ~Magic() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  Magic(const Magic&) = delete;
  Magic& operator=(const Magic&) = delete;

  magic_t Cookie() const { return cookie_; }

  std::string Detect(std::string_view data) {
    const char* t = magic_buffer(cookie_, data.data(), data.size());
    // A failed detection gives the general binary type instead of an error.
    if (t == nullptr) return "application/octet-stream";
    return t;
  }

 private:
  magic_t cookie_;
};

// Serves a held head first, then the rest of the source.
class ReplayBuf : public std::streambuf {
 public:
  ReplayBuf(std::string head, std::streambuf* rest) : head_(std::move(head)), rest_(rest) {
    // The get area points into head_, the member, and not into the parameter, which has been moved
    // from.
    setg(head_.data(), head_.data(), head_.data() + head_.size());
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (rest_ == nullptr) return traits_type::eof();
    buf_.resize(16384);
    // From here on the get area lies in buf_, and the head is used up.
    std::streamsize n = rest_->sgetn(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    if (n <= 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }
  // What is held goes first; beyond it, a read goes straight into the
  // caller's buffer.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    // With 100 bytes held and 300 asked for, 100 are copied from the get area and the other 200
    // are read from the source.
    std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
    if (done > 0) {
      std::memcpy(s, gptr(), static_cast<size_t>(done));
      setg(eback(), gptr() + done, egptr());
    }
    // A source may return less than asked, so reading goes on until the request is met or nothing
    // more comes.
    while (done < n && rest_ != nullptr) {
      std::streamsize got = rest_->sgetn(s + done, n - done);
      if (got <= 0) break;
      done += got;
    }
    return done;
  }

 private:
  std::string head_;
  std::string buf_;
  std::streambuf* rest_;
};

class ReplayStream : public std::istream {
 public:
  ReplayStream(std::string head, std::streambuf* rest)
      : std::istream(nullptr), buf_(std::move(head), rest) {
    // The base class is built before buf_ exists, so it starts with no buffer. Setting it here
    // also clears the error state that the null buffer caused.
    rdbuf(&buf_);
  }

 private:
  ReplayBuf buf_;
};

}  // namespace

std::string MimeTypeOf(std::string_view head) {
  // A libmagic handle must not be used by two threads at once; one per thread needs no lock and
  // loads the database once for that thread.
  thread_local Magic magic;
  return magic.Detect(head);
}

std::string MimeTypeWithCharsetOf(std::string_view head) {
  // A separate handle, because this one reports the encoding in place of the type.
  thread_local Magic encoding(MAGIC_MIME_ENCODING);
  std::string type = MimeTypeOf(head);
  const char* e = magic_buffer(encoding.Cookie(), head.data(), head.size());
  const std::string_view charset = e != nullptr ? e : "";
  // Only text has a character set; an ASCII PDF or PostScript file keeps
  // its registered type alone.
  if (type.starts_with("text/") && !charset.empty() && charset != "binary" &&
      charset != "unknown-8bit") {
    type += "; charset=";
    type += charset;
  }
  return type;
}

MimeDetection MimeTypeReader(std::istream& in) {
  std::string head(kMimeHeadSize, '\0');
  size_t got = 0;
  // Reading through the buffer leaves the state flags of the stream unchanged, even when its end
  // is reached.
  std::streambuf* sb = in.rdbuf();
  while (sb != nullptr && got < head.size()) {
    std::streamsize n =
        sb->sgetn(head.data() + got, static_cast<std::streamsize>(head.size() - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the unused zero bytes of a short input, which would otherwise count as data in the
  // detection.
  head.resize(got);
  MimeDetection d;
  d.MimeType = MimeTypeOf(head);
  // The head is moved away, so detection has to come first. The new stream keeps a plain pointer
  // to the source's buffer, which must outlive it and should not be read elsewhere meanwhile.
  d.Replay = std::make_unique<ReplayStream>(std::move(head), sb);
  return d;
}

}  // namespace mime
