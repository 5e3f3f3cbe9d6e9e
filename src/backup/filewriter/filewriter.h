// filewriter: one JSON file being written, plain or as a gzip stream: the
// values encoded with three blanks of indentation and "<", ">", "&"
// escaped, each followed by a line feed, and raw text pieces between them.
//
// Contract: one thread uses a writer at a time. Files are created with the
// permission bits 0600 (a backup holds password hashes and the base
// configuration). Failures throw base::Error with the texts given below.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vyro::filewriter {

// Create or truncate (single JSON files) or create or append (chunk files).
enum class OpenMode { kTruncate, kAppend };

class Writer {
 public:
  // Opens the file. With a compression level other than 0 the name gets
  // ".gz" unless its extension already is ".gz", and a gzip stream at that
  // level goes over the file: -2 (Huffman coding only), -1 (default) and 1
  // to 9; another level fails "initWriter: GZIP writer enable failed: ...".
  static std::unique_ptr<Writer> Open(std::string_view name, int compression, OpenMode mode);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // One value and a line feed; a failure is wrapped "JSON encoding error".
  void WriteJSON(const boost::json::value& v);
  // Text as it is (headers, separators, footers).
  void WriteText(std::string_view text);
  // Hands everything written so far to the file: a gzip stream gets a
  // sync flush, after which its bytes decode up to here.
  void Flush();
  // Ends the gzip stream (its failure is thrown and the file stays open),
  // then closes the file; a writer without an open file throws "invalid
  // argument".
  void Close();

  // The path opened (with ".gz" when compressed).
  std::string Filename;

 private:
  Writer() = default;
  struct Gzip;
  int compression_ = 0;
  int fd_ = -1;
  std::unique_ptr<Gzip> gzipWriter_;
};

// The bytes of a file this writer wrote, decompressed for ".gz": of a gzip
// stream cut short (an interrupted run), the bytes up to its last flush.
// Throws the open and read failures and "gzip %s: damaged stream".
std::string ReadWritten(const std::string& path);

// The name with ".gz" appended unless the extension (the part from the
// last "." after the last "/" or "\") already is ".gz".
std::string GzipName(std::string_view name);

}  // namespace vyro::filewriter
