/*
 * Packs a directory tree into a ZIP stream and unpacks a ZIP stream into a directory. For packing,
 * the sorted list of files drives one ZipWriter through Begin, Data and End per file; it deflates
 * into a buffering sink and keeps a record of each entry for the central directory that Close
 * writes at the end. Unpacking first spools the stream to a temporary file that libzip can seek
 * in, checks the entries' names and declared sizes, and then writes them through a ZipTarget.
 * Commit comes last, after every entry has been written, and one byte allowance is shared by all
 * entries.
 */
#include "archive/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "archive/zip_target.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

// ---- writing ----

constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffffu;

// Gathers the many small header fields into larger writes. Any failed write throws, so callers
// need not check the stream themselves.
class ByteSink {
 public:
  explicit ByteSink(std::ostream& out) : out_(out) { buf_.reserve(kBufSize); }

  void Put(const void* data, size_t n) {
    // Older bytes must leave before a large block goes straight out, or the archive would be out
    // of order. With 65,000 bytes buffered, 1,000 more would pass 65,536, so the buffer is emptied
    // and then holds just the 1,000. A block of 64 KiB or more finds the buffer empty here.
    if (buf_.size() + n > kBufSize) Flush();
    if (n >= kBufSize) {
      Emit(static_cast<const char*>(data), n);
    } else {
      buf_.append(static_cast<const char*>(data), n);
    }
    written_ += n;
  }
  // ZIP fields are little-endian; shifting the bytes out gives that order on any host, so 0x0800
  // goes out as 00 08.
  void U16(uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    Put(b, 2);
  }
  void U32(uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Put(b, 4);
  }
  void U64(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Put(b, 8);
  }
  void Flush() {
    if (!buf_.empty()) Emit(buf_.data(), buf_.size());
    buf_.clear();
  }
  void FlushStream() {
    Flush();
    out_.flush();
    // The stream may hold bytes of its own, so a failure can surface only in its flush, after the
    // writes seemed to succeed.
    if (!out_) throw base::Error("write error on the output stream");
  }
  // Counts bytes still in the buffer as well, which makes it the archive offset of the next byte
  // put, whatever has been flushed.
  uint64_t Written() const { return written_; }

 private:
  static constexpr size_t kBufSize = 64 * 1024;
  void Emit(const char* data, size_t n) {
    out_.write(data, static_cast<std::streamsize>(n));
    if (!out_) throw base::Error("write error on the output stream");
  }

  std::ostream& out_;
  std::string buf_;
  uint64_t written_ = 0;
};

// What the central directory repeats about an entry. The sizes and the CRC are final only after
// End; offset is where the entry's local header starts.
struct CentralEntry {
  std::string name;
  uint16_t flags;
  uint32_t crc;
  uint64_t compressed;
  uint64_t uncompressed;
  uint64_t offset;
};

