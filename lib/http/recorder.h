// http recorder: a response writer that keeps the answer in memory (for
// tests, benchmarks and code that renders an answer before it is sent).
#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace http {

struct Recorder : http::ResponseWriter {
  http::Headers headers;
  int status = 0;
  std::string body;
  int flushes = 0;
  int writeHeaderCalls = 0;

  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    ++writeHeaderCalls;
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
  }
  void Flush() override { ++flushes; }
  bool HeadersSent() const override { return status != 0; }
  int Status() const override { return status; }
};

}  // namespace http
