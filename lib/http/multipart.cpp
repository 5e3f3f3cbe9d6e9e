/*
 * Splits a streamed form body at its boundary, using buf_ as a sliding window whose unread bytes
 * start at pos_. Fill is the one place that reads the body; Next and Read take bytes out of the
 * window and call it when too few are left. Read stops in front of a delimiter and sets partDone_,
 * and Next then steps over that delimiter and parses the headers behind it. The caller alternates
 * Next with Read until Next returns false.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "http/util.h"

namespace http {
namespace {

// The header lines and bytes of one part, against their limits.
class HeaderBudget {
 public:
  // pending: the bytes of the unfinished line read so far.
  void Check(size_t pending) const {
    // A line without an end is checked while it grows, so it cannot fill the buffer unnoticed;
    // exactly 16384 bytes still pass.
    if (bytes_ + pending > kMaxPartHeaderBytes)
      throw FormLimitError("multipart: part header too large", 400);
  }
  void Line(size_t size) {
    Check(size);
    bytes_ += size;
    if (++lines_ > kMaxPartHeaderLines)
      throw FormLimitError("multipart: too many header lines in part", 400);
  }

 private:
  size_t bytes_ = 0;
  int lines_ = 0;
};

}  // namespace

MultipartReader::MultipartReader(http::BodyReader* body, std::string_view boundary)
    : body_(body), delim_("\r\n--" + std::string(boundary)) {
  // The first delimiter may stand at the very start of the body: a line
  // break in front makes it look like every later one.
  buf_ = "\r\n";
}

MultipartReader MultipartReader::ForRequest(http::Request& req) {
  const std::string_view contentType = req.Headers.Get("Content-Type");
  if (contentType.empty()) throw base::Error("request Content-Type isn't multipart/form-data");
  const http::MediaType ct = http::ParseMediaType(contentType);
  if (ct.Type != "multipart/form-data") {
    throw base::Error("request Content-Type isn't multipart/form-data");
  }
  auto b = ct.Params.find("boundary");
  if (b == ct.Params.end() || b->second.empty()) {
    throw base::Error("no multipart boundary param in Content-Type");
  }
  // The reader borrows req.Body, so the body must outlive it; the boundary is copied into delim_.
  return MultipartReader(req.Body, b->second);
}

bool MultipartReader::Next(http::Headers& headers) {
  if (finished_) return false;
  char skip[4096];
  while (Read(skip, sizeof skip) > 0) {
  }
  // Read has returned 0 with pos_ at the start of the delimiter, so skipping its length lands on
  // what follows the boundary.
  pos_ += delim_.size();
  Need(2);
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return false;
  }
  // Counted only after the closing delimiter is ruled out: 1000 parts pass, the next one throws.
  CountPart();
  while (Need(1), buf_[pos_] == ' ' || buf_[pos_] == '\t') ++pos_;
  Need(2);
  if (buf_.compare(pos_, 2, "\r\n") != 0) throw base::Error("multipart: malformed delimiter");
  pos_ += 2;
  headers = http::Headers();
  HeaderBudget budget;
  for (;;) {
    size_t eol;
    // Fill can move the unread bytes to the front, so the search starts again from pos_ after each
    // call.
    while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
      budget.Check(buf_.size() - pos_);
      if (!Fill()) throw base::Error("multipart: unexpected EOF");
    }
    // line points into buf_, so its name and value are copied into headers before the next Fill
    // moves the bytes.
    std::string_view line(buf_.data() + pos_, eol - pos_);
    pos_ = eol + 2;
    if (line.empty()) break;
    budget.Line(line.size() + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw base::Error("multipart: malformed part header");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  partDone_ = false;
  return true;
}

size_t MultipartReader::Read(char* out, size_t n) {
  if (partDone_ || n == 0) return 0;
  for (;;) {
    Compact();
    size_t at = buf_.find(delim_, pos_);
    size_t avail;
    if (at != std::string::npos) {
      avail = at - pos_;
      if (avail == 0) {
        partDone_ = true;
        return 0;
      }
    } else {
      size_t have = buf_.size() - pos_;
      // The last delim_.size() - 1 bytes may be the start of a delimiter and are held back: with a
      // delimiter of 6 bytes and 10 unread, 5 go out now.
      avail = have >= delim_.size() ? have - (delim_.size() - 1) : 0;
      if (avail == 0) {
        if (!Fill()) throw base::Error("multipart: unexpected EOF");
        continue;
      }
    }
    size_t k = std::min(n, avail);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
}

void MultipartReader::Need(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (!Fill()) throw base::Error("multipart: unexpected EOF");
  }
}

bool MultipartReader::Fill() {
  if (eof_ || body_ == nullptr) return false;
  // What lies before pos_ is consumed: dropping it here keeps the buffer at
  // one read plus the unfinished line or delimiter, whatever the body.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[16384];
  size_t n = body_->Read(tmp, sizeof tmp);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, n);
  return true;
}

void MultipartReader::Compact() {
  if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void MultipartReader::CountPart() {
  if (++parts_ > kMaxFormParts) throw FormLimitError("multipart: too many parts", 413);
}

std::string PartFilename(const http::Headers& headers) {
  const std::string_view disposition = headers.Get("Content-Disposition");
  if (disposition.empty()) return "";
  try {
    const http::MediaType cd = http::ParseMediaType(disposition);
    auto it = cd.Params.find("filename");
    return it == cd.Params.end() ? "" : it->second;
  } catch (const base::Error&) {
    return "";
  }
}

}  // namespace http
