// archive ZIP: packing a directory into a stream and unpacking a
// stream into a directory.
//
// Packing streams (no seeking): every regular file of the directory tree
// becomes one Deflate entry without modification time; ZIP64 records are
// written where sizes or offsets need them. Unpacking keeps every entry
// inside the target directory: absolute names, names that climb out with
// "..", and symbolic links are refused. Safe from any thread on distinct
// directories.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace archive {

// Unpacks the ZIP archive read from the stream into the existing directory
// target. The stream is first copied to a temporary file inside target
// (deleted on every way out). Failures, each wrapping its cause:
// "Unpack ZIP", "Copy ZIP", "Read ZIP", "Mkdir for ZIP \"<entry>\"",
// "Open for ZIP \"<entry>\"", "Open on disk for ZIP \"<entry>\"",
// "Copy for ZIP \"<destination>\""; a refused entry fails with
// "Illegal file path in ZIP: \"<entry>\"" or "Link in ZIP refused: \"<entry>\"".
// Files are created rw-r--r--, directories rwxr-xr-x; an existing file is
// replaced whole. No symbolic link is followed at any path component inside
// target (one already there fails the entry), and an archive that fails
// leaves nothing of itself behind: files are renamed into place only once
// every entry is written.
// Beyond the limits the archive is refused before anything is written (by
// the sizes it declares) or while it is written (by the bytes it yields):
// "ZIP has too many entries (<n>, at most <max>)" or "ZIP unpacks to more
// than <max> bytes".
struct UnzipLimits {
  uint64_t MaxBytes = uint64_t(1) << 30;  // 1 GiB unpacked in all
  uint64_t MaxEntries = 10000;
};
void UnpackZipFile(const std::string& target, std::istream& in, const UnzipLimits& limits = {});

// Writes a ZIP archive of the files below source to out. Entry names are
// the paths relative to source with "/" separators; a non-empty prefix is
// joined in front with "/" and the name cleaned (base::CleanPath). An empty
// directory gives a valid empty archive. Failures: "Error packing ZIP"
// wrapping the cause.
void PackZipFile(const std::string& source, std::string_view prefix, std::ostream& out);

// PackZipFile with the entry name made by the caller from the path relative
// to source ("a/b.txt").
using ZipEntryNamer = std::function<std::string(std::string_view relativePath)>;
void PackZipFileNamed(const std::string& source, std::ostream& out, const ZipEntryNamer& name);

}  // namespace archive
