/*
 * Writes ZIP and gzip-compressed tar archives straight to a byte sink, without ever seeking back.
 * Callers use StartEntry, Write and Finish in that order; starting another entry or finishing
 * closes the open one. The ZIP writer stores data uncompressed, puts CRC and sizes behind it and
 * remembers each entry's offset for the directory that Finish writes. The tar writer needs each
 * size up front and sends headers, data and padding through one deflate stream.
 */
#include "archive/stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/sprintf.h"

namespace archive {
namespace {

constexpr size_t kStreamBuf = size_t{64} << 10;
constexpr uint64_t kStreamMax32 = 0xffffffffu;

// Appends the low 16 bits, lowest byte first: 0x0403 becomes 03 04. The wider forms are built from
// this one, so the result does not depend on the machine's byte order.
void StreamLe16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void StreamLe32(std::string& out, uint64_t v) {
  StreamLe16(out, v & 0xffff);
  StreamLe16(out, (v >> 16) & 0xffff);
}
void StreamLe64(std::string& out, uint64_t v) {
  StreamLe32(out, v & kStreamMax32);
  StreamLe32(out, v >> 32);
}

// General purpose flags: sizes in a data descriptor (bit 3), UTF-8 names
// (bit 11).
constexpr uint16_t kStreamFlags = (1u << 3) | (1u << 11);

}  // namespace

ZipStreamWriter::ZipStreamWriter(ByteSink sink) : sink_(std::move(sink)) {
  buf_.reserve(kStreamBuf);
}

// Copies data into buf_ and passes it on in blocks of 64 KiB. written_ counts bytes accepted, not
// bytes sent, so it is the archive position that the offsets are taken from.
void ZipStreamWriter::put(std::string_view data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kStreamBuf - buf_.size());
    buf_.append(data.data(), n);
    data.remove_prefix(n);
    written_ += n;
    if (buf_.size() == kStreamBuf) flush();
  }
}

void ZipStreamWriter::flush() {
  if (buf_.empty()) return;
  std::string out;
  // The buffer is emptied before the sink runs, so a sink that throws does not get the same bytes
  // again from a later flush.
  out.swap(buf_);
  buf_.reserve(kStreamBuf);
  sink_(out);
}

void ZipStreamWriter::StartEntry(std::string_view name) {
  if (done_) throw base::Error("ZIP: archive already finished");
  // The previous entry's descriptor has to be written before the offset is taken below, or the
  // offset would point at that descriptor instead of this header.
  endEntry();
  if (name.size() > 0xffff) throw base::Error("ZIP entry name too long");
  Entry e;
  e.name = std::string(name);
  e.offset = written_;
  std::string h;
  StreamLe32(h, 0x04034b50);
  StreamLe16(h, 45);  // version needed: ZIP64 end records may follow
  StreamLe16(h, kStreamFlags);
  StreamLe16(h, 0);     // stored
  StreamLe16(h, 0);     // no modification time
  StreamLe16(h, 0x21);  // 1980-01-01
  StreamLe32(h, 0);     // CRC, sizes: in the data descriptor
  StreamLe32(h, 0);
  StreamLe32(h, 0);
  StreamLe16(h, name.size());
  StreamLe16(h, 0);
  h.append(name);
  entries_.push_back(std::move(e));
  put(h);
  open_ = true;
}

