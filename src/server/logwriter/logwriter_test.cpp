#include "server/logwriter/logwriter.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vyro::logwriter {
namespace {

class Sink : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
  }
  void Flush() override {}
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }
  std::string body;

 private:
  http::Headers h_;
  int status_ = 0;
};

TEST(LogResponseWriter, CountsAndKeepsTheStatus) {
  http::Request req;
  Sink sink;
  LogResponseWriter w(sink, req);
  EXPECT_EQ(w.StatusCode, 200);
  EXPECT_FALSE(w.HeadersSent());
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(404);
  w.WriteHeader(500);  // too late: the engine keeps the first
  w.Write("abc");
  w.Write("de");
  EXPECT_EQ(w.StatusCode, 404);
  EXPECT_EQ(sink.Status(), 404);
  EXPECT_EQ(w.ByteCount(), 5);
  EXPECT_EQ(sink.body, "abcde");
  EXPECT_TRUE(w.Body.empty());

  w.Body = "hi";
  EXPECT_EQ(w.Dump(), "404 Not Found\nContent-Type: text/plain\n\nhi");
  w.Body = "\xff\xfe";
  EXPECT_EQ(w.Dump(), "404 Not Found\nContent-Type: text/plain\n\n*** binary 2 bytes ***");
}

TEST(LogResponseWriter, HijackNeedsTheEngine) {
  http::Request req;
  Sink sink;
  LogResponseWriter w(sink, req);
  try {
    w.Hijack();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "hijack not supported");
  }
}

}  // namespace
}  // namespace vyro::logwriter
