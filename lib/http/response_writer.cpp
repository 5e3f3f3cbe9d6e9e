/*
 * Sends a stretch of a file through Write block by block, for writers that do not override
 * WriteFile.
 */
#include "http/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"

namespace http {

void ResponseWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  constexpr size_t kBlock = 256 * 1024;
  auto buf = std::make_unique<char[]>(kBlock);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kBlock));
    // pread leaves the descriptor's own position alone and may return less than asked; the loop
    // goes on from what it got.
    ssize_t n = ::pread(fd, buf.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::Error(std::string("read file: ") + std::strerror(errno));
    if (n == 0) throw base::Error("read file: the file ended early");
    Write(std::string_view(buf.get(), static_cast<size_t>(n)));
    offset += n;
    length -= n;
  }
}

}  // namespace http
