/*
 * Runs whole bodies through the reader and compares the parts, or the error message, with what is
 * expected. ReadAll builds a request around a Trickle body, loops over Next and Read and collects
 * the parts, so both tests share one path from Content-Type to content. Small reads on both sides
 * force the reader to join pieces.
 */
#include "http/multipart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace http {
namespace {

// A body handed out a few bytes at a time, so that a delimiter is split
// between reads.
class Trickle : public http::BodyReader {
 public:
  explicit Trickle(std::string data) : data_(std::move(data)) {}
  size_t Read(char* buf, size_t n) override {
    // At most 3 bytes come per call, so the 6-byte delimiter "\r\n--XB" cannot arrive in one read;
    // when the data is used up k is 0, which signals the end of the body.
    size_t k = std::min({n, size_t{3}, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Part {
  std::string filename, content;
};

std::vector<Part> ReadAll(const std::string& contentType, const std::string& body) {
  Trickle t(body);
  http::Request req;
  req.Headers.Set("Content-Type", contentType);
  req.Body = &t;
  http::MultipartReader mr = http::MultipartReader::ForRequest(req);
  std::vector<Part> parts;
  http::Headers h;
  while (mr.Next(h)) {
    Part p{http::PartFilename(h), ""};
    // Smaller than the first part's content, so that part takes several Read calls.
    char buf[5];
    for (size_t n; (n = mr.Read(buf, sizeof buf)) > 0;) p.content.append(buf, n);
    parts.push_back(std::move(p));
  }
  return parts;
}

TEST(Multipart, PartsOneAfterAnother) {
  const std::string body =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"a\"; "
      "filename=\"dir/a.jpg\"\r\n\r\n"
      "one\r\n--X\r\nnot yet\r\n--XB\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n"
      "\r\n--XB\r\nContent-Disposition: broken; ;\r\n\r\nz\r\n--XB--\r\n";
  const std::vector<Part> parts = ReadAll("multipart/form-data; boundary=XB", body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].filename, "dir/a.jpg");  // the path as the client sent it
  // The inner "\r\n--X" matches the delimiter except for its last byte and must stay content.
  EXPECT_EQ(parts[0].content, "one\r\n--X\r\nnot yet");
  EXPECT_EQ(parts[1].filename, "");
  // The delimiter follows the blank line directly, so the first Read returns 0.
  EXPECT_EQ(parts[1].content, "");
  EXPECT_EQ(parts[2].filename, "");
  EXPECT_EQ(parts[2].content, "z");
}

TEST(Multipart, RefusesWhatIsNoMultipartBody) {
  struct Case {
    std::string contentType, body, error;
  } cases[] = {
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=B", "--B\r\nA: b\r\n", "multipart: unexpected EOF"},
      {"multipart/form-data; boundary=B", "--B\r\nno colon\r\n\r\n",
       "multipart: malformed part header"},
      {"multipart/form-data; boundary=B", "--Bx\r\n\r\n", "multipart: malformed delimiter"},
      {"multipart/form-data; boundary=B", "--B\r\n\r\nabc", "multipart: unexpected EOF"},
  };
  for (const Case& c : cases) {
    try {
      ReadAll(c.contentType, c.body);
      ADD_FAILURE() << c.contentType << " " << c.body << ": no failure";
    } catch (const base::Error& e) {
      // The two EOF cases stop at different places: the first inside the headers in Next, the
      // second inside the content in Read.
      EXPECT_EQ(e.Message(), c.error) << c.contentType << " " << c.body;
    }
  }
}

}  // namespace
}  // namespace http
