/*
 * Opens a file in binary and returns a stream over it; the plain view borrows the caller's file
 * buffer, so that ifstream must outlive the stream.
 */
#include "json/files.h"

#include <cerrno>

#include "base/filepath.h"
#include "archive/gzip.h"

namespace json::detail {

namespace {

// The open file itself, as the stream to decode.
class FileView : public std::istream {
 public:
  explicit FileView(std::ifstream& file) : std::istream(file.rdbuf()) {}
};

}  // namespace

std::unique_ptr<std::istream> OpenJsonFile(const std::string& path, std::ifstream& file) {
  file.open(path, std::ios::binary);
  if (!file) throw base::PathError("open", path, errno);
  // A path of just ".gz" is read plain.
  if (path.size() > 2 && path.ends_with(".gz")) return std::make_unique<archive::GzipReader>(file);
  return std::make_unique<FileView>(file);
}

}  // namespace json::detail
