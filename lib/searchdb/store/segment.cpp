#include "searchdb/store/segment.h"

#include <fcntl.h>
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

constexpr char kMagic[] = "SDBS";
constexpr size_t kBlockBytes = 64 << 10;

std::string ReadFile(int fd, uint64_t offset, size_t n, const std::string& what) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw base::Internal("cannot read " + what);
    done += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace

std::shared_ptr<const Segment> Segment::Write(const fs::path& dir, std::string name,
                                              const std::vector<const StoredDoc*>& docs,
                                              std::string_view search) {
  std::string out;
  out.append(kMagic, 4);
  PutU32(out, kFormatVersion);
  PutU32(out, static_cast<uint32_t>(docs.size()));
  std::vector<Block> blocks;
  std::string raw;
  uint32_t first = 0;
  auto flush = [&](uint32_t next) {
    if (next == first) return;
    blocks.push_back({out.size(), first});
    std::string comp(ZSTD_compressBound(raw.size()), '\0');
    size_t n = ZSTD_compress(comp.data(), comp.size(), raw.data(), raw.size(), 1);
    if (ZSTD_isError(n)) throw base::Internal("zstd cannot compress a block");
    PutU32(out, static_cast<uint32_t>(raw.size()));
    PutBytes32(out, std::string_view(comp.data(), n));
    raw.clear();
    first = next;
  };
  for (uint32_t i = 0; i < docs.size(); ++i) {
    PutBytes32(raw, docs[i]->source);
    if (raw.size() >= kBlockBytes) flush(i + 1);
  }
  flush(static_cast<uint32_t>(docs.size()));
  uint64_t idsOffset = out.size();
  for (const auto* d : docs) {
    PutU16(out, static_cast<uint16_t>(d->id.size()));
    out += d->id;
    PutU64(out, d->version);
    PutU64(out, d->seqNo);
    PutU32(out, d->nested);
  }
  uint64_t indexOffset = out.size();
  PutU32(out, static_cast<uint32_t>(blocks.size()));
  for (const auto& b : blocks) {
    PutU64(out, b.offset);
    PutU32(out, b.firstDoc);
  }
  uint64_t searchOffset = out.size();
  out.append(search);
  PutU64(out, idsOffset);
  PutU64(out, indexOffset);
  PutU64(out, searchOffset);
  PutU32(out, base::Crc32(out));
  fs::path path = dir / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw base::Internal("cannot create the segment " + path.string());
  try {
    base::WriteAll(fd, out, path.string());
    if (::fsync(fd) != 0) throw base::Internal("cannot sync the segment " + path.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return Open(dir, std::move(name));
}

std::shared_ptr<const Segment> Segment::Open(const fs::path& dir, std::string name) {
  std::shared_ptr<Segment> s(new Segment());
  s->path_ = dir / name;
  s->name_ = std::move(name);
  std::string what = "the segment " + s->path_.string();
  s->fd_ = ::open(s->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd_ < 0) throw base::Internal("cannot open " + what);
  std::error_code ec;
  s->size_ = fs::file_size(s->path_, ec);
  if (ec || s->size_ < 40) Reader("", what).Damaged("truncated");
  std::string all = ReadFile(s->fd_, 0, s->size_, what);
  Reader head(all, what);
  if (head.Bytes(4) != std::string_view(kMagic, 4)) head.Damaged("not a segment");
  if (uint32_t v = head.U32(); v != kFormatVersion)
    throw base::Internal(what + " has format " + std::to_string(v) + ", this engine reads format " +
                         std::to_string(kFormatVersion));
  uint32_t count = head.U32();
  std::string_view body(all.data(), all.size() - 4);
  Reader tail(std::string_view(all).substr(all.size() - 28), what);
  uint64_t idsOffset = tail.U64(), indexOffset = tail.U64(), searchOffset = tail.U64();
  if (tail.U32() != base::Crc32(body)) head.Damaged("checksum mismatch");
  if (idsOffset > indexOffset || indexOffset > searchOffset || searchOffset > body.size() - 24)
    head.Damaged("bad offsets");
  Reader ids(body.substr(idsOffset, indexOffset - idsOffset), what);
  s->docs_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Meta m;
    m.id = std::string(ids.Bytes(ids.U16()));
    m.version = ids.U64();
    m.seqNo = ids.U64();
    m.nested = ids.U32();
    s->docs_.push_back(std::move(m));
  }
  Reader index(body.substr(indexOffset, searchOffset - indexOffset), what);
  uint32_t blocks = index.U32();
  for (uint32_t i = 0; i < blocks; ++i) {
    Block b;
    b.offset = index.U64();
    b.firstDoc = index.U32();
    s->blocks_.push_back(b);
  }
  s->search_ = SearchIndex::Load(body.substr(searchOffset, body.size() - 24 - searchOffset), what);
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
  std::string head = ReadFile(fd_, blocks_[b].offset, 8, what);
  Reader h(head, what);
  uint32_t rawLen = h.U32(), compLen = h.U32();
  std::string comp = ReadFile(fd_, blocks_[b].offset + 8, compLen, what);
  std::string raw(rawLen, '\0');
  size_t n = ZSTD_decompress(raw.data(), raw.size(), comp.data(), comp.size());
  if (ZSTD_isError(n) || n != rawLen) h.Damaged("bad block");
  uint32_t end = b + 1 < blocks_.size() ? blocks_[b + 1].firstDoc : DocCount();
  Reader r(raw, what);
  std::vector<std::string> out;
  out.reserve(end - blocks_[b].firstDoc);
  for (uint32_t i = blocks_[b].firstDoc; i < end; ++i) out.emplace_back(r.Bytes32());
  return out;
}

std::string Segment::Source(uint32_t ord) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ord,
                             [](uint32_t o, const Block& b) { return o < b.firstDoc; });
  size_t b = static_cast<size_t>(std::prev(it) - blocks_.begin());
  auto sources = ReadBlock(b);
  return std::move(sources[ord - blocks_[b].firstDoc]);
}

}  // namespace searchdb::store
