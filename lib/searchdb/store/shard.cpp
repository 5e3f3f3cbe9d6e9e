#include "searchdb/store/shard.h"

#include <fcntl.h>
#include <roaring/roaring.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/cores.h"
#include "searchdb/base/error.h"
#include "searchdb/base/files.h"
#include "searchdb/store/binary.h"
#include "searchdb/store/search_index.h"
#include "searchdb/store/segment.h"

namespace searchdb::store {

namespace fs = std::filesystem;

namespace {

constexpr char kLogMagic[] = "SDBW";
constexpr char kManifestMagic[] = "SDBM";
constexpr char kLogFile[] = "translog";
constexpr char kManifestFile[] = "manifest";
constexpr size_t kLogHeader = 8;
// A log this long is cut at the next commit, however much of it is kept.
constexpr off_t kCutLogAt = off_t{256} << 20;
// A set of deleted ordinals, shared by snapshots and replaced on change.
using Bitmap = std::shared_ptr<const roaring_bitmap_t>;

Bitmap NewBitmap(roaring_bitmap_t* b) {
  return Bitmap(b, [](const roaring_bitmap_t* p) { roaring_bitmap_free(p); });
}

struct SegEntry {
  std::shared_ptr<const Segment> segment;
  Bitmap deleted;
};

struct Sealed;

// Where the current version of an _id lives: a segment's ordinal, the
// buffer or a sealed buffer being written (segment null) or nowhere (a
// tombstone keeps the version).
// Its members are ordered so that no padding is wasted: the process keeps
// one per document of every index.
struct Loc {
  const Segment* segment = nullptr;
  uint32_t ord = 0;
  bool deleted = false;
  uint64_t version = 0;
  uint64_t seqNo = 0;
  Sealed* sealed = nullptr;
};

// Lets the id map be asked with the views of segment ids.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// A buffer taken from the writers to become a segment; its documents stay
// readable (and replaceable) until the segment is published.
struct Sealed {
  std::vector<StoredDoc> docs;
  std::vector<bool> dead;  // guarded by stateMu
};

void EncodeRecord(std::string& out, Op::Kind kind, uint64_t seqNo, uint64_t version,
                  std::string_view id, std::string_view source, uint32_t nested) {
  std::string p;
  p.reserve(32 + id.size() + source.size());
  p.push_back(static_cast<char>(kind));
  PutU64(p, seqNo);
  PutU64(p, version);
  PutU16(p, static_cast<uint16_t>(id.size()));
  p.append(id);
  PutBytes32(p, source);
  PutU32(p, nested);
  PutU32(out, static_cast<uint32_t>(p.size()));
  PutU32(out, base::Crc32(p));
  out += p;
}

}  // namespace

struct Shard::Impl {
  // Fixed after Open.
  fs::path dir;
  int logFd = -1;
  std::shared_ptr<const Indexer> indexer;
  size_t flushBytes = 0;  // the buffer's bound (ShardOptions::bufferBytes)

  // Held by the one writer: Apply, Refresh, the end of a merge.
  std::mutex writeMu;
  uint64_t nextSeqNo = 0;      // guarded by writeMu
  uint64_t committedNext = 0;  // guarded by writeMu: sequence numbers below are in segments
  size_t tombstones = 0;       // guarded by writeMu and stateMu
  uint64_t nextSegment = 1;    // guarded by writeMu
  bool dirty = false;          // guarded by writeMu: changes since the commit
  std::mutex mergeMu;          // one merge at a time
  // Guarded by writeMu: the segments the running merge reads, which stay
  // in the segment list until it ends.
  std::vector<const Segment*> merging;
  // Flushes: at most maxFlushes at once, committed in the order they took
  // their buffers (tickets). Guarded by writeMu.
  size_t maxFlushes = 2;  // ShardOptions::flushes
  std::condition_variable flushDone;
  uint64_t nextTicket = 0, doneTicket = 0;
  size_t flushing = 0;
  uint64_t sealedUpTo = 0;  // the sequence number the last taken buffer ended at
  off_t sealedLogEnd = 0;   // and its end in the log (virtual offsets, below)
  // Log offsets are virtual: the file offset plus what cutting the log
  // removed from its front so far.
  off_t logCut = 0;
  // After a failed flush: the sequence number and log offset from which
  // its operations are logged, which commits may not cover until a later
  // flush (from ticket clearFailedAt on) wrote them.
  std::optional<std::pair<uint64_t, off_t>> failedFrom;
  uint64_t clearFailedAt = 0;

