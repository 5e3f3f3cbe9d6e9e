// http multipart: reads a multipart/form-data body part by part as it
// arrives, without holding a part or the body whole.
//
// A reader belongs to the handler of one request and is used from its
// thread only. What it holds in memory is bounded by one read of the body,
// the unfinished delimiter and the header limits below, whatever the body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"

namespace http {

// A multipart body holds at most this many parts, each with at most this
// many header lines and header bytes.
inline constexpr int kMaxFormParts = 1000;
inline constexpr int kMaxPartHeaderLines = 100;
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

// A multipart body beyond one of the limits; Status() is the HTTP status to
// answer with: 413 (too many parts, values too large) or 400 (a part header
// too large or with too many lines).
class FormLimitError : public base::ErrorBase<FormLimitError, StatusError> {
 public:
  using ErrorBase::ErrorBase;
};

class MultipartReader {
 public:
  // A reader of the body with the boundary; a null body is an empty one.
  MultipartReader(http::BodyReader* body, std::string_view boundary);

  // The reader of the request's body by its Content-Type. Throws
  // "request Content-Type isn't multipart/form-data" (no or another
  // Content-Type), "no multipart boundary param in Content-Type" and the
  // media type parser's failures.
  static MultipartReader ForRequest(http::Request& req);

  // Skips the rest of the current part (or the preamble) and reads the next
  // part's headers; false after the closing delimiter. Throws
  // "multipart: unexpected EOF", "multipart: malformed delimiter",
  // "multipart: malformed part header", FormLimitError and the body's
  // failures.
  bool Next(http::Headers& headers);

  // Reads content of the current part; 0 at its end. Throws "multipart:
  // unexpected EOF" and the body's failures.
  size_t Read(char* out, size_t n);

 private:
  void Need(size_t n);
  bool Fill();
  void Compact();
  void CountPart();

  http::BodyReader* body_;
  int parts_ = 0;
  std::string delim_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool partDone_ = false;  // the preamble is read as a part
  bool finished_ = false;
};

// The "filename" parameter of the part's Content-Disposition as the client
// sent it (a path included), or empty when there is none or the header does
// not parse.
std::string PartFilename(const http::Headers& headers);

}  // namespace http