void ZipStreamWriter::Write(std::string_view data) {
  if (!open_) throw base::Error("ZIP: no entry started");
  Entry& e = entries_.back();
  // 0xffffffff in a 32-bit size field means that the size is in a ZIP64 record, which entries here
  // do not have, so an entry stays below it. The check also keeps the length within uInt for
  // crc32.
  if (e.size + data.size() >= kStreamMax32) throw base::Error("ZIP entry too large");
  e.crc = static_cast<uint32_t>(
      crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  e.size += data.size();
  put(data);
}

// Writes the data descriptor. The size appears twice because compressed and uncompressed sizes are
// equal for stored data.
void ZipStreamWriter::endEntry() {
  if (!open_) return;
  open_ = false;
  const Entry& e = entries_.back();
  std::string d;
  StreamLe32(d, 0x08074b50);
  StreamLe32(d, e.crc);
  StreamLe32(d, e.size);
  StreamLe32(d, e.size);
  put(d);
}

// Writes the central directory and the end records, then sends what is buffered. Calling it again,
// or after Discard, does nothing.
void ZipStreamWriter::Finish() {
  if (done_) return;
  endEntry();
  done_ = true;
  const uint64_t cdStart = written_;
  for (const Entry& e : entries_) {
    // An offset that does not fit 32 bits is replaced by 0xffffffff, and the real one goes into an
    // extra field of 12 bytes: two for the id, two for the length 8, eight for the offset.
    const bool far = e.offset >= kStreamMax32;
    std::string c;
    StreamLe32(c, 0x02014b50);
    StreamLe16(c, (3u << 8) | 45);  // made by: Unix
    StreamLe16(c, 45);
    StreamLe16(c, kStreamFlags);
    StreamLe16(c, 0);
    StreamLe16(c, 0);
    StreamLe16(c, 0x21);
    StreamLe32(c, e.crc);
    StreamLe32(c, e.size);
    StreamLe32(c, e.size);
    StreamLe16(c, e.name.size());
    StreamLe16(c, far ? 12 : 0);             // extra: the ZIP64 offset
    StreamLe16(c, 0);                        // comment
    StreamLe16(c, 0);                        // disk
    StreamLe16(c, 0);                        // internal attributes
    StreamLe32(c, uint64_t{0100644} << 16);  // regular file rw-r--r--
    StreamLe32(c, far ? kStreamMax32 : e.offset);
    c.append(e.name);
    if (far) {
      StreamLe16(c, 0x0001);
      StreamLe16(c, 8);
      StreamLe64(c, e.offset);
    }
    put(c);
  }
  const uint64_t cdSize = written_ - cdStart;
  const uint64_t count = entries_.size();
  // The plain end record has 16-bit counts and 32-bit sizes. A value that reaches the maximum of
  // its field is written as that maximum, and readers then take the real one from the ZIP64
  // record.
  const bool zip64 = count >= 0xffff || cdStart >= kStreamMax32 || cdSize >= kStreamMax32;
  std::string end;
  if (zip64) {
    const uint64_t eocd64 = written_;
    StreamLe32(end, 0x06064b50);
    // The record's size leaves out its signature and this field: 56 - 12 = 44.
    StreamLe64(end, 44);
    StreamLe16(end, (3u << 8) | 45);
    StreamLe16(end, 45);
    StreamLe32(end, 0);
    StreamLe32(end, 0);
    StreamLe64(end, count);
    StreamLe64(end, count);
    StreamLe64(end, cdSize);
    StreamLe64(end, cdStart);
    StreamLe32(end, 0x07064b50);  // locator
    StreamLe32(end, 0);
    StreamLe64(end, eocd64);
    StreamLe32(end, 1);
  }
  StreamLe32(end, 0x06054b50);
  StreamLe16(end, 0);
  StreamLe16(end, 0);
  StreamLe16(end, std::min<uint64_t>(count, 0xffff));
  StreamLe16(end, std::min<uint64_t>(count, 0xffff));
  StreamLe32(end, std::min(cdSize, kStreamMax32));
  StreamLe32(end, std::min(cdStart, kStreamMax32));
  StreamLe16(end, 0);
  put(end);
  flush();
}

// Drops the buffered bytes and closes the writer: Write and StartEntry throw from now on and
// Finish does nothing. Bytes already given to the sink stay there.
void ZipStreamWriter::Discard() {
  buf_.clear();
  open_ = false;
  done_ = true;
}

// ---- tar.gz -----------------------------------------------------------------

struct TarGzWriter::Impl {
  ByteSink sink;
  z_stream z{};
  bool zOpen = false;
  std::string out;  // compressed bytes not yet sent
  bool entry = false;
  std::string name;
  int64_t size = 0;
  int64_t got = 0;

  // Feeds one piece to deflate and sends whatever comes out. zlib may hold data back, so a call
  // can send nothing.
  void deflateSome(std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char chunk[kStreamBuf];
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw base::Error("gzip: deflate failed");
      const size_t n = sizeof chunk - z.avail_out;
      if (n > 0) sink(std::string_view(chunk, n));
      // When finishing, only Z_STREAM_END means that all is out. Otherwise a completely filled
      // chunk may hide more output, so the loop ends only when the input is used up and room is
      // left.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
  }
  void put(std::string_view data) {
    // uInt lengths: large pieces in turns.
    while (!data.empty()) {
      const size_t n = std::min<size_t>(data.size(), size_t{1} << 30);
      deflateSome(data.substr(0, n), Z_NO_FLUSH);
      data.remove_prefix(n);
    }
  }
};

TarGzWriter::TarGzWriter(ByteSink sink) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  // 15 + 16: a gzip wrapper.
  if (deflateInit2(&impl_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw base::Error("gzip: deflateInit failed");
  }
  impl_->zOpen = true;
}

// Frees zlib's state but does not complete the archive; without Finish the gzip stream has no
// trailer.
TarGzWriter::~TarGzWriter() {
  if (impl_->zOpen) deflateEnd(&impl_->z);
}

namespace {

// Writes v in octal, padded with zeros: 0644 in a field of 8 becomes "0000644" and a NUL. A field
// of 12 holds 11 digits, so sizes from 8 GiB up throw.
void TarOctal(char* field, size_t width, uint64_t v) {
  // width - 1 digits and a NUL.
  char text[24];
  const int len = std::snprintf(text, sizeof text, "%llo", static_cast<unsigned long long>(v));
  const std::string_view digits(text, static_cast<size_t>(len));
  if (digits.size() > width - 1) throw base::Error("tar: number too large for its field");
  std::memset(field, '0', width - 1);
  std::memcpy(field + (width - 1 - digits.size()), digits.data(), digits.size());
  field[width - 1] = '\0';
}

}  // namespace

void TarGzWriter::header(std::string_view name, int64_t size, int mode, time_t mtime, char type) {
  char h[512];
  std::memset(h, 0, sizeof h);
  // name (100), prefix (155) split at a "/".
  if (name.size() <= 100) {
    std::memcpy(h, name.data(), name.size());
  } else {
    // Looks for the last slash at index 155 or before, so that the prefix fits. A 150-byte name
    // with that slash at index 60 gives a prefix of 60 bytes and a name of 89; the slash itself is
    // not stored.
    size_t cut = name.rfind('/', 155);
    if (cut == std::string_view::npos || name.size() - cut - 1 > 100 || cut == 0) {
      throw base::Error("tar: name does not fit");
    }
    std::memcpy(h + 345, name.data(), cut);
    std::memcpy(h, name.data() + cut + 1, name.size() - cut - 1);
  }
  TarOctal(h + 100, 8, static_cast<uint64_t>(mode));
  TarOctal(h + 108, 8, 0);
  TarOctal(h + 116, 8, 0);
  TarOctal(h + 124, 12, static_cast<uint64_t>(size));
  TarOctal(h + 136, 12, static_cast<uint64_t>(std::max<time_t>(mtime, 0)));
  // The checksum is defined over the header with its own field filled with spaces, so this has to
  // come before the sum.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // The field holds six digits, a NUL and a space. The largest possible sum, 512 * 255 = 130560,
  // is 377000 in octal and fits.
  TarOctal(h + 148, 7, sum);
  h[155] = ' ';
  impl_->put(std::string_view(h, sizeof h));
}

void TarGzWriter::StartEntry(std::string_view name, int64_t size, int mode, time_t mtime) {
  endEntry();
  if (size < 0) throw base::Error("tar: negative size");
  // The same test as in header, made beforehand so that a name that cannot be split gets a
  // long-name record instead of an exception.
  const bool fits = name.size() <= 100 || [&] {
    const size_t cut = name.rfind('/', 155);
    return cut != std::string_view::npos && cut > 0 && name.size() - cut - 1 <= 100;
  }();
  if (!fits) {
    // A GNU long-name record: its data is the name with a NUL.
    std::string data(name);
    data.push_back('\0');
    header("././@LongLink", static_cast<int64_t>(data.size()), 0644, 0, 'L');
    // Data fills whole 512-byte blocks: a 300-byte name with its NUL is 301 bytes and is padded to
    // 512. The size in the record's header stays 301.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    impl_->put(data);
    // The real header carries the first 100 bytes, which always fit; readers that know the record
    // use the full name before it.
    name = name.substr(0, 100);
  }
  header(name, size, mode, mtime, '0');
  impl_->entry = true;
  impl_->name = std::string(name);
  impl_->size = size;
  impl_->got = 0;
}

void TarGzWriter::Write(std::string_view data) {
  if (!impl_->entry) throw base::Error("tar: no entry started");
  // Checked before anything is compressed, because the size is already in the header and extra
  // bytes would be read as the next header.
  if (impl_->got + static_cast<int64_t>(data.size()) > impl_->size) {
    throw base::Error("tar: write too long");
  }
  impl_->got += static_cast<int64_t>(data.size());
  impl_->put(data);
}

void TarGzWriter::endEntry() {
  if (!impl_->entry) return;
  impl_->entry = false;
  if (impl_->got != impl_->size) {
    throw base::Error(
        base::Sprintf("tar: entry %s has %d of %d bytes", impl_->name, impl_->got, impl_->size));
  }
  // Pads to a block boundary: 1000 bytes need 24 more, 1024 need none.
  const size_t pad = static_cast<size_t>((512 - impl_->size % 512) % 512);
  if (pad > 0) impl_->put(std::string(pad, '\0'));
}

void TarGzWriter::Finish() {
  endEntry();
  // Two zero blocks mark the end of a tar archive; they must go in before deflate is finished.
  impl_->put(std::string(1024, '\0'));
  impl_->deflateSome({}, Z_FINISH);
}

}  // namespace archive