  // Guarded by stateMu: shared for reading, exclusive (with writeMu held)
  // for changing.
  mutable std::shared_mutex stateMu;
  std::unordered_map<std::string, Loc, IdHash, std::equal_to<>> ids;
  std::vector<StoredDoc> buffer;
  std::vector<bool> bufferDead;
  size_t bufferBytes = 0;                       // of the ids and sources in the buffer
  std::vector<std::shared_ptr<Sealed>> sealed;  // being written
  std::vector<SegEntry> segments;
  // What searches see: replaced by each refresh and merge.
  std::shared_ptr<const Snapshot> searchable = std::make_shared<Snapshot>();

  // Writes docs as the segment name with their search structures. A large
  // buffer is indexed in parts on several threads, and the parts joined.
  std::shared_ptr<const Segment> WriteSegment(std::string name,
                                              const std::vector<const StoredDoc*>& docs) const {
    SegmentWriter writer(dir, std::move(name), static_cast<uint32_t>(docs.size()));
    auto addSources = [&] {
      for (const auto* d : docs) writer.Add(d->id, d->version, d->seqNo, d->nested, d->source);
    };
    constexpr size_t kPartDocs = 2048;
    size_t parts = std::min<size_t>(static_cast<size_t>(::base::UsableCores()),
                                    (docs.size() + kPartDocs - 1) / kPartDocs);
    if (!indexer) {
      addSources();
      writer.Append(EmptySearchData(static_cast<uint32_t>(docs.size())));
    } else if (parts <= 1) {
      addSources();
      writer.Append(indexer->Build(docs));
    } else {
      // The parts are built on threads of their own and joined straight
      // into the segment's search data.
      std::vector<std::unique_ptr<SearchBuilder>> built(parts);
      std::vector<std::exception_ptr> failed(parts);
      {
        std::vector<std::jthread> threads;
        for (size_t p = 0; p < parts; ++p)
          threads.emplace_back([&, p] {
            try {
              auto from = docs.begin() + static_cast<std::ptrdiff_t>(docs.size() * p / parts);
              auto to = docs.begin() + static_cast<std::ptrdiff_t>(docs.size() * (p + 1) / parts);
              built[p] = std::make_unique<SearchBuilder>();
              indexer->Add(*built[p], {from, to});
              built[p]->Seal();
            } catch (...) {
              failed[p] = std::current_exception();
            }
          });
        // The sources are compressed and written while the parts are built.
        addSources();
      }
      for (const auto& e : failed)
        if (e) std::rethrow_exception(e);
      std::vector<SearchBuilder*> sources;
      for (const auto& b : built) sources.push_back(b.get());
      std::string search;
      SearchBuilder::Join(
          sources, search,
          [&](std::string& piece) {
            writer.Append(piece);
            piece.clear();
          },
          parts);
      built.clear();
      writer.Append(search);
    }
    return writer.Finish();
  }

  // Publishes the current segments and deletes for searching; caller
  // holds stateMu exclusively.
  void PublishSearchable() {
    auto snap = std::make_shared<Snapshot>();
    for (const auto& e : segments) snap->push_back({e.segment, e.deleted});
    searchable = std::move(snap);
  }

  // Refresh notifications.
  mutable std::mutex refreshMu;
  mutable std::condition_variable refreshed;
  uint64_t refreshedUpTo = 0;  // guarded by refreshMu: sequence numbers below are refreshed

  // Leaves out of the segment list (and so of the next commit and
  // snapshot) the segments whose documents are all deleted, but those a
  // merge reads: a reindex would otherwise keep their search structures
  // in memory until merges reach them. Searches see them go with the next
  // refresh, which also shows what replaced their documents. They go to
  // `dropped`, which the caller keeps until the commit without them is
  // written: the last reference removes a segment's file, and the commit
  // before still names it. Caller holds writeMu and stateMu exclusively.
  void DropDeletedSegments(std::vector<std::shared_ptr<const Segment>>& dropped) {
    std::erase_if(segments, [&](const SegEntry& e) {
      if (roaring_bitmap_get_cardinality(e.deleted.get()) < e.segment->DocCount() ||
          std::find(merging.begin(), merging.end(), e.segment.get()) != merging.end())
        return false;
      e.segment->MarkObsolete();
      dropped.push_back(e.segment);
      return true;
    });
  }

  SegEntry* EntryOf(const Segment* s) {
    for (auto& e : segments)
      if (e.segment.get() == s) return &e;
    return nullptr;
  }

