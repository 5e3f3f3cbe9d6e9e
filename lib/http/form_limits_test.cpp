#include <malloc.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "http/form.h"

namespace http {
namespace {

// The bytes the heap hands out now.
size_t HeapInUse() { return mallinfo2().uordblks; }

// A body made on the fly (head, count copies of unit, tail), so that the
// test holds none of it; it records the largest heap growth it sees between
// reads, which is what the reader holds while it parses.
class ShapedBody : public http::BodyReader {
 public:
  ShapedBody(std::string head, std::string unit, size_t count, std::string tail)
      : text_{std::move(head), std::move(unit), std::move(tail)}, count_(count) {
    base_ = HeapInUse();
  }
  size_t Read(char* buf, size_t n) override {
    peak_ = std::max(peak_, HeapInUse() - std::min(HeapInUse(), base_));
    size_t done = 0;
    while (done < n && stage_ < 3) {
      const std::string& s = text_[stage_];
      size_t k = std::min(n - done, s.size() - at_);
      std::copy_n(s.data() + at_, k, buf + done);
      done += k;
      at_ += k;
      if (at_ == s.size()) {
        at_ = 0;
        if (stage_ != 1 || ++repeat_ >= count_) stage_++;
        if (stage_ == 1 && count_ == 0) stage_++;
      }
    }
    return done;
  }
  size_t Peak() const { return peak_; }

 private:
  std::string text_[3];
  size_t count_;
  size_t stage_ = 0, at_ = 0, repeat_ = 0;
  size_t base_ = 0, peak_ = 0;
};

TEST(FormLimits, MemoryStaysBoundedWhateverTheShape) {
  // The reader holds one read of the body plus an unfinished line; the
  // forms below are 10 MB to 40 MB long.
  constexpr size_t kBound = 1 << 20;
  const std::string part = "\r\n--B\r\n\r\n";
  std::string lines;
  for (int i = 0; i < kMaxPartHeaderLines; i++) lines += "H: v\r\n";
  struct Case {
    const char* name;
    std::string head, unit;
    size_t count;
    std::string tail;
    const char* error;  // empty when the form parses
    int status;
  } cases[] = {
      {"two million empty parts", "", part, 2000000, "\r\n--B--", "multipart: too many parts", 413},
      {"parts up to the limit", "", part + "x", kMaxFormParts, "\r\n--B--", "", 0},
      {"named empty values", "", "\r\n--B\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n",
       kMaxFormParts, "\r\n--B--", "", 0},
      {"padding after a delimiter", "--B", " ", 20 << 20, "\r\n\r\nx\r\n--B--", "", 0},
      {"long preamble", "", "preamble\r\n", 2 << 20, "\r\n--B\r\n\r\nx\r\n--B--", "", 0},
      {"endless header lines", "--B\r\n", "X-A: b\r\n", 4 << 20, "\r\n",
       "multipart: too many header lines in part", 400},
      {"endless header line", "--B\r\nX-A: ", "b", 20 << 20, "\r\n\r\n",
       "multipart: part header too large", 400},
      {"many header lines per part", "", "\r\n--B\r\n" + lines + "\r\n", kMaxFormParts, "\r\n--B--",
       "", 0},
  };
  for (auto& c : cases) {
    ShapedBody body(c.head, c.unit, c.count, c.tail);
    http::Request req;
    req.Method = "POST";
    req.Headers.Set("Content-Type", "multipart/form-data; boundary=B");
    req.Body = &body;
    try {
      Form form = ParseForm(req);
      EXPECT_EQ(c.error, std::string()) << c.name;
    } catch (const base::Error& e) {
      const auto* limit = base::As<FormLimitError>(e);
      ASSERT_NE(limit, nullptr) << c.name << ": " << e.Message();
      EXPECT_EQ(limit->Message(), c.error) << c.name;
      EXPECT_EQ(limit->Status(), c.status) << c.name;
    }
    EXPECT_LT(body.Peak(), kBound) << c.name;
  }
}

TEST(FormLimits, BodyFormsStopAtTheirLimitBeforeParsing) {
  // 240 MB of repeated members: refused once the limit is passed, holding
  // no more than the body up to the limit (its buffer grows by doubling).
  constexpr size_t kLimit = 10 << 20;
  struct Case {
    const char* name;
    const char* type;
    std::string head, unit;
    size_t count;
    std::string tail;
    int status;  // 0 when the form parses
  } cases[] = {
      {"JSON members", "application/json", "{", "\"a\":1,", 40 << 20, "\"b\":2}", 413},
      {"URL-encoded pairs", "application/x-www-form-urlencoded", "", "a=1&", 60 << 20, "b=2", 413},
      {"JSON nested deeper than the parser goes", "application/json", "", "[", 100000,
       std::string(100000, ']'), 400},
      {"JSON at the limit", "application/json", "{\"a\":\"", "x", kLimit - 16, "\"}", 0},
  };
  for (auto& c : cases) {
    ShapedBody body(c.head, c.unit, c.count, c.tail);
    http::Request req;
    req.Method = "POST";
    req.Headers.Set("Content-Type", c.type);
    req.Body = &body;
    try {
      Form form = ParseForm(req);
      EXPECT_EQ(c.status, 0) << c.name;
    } catch (const base::Error& e) {
      const auto* refused = base::As<StatusError>(e);
      ASSERT_NE(refused, nullptr) << c.name << ": " << e.Message();
      EXPECT_EQ(refused->Status(), c.status) << c.name << ": " << e.Message();
    }
    EXPECT_LT(body.Peak(), 2 * kLimit) << c.name;
  }
}

}  // namespace
}  // namespace http
