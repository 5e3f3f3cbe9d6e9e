#include "http/compress.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "mime/sniff.h"

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one Accept-Encoding entry's parameters; 1 without q, 0 for
// a q that does not parse.
double Weight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      try {
        size_t used = 0;
        std::string v(p.substr(2));
        double q = std::stod(v, &used);
        return used == v.size() ? q : 0;
      } catch (const std::exception&) {
        return 0;
      }
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1;
}

class CompressWriter : public http::ResponseWriter {
 public:
  CompressWriter(http::ResponseWriter& inner, std::string_view encoding, bool head)
      : inner_(inner), encoding_(encoding), head_(head) {}
  ~CompressWriter() override {
    if (state_ == kCompress) deflateEnd(&z_);
  }

  http::Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    if (state_ != kUndecided) return;
    Decide(status);
    if (state_ == kPass) inner_.WriteHeader(status);
  }

  void Write(std::string_view data) override {
    if (state_ == kUndecided) Decide(200);
    if (state_ == kPass) {
      inner_.Write(data);
      return;
    }
    if (data.empty()) return;
    if (state_ == kBuffer) {
      if (held_.size() + data.size() < kMinCompressBytes) {
        held_.append(data);
        return;
      }
      StartCompress();
    }
    SendHeader(data);
    Deflate(data, Z_NO_FLUSH);
  }

  void WriteFile(int fd, int64_t offset, int64_t length) override {
    if (state_ == kUndecided) Decide(200);
    if (state_ == kPass) {
      inner_.WriteFile(fd, offset, length);
    } else {
      ResponseWriter::WriteFile(fd, offset, length);
    }
  }

  void Flush() override {
    if (state_ == kBuffer) StartCompress();
    if (state_ == kCompress) {
      SendHeader({});
      Deflate({}, Z_SYNC_FLUSH);
    }
    inner_.Flush();
  }

  bool HeadersSent() const override { return state_ != kUndecided || inner_.HeadersSent(); }
  int Status() const override { return state_ == kPass ? inner_.Status() : status_; }

  // Ends the compressed stream; nothing when the handler wrote nothing. A
  // body that stayed below the threshold goes out as it was written.
  void Finish() {
    if (state_ == kBuffer) {
      if (!inner_.Header().Has("Content-Type") && !held_.empty()) {
        inner_.Header().Set("Content-Type", mime::DetectContentType(held_));
      }
      inner_.WriteHeader(status_);
      if (!held_.empty()) inner_.Write(held_);
      return;
    }
    if (state_ != kCompress) return;
    SendHeader({});
    Deflate({}, Z_FINISH);
  }

  // A failed handler: the engine's own answer must not claim an encoding.
  void Abandon() {
    if (state_ == kCompress && !sent_) inner_.Header().Del("Content-Encoding");
  }

 private:
  enum State { kUndecided, kPass, kBuffer, kCompress };

  // Bodies below this size are sent as they are: setting up a compressor
  // costs more time than the few bytes it would save.
  static constexpr size_t kMinCompressBytes = 1024;

  void Decide(int status) {
    status_ = status;
    Headers& h = inner_.Header();
    if (head_ || status < 200 || status == 204 || status == 304 || h.Has("Content-Encoding") ||
        h.Has("Content-Range")) {
      state_ = kPass;
      return;
    }
    state_ = kBuffer;
  }

  // From the first body byte past the threshold (or a flush) on, the
  // answer is compressed, the bytes held so far first.
  void StartCompress() {
    Headers& h = inner_.Header();
    z_ = {};
    int bits = encoding_ == "gzip" ? 15 + 16 : 15;
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw base::Error("compress: zlib initialisation failed");
    }
    state_ = kCompress;
    h.Set("Content-Encoding", std::string(encoding_));
    h.Del("Content-Length");
    if (!held_.empty()) {
      const std::string held = std::move(held_);
      held_.clear();
      SendHeader(held);
      Deflate(held, Z_NO_FLUSH);
    }
  }

  // Sends the status line once, with the type sniffed from the first bytes.
  void SendHeader(std::string_view first) {
    if (sent_) return;
    sent_ = true;
    if (!inner_.Header().Has("Content-Type")) {
      inner_.Header().Set("Content-Type", mime::DetectContentType(first));
    }
    inner_.WriteHeader(status_);
  }

  void Deflate(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw base::Error("compress: zlib stream error");
      size_t n = out_.size() - z_.avail_out;
      if (n > 0) inner_.Write(std::string_view(out_.data(), n));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) break;
    }
  }

  http::ResponseWriter& inner_;
  const std::string_view encoding_;
  const bool head_;
  State state_ = kUndecided;
  int status_ = 200;
  bool sent_ = false;
  std::string held_;  // the body while it is below kMinCompressBytes
  z_stream z_{};
  std::array<char, 16 * 1024> out_{};
};

}  // namespace

std::string_view ChooseEncoding(std::string_view acceptEncoding) {
  double gzip = 0, deflate = 0, any = -1;
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view entry = acceptEncoding.substr(0, comma);
    size_t semi = entry.find(';');
    std::string_view name = Trim(entry.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : Weight(entry.substr(semi + 1));
    if (base::EqualFoldAscii(name, "gzip") || base::EqualFoldAscii(name, "x-gzip"))
      gzip = std::max(gzip, q);
    if (base::EqualFoldAscii(name, "deflate")) deflate = std::max(deflate, q);
    if (name == "*") any = q;
    if (comma == std::string_view::npos) break;
    acceptEncoding.remove_prefix(comma + 1);
  }
  if (gzip == 0 && deflate == 0 && any > 0) gzip = any;
  if (gzip > 0 && gzip >= deflate) return "gzip";
  if (deflate > 0) return "deflate";
  return {};
}

http::Handler Compress(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    w.Header().Add("Vary", "Accept-Encoding");
    // A protocol upgrade (a WebSocket handshake) answers without a body and
    // then takes over the connection through the server's own writer, which
    // a compressing wrapper would hide; browsers send Accept-Encoding with it.
    const bool upgrade = !req.Headers.Get("Upgrade").empty();
    std::string_view encoding =
        upgrade ? std::string_view() : ChooseEncoding(req.Headers.Get("Accept-Encoding"));
    if (encoding.empty()) {
      next(req, w);
      return;
    }
    CompressWriter cw(w, encoding, req.Method == "HEAD");
    try {
      next(req, cw);
    } catch (...) {
      cw.Abandon();
      throw;
    }
    cw.Finish();
  };
}

}  // namespace http
