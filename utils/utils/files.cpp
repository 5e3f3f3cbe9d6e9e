/*
 * Both open functions go through openFile, which retries when a signal interrupts the call and
 * throws on other failures; CloseFile skips descriptors 0 to 2, so callers may pass it the result
 * for "-" too.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace vyro::utils {

namespace {

int openFile(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw base::Error("open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

int OpenInput(const std::string& path) { return path == "-" ? 0 : openFile(path, O_RDONLY); }

int OpenOutput(const std::string& path) {
  return path == "-" ? 1 : openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
}

void CloseFile(int fd) {
  if (fd > 2) close(fd);
}

}  // namespace vyro::utils
