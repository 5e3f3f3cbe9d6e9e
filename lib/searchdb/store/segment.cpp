/*
 * Writes and reads a segment file laid out as a 12-byte header, compressed source blocks, id
 * records, the block index, the search data and a 28-byte trailer of three offsets and a checksum.
 * The writer passes through these parts in one direction: Add fills blocks, the first Append or
 * Finish closes the sources and fixes the offsets, and Finish hands the file to Segment::Open.
 * Open maps the file, finds the parts from the trailer, and unmaps it on return. Source then picks
 * a block through the index and reads it with pread, keeping recent blocks under a lock.
 */
#include "searchdb/store/segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>

#include "searchdb/base/error.h"
#include "searchdb/base/files.h"
#include "searchdb/store/binary.h"
#include "searchdb/store/search_index.h"

namespace searchdb::store {

namespace fs = std::filesystem;

namespace {

// The array also holds a terminating zero, so its uses pass a length of 4.
constexpr char kMagic[] = "SDBS";
constexpr size_t kBlockBytes = 64 << 10;

std::string ReadFile(int fd, uint64_t offset, size_t n, const std::string& what) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    // A signal may interrupt the read before any byte arrives; a result of 0 is the end of the
    // file and fails below, since n bytes were expected.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw base::Internal("cannot read " + what);
    done += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace

SegmentWriter::SegmentWriter(const fs::path& dir, std::string name, uint32_t docs)
    : dir_(dir), name_(std::move(name)), docs_(docs) {
  fs::path path = dir_ / name_;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw base::Internal("cannot create the segment " + path.string());
  out_.append(kMagic, 4);
  PutU32(out_, kFormatVersion);
  // The count goes out before any document does, so Add and EndSources hold the caller to exactly
  // this many.
  PutU32(out_, docs);
}

SegmentWriter::~SegmentWriter() {
  // Finish has closed the file and set fd_ to -1, so it stays on disk.
  if (fd_ < 0) return;
  ::close(fd_);
  std::error_code ec;
  fs::remove(dir_ / name_, ec);
}

// Keeps crc_ and written_ in step with the file and empties bytes; written_ + out_.size() is thus
// the file offset of the next byte appended to out_.
void SegmentWriter::Emit(std::string& bytes) {
  base::WriteAll(fd_, bytes, (dir_ / name_).string());
  crc_ = base::Crc32(bytes, crc_);
  written_ += bytes.size();
  bytes.clear();
}

void SegmentWriter::Add(std::string_view id, uint64_t version, uint64_t seqNo, uint32_t nested,
                        std::string_view source) {
  if (searching_ || added_ == docs_) throw base::Internal("segment documents out of order");
  PutBytes32(raw_, source);
  PutU16(ids_, static_cast<uint16_t>(id.size()));
  ids_ += id;
  PutU64(ids_, version);
  PutU64(ids_, seqNo);
  PutU32(ids_, nested);
  ++added_;
  // A document is never split: the one that reaches the bound still goes whole into this block,
  // which may therefore exceed 64 KiB.
  if (raw_.size() >= kBlockBytes) EndBlock();
}

// Compresses the sources gathered since the last block into a block.
void SegmentWriter::EndBlock() {
  // Taken before the block is appended: the first block's offset is 12, as the header is still
  // waiting in out_.
  blocks_.push_back({written_ + out_.size(), blockFirst_});
  std::string comp(ZSTD_compressBound(raw_.size()), '\0');
  size_t n = ZSTD_compress(comp.data(), comp.size(), raw_.data(), raw_.size(), 1);
  if (ZSTD_isError(n)) throw base::Internal("zstd cannot compress a block");
  PutU32(out_, static_cast<uint32_t>(raw_.size()));
  PutBytes32(out_, std::string_view(comp.data(), n));
  raw_.clear();
  // Add has already counted the block's last document, so added_ is the ordinal of the next one.
  blockFirst_ = added_;
  Emit(out_);
}

void SegmentWriter::EndSources() {
  // Append and Finish both call this; only the first call writes the parts between sources and
  // search data.
  if (searching_) return;
  if (added_ != docs_) throw base::Internal("a segment short of documents");
  if (!raw_.empty()) EndBlock();
  idsOffset_ = written_ + out_.size();
  out_ += ids_;
  ids_ = {};
  indexOffset_ = written_ + out_.size();
  PutU32(out_, static_cast<uint32_t>(blocks_.size()));
  for (const auto& [offset, first] : blocks_) {
    PutU64(out_, offset);
    PutU32(out_, first);
  }
  searchOffset_ = written_ + out_.size();
  searching_ = true;
  Emit(out_);
}

void SegmentWriter::Append(std::string_view search) {
  EndSources();
  out_.append(search);
  if (out_.size() >= kBlockBytes) Emit(out_);
}

std::shared_ptr<const Segment> SegmentWriter::Finish() {
  EndSources();
  PutU64(out_, idsOffset_);
  PutU64(out_, indexOffset_);
  PutU64(out_, searchOffset_);
  // crc_ covers what Emit wrote; this extends it over the bytes still in out_, including the three
  // offsets but not the checksum itself.
  PutU32(out_, base::Crc32(out_, crc_));
  fs::path path = dir_ / name_;
  base::WriteAll(fd_, out_, path.string());
  out_.clear();
  // A throw up to here leaves fd_ set, so the destructor closes and removes the file.
  if (::fsync(fd_) != 0) throw base::Internal("cannot sync the segment " + path.string());
  ::close(fd_);
  // From here the destructor leaves the file alone, so the catch below has to remove it if Open
  // fails.
  fd_ = -1;
  try {
    return Segment::Open(dir_, name_, false);
  } catch (...) {
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
}

namespace {

// A read-only mapping of a whole file, for reading it once from front to
// back: Release gives the pages before an offset back, so that the
// process does not keep the file resident while it reads it.
class Mapped {
 public:
  Mapped(int fd, size_t size, const std::string& what) : size_(size) {
    // mmap refuses a length of zero; data_ then stays null and the destructor unmaps nothing.
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) throw base::Internal("cannot map " + what);
    data_ = static_cast<const char*>(p);
    ::madvise(p, size_, MADV_SEQUENTIAL);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view View() const { return {data_, size_}; }
  void Release(size_t upTo) {
    // Rounds down to a whole page, as madvise needs an aligned start: with 4096-byte pages, 10000
    // becomes 8192. Released pages can still be read; they are loaded from the file again.
    upTo = std::min(upTo, size_) / Page() * Page();
    // Waits until 16 MiB can go at once, which saves system calls; an offset behind released_ also
    // ends here.
    if (upTo < released_ + (16 << 20)) return;
    ::madvise(const_cast<char*>(data_) + released_, upTo - released_, MADV_DONTNEED);
    released_ = upTo;
  }
  // Reading goes back to at: Release gives back from there on.
  void Rewind(size_t at) { released_ = std::min(released_, at / Page() * Page()); }

 private:
  static size_t Page() {
    static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t released_ = 0;
};

}  // namespace

std::shared_ptr<const Segment> Segment::Open(const fs::path& dir, std::string name, bool verify) {
  // If a later step throws, the destructor closes the descriptor, and the file stays because
  // obsolete_ is false.
  std::shared_ptr<Segment> s(new Segment());
  s->path_ = dir / name;
  s->name_ = std::move(name);
  std::string what = "the segment " + s->path_.string();
  s->fd_ = ::open(s->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd_ < 0) throw base::Internal("cannot open " + what);
  std::error_code ec;
  s->size_ = fs::file_size(s->path_, ec);
  // 40 bytes are the header's 12 and the trailer's 28, so the subtractions from the size below
  // cannot wrap.
  if (ec || s->size_ < 40) Reader("", what).Damaged("truncated");
  Mapped file(s->fd_, s->size_, what);
  std::string_view all = file.View();
  Reader head(all, what);
  if (head.Bytes(4) != std::string_view(kMagic, 4)) head.Damaged("not a segment");
  if (uint32_t v = head.U32(); v != kFormatVersion)
    throw base::Internal(what + " has format " + std::to_string(v) + ", this engine reads format " +
                         std::to_string(kFormatVersion));
  uint32_t count = head.U32();
  std::string_view body(all.data(), all.size() - 4);
  // After the three 8-byte offsets this reader stands at the stored checksum, which the verify
  // branch reads next.
  Reader tail(all.substr(all.size() - 28), what);
  uint64_t idsOffset = tail.U64(), indexOffset = tail.U64(), searchOffset = tail.U64();
  // The checksum over the whole file, a piece at a time.
  if (verify) {
    uint32_t crc = 0;
    for (size_t at = 0; at < body.size(); at += kBlockBytes * 16) {
      crc = base::Crc32(body.substr(at, kBlockBytes * 16), crc);
      file.Release(at);
    }
    if (tail.U32() != crc) head.Damaged("checksum mismatch");
  }
  // The checksum pass may have moved the release mark far past the ids; without this, Release
  // would do nothing while the search data is loaded.
  file.Rewind(idsOffset);
  // The parts must follow one another, and the search data must end before the 24 bytes of offsets
  // that close body.
  if (idsOffset > indexOffset || indexOffset > searchOffset || searchOffset > body.size() - 24)
    head.Damaged("bad offsets");
  Reader ids(body.substr(idsOffset, indexOffset - idsOffset), what);
  Metas& metas = s->docs_;
  metas.ends_.reserve(count);
  metas.versions_.reserve(count);
  metas.seqNos_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    metas.ids_.append(ids.Bytes(ids.U16()));
    // Checked before the cast, since ends_ holds 32-bit positions.
    if (metas.ids_.size() > UINT32_MAX) head.Damaged("ids beyond 4 GB");
    metas.ends_.push_back(static_cast<uint32_t>(metas.ids_.size()));
    metas.versions_.push_back(ids.U64());
    metas.seqNos_.push_back(ids.U64());
    if (uint32_t nested = ids.U32(); nested || !metas.nested_.empty()) {
      // The column starts at the first document with nested objects: if that is ordinal 3, three
      // zeros are filled in before its count. For later documents the resize changes nothing.
      metas.nested_.resize(i, 0);
      metas.nested_.push_back(nested);
    }
  }
  metas.ids_.shrink_to_fit();
  Reader index(body.substr(indexOffset, searchOffset - indexOffset), what);
  uint32_t blocks = index.U32();
  s->blocks_.reserve(blocks);
  for (uint32_t i = 0; i < blocks; ++i) {
    Block b;
    b.offset = index.U64();
    b.firstDoc = index.U32();
    s->blocks_.push_back(b);
  }
  // The callback turns a count within the search data into a file offset for Release.
  s->search_ = SearchIndex::Load(body.substr(searchOffset, body.size() - 24 - searchOffset), what,
                                 [&](size_t consumed) { file.Release(searchOffset + consumed); });
  if (s->search_->RootDocs().size() != count) head.Damaged("search data of another segment");
  return s;
}

Segment::~Segment() {
  if (fd_ >= 0) ::close(fd_);
  if (obsolete_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

std::vector<std::string> Segment::ReadBlock(size_t b) const {
  std::string what = "the segment " + path_.string();
  // The first 8 bytes give the raw and compressed lengths, which size the second read and the
  // output buffer.
  std::string head = ReadFile(fd_, blocks_[b].offset, 8, what);
  Reader h(head, what);
  uint32_t rawLen = h.U32(), compLen = h.U32();
  std::string comp = ReadFile(fd_, blocks_[b].offset + 8, compLen, what);
  std::string raw(rawLen, '\0');
  size_t n = ZSTD_decompress(raw.data(), raw.size(), comp.data(), comp.size());
  if (ZSTD_isError(n) || n != rawLen) h.Damaged("bad block");
  // A block ends where the next begins; the last one ends at the document count.
  uint32_t end = b + 1 < blocks_.size() ? blocks_[b + 1].firstDoc : DocCount();
  Reader r(raw, what);
  std::vector<std::string> out;
  out.reserve(end - blocks_[b].firstDoc);
  for (uint32_t i = blocks_[b].firstDoc; i < end; ++i) out.emplace_back(r.Bytes32());
  return out;
}

std::shared_ptr<const std::vector<std::string>> Segment::CachedBlock(size_t b) const {
  constexpr size_t kRecent = 4;
  {
    std::lock_guard lock(recentMu_);
    for (const auto& [at, sources] : recent_)
      if (at == b) return sources;
  }
  // Read without the lock, so other threads are not held up by the disk; two that miss the same
  // block both read and insert it.
  auto sources = std::make_shared<const std::vector<std::string>>(ReadBlock(b));
  std::lock_guard lock(recentMu_);
  recent_.insert(recent_.begin(), {b, sources});
  if (recent_.size() > kRecent) recent_.pop_back();
  return sources;
}

std::string Segment::Source(uint32_t ord) const {
  // Finds the first block starting after ord and steps back one: with first documents 0, 10 and
  // 25, ordinal 12 gives the block at 10, entry 2. ord must be below DocCount().
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ord,
                             [](uint32_t o, const Block& b) { return o < b.firstDoc; });
  size_t b = static_cast<size_t>(std::prev(it) - blocks_.begin());
  return (*CachedBlock(b))[ord - blocks_[b].firstDoc];
}

}  // namespace searchdb::store
