#include "server/logwriter/logwriter.h"

#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/utf8.h"
#include "core/logging/log.h"
#include "http/engine/server.h"
#include "http/status.h"

namespace vyro::logwriter {

namespace {
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.r == base::kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}
}  // namespace

LogResponseWriter::LogResponseWriter(http::ResponseWriter& rw, http::Request& req)
    : rw_(rw), req_(req), start_(std::chrono::system_clock::now()) {}

void LogResponseWriter::WriteHeader(int status) {
  if (!headersSent_ && !rw_.HeadersSent()) StatusCode = status;
  headersSent_ = true;
  rw_.WriteHeader(status);
}

void LogResponseWriter::Write(std::string_view data) {
  rw_.Write(data);
  bc_ += static_cast<int64_t>(data.size());
}

void LogResponseWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  rw_.WriteFile(fd, offset, length);
  bc_ += length;
}

std::unique_ptr<http::WebSocket> LogResponseWriter::Hijack() {
  try {
    return http::engine::AcceptWebSocket(req_, rw_);
  } catch (const std::exception&) {
    throw base::Error("hijack not supported");
  }
}

std::string LogResponseWriter::Dump() const {
  std::string out = base::Sprintf("%d %s", StatusCode, http::StatusText(StatusCode));
  out += '\n';
  for (const http::HeaderField& f : rw_.Header().All()) {
    out += f.Name;
    out += ": ";
    out += f.Value;
    out += '\n';
  }
  out += '\n';
  if (ValidUtf8(Body)) {
    out += Body;
  } else {
    out += base::Sprintf("*** binary %d bytes ***", static_cast<int64_t>(Body.size()));
  }
  return out;
}

void LogResponseWriter::LogStart(const logging::Logger& log) const {
  if (!log.Enabled(logging::Level::kTrace)) return;
  log.Trace()
      .Str("Method", req_.Method)
      .Str("Path", req_.Path)
      .Str("Start",
           base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(start_)))
      .Msg("Response start");
}

void LogResponseWriter::LogDone(const logging::Logger& log) const {
  logging::Level level = logging::Level::kTrace;
  if (StatusCode >= 500) {
    level = logging::Level::kWarn;
  } else if (StatusCode >= 400) {
    level = logging::Level::kDebug;
  }
  if (!log.Enabled(level)) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - start_);
  log.At(level)
      .Str("Method", req_.Method)
      .Str("Path", req_.Path)
      .Int("Status", StatusCode)
      .Int("Bytes", bc_)
      .Dur("Elapsed", elapsed)
      .Msgf("Response done in %s with %s", base::DurationString(elapsed),
            base::HumanByteSize(static_cast<uint64_t>(bc_)));
}

}  // namespace vyro::logwriter