// Any byte outside ASCII makes Begin set general purpose bit 11 (0x0800), which declares the name
// to be UTF-8. The bytes are not checked for being valid UTF-8.
bool NeedsUtf8Flag(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A streaming ZIP writer: local headers with data descriptors, so that no
// position is ever rewritten.
class ZipWriter {
 public:
  explicit ZipWriter(std::ostream& out) : sink_(out) {}
  ~ZipWriter() {
    // Frees zlib's state when an exception left an entry unfinished; after a normal End there is
    // nothing to free.
    if (open_) deflateEnd(&z_);
  }

  void Begin(std::string name) {
    // The offset must be taken before the first header byte is put. Flag 0x0008 announces the data
    // descriptor that End writes after the data. The entry before must have been ended, since cur_
    // and z_ are reused.
    cur_ = CentralEntry{std::move(name), 0x0008, 0, 0, 0, sink_.Written()};
    if (NeedsUtf8Flag(cur_.name)) cur_.flags |= 0x0800;
    sink_.U32(0x04034b50);
    sink_.U16(20);  // version needed: deflate
    sink_.U16(cur_.flags);
    sink_.U16(8);  // deflate
    sink_.U16(0);  // no modification time
    sink_.U16(0);  // no modification date
    sink_.U32(0);  // crc, sizes: in the data descriptor
    sink_.U32(0);
    sink_.U32(0);
    sink_.U16(static_cast<uint16_t>(cur_.name.size()));
    sink_.U16(0);
    sink_.Put(cur_.name.data(), cur_.name.size());
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits ask zlib for raw deflate data with a 32 KiB window; a zlib header and
    // checksum around it would not be valid inside a ZIP entry.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw base::Error("deflate: cannot start");
    }
    // Set only once zlib has started, so neither the destructor nor PackZipFileNamed ends a stream
    // that never began.
    open_ = true;
  }

  // The CRC and the uncompressed size cover the bytes before compression. The length must fit
  // zlib's 32-bit count; CopyFileInto passes at most 32 KiB at a time.
  void Data(const char* data, size_t n) {
    cur_.crc = static_cast<uint32_t>(
        crc32(cur_.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
    cur_.uncompressed += n;
    Deflate(data, n, Z_NO_FLUSH);
  }

  void End() {
    Deflate(nullptr, 0, Z_FINISH);
    deflateEnd(&z_);
    open_ = false;
    // Has to come after Z_FINISH, which still adds compressed bytes. From 0xffffffff on, the
    // descriptor's sizes take 8 bytes each instead of 4.
    bool zip64 = cur_.compressed >= kMax32 || cur_.uncompressed >= kMax32;
    sink_.U32(0x08074b50);
    sink_.U32(cur_.crc);
    if (zip64) {
      sink_.U64(cur_.compressed);
      sink_.U64(cur_.uncompressed);
    } else {
      sink_.U32(static_cast<uint32_t>(cur_.compressed));
      sink_.U32(static_cast<uint32_t>(cur_.uncompressed));
    }
    entries_.push_back(std::move(cur_));
  }

  bool InEntry() const { return open_; }

  // No entry may be open here: the central directory is built from entries_, which an entry joins
  // only in End.
  void Close() {
    uint64_t cdStart = sink_.Written();
    for (const auto& e : entries_) {
      // The offset counts as well: a 10-byte file that starts beyond 4 GiB needs the 64-bit fields
      // although its sizes are small.
      bool zip64 = e.compressed >= kMax32 || e.uncompressed >= kMax32 || e.offset >= kMax32;
      sink_.U32(0x02014b50);
      sink_.U16(zip64 ? 45 : 20);  // made by
      sink_.U16(zip64 ? 45 : 20);  // needed
      sink_.U16(e.flags);
      sink_.U16(8);
      sink_.U16(0);
      sink_.U16(0);
      sink_.U32(e.crc);
      // In a ZIP64 entry both sizes and the offset are set to the marker 0xffffffff, which sends
      // readers to the extra field. Because all three are marked, all three must appear there.
      sink_.U32(zip64 ? kMax32 : static_cast<uint32_t>(e.compressed));
      sink_.U32(zip64 ? kMax32 : static_cast<uint32_t>(e.uncompressed));
      sink_.U16(static_cast<uint16_t>(e.name.size()));
      // The extra field takes 2 bytes of tag, 2 of length and three 8-byte values: 4 + 24 = 28.
      sink_.U16(zip64 ? 28 : 0);
      sink_.U16(0);  // comment
      sink_.U16(0);  // disk
      sink_.U16(0);  // internal attributes
      sink_.U32(0);  // external attributes
      sink_.U32(zip64 ? kMax32 : static_cast<uint32_t>(e.offset));
      sink_.Put(e.name.data(), e.name.size());
      if (zip64) {
        sink_.U16(0x0001);
        sink_.U16(24);
        // The extra field has the uncompressed size first, the reverse of the data descriptor in
        // End.
        sink_.U64(e.uncompressed);
        sink_.U64(e.compressed);
        sink_.U64(e.offset);
      }
    }
    // Taken before any end record is put: it closes the directory's size and is also where a ZIP64
    // end record starts, which the locator needs.
    uint64_t cdEnd = sink_.Written();
    uint64_t cdSize = cdEnd - cdStart;
    uint64_t count = entries_.size();
    if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
      sink_.U32(0x06064b50);  // zip64 end of central directory
      // The length of the record after this field: 2 + 2 + 4 + 4 + 4 × 8 = 44. It must change with
      // any field added below.
      sink_.U64(44);
      sink_.U16(45);
      sink_.U16(45);
      sink_.U32(0);
      sink_.U32(0);
      sink_.U64(count);
      sink_.U64(count);
      sink_.U64(cdSize);
      sink_.U64(cdStart);
      sink_.U32(0x07064b50);  // its locator
      sink_.U32(0);
      sink_.U64(cdEnd);
      sink_.U32(1);
      // The classic record that follows cannot hold the real values, so markers point readers to
      // the ZIP64 one. With 70,000 entries it says 65,535, and the true count stands above.
      count = kMax16;
      cdSize = std::min<uint64_t>(cdSize, kMax32);
      cdStart = kMax32;
    }
    sink_.U32(0x06054b50);
    sink_.U16(0);
    sink_.U16(0);
    sink_.U16(static_cast<uint16_t>(count));
    sink_.U16(static_cast<uint16_t>(count));
    sink_.U32(static_cast<uint32_t>(cdSize));
    sink_.U32(static_cast<uint32_t>(cdStart));
    sink_.U16(0);
    sink_.FlushStream();
  }

 private:
  void Deflate(const char* data, size_t n, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    unsigned char out[32768];
    // A full output buffer may mean that zlib holds more, so the loop runs until a call leaves
    // room. If the output ended exactly at 32,768 bytes, the extra call adds nothing and reports
    // Z_BUF_ERROR, which is harmless; only Z_STREAM_ERROR is treated as a failure.
    do {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw base::Error("deflate: stream error");
      size_t have = sizeof out - z_.avail_out;
      sink_.Put(out, have);
      cur_.compressed += have;
    } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
  }

  ByteSink sink_;
  std::vector<CentralEntry> entries_;
  CentralEntry cur_{};
  z_stream z_{};
  bool open_ = false;
};

// The regular files below dir in Go's walk order (names sorted, depth
// first), as paths relative to root.
void Walk(const fs::path& root, const std::string& rel, std::vector<std::string>& files) {
  std::vector<std::pair<std::string, fs::file_type>> items;
  fs::path dir = rel.empty() ? root : root / rel;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The type is that of the entry itself, not of a link's target. Symbolic links therefore match
    // neither branch below: they are not packed, and a link to a parent directory cannot cause
    // endless recursion.
    items.emplace_back(entry.path().filename().string(), entry.symlink_status().type());
  }
  // directory_iterator gives no fixed order; sorting makes the entry order repeatable. Names are
  // compared per directory, so the contents of "a" come before "a.txt", although "a.txt" sorts
  // before "a/b" as a whole path.
  std::sort(items.begin(), items.end());
  for (const auto& [name, type] : items) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (type == fs::file_type::directory) {
      Walk(root, child, files);
    } else if (type == fs::file_type::regular) {
      files.push_back(child);
    }
  }
}

