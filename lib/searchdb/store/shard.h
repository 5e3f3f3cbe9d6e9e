// searchdb store: the documents of one index, durable.
//
// A Shard keeps its documents in one folder: a write-ahead log
// ("translog"), immutable segments ("seg-<n>.sdb") and the manifest of the
// last commit ("manifest"). Apply writes a batch to the log and syncs it
// before it returns, then makes the batch visible to Get at once (reads are
// realtime); Refresh turns the in-memory buffer into a segment and commits:
// the segment synced, the manifest (segments and their deleted documents)
// renamed into place, the log truncated. A buffer that outgrows its bound
// (ShardOptions, 32 MB of sources by default) is written and committed so
// by Apply at once, and becomes searchable at the next refresh. Open recovers: it reads the
// manifest and segments, checking each file's format version and checksum
// (a damaged file refuses the shard with base::Error 500), then replays the
// log past the commit, dropping a torn last record.
//
// Searching sees the snapshot of the last refresh: its segments and their
// deleted documents as they were then (deletes and updates made since stay
// invisible until the next refresh, as new documents do). After Open,
// searches see the last commit; what the log recovered waits for a refresh.
//
// Threads: one writer at a time (Apply, Refresh and the end of a merge
// take the writer lock); Get and Stats run in parallel with everything;
// Merge runs on a background thread and lets writers go on while it copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct roaring_bitmap_s;

namespace searchdb::store {

class Indexer;
class Segment;

// One segment of a search snapshot with the documents deleted in it.
struct SegmentView {
  std::shared_ptr<const Segment> segment;
  std::shared_ptr<const roaring_bitmap_s> deleted;
};
using Snapshot = std::vector<SegmentView>;

struct Op {
  enum Kind : uint8_t { kIndex = 1, kDelete = 2 };
  Kind kind = kIndex;
  std::string id;
  std::string source;   // compact JSON, for kIndex
  bool create = false;  // kIndex: fail when the document exists
  uint32_t nested = 0;  // kIndex: its nested objects, counted as documents
};

struct OpResult {
  // "created", "updated", "deleted", "not_found", or "conflict" (create of
  // an existing document: currentVersion holds its version).
  std::string result;
  uint64_t version = 0;
  uint64_t seqNo = 0;
  uint64_t currentVersion = 0;
};

struct DocRead {
  uint64_t version = 0;
  uint64_t seqNo = 0;
  std::string source;
};

struct ShardStats {
  uint64_t docs = 0;  // live documents, each nested object one more

  uint64_t deleted = 0;
  uint64_t bytesOnDisk = 0;
  size_t segments = 0;
};

struct ShardOptions {
  // The bytes of ids and sources the in-memory buffer holds before a
  // writer makes it a segment. While one is being written the next may
  // grow to twice this; beyond, writers wait. What indexing holds in
  // memory grows with it.
  size_t bufferBytes = size_t{32} << 20;
  // How many full buffers are written at once; each holds its buffer and
  // what indexing it takes until its segment is published.
  size_t flushes = 3;
};

class Shard {
 public:
  // indexer builds the search structures of new segments; null: segments
  // without fields (documents found by _id only).
  static std::unique_ptr<Shard> Open(const std::filesystem::path& dir,
                                     std::shared_ptr<const Indexer> indexer = nullptr,
                                     ShardOptions options = {});
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // Durable when it returns; throws base::Error 500 when the log cannot be
  // written (then nothing of the batch is applied).
  std::vector<OpResult> Apply(const std::vector<Op>& ops);
  std::optional<DocRead> Get(std::string_view id) const;

  // Makes everything applied so far a segment and commits it.
  void Refresh();
  // Waits until a refresh covered the sequence number.
  void WaitForRefresh(uint64_t seqNo) const;
  // The sequence number the next applied operation gets: it moves with
  // every write.
  uint64_t NextSeqNo() const;
  // One tiered merge step: when there are more than mergeFactor segments,
  // the smallest (at most mergeFactor, at least two) become one, as long as
  // their live bytes stay within maxMergedBytes, which bounds the memory a
  // merge takes, and none of them is more than twice as large as the others
  // together, which bounds how often a document is copied; false when there
  // was nothing to merge.
  static constexpr uint64_t kMaxMergedBytes = uint64_t{192} << 20;
  bool Merge(size_t mergeFactor = 8, uint64_t maxMergedBytes = kMaxMergedBytes);
  // What a search sees now; the snapshot keeps its segments alive.
  std::shared_ptr<const Snapshot> Searchable() const;
  ShardStats Stats() const;

  struct Impl;

 private:
  explicit Shard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace searchdb::store