  // Makes one logged operation visible; caller holds both locks.
  void Install(Op::Kind kind, std::string id, uint64_t seqNo, uint64_t version, std::string source,
               uint32_t nested, std::unordered_map<const Segment*, roaring_bitmap_t*>& changed) {
    auto [it, fresh] = ids.try_emplace(std::move(id));
    Loc& loc = it->second;
    if (!fresh && !loc.deleted) {
      if (loc.segment == nullptr) {
        (loc.sealed ? loc.sealed->dead : bufferDead)[loc.ord] = true;
      } else {
        auto& bm = changed[loc.segment];
        if (!bm) bm = roaring_bitmap_copy(EntryOf(loc.segment)->deleted.get());
        roaring_bitmap_add(bm, loc.ord);
      }
    }
    loc.version = version;
    loc.seqNo = seqNo;
    loc.segment = nullptr;
    loc.sealed = nullptr;
    if (kind == Op::kDelete) {
      if (!loc.deleted) ++tombstones;
      loc.deleted = true;
      return;
    }
    loc.deleted = false;
    loc.ord = static_cast<uint32_t>(buffer.size());
    bufferBytes += it->first.size() + source.size();
    buffer.push_back(StoredDoc{it->first, version, seqNo, std::move(source), nested});
    bufferDead.push_back(false);
  }

  void Publish(std::unordered_map<const Segment*, roaring_bitmap_t*>& changed) {
    for (auto& [seg, bm] : changed) {
      roaring_bitmap_run_optimize(bm);
      EntryOf(seg)->deleted = NewBitmap(bm);
    }
    changed.clear();
  }

