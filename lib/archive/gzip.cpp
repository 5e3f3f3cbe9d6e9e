/*
 * Decompresses gzip data on demand behind a standard input stream. Buf pulls compressed bytes from
 * the source's buffer into in_, inflates them into out_ and offers that as the read area;
 * GzipReader only attaches it to an istream, and ReadGzipFile drains one into a string.
 */
#include "archive/gzip.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <streambuf>

#include "base/error.h"
#include "base/filepath.h"

namespace archive {

class GzipReader::Buf : public std::streambuf {
 public:
  explicit Buf(std::istream& source) : src_(source.rdbuf()) {
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      throw base::Error("gzip: cannot start inflate");
    FillIn();
    if (z_.avail_in == 0) {
      // The destructor does not run when a constructor throws, so each failing path frees the
      // inflate state itself.
      inflateEnd(&z_);
      throw base::Error("EOF");
    }
    if (z_.avail_in < 2) FillIn();
    if (z_.avail_in < 2 || in_[0] != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b) {
      inflateEnd(&z_);
      throw base::Error(z_.avail_in < 2 ? "unexpected EOF" : "gzip: invalid header");
    }
  }
  ~Buf() override { inflateEnd(&z_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!done_) {
      if (z_.avail_in == 0) {
        FillIn();
        if (z_.avail_in == 0) {
          if (memberEnded_) {
            done_ = true;
            break;
          }
          throw base::Error("unexpected EOF");
        }
      }
      // The end of a member is acted on only once more input is known to exist; without any, the
      // loop above ends the stream cleanly.
      if (memberEnded_) {
        // Another member follows the one that ended.
        inflateReset(&z_);
        memberEnded_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (rc == Z_DATA_ERROR) {
        std::string msg = z_.msg != nullptr ? z_.msg : "data error";
        if (msg.find("check") != std::string::npos) throw base::Error("gzip: invalid checksum");
        if (msg.find("header") != std::string::npos) throw base::Error("gzip: invalid header");
        throw base::Error("gzip: " + msg);
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw base::Error("gzip: inflate failed");
      }
      // A step can consume input without producing output, for instance while reading a header;
      // the loop then goes on, since returning no bytes would look like the end.
      size_t have = sizeof out_ - z_.avail_out;
      if (have > 0) {
        setg(out_, out_, out_ + have);
        return traits_type::to_int_type(*gptr());
      }
    }
    return traits_type::eof();
  }

 private:
  void FillIn() {
    // Keep what is left, then top up from the source.
    size_t left = z_.avail_in;
    if (left > 0 && z_.next_in != reinterpret_cast<Bytef*>(in_))
      std::memmove(in_, z_.next_in, left);
    // A source without a buffer counts as empty.
    std::streamsize n = src_ == nullptr ? 0 : src_->sgetn(in_ + left, sizeof in_ - left);
    z_.next_in = reinterpret_cast<Bytef*>(in_);
    z_.avail_in = static_cast<uInt>(left + (n > 0 ? n : 0));
  }

  std::streambuf* src_;
  z_stream z_;
  char in_[32768];
  char out_[32768];
  bool memberEnded_ = false;
  bool done_ = false;
};

GzipReader::GzipReader(std::istream& source)
    : std::istream(nullptr), buf_(std::make_unique<Buf>(source)) {
  // The base class is built before buf_ exists, so it starts with a null buffer and a bad state;
  // setting the buffer here also clears that state.
  rdbuf(buf_.get());
}

// Defined here because unique_ptr needs the complete Buf to delete it.
GzipReader::~GzipReader() = default;

std::string ReadGzipFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw base::PathError("open", path, errno);
  GzipReader gz(file);
  std::string out;
  char buf[32768];
  // Reading through the buffer lets exceptions from underflow reach the caller; istream::read
  // would catch them and just set badbit.
  std::streambuf* sb = gz.rdbuf();
  for (;;) {
    std::streamsize n = sb->sgetn(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace archive
