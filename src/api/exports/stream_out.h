// exports output helpers: an output stream over a byte sink and the HTTP
// date form.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "rowsmith/value.h"

namespace vyro::exports {

// An output stream whose bytes go to the sink in pieces of up to 64 KiB;
// a sink that throws makes the stream's write throw the same error.
// Flush sends what is buffered.
class WriterStream {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit WriterStream(Sink sink);
  WriterStream(const WriterStream&) = delete;
  WriterStream& operator=(const WriterStream&) = delete;

  std::ostream& Out() { return out_; }
  void Flush();

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(Sink sink);
    void Send();

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    Sink sink_;
    std::string buf_;
  };
  Buf buf_;
  std::ostream out_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" in UTC.
std::string HTTPDate(const rowsmith::Time& t);

}  // namespace vyro::exports