void CopyFileInto(ZipWriter& zw, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::PathError("open", path.string(), errno);
  char buf[32768];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually falls short and sets the fail bit, yet its bytes count: a file of
    // 40,000 bytes comes as 32,768 and then 7,232. An empty file makes no Data call.
    if (in.gcount() > 0) zw.Data(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw base::Error("read " + path.string() + ": read error");
}

// ---- reading ----

// Closes the archive and removes the temporary file on every way out.
struct TempArchive {
  std::string path;
  zip_t* archive = nullptr;
  ~TempArchive() {
    // The archive is let go before its file is removed. Either step is skipped if UnpackZipFile
    // failed before setting the member.
    if (archive != nullptr) zip_discard(archive);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The file type that a Unix entry records in its attributes, or 0.
unsigned UnixFileType(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attrs) != 0) return 0;
  if (opsys != ZIP_OPSYS_UNIX) return 0;
  // Unix hosts keep st_mode in the upper 16 bits: 0xA1FF0000 gives 0120777, whose type bits are
  // S_IFLNK.
  return (attrs >> 16) & S_IFMT;
}

// The entry's name made relative to the target; refuses names that climb
// out and links.
std::string EntryPath(zip_t* za, zip_uint64_t i, std::string& name) {
  // The raw name is judged without any character set conversion. It also goes back through name,
  // for messages and for the trailing slash that marks a directory.
  const char* rawName = zip_get_name(za, i, ZIP_FL_ENC_RAW);
  name = rawName != nullptr ? rawName : "";
  std::string rel = base::CleanPath(name);
  // Leading slashes and backslashes are looked for in the raw name, climbing in the cleaned one,
  // where "a/../../b" has become "../b".
  if (name.empty() || name.front() == '/' || name.front() == '\\' || rel == ".." ||
      rel.starts_with("../")) {
    throw base::Error(base::Sprintf("Illegal file path in ZIP: %q", name));
  }
  unsigned type = UnixFileType(za, i);
  if (type == S_IFLNK) throw base::Error(base::Sprintf("Link in ZIP refused: %q", name));
  return rel;
}

bool IsDirEntry(zip_t* za, zip_uint64_t i, const std::string& name) {
  // back() needs a non-empty name, which EntryPath guarantees by refusing empty ones; call it
  // first.
  return name.back() == '/' || UnixFileType(za, i) == S_IFDIR;
}

// Checks every entry before anything is written: names, links, the count
// and the sizes the archive declares.
void CheckEntries(zip_t* za, const UnzipLimits& limits) {
  auto count = static_cast<uint64_t>(zip_get_num_entries(za, 0));
  if (count > limits.MaxEntries) {
    throw base::Error(
        base::Sprintf("ZIP has too many entries (%d, at most %d)", count, limits.MaxEntries));
  }
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    std::string name;
    // Called only for its refusals; the returned path is worked out again when the entry is
    // unpacked.
    EntryPath(za, i, name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      total += st.size;
      // Testing the single size too catches one so large that the sum wraps around: 10 + (2^64 -
      // 1) gives 9, but the entry alone is over the limit. Entries without a declared size are
      // passed over here and met by the byte count in UnpackEntry.
      if (st.size > limits.MaxBytes || total > limits.MaxBytes)
        throw base::Error(base::Sprintf("ZIP unpacks to more than %d bytes", limits.MaxBytes));
    }
  }
}

