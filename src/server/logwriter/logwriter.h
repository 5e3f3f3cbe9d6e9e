// logwriter: the response writer that the response-log middleware hands to
// everything inside it; it counts the bytes written and keeps the status,
// which file and export delivery read for their download events.
//
// Contract: one LogResponseWriter per request, made and used on the
// request's thread; it wraps the engine's writer (or another wrapper) and
// the request, both of which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/websocket.h"

namespace vyro::logging {
class Logger;
}

namespace vyro::logwriter {

class LogResponseWriter : public http::ResponseWriter {
 public:
  // Status 200, start = now, an empty body buffer.
  LogResponseWriter(http::ResponseWriter& rw, http::Request& req);

  // The status written; 200 until one is; -1 when the request's context
  // had ended by the time the inner handler returned (set by the caller).
  int StatusCode = 200;
  // Diagnostic buffer for Dump; Write does not copy into it.
  std::string Body;

  http::Headers& Header() override { return rw_.Header(); }
  // Records the status (the first one; later calls are ignored as the
  // engine ignores them) and passes it on.
  void WriteHeader(int status) override;
  // Passes the bytes on and counts them once the wrapped writer took them.
  void Write(std::string_view data) override;
  void WriteFile(int fd, int64_t offset, int64_t length) override;
  void Flush() override { rw_.Flush(); }
  bool HeadersSent() const override { return headersSent_ || rw_.HeadersSent(); }
  int Status() const override { return headersSent_ ? StatusCode : rw_.Status(); }

  int64_t ByteCount() const { return bc_; }
  std::chrono::system_clock::time_point Start() const { return start_; }

  // Takes over the connection as a WebSocket when the wrapped writer is the
  // engine's and the request asks for it; otherwise throws base::Error
  // "hijack not supported".
  std::unique_ptr<http::WebSocket> Hijack();

  // "<status> <reason>", the header lines, an empty line and the body
  // buffer ("*** binary N bytes ***" when it is not valid UTF-8).
  std::string Dump() const;

  // The trace line "Response start" with "Method", "Path" and "Start".
  void LogStart(const logging::Logger& log) const;
  // "Response done in %s with %s" with "Method", "Path", "Status", "Bytes"
  // and "Elapsed": trace below 400, debug below 500, warn from 500.
  void LogDone(const logging::Logger& log) const;

 private:
  http::ResponseWriter& rw_;
  http::Request& req_;
  int64_t bc_ = 0;
  std::chrono::system_clock::time_point start_;
  bool headersSent_ = false;
};

}  // namespace vyro::logwriter
