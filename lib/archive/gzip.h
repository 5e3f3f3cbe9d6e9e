// archive gzip: reading gzip-compressed files and streams.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace archive {

// A stream of the decompressed bytes of a gzip stream (several members in a
// row read as one). The gzip header is checked at construction: an empty
// source throws base::Error "EOF", a wrong header "gzip: invalid header".
// Damaged data throws from the reading call ("gzip: invalid checksum",
// "unexpected EOF", "gzip: ..." for other inflate failures), also through
// the stream's buffer, so that readers that read it directly see the error.
// The source must outlive the stream.
class GzipReader : public std::istream {
 public:
  explicit GzipReader(std::istream& source);
  ~GzipReader() override;

 private:
  class Buf;
  std::unique_ptr<Buf> buf_;
};

// Opens the file, decompresses it as gzip and returns all its bytes. Open
// ("open <path>: <reason>"), header and read failures are thrown as they are.
std::string ReadGzipFile(const std::string& path);

}  // namespace archive