// Writes one entry into the target; left counts down the bytes the limit
// still allows.
void UnpackEntry(zip_t* za, zip_uint64_t i, detail::ZipTarget& target, uint64_t& left,
                 uint64_t max) {
  std::string name;
  std::string rel = EntryPath(za, i, name);
  std::string dest = rel;
  if (IsDirEntry(za, i, name)) {
    try {
      target.Mkdir(rel);
    } catch (const base::Error& e) {
      throw base::Wrap(e, base::Sprintf("Mkdir for ZIP %q", name));
    }
    return;
  }
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  if (zf == nullptr) {
    throw base::Wrap(base::Error(zip_strerror(za)), base::Sprintf("Open for ZIP %q", name));
  }
  // These small guards close the entry and the file descriptor on each way out, including the
  // throws in the copy loop.
  struct CloseZf {
    zip_file_t* f;
    ~CloseZf() { zip_fclose(f); }
  } closeZf{zf};
  int fd = -1;
  try {
    fd = target.Create(rel);
  } catch (const base::Error& e) {
    throw base::Wrap(e, base::Sprintf("Open on disk for ZIP %q", name));
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{fd};
  char buf[32768];
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      throw base::Wrap(base::Error(zip_file_strerror(zf)), base::Sprintf("Copy for ZIP %q", dest));
    }
    if (n == 0) break;
    // Compared before writing, with the bytes actually unpacked, since the declared size may be
    // missing or too small. Exactly reaching the limit is allowed: with left = 100, a read of 100
    // passes and 101 throws.
    if (static_cast<uint64_t>(n) > left) {
      throw base::Error(base::Sprintf("ZIP unpacks to more than %d bytes", max));
    }
    left -= static_cast<uint64_t>(n);
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      // write may take fewer bytes than asked, so off moves on by what was taken; an interrupted
      // call is repeated.
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw base::Wrap(base::PathError("write", dest, errno), base::Sprintf("Copy for ZIP %q", dest));
      }
      off += static_cast<size_t>(w);
    }
  }
}

}  // namespace

