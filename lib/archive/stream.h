// archive stream writers: ZIP and gzip-compressed tar archives written
// entry by entry to a byte sink, without seeking and without holding an
// entry in memory.
//
// Contract: one writer per archive, used from one thread. The sink gets
// the archive's bytes in order, in pieces of at most a buffer's size; a
// sink that throws makes the writer unusable (the throw passes through).
// Entry names are written as given: the caller cleans them.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

using ByteSink = std::function<void(std::string_view)>;

// A ZIP archive of stored (uncompressed) entries without modification
// time, each followed by a data descriptor, so that an entry's size need
// not be known before its bytes. Bytes reach the sink through a buffer of
// 64 KiB. ZIP64 end records are written when the archive grows past 4 GiB
// or 65,535 entries; one entry of 4 GiB or more throws "ZIP entry too
// large". Discard drops what is buffered and ends the writer without
// sending anything more.
class ZipStreamWriter {
 public:
  explicit ZipStreamWriter(ByteSink sink);
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Ends the entry before (its data descriptor) and writes the local
  // header of a new one.
  void StartEntry(std::string_view name);
  void Write(std::string_view data);
  // Ends the last entry, writes the central directory and flushes.
  void Finish();
  void Discard();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  void endEntry();
  void put(std::string_view data);
  void flush();

  ByteSink sink_;
  std::string buf_;
  uint64_t written_ = 0;  // bytes of the archive so far
  std::vector<Entry> entries_;
  bool open_ = false;  // an entry takes bytes
  bool done_ = false;
};

// A ustar archive compressed as one gzip stream at the default level.
// Each entry declares its size first; Write refuses bytes beyond it ("tar:
// write too long") and the next StartEntry or Finish refuses an entry
// that got fewer ("tar: entry <name> has <n> of <size> bytes"). Names
// that do not fit the ustar fields go in a GNU long-name record.
class TarGzWriter {
 public:
  explicit TarGzWriter(ByteSink sink);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  void StartEntry(std::string_view name, int64_t size, int mode = 0644, time_t mtime = 0);
  void Write(std::string_view data);
  // The end blocks, then the gzip trailer; flushes.
  void Finish();

 private:
  struct Impl;
  void endEntry();
  void header(std::string_view name, int64_t size, int mode, time_t mtime, char type);
  std::unique_ptr<Impl> impl_;
};

}  // namespace archive
