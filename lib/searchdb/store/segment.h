// searchdb store: an immutable segment of documents on disk.
//
// A segment file holds the _source of its documents in zstd blocks, the
// _id, version and sequence number of each document (its ordinal is its
// place in the file), and the search structures of its documents
// (search_index.h), loaded at Open. It is written once, front to back
// (SegmentWriter), synced, and never changed; deletions live in the live
// bitmaps of the commit manifest. Open checks the magic, format version and
// checksum and refuses a damaged file; it keeps the documents' ids and the
// search structures in memory and reads sources from the file when asked.
// Source may be called from any thread; the file is removed when the last
// holder lets go of a segment that was marked obsolete (merged away).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace searchdb::store {

class SearchIndex;

struct StoredDoc {
  std::string id;
  uint64_t version = 0;
  uint64_t seqNo = 0;
  std::string source;
  uint32_t nested = 0;
};

class Segment;

// Writes a segment file without holding it in memory: Add each document's
// source in order, then Append the search structures (in pieces), then
// Finish. A writer destroyed before Finish removes its file.
class SegmentWriter {
 public:
  SegmentWriter(const std::filesystem::path& dir, std::string name, uint32_t docs);
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  void Add(std::string_view id, uint64_t version, uint64_t seqNo, uint32_t nested,
           std::string_view source);
  void Append(std::string_view search);
  // Syncs the file and opens it.
  std::shared_ptr<const Segment> Finish();

 private:
  void EndBlock();
  void EndSources();
  void Emit(std::string& bytes);
  std::filesystem::path dir_;
  std::string name_;
  int fd_ = -1;
  uint32_t docs_ = 0;
  uint32_t added_ = 0;
  uint64_t written_ = 0;  // bytes in the file
  uint32_t crc_ = 0;      // of the bytes in the file
  std::string out_;       // bytes still to write
  std::string raw_;       // the sources of the block being filled
  uint32_t blockFirst_ = 0;
  std::string ids_;
  std::vector<std::pair<uint64_t, uint32_t>> blocks_;  // offset, first document
  uint64_t idsOffset_ = 0, indexOffset_ = 0, searchOffset_ = 0;
  bool searching_ = false;
};

class Segment {
 public:
  // A document's id (a view into the segment, valid while it lives),
  // version, sequence number and nested objects.
  struct Meta {
    std::string_view id;
    uint64_t version;
    uint64_t seqNo;
    uint32_t nested;
  };
  // The documents' metas by ordinal, kept column by column with the ids
  // end to end: the process holds them for every document of every index.
  class Metas {
   public:
    class const_iterator {
     public:
      const_iterator(const Metas* m, size_t i) : m_(m), i_(i) {}
      Meta operator*() const { return (*m_)[i_]; }
      const_iterator& operator++() { return ++i_, *this; }
      bool operator==(const const_iterator& o) const { return i_ == o.i_; }

     private:
      const Metas* m_;
      size_t i_;
    };
    size_t size() const { return versions_.size(); }
    Meta operator[](size_t ord) const {
      const size_t from = ord ? ends_[ord - 1] : 0;
      return {std::string_view(ids_).substr(from, ends_[ord] - from), versions_[ord], seqNos_[ord],
              nested_.empty() ? 0 : nested_[ord]};
    }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

   private:
    friend class Segment;
    std::string ids_;
    std::vector<uint32_t> ends_;
    std::vector<uint64_t> versions_, seqNos_;
    std::vector<uint32_t> nested_;  // empty when no document has nested objects
  };

  // verify: check the file's checksum (a segment this process has just
  // written, checksummed as it went, need not be read through again).
  static std::shared_ptr<const Segment> Open(const std::filesystem::path& dir, std::string name,
                                             bool verify = true);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  const std::string& Name() const { return name_; }
  uint32_t DocCount() const { return static_cast<uint32_t>(docs_.size()); }
  uint64_t SizeBytes() const { return size_; }
  const Metas& Docs() const { return docs_; }
  // The _source of a document; throws base::Error 500 on a read failure.
  std::string Source(uint32_t ord) const;
  // All sources of a block at once, for merges: calls fn(ord, source).
  template <class Fn>
  void ForEachSource(Fn fn) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      auto sources = ReadBlock(b);
      for (size_t i = 0; i < sources.size(); ++i) fn(blocks_[b].firstDoc + i, sources[i]);
    }
  }
  void MarkObsolete() const { obsolete_ = true; }
  const SearchIndex& Search() const { return *search_; }

 private:
  struct Block {
    uint64_t offset;
    uint32_t firstDoc;
  };
  Segment() = default;
  std::vector<std::string> ReadBlock(size_t block) const;
  // The block's sources, from the few read last when it is one of them:
  // the hits of a page often share a block.
  std::shared_ptr<const std::vector<std::string>> CachedBlock(size_t block) const;

  // Fixed after Open.
  std::filesystem::path path_;
  std::string name_;
  int fd_ = -1;
  uint64_t size_ = 0;
  Metas docs_;
  std::vector<Block> blocks_;
  std::shared_ptr<const SearchIndex> search_;
  // Set once by the merge that replaced the segment.
  mutable std::atomic<bool> obsolete_{false};
  mutable std::mutex recentMu_;
  // Guarded by recentMu_: the blocks read last, the newest first.
  mutable std::vector<std::pair<size_t, std::shared_ptr<const std::vector<std::string>>>> recent_;
};

}  // namespace searchdb::store