void UnpackZipFile(const std::string& target, std::istream& in, const UnzipLimits& limits) {
  // Declared first and so destroyed last, after the ZipTarget below.
  TempArchive tmp;
  std::string pattern = target + "/.unpack-zip-XXXXXX";
  // mkstemp fills in the X's within pattern itself, so only afterwards is it the real path, and
  // tmp.path is set only on success.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw base::Wrap(base::PathError("open", pattern, errno), "Unpack ZIP");
  tmp.path = pattern;
  try {
    char buf[32768];
    // Reading the buffer directly leaves the stream's state flags alone; a stream without a buffer
    // counts as empty input.
    std::streambuf* sb = in.rdbuf();
    for (;;) {
      std::streamsize n = sb == nullptr ? 0 : sb->sgetn(buf, sizeof buf);
      if (n <= 0) break;
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n) - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw base::PathError("write", tmp.path, errno);
        }
        off += static_cast<size_t>(w);
      }
    }
  } catch (const std::exception& e) {
    ::close(fd);
    throw base::Wrap(e, "Copy ZIP");
  }
  ::close(fd);

  int zerr = 0;
  tmp.archive = zip_open(tmp.path.c_str(), ZIP_RDONLY, &zerr);
  if (tmp.archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    // The message belongs to ze, so the error has to be built before zip_error_fini releases it.
    base::Error cause(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    throw base::Wrap(cause, "Read ZIP");
  }
  // Must run before the first entry is unpacked, so that an archive refused by name, count or
  // declared size has touched nothing but the temporary file.
  CheckEntries(tmp.archive, limits);
  detail::ZipTarget out(base::CleanPath(target));
  // One allowance for the whole archive: UnpackEntry takes it by reference and lowers it, so many
  // small entries are limited just like a large one.
  uint64_t left = limits.MaxBytes;
  zip_int64_t count = zip_get_num_entries(tmp.archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    UnpackEntry(tmp.archive, static_cast<zip_uint64_t>(i), out, left, limits.MaxBytes);
  }
  out.Commit();
}

void PackZipFileNamed(const std::string& source, std::ostream& out, const ZipEntryNamer& name) {
  ZipWriter zw(out);
  // Keeps the first failure. The archive is still ended after it, so out may hold a well-formed
  // ZIP that lacks files: the exception, not the bytes, tells the caller. A second failure while
  // closing, likely when the output itself broke, is dropped in favour of the first.
  std::shared_ptr<const base::Error> failure;
  try {
    std::vector<std::string> files;
    Walk(fs::path(source), "", files);
    for (const auto& rel : files) {
      zw.Begin(name(rel));
      CopyFileInto(zw, fs::path(source) / rel);
      zw.End();
    }
  } catch (...) {
    failure = base::CaptureCurrent();
  }
  try {
    // A read error leaves the entry open; it is ended with the bytes it got, because Close lists
    // only ended entries.
    if (zw.InEntry()) zw.End();
    zw.Close();
  } catch (...) {
    if (!failure) failure = base::CaptureCurrent();
  }
  if (failure) throw base::Wrap(failure, "Error packing ZIP");
}

void PackZipFile(const std::string& source, std::string_view prefix, std::ostream& out) {
  PackZipFileNamed(source, out, [&](std::string_view rel) {
    // Joining an empty prefix would give "/a.txt", an absolute name that EntryPath refuses when
    // unpacking.
    if (prefix.empty()) return std::string(rel);
    return base::CleanPath(std::string(prefix) + "/" + std::string(rel));
  });
}

}  // namespace archive
