/*
 * Gathers written bytes and passes them to a sink in order, and formats times as HTTP dates.
 * Single characters and blocks share one buffer, which Send empties. The last bytes stay there
 * until a flush, so one has to follow the final write.
 */
#include "api/exports/stream_out.h"

#include <chrono>
#include <ctime>

namespace vyro::exports {
namespace {
constexpr size_t kWriterBuffer = size_t{64} << 10;
}

WriterStream::Buf::Buf(Sink sink) : sink_(std::move(sink)) { buf_.reserve(kWriterBuffer); }

void WriterStream::Buf::Send() {
  if (buf_.empty()) return;
  // Emptied before the sink runs, so after a sink's error the same bytes are not sent twice.
  std::string out;
  out.swap(buf_);
  buf_.reserve(kWriterBuffer);
  sink_(out);
}

WriterStream::Buf::int_type WriterStream::Buf::overflow(int_type c) {
  if (c != traits_type::eof()) {
    buf_.push_back(static_cast<char>(c));
    if (buf_.size() >= kWriterBuffer) Send();
  }
  return traits_type::not_eof(c);
}

std::streamsize WriterStream::Buf::xsputn(const char* s, std::streamsize n) {
  const auto len = static_cast<size_t>(n);
  // Buffered bytes go first to keep the order; a block of 65536 bytes or more then skips the
  // buffer.
  if (buf_.size() + len > kWriterBuffer) {
    Send();
    if (len >= kWriterBuffer) {
      sink_(std::string_view(s, len));
      return n;
    }
  }
  buf_.append(s, len);
  return n;
}

int WriterStream::Buf::sync() {
  Send();
  return 0;
}

WriterStream::WriterStream(Sink sink) : buf_(std::move(sink)), out_(&buf_) {
  // The sink's own error passes through the stream.
  out_.exceptions(std::ios::badbit);
}

void WriterStream::Flush() { buf_.Send(); }

std::string HTTPDate(const rowsmith::Time& t) {
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace vyro::exports
