// file/contents zipfs: a read-only file system over a ZIP archive that is
// read through a random-access function, so that only the central
// directory and the members read are fetched.
//
// Contract: one ZipFS belongs to one task (libzip handles are not shared);
// the read function is called on that task only. Paths are absolute ("/"
// is the root; "/0/800.jpg" a member); a relative path fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vyro::file::contents {

// Reads up to n bytes at offset into buf and returns the count; fewer only
// at the end of the data. Throws on a read failure.
using ReadAtFunc = std::function<size_t(char* buf, size_t n, int64_t offset)>;

// A member path that names a directory; callers compare with IsDirectory.
class IsDirectoryError : public base::ErrorBase<IsDirectoryError> {
 public:
  IsDirectoryError() : ErrorBase("Is directory") {}
};
bool IsDirectory(const std::exception& e);

struct ZipEntry {
  std::string Name;  // the last path element
  int64_t Size = 0;
  uint32_t Mode = 0;  // 0444, or 040555 for a directory
  std::chrono::system_clock::time_point ModTime{};
  bool IsDir = false;
};

// A member opened for reading; reads decompress on the way.
class ZipMember {
 public:
  virtual ~ZipMember() = default;
  // Up to n bytes; 0 at the end. Throws on a damaged member.
  virtual size_t Read(char* buf, size_t n) = 0;
};

// The size of the next fetch of a read-ahead window, when one knows it
// (0: none); the window takes it once.
struct ReadAheadHint {
  size_t Next = 0;
};

class ZipFS {
 public:
  // Opens the archive of `size` bytes. With a hint, opening a member asks
  // for a window of the member's stored size. Throws base::Error with
  // libzip's reason (no central directory, ...) or the read function's
  // failure.
  static std::unique_ptr<ZipFS> Open(ReadAtFunc readAt, int64_t size, std::string name,
                                     std::shared_ptr<ReadAheadHint> hint = nullptr);
  virtual ~ZipFS() = default;

  const std::string& Name() const { return name_; }
  // Throws "stat <path>: file does not exist" or "... invalid argument".
  virtual ZipEntry Stat(std::string_view path) const = 0;
  // The entries of a directory in name order. Throws as Stat, and
  // "readdir <path>: not a directory".
  virtual std::vector<ZipEntry> ReadDir(std::string_view path) const = 0;
  // Throws as Stat, and IsDirectoryError for a directory.
  virtual std::unique_ptr<ZipMember> OpenMember(std::string_view path) = 0;

 protected:
  explicit ZipFS(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// Wraps a random-access function in a read-ahead window: the first read
// fetches four times minWindow (the end of an archive with its central
// directory), a read outside the window at least minWindow bytes or the
// hint's size (clipped to size), and a read that goes on where the window
// ended doubles the window (up to maxWindow), so that opening an archive
// and reading one member costs a few calls.
ReadAtFunc ReadAhead(ReadAtFunc readAt, int64_t size, std::shared_ptr<ReadAheadHint> hint = nullptr,
                     size_t minWindow = 64 * 1024, size_t maxWindow = 8 * 1024 * 1024);

}  // namespace vyro::file::contents
