// http status writer: a response writer that passes everything on and
// remembers the status and when the answer began.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/response_writer.h"

namespace http {

// Wraps a writer for the length of one request (not thread-safe, like the
// writer it wraps). WriteFile passes on to the wrapped writer's own.
class StatusWriter : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner);

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void WriteFile(int fd, int64_t offset, int64_t length) override;
  void Flush() override { inner_.Flush(); }
  bool HeadersSent() const override { return inner_.HeadersSent(); }
  int Status() const override { return inner_.Status(); }

  // The first status written; 200 when none was.
  int Code() const { return code_ == 0 ? 200 : code_; }
  // Time since the writer was made.
  std::chrono::steady_clock::duration Elapsed() const {
    return std::chrono::steady_clock::now() - start_;
  }

 private:
  http::ResponseWriter& inner_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int code_ = 0;
};

}  // namespace http
