/*
 * Writes files so that they survive a crash, and computes their checksums. WriteFileAtomic
 * combines WriteAll and SyncDirectory, and system call failures surface as Internal errors.
 */
#include "searchdb/base/files.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "searchdb/base/error.h"

namespace searchdb::base {

uint32_t Crc32(std::string_view data, uint32_t crc) {
  while (!data.empty()) {
    // zlib takes a uInt length, so larger data is fed in pieces of at most 1 GiB, each continuing
    // from the previous checksum.
    auto n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n));
    data.remove_prefix(n);
  }
  return crc;
}

void WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Internal("cannot write " + std::string(what) + ": " + std::strerror(errno));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void SyncDirectory(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw Internal("cannot open the directory " + dir.string());
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) throw Internal("cannot sync the directory " + dir.string());
}

void WriteFileAtomic(const std::filesystem::path& dir, std::string_view name,
                     std::string_view content) {
  std::filesystem::path file = dir / std::string(name);
  std::filesystem::path tmp = dir / (std::string(name) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Internal("cannot write " + tmp.string() + ": " + std::strerror(errno));
  try {
    WriteAll(fd, content, tmp.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The content must be on disk before the rename, or a crash could leave the new name on
  // incomplete data. close runs even when the sync failed, so the descriptor is not leaked.
  bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) throw Internal("cannot sync " + tmp.string());
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    throw Internal("cannot replace " + file.string() + ": " + std::strerror(errno));
  // The rename itself is durable only once the directory is synced.
  SyncDirectory(dir);
}

}  // namespace searchdb::base