  // Writes the manifest of the current segments, which hold every
  // operation below upTo; with truncateLog the log loses its records before
  // the byte offset keepFrom, where the first operation from upTo on starts
  // (a flush's commit), else it is kept (a merge's, while the buffer holds
  // logged work). Caller holds writeMu.
  void Commit(uint64_t upTo, bool truncateLog, off_t keepFrom = 0) {
    std::string out;
    out.append(kManifestMagic, 4);
    PutU32(out, kFormatVersion);
    PutU64(out, upTo);
    PutU64(out, nextSegment);
    std::vector<SegEntry> snapshot;
    {
      std::shared_lock lock(stateMu);
      snapshot = segments;
    }
    PutU32(out, static_cast<uint32_t>(snapshot.size()));
    for (const auto& e : snapshot) {
      PutBytes32(out, e.segment->Name());
      std::string bm(roaring_bitmap_portable_size_in_bytes(e.deleted.get()), '\0');
      roaring_bitmap_portable_serialize(e.deleted.get(), bm.data());
      PutBytes32(out, bm);
    }
    PutU32(out, base::Crc32(out));
    base::WriteFileAtomic(dir, kManifestFile, out);
    committedNext = upTo;
    if (!truncateLog) return;
    off_t end = ::lseek(logFd, 0, SEEK_END);
    // An offset before the log's header (none was cut there) keeps it all.
    keepFrom = std::max(keepFrom - logCut, static_cast<off_t>(kLogHeader));
    if (end <= keepFrom) {
      logCut += end - static_cast<off_t>(kLogHeader);
      // The log's operations are all in the committed segments now.
      if (::ftruncate(logFd, kLogHeader) != 0 || ::fdatasync(logFd) != 0)
        throw base::Internal("cannot truncate the log of " + dir.string());
      ::lseek(logFd, 0, SEEK_END);
      return;
    }
    // Cutting copies what is kept, under the writer lock: it waits until
    // what it drops is large against that (or the log is large), so that
    // the log written while buffers are written is not copied at every
    // commit. Recovery passes over the operations the segments hold.
    const off_t dropped = keepFrom - static_cast<off_t>(kLogHeader), keeps = end - keepFrom;
    if (dropped < 4 * keeps && end < kCutLogAt) return;
    // Writers went on while the segment was written: the log becomes its
    // header and what they logged since, replaced by rename (a crash leaves
    // the old log, whose committed records replay skips).
    std::string kept(kLogMagic, 4);
    PutU32(kept, kFormatVersion);
    size_t head = kept.size();
    kept.resize(head + static_cast<size_t>(end - keepFrom));
    for (size_t done = 0; done < kept.size() - head;) {
      ssize_t n = ::pread(logFd, kept.data() + head + done, kept.size() - head - done,
                          keepFrom + static_cast<off_t>(done));
      if (n <= 0) throw base::Internal("cannot read the log of " + dir.string());
      done += static_cast<size_t>(n);
    }
    base::WriteFileAtomic(dir, kLogFile, kept);
    int fd = ::open((dir / kLogFile).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw base::Internal("cannot open the log of " + dir.string());
    ::close(logFd);
    logFd = fd;
    ::lseek(logFd, 0, SEEK_END);
    logCut += keepFrom - static_cast<off_t>(kLogHeader);
  }

  // Writes what was applied so far as a segment and commits it, without
  // making it searchable. The writer lock is held only to take the buffer
  // and to publish the written segment: writers log and apply meanwhile
  // into a new buffer, and up to maxFlushes buffers are written at once.
  // With minBytes, a buffer smaller than that is left alone; without wait,
  // nothing is done while maxFlushes run. Flush() (no minBytes, waiting)
  // returns once everything applied before it is committed.
  void Flush(size_t minBytes = 0, bool wait = true) {
    std::unique_lock write(writeMu);
    if (wait)
      flushDone.wait(write, [&] { return flushing < maxFlushes; });
    else if (flushing >= maxFlushes)
      return;
    if (!dirty || bufferBytes < minBytes) {
      if (wait && minBytes == 0) flushDone.wait(write, [&] { return doneTicket == nextTicket; });
      return;
    }
    const uint64_t ticket = nextTicket++;
    ++flushing;
    const uint64_t upTo = nextSeqNo;
    const off_t logEnd = ::lseek(logFd, 0, SEEK_END) + logCut;
    const uint64_t seqFrom = sealedUpTo;
    const off_t logFrom = sealedLogEnd;
    sealedUpTo = upTo;
    sealedLogEnd = logEnd;
    auto work = std::make_shared<Sealed>();
    std::vector<const StoredDoc*> docs;
    std::string name;
    {
      std::unique_lock lock(stateMu);
      work->docs = std::move(buffer);
      work->dead = std::move(bufferDead);
      buffer.clear();
      bufferDead.clear();
      bufferBytes = 0;
      for (uint32_t i = 0; i < work->docs.size(); ++i) {
        if (work->dead[i]) continue;
        ids[work->docs[i].id].sealed = work.get();
        docs.push_back(&work->docs[i]);
      }
      sealed.push_back(work);
    }
    if (!docs.empty()) name = "seg-" + std::to_string(nextSegment++) + ".sdb";
    dirty = false;
    write.unlock();
    std::shared_ptr<const Segment> seg;
    std::exception_ptr failed;
    try {
      if (!docs.empty()) seg = WriteSegment(name, docs);
    } catch (...) {
      failed = std::current_exception();
    }
    write.lock();
    flushDone.wait(write, [&] { return doneTicket == ticket; });
    // Segments left out by this flush; released after its commit.
    std::vector<std::shared_ptr<const Segment>> dropped;
    struct Turn {
      Impl& s;
      ~Turn() {
        ++s.doneTicket;
        --s.flushing;
        s.flushDone.notify_all();
      }
    } turn{*this};
    {
      std::unique_lock lock(stateMu);
      std::erase(sealed, work);
      if (failed) {
        // The documents go back to the front of the buffer; they are still
        // in the log, which commits keep from where they were logged until
        // a later flush has written them.
        auto shift = static_cast<uint32_t>(work->docs.size());
        for (uint32_t i = 0; i < buffer.size(); ++i)
          if (!bufferDead[i]) ids[buffer[i].id].ord += shift;
        for (uint32_t i = 0; i < work->docs.size(); ++i) {
          if (work->dead[i]) continue;
          ids[work->docs[i].id].sealed = nullptr;
          bufferBytes += work->docs[i].id.size() + work->docs[i].source.size();
        }
        std::move(buffer.begin(), buffer.end(), std::back_inserter(work->docs));
        work->dead.insert(work->dead.end(), bufferDead.begin(), bufferDead.end());
        buffer = std::move(work->docs);
        bufferDead = std::move(work->dead);
        dirty = true;
        if (!failedFrom) failedFrom = {seqFrom, logFrom};
        clearFailedAt = nextTicket;
        std::rethrow_exception(failed);
      }
      if (seg) {
        // What writers replaced or deleted while the segment was written
        // is deleted in it.
        roaring_bitmap_t* deleted = roaring_bitmap_create();
        for (uint32_t ord = 0; ord < docs.size(); ++ord) {
          Loc& loc = ids[docs[ord]->id];
          if (loc.sealed == work.get()) {
            loc.sealed = nullptr;
            loc.segment = seg.get();
            loc.ord = ord;
          } else {
            roaring_bitmap_add(deleted, ord);
          }
        }
        roaring_bitmap_run_optimize(deleted);
        segments.push_back({seg, NewBitmap(deleted)});
      }
      DropDeletedSegments(dropped);
    }
    if (failedFrom && ticket >= clearFailedAt) failedFrom.reset();
    uint64_t covered = failedFrom ? std::min(upTo, failedFrom->first) : upTo;
    off_t keepFrom = failedFrom ? std::min(logEnd, failedFrom->second) : logEnd;
    {
      std::unique_lock lock(stateMu);
      // Tombstones are kept for versions only while their operation is in
      // the log; after a commit a deleted _id starts again at version 1.
      if (tombstones) {
        tombstones = 0;
        std::erase_if(ids, [&](const auto& kv) {
          if (!kv.second.deleted) return false;
          if (kv.second.seqNo < covered) return true;
          ++tombstones;
          return false;
        });
      }
    }
    base::SyncDirectory(dir);
    Commit(covered, true, keepFrom);
  }

  void LoadManifest() {
    fs::path file = dir / kManifestFile;
    if (!fs::exists(file)) return;
    std::string what = "the manifest " + file.string();
    std::string all;
    {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw base::Internal("cannot open " + what);
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    Reader r(all, what);
    if (all.size() < 28 || r.Bytes(4) != std::string_view(kManifestMagic, 4))
      r.Damaged("not a manifest");
    if (uint32_t v = r.U32(); v != kFormatVersion)
      throw base::Internal(what + " has format " + std::to_string(v) +
                           ", this engine reads format " + std::to_string(kFormatVersion));
    Reader crc(std::string_view(all).substr(all.size() - 4), what);
    if (crc.U32() != base::Crc32(std::string_view(all).substr(0, all.size() - 4)))
      r.Damaged("checksum mismatch");
    committedNext = r.U64();
    nextSegment = r.U64();
    uint32_t n = r.U32();
    for (uint32_t i = 0; i < n; ++i) {
      std::string name(r.Bytes32());
      std::string_view bm = r.Bytes32();
      roaring_bitmap_t* b = roaring_bitmap_portable_deserialize_safe(bm.data(), bm.size());
      if (!b) r.Damaged("bad deleted documents of " + name);
      SegEntry e{nullptr, NewBitmap(b)};
      e.segment = Segment::Open(dir, name);
      segments.push_back(std::move(e));
    }
  }

  void ReplayLog() {
    fs::path file = dir / kLogFile;
    logFd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (logFd < 0) throw base::Internal("cannot open the log " + file.string());
    std::string all;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(logFd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::string what = "the log " + file.string();
    if (all.size() < kLogHeader) {
      // A new log, or one whose header a crash cut short (then it held
      // nothing acknowledged).
      std::string head(kLogMagic, 4);
      PutU32(head, kFormatVersion);
      if (::ftruncate(logFd, 0) != 0 || ::pwrite(logFd, head.data(), head.size(), 0) != 8 ||
          ::fdatasync(logFd) != 0)
        throw base::Internal("cannot write " + what);
      ::lseek(logFd, 0, SEEK_END);
      return;
    }
    Reader h(all, what);
    if (h.Bytes(4) != std::string_view(kLogMagic, 4)) h.Damaged("not a log");
    if (uint32_t v = h.U32(); v != kFormatVersion)
      throw base::Internal(what + " has format " + std::to_string(v) +
                           ", this engine reads format " + std::to_string(kFormatVersion));
    size_t at = kLogHeader, good = kLogHeader;
    std::unordered_map<const Segment*, roaring_bitmap_t*> changed;
    std::string_view rest(all);
    while (at + 8 <= all.size()) {
      Reader frame(rest.substr(at, 8), what);
      uint32_t len = frame.U32(), crc = frame.U32();
      if (all.size() - at - 8 < len) break;  // torn: the last write never finished
      std::string_view p = rest.substr(at + 8, len);
      if (base::Crc32(p) != crc) break;
      Reader r(p, what);
      auto kind = static_cast<Op::Kind>(r.Get<uint8_t>());
      uint64_t seqNo = r.U64(), version = r.U64();
      std::string id(r.Bytes(r.U16()));
      std::string source(r.Bytes32());
      uint32_t nested = r.U32();
      // A crash between a commit and the log's truncation leaves
      // operations that the segments already hold.
      if (seqNo >= committedNext)
        Install(kind, std::move(id), seqNo, version, std::move(source), nested, changed);
      nextSeqNo = std::max(nextSeqNo, seqNo + 1);
      dirty = true;
      at += 8 + len;
      good = at;
    }
    Publish(changed);
    if (good != all.size() && ::ftruncate(logFd, static_cast<off_t>(good)) != 0)
      throw base::Internal("cannot cut the torn end of " + what);
    ::lseek(logFd, 0, SEEK_END);
  }
};

Shard::Shard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shard::~Shard() {
  if (impl_->logFd >= 0) ::close(impl_->logFd);
}

std::unique_ptr<Shard> Shard::Open(const fs::path& dir, std::shared_ptr<const Indexer> indexer,
                                   ShardOptions options) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.dir = dir;
  s.indexer = std::move(indexer);
  s.flushBytes = std::max<size_t>(options.bufferBytes, 1);
  s.maxFlushes = std::max<size_t>(options.flushes, 1);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw base::Internal("cannot create " + dir.string() + ": " + ec.message());
  s.LoadManifest();
  // Segments no commit names (a refresh or merge cut short) and temporary files.
  std::set<std::string> known;
  for (const auto& e : s.segments) known.insert(e.segment->Name());
  for (const auto& f : fs::directory_iterator(dir)) {
    std::string name = f.path().filename().string();
    if ((name.rfind("seg-", 0) == 0 && !known.count(name)) || f.path().extension() == ".tmp")
      fs::remove(f.path(), ec);
  }
  for (const auto& e : s.segments) {
    uint32_t ord = 0;
    for (const auto& m : e.segment->Docs()) {
      if (!roaring_bitmap_contains(e.deleted.get(), ord)) {
        Loc& loc = s.ids[std::string(m.id)];
        if (loc.version == 0 || m.seqNo > loc.seqNo)
          loc = Loc{e.segment.get(), ord, false, m.version, m.seqNo};
      }
      s.nextSeqNo = std::max(s.nextSeqNo, m.seqNo + 1);
      ++ord;
    }
  }
  s.nextSeqNo = std::max(s.nextSeqNo, s.committedNext);
  s.PublishSearchable();
  s.ReplayLog();
  s.refreshedUpTo = s.committedNext;
  s.sealedUpTo = s.committedNext;
  s.sealedLogEnd = static_cast<off_t>(kLogHeader);
  return std::unique_ptr<Shard>(new Shard(std::move(impl)));
}

std::vector<OpResult> Shard::Apply(const std::vector<Op>& ops) {
  Impl& s = *impl_;
  std::unique_lock write(s.writeMu);
  std::vector<OpResult> results(ops.size());
  // What the batch itself did to an _id so far: version, and whether live.
  std::unordered_map<std::string_view, std::pair<uint64_t, bool>> overlay;
  std::string log;
  uint64_t seqNo = s.nextSeqNo;
  std::vector<size_t> logged;
  {
    std::shared_lock read(s.stateMu);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      uint64_t version = 0;
      bool live = false;
      if (auto o = overlay.find(op.id); o != overlay.end()) {
        std::tie(version, live) = o->second;
      } else if (auto it = s.ids.find(op.id); it != s.ids.end()) {
        version = it->second.version;
        live = !it->second.deleted;
      }
      OpResult& r = results[i];
      if (op.kind == Op::kIndex && op.create && live) {
        r.result = "conflict";
        r.currentVersion = version;
        continue;
      }
      if (op.kind == Op::kIndex) {
        r.result = live ? "updated" : "created";
      } else {
        r.result = live ? "deleted" : "not_found";
      }
      r.version = version + 1;
      r.seqNo = seqNo++;
      overlay[op.id] = {r.version, op.kind == Op::kIndex};
      EncodeRecord(log, op.kind, r.seqNo, r.version, op.id, op.source, op.nested);
      logged.push_back(i);
    }
  }
  if (!log.empty()) {
    off_t before = ::lseek(s.logFd, 0, SEEK_END);
    try {
      base::WriteAll(s.logFd, log, "the log of " + s.dir.string());
      if (::fdatasync(s.logFd) != 0)
        throw base::Internal("cannot sync the log of " + s.dir.string());
    } catch (...) {
      // Nothing of a failed batch may come back at recovery.
      if (::ftruncate(s.logFd, before) == 0) ::fdatasync(s.logFd);
      ::lseek(s.logFd, 0, SEEK_END);
      throw;
    }
  }
  std::unique_lock lock(s.stateMu);
  std::unordered_map<const Segment*, roaring_bitmap_t*> changed;
  for (size_t i : logged) {
    const Op& op = ops[i];
    s.Install(op.kind, op.id, results[i].seqNo, results[i].version,
              op.kind == Op::kIndex ? op.source : std::string(), op.nested, changed);
  }
  s.Publish(changed);
  s.nextSeqNo = seqNo;
  if (!logged.empty()) s.dirty = true;
  size_t buffered = s.bufferBytes;
  lock.unlock();
  write.unlock();
  // A full buffer becomes a segment now, searchable at the next refresh,
  // written by this writer while the others go on. While another flush
  // runs the buffer may grow to twice the bound; beyond, writers wait.
  if (buffered >= s.flushBytes) {
    try {
      s.Flush(s.flushBytes, buffered >= 2 * s.flushBytes);
    } catch (const std::exception&) {
      // The batch is logged; the next flush tries again.
    }
  }
  return results;
}

std::optional<DocRead> Shard::Get(std::string_view id) const {
  const Impl& s = *impl_;
  std::shared_ptr<const Segment> segment;
  uint32_t ord;
  DocRead out;
  {
    std::shared_lock lock(s.stateMu);
    auto it = s.ids.find(std::string(id));
    if (it == s.ids.end() || it->second.deleted) return std::nullopt;
    const Loc& loc = it->second;
    out.version = loc.version;
    out.seqNo = loc.seqNo;
    if (!loc.segment) {
      out.source = (loc.sealed ? loc.sealed->docs : s.buffer)[loc.ord].source;
      return out;
    }
    for (const auto& e : s.segments)
      if (e.segment.get() == loc.segment) segment = e.segment;
    ord = loc.ord;
  }
  out.source = segment->Source(ord);
  return out;
}

void Shard::Refresh() {
  Impl& s = *impl_;
  uint64_t upTo;
  {
    std::lock_guard write(s.writeMu);
    upTo = s.nextSeqNo;
  }
  // Everything applied before upTo is in the segments once this flush
  // (or the one it waited for and the one after) is done.
  s.Flush();
  {
    std::unique_lock lock(s.stateMu);
    s.PublishSearchable();
  }
  std::lock_guard lock(s.refreshMu);
  s.refreshedUpTo = upTo;
  s.refreshed.notify_all();
}

uint64_t Shard::NextSeqNo() const {
  std::lock_guard write(impl_->writeMu);
  return impl_->nextSeqNo;
}

void Shard::WaitForRefresh(uint64_t seqNo) const {
  std::unique_lock lock(impl_->refreshMu);
  impl_->refreshed.wait(lock, [&] { return impl_->refreshedUpTo > seqNo; });
}

bool Shard::Merge(size_t mergeFactor, uint64_t maxMergedBytes) {
  Impl& s = *impl_;
  std::lock_guard one(s.mergeMu);
  // Merges work on the searchable snapshot: a document deleted since the
  // last refresh is still copied (searches see it until the next refresh),
  // and marked deleted in the merged segment's current bitmap.
  std::vector<SegmentView> picked;
  {
    std::shared_lock lock(s.stateMu);
    if (s.searchable->size() <= mergeFactor || mergeFactor < 2) return false;
    // Tiered: the smallest segments first, so that segments of like size
    // merge and a document is copied about log(n) times; a segment whose
    // live bytes reach the bound is left as it is.
    std::vector<std::pair<uint64_t, SegmentView>> bySize;
    for (const auto& v : *s.searchable) {
      uint64_t docs = v.segment->DocCount();
      uint64_t live = docs - roaring_bitmap_get_cardinality(v.deleted.get());
      bySize.push_back({docs ? v.segment->SizeBytes() * live / docs : 0, v});
    }
    std::stable_sort(bySize.begin(), bySize.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    for (const auto& [bytes, v] : bySize) {
      if (picked.size() == mergeFactor || total + bytes > maxMergedBytes) break;
      total += bytes;
      sizes.push_back(bytes);
      picked.push_back(v);
    }
    // A segment more than twice as large as the others picked with it
    // together stays out: once more segments than the factor are near the
    // bound, the smallest of them would otherwise be copied whole again for
    // every small segment a refresh writes, until it reaches the bound.
    while (picked.size() >= 2 && sizes.back() > 2 * (total - sizes.back())) {
      total -= sizes.back();
      sizes.pop_back();
      picked.pop_back();
    }
    if (picked.size() < 2) return false;
  }
  std::string name;
  {
    std::lock_guard write(s.writeMu);
    // A flush may have left out a picked segment meanwhile; the next
    // round picks again.
    for (const auto& v : picked)
      if (!s.EntryOf(v.segment.get())) return false;
    for (const auto& v : picked) s.merging.push_back(v.segment.get());
    name = "seg-" + std::to_string(s.nextSegment++) + ".sdb";
  }
  // Declared before the end's writer lock, so released after it.
  struct Merging {
    Impl& s;
    ~Merging() {
      std::lock_guard write(s.writeMu);
      s.merging.clear();
    }
  } merging{s};
  // The merged segment is written as it is read, a block of sources and a
  // piece of the search structures at a time, without re-analysing the
  // documents.
  uint64_t kept = 0;
  for (const auto& e : picked)
    kept += e.segment->DocCount() - roaring_bitmap_get_cardinality(e.deleted.get());
  SegmentWriter writer(s.dir, name, static_cast<uint32_t>(kept));
  std::vector<std::vector<int64_t>> newOrd(picked.size());
  int64_t next = 0;
  for (size_t p = 0; p < picked.size(); ++p) {
    const auto& e = picked[p];
    newOrd[p].assign(e.segment->DocCount(), -1);
    const auto& metas = e.segment->Docs();
    e.segment->ForEachSource([&](size_t ord, const std::string& source) {
      if (roaring_bitmap_contains(e.deleted.get(), static_cast<uint32_t>(ord))) return;
      newOrd[p][ord] = next++;
      const auto& m = metas[ord];
      writer.Add(m.id, m.version, m.seqNo, m.nested, source);
    });
  }
  std::vector<MergeSource> sources;
  for (const auto& e : picked) sources.push_back({&e.segment->Search(), e.deleted.get()});
  std::string search;
  MergeSearchData(sources, search, [&](std::string& piece) {
    writer.Append(piece);
    piece.clear();
  });
  writer.Append(search);
  search = {};
  auto merged = writer.Finish();
  const auto& mergedDocs = merged->Docs();
  std::lock_guard write(s.writeMu);
  {
    std::unique_lock lock(s.stateMu);
    // The merged segment's deletes: now (for writers) and as of the last
    // refresh (for searches); both only grew since the merge began.
    auto carry = [&](auto deletedOf) {
      roaring_bitmap_t* deleted = roaring_bitmap_create();
      for (size_t p = 0; p < picked.size(); ++p) {
        const roaring_bitmap_t* now = deletedOf(picked[p].segment.get());
        for (uint32_t ord = 0; ord < newOrd[p].size(); ++ord)
          if (newOrd[p][ord] >= 0 && roaring_bitmap_contains(now, ord))
            roaring_bitmap_add(deleted, static_cast<uint32_t>(newOrd[p][ord]));
      }
      roaring_bitmap_run_optimize(deleted);
      return NewBitmap(deleted);
    };
    Bitmap current = carry([&](const Segment* seg) { return s.EntryOf(seg)->deleted.get(); });
    Bitmap searched = carry([&](const Segment* seg) -> const roaring_bitmap_t* {
      for (const auto& v : *s.searchable)
        if (v.segment.get() == seg) return v.deleted.get();
      return nullptr;
    });
    for (size_t p = 0; p < picked.size(); ++p) {
      const Segment* old = picked[p].segment.get();
      for (uint32_t ord = 0; ord < newOrd[p].size(); ++ord) {
        if (newOrd[p][ord] < 0) continue;
        auto target = static_cast<uint32_t>(newOrd[p][ord]);
        auto it = s.ids.find(mergedDocs[target].id);
        if (it != s.ids.end() && it->second.segment == old && it->second.ord == ord) {
          it->second.segment = merged.get();
          it->second.ord = target;
        }
      }
    }
    auto isPicked = [&](const Segment* seg) {
      return std::any_of(picked.begin(), picked.end(),
                         [&](const SegmentView& p) { return p.segment.get() == seg; });
    };
    std::erase_if(s.segments, [&](const SegEntry& e) { return isPicked(e.segment.get()); });
    s.segments.push_back({merged, current});
    auto snap = std::make_shared<Snapshot>();
    for (const auto& v : *s.searchable)
      if (!isPicked(v.segment.get())) snap->push_back(v);
    snap->push_back({merged, searched});
    s.searchable = std::move(snap);
  }
  base::SyncDirectory(s.dir);
  s.Commit(s.committedNext, false);
  for (const auto& p : picked) p.segment->MarkObsolete();
  return true;
}

std::shared_ptr<const Snapshot> Shard::Searchable() const {
  std::shared_lock lock(impl_->stateMu);
  return impl_->searchable;
}

ShardStats Shard::Stats() const {
  const Impl& s = *impl_;
  ShardStats out;
  std::shared_lock lock(s.stateMu);
  out.segments = s.segments.size();
  for (const auto& e : s.segments) {
    const auto& metas = e.segment->Docs();
    for (uint32_t ord = 0; ord < metas.size(); ++ord) {
      uint64_t n = 1 + metas[ord].nested;
      if (roaring_bitmap_contains(e.deleted.get(), ord))
        out.deleted += n;
      else
        out.docs += n;
    }
    out.bytesOnDisk += e.segment->SizeBytes();
  }
  for (size_t i = 0; i < s.buffer.size(); ++i)
    if (!s.bufferDead[i]) out.docs += 1 + s.buffer[i].nested;
  for (const auto& sealed : s.sealed)
    for (size_t i = 0; i < sealed->docs.size(); ++i)
      if (!sealed->dead[i]) out.docs += 1 + sealed->docs[i].nested;
  std::error_code ec;
  out.bytesOnDisk += fs::file_size(s.dir / kLogFile, ec);
  return out;
}

}  // namespace searchdb::store
