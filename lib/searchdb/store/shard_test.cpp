#include "searchdb/store/shard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "searchdb/base/error.h"
#include "searchdb/store/search_index.h"
#include "searchdb/store/segment.h"

namespace searchdb::store {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() /
                  ("searchdb-shard-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  ~TempDir() { fs::remove_all(path); }
};

std::vector<Op> Docs(int from, int to) {
  std::vector<Op> ops;
  for (int i = from; i < to; ++i)
    ops.push_back(
        {Op::kIndex, "d" + std::to_string(i), R"({"i":)" + std::to_string(i) + "}", false, 0});
  return ops;
}

void Corrupt(const fs::path& file, std::streamoff at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char c;
  f.get(c);
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x5a));
}

TEST(ShardTest, RefusesDamagedFiles) {
  struct Case {
    const char* file;
    std::streamoff at;  // negative: from the end
    const char* says;
  } cases[] = {
      {"seg-1.sdb", 40, "damaged (checksum mismatch)"},
      {"seg-1.sdb", 4, "has format"},
      {"manifest", 30, "damaged (checksum mismatch)"},
      {"manifest", 0, "damaged (not a manifest)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      auto shard = Shard::Open(dir.path);
      shard->Apply(Docs(0, 100));
      shard->Refresh();
    }
    Corrupt(dir.path / c.file, c.at);
    try {
      Shard::Open(dir.path);
      ADD_FAILURE() << c.file << " at " << c.at << " was accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Status(), 500);
      EXPECT_NE(e.Reason().find(c.says), std::string::npos) << c.file << ": " << e.Reason();
    }
  }
}

TEST(ShardTest, TornLogTailIsDroppedAndTheRestReplayed) {
  TempDir dir;
  {
    auto shard = Shard::Open(dir.path);
    shard->Apply(Docs(0, 10));
    auto r = shard->Apply(
        {{Op::kDelete, "d3", "", false, 0}, {Op::kIndex, "d4", R"({"i":44})", false, 0}});
    EXPECT_EQ(r[0].result, "deleted");
    EXPECT_EQ(r[1].version, 2u);
  }
  // Half a record, as a crash in the middle of a write leaves it.
  std::ofstream(dir.path / "translog", std::ios::app | std::ios::binary)
      << std::string("\x40\0\0\0\x01\x02", 6);
  auto shard = Shard::Open(dir.path);
  EXPECT_FALSE(shard->Get("d3"));
  ASSERT_TRUE(shard->Get("d4"));
  EXPECT_EQ(shard->Get("d4")->source, R"({"i":44})");
  EXPECT_EQ(shard->Get("d4")->version, 2u);
  EXPECT_EQ(shard->Stats().docs, 9u);
  // The log goes on cleanly after the cut.
  shard->Apply(Docs(10, 11));
  shard.reset();
  EXPECT_TRUE(Shard::Open(dir.path)->Get("d10"));
}

TEST(ShardTest, MergesCarryOverDeletesMadeMeanwhile) {
  TempDir dir;
  auto shard = Shard::Open(dir.path);
  for (int s = 0; s < 10; ++s) {
    shard->Apply(Docs(s * 2000, (s + 1) * 2000));
    shard->Refresh();
  }
  ASSERT_EQ(shard->Stats().segments, 10u);
  std::thread merge([&] { EXPECT_TRUE(shard->Merge()); });
  // Deletes and overwrites while the merge copies.
  uint64_t deleted = 0;
  for (int i = 0; i < 20000; i += 7) {
    deleted += i % 2;
    if (i % 2)
      shard->Apply({{Op::kDelete, "d" + std::to_string(i), "", false, 0}});
    else
      shard->Apply({{Op::kIndex, "d" + std::to_string(i), R"({"new":1})", false, 0}});
  }
  merge.join();
  shard->Refresh();
  auto verify = [](const Shard& s) {
    for (int i = 0; i < 20000; ++i) {
      auto d = s.Get("d" + std::to_string(i));
      if (i % 7 == 0 && i % 2) {
        EXPECT_FALSE(d) << i;
      } else if (i % 7 == 0) {
        ASSERT_TRUE(d) << i;
        EXPECT_EQ(d->source, R"({"new":1})") << i;
        EXPECT_EQ(d->version, 2u) << i;
      } else {
        ASSERT_TRUE(d) << i;
        EXPECT_EQ(d->source, R"({"i":)" + std::to_string(i) + "}") << i;
      }
    }
  };
  verify(*shard);
  auto stats = shard->Stats();
  EXPECT_LT(stats.segments, 10u);
  EXPECT_EQ(stats.docs, 20000u - deleted);
  shard.reset();
  verify(*Shard::Open(dir.path));
  // Merged-away segment files are gone.
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir.path))
    files += f.path().filename().string().rfind("seg-", 0) == 0;
  EXPECT_EQ(files, Shard::Open(dir.path)->Stats().segments);
}

// A segment whose documents were all replaced or deleted leaves the
// commit and, at the refresh that shows what replaced them, the searches;
// its file goes, and a merge that reads it keeps it until the merge ends.
TEST(ShardTest, SegmentsWithEveryDocumentDeletedAreLeftOut) {
  TempDir dir;
  auto shard = Shard::Open(dir.path);
  shard->Apply(Docs(0, 100));
  shard->Refresh();
  shard->Apply(Docs(100, 200));
  shard->Refresh();
  auto before = shard->Searchable();
  ASSERT_EQ(before->size(), 2u);
  // Every document of the first segment again, one deleted instead.
  std::vector<Op> again = Docs(1, 100);
  again.push_back({Op::kDelete, "d0", "", false, 0});
  shard->Apply(again);
  EXPECT_EQ(shard->Searchable()->size(), 2u);
  shard->Refresh();
  auto after = shard->Searchable();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_NE((*after)[0].segment, (*before)[0].segment);
  EXPECT_EQ(shard->Stats().segments, 2u);
  EXPECT_EQ(shard->Stats().docs, 199u);
  EXPECT_FALSE(shard->Get("d0"));
  EXPECT_EQ(shard->Get("d1")->version, 2u);
  // The file goes once no snapshot holds the segment.
  const std::string gone = (*before)[0].segment->Name();
  before.reset();
  EXPECT_FALSE(fs::exists(dir.path / gone));
  shard.reset();
  shard = Shard::Open(dir.path);
  EXPECT_EQ(shard->Stats().segments, 2u);
  EXPECT_EQ(shard->Stats().docs, 199u);
  EXPECT_EQ(shard->Get("d1")->version, 2u);
  EXPECT_FALSE(shard->Get("d0"));

  // Ten segments, merged while the smallest ones lose all their documents.
  for (int s = 0; s < 10; ++s) {
    shard->Apply(Docs(1000 + s * 50, 1000 + (s + 1) * 50));
    shard->Refresh();
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop; ++round) {
      shard->Apply(Docs(1000, 1500));
      shard->Refresh();
    }
  });
  for (int i = 0; i < 20; ++i) shard->Merge();
  stop = true;
  writer.join();
  shard->Refresh();
  EXPECT_EQ(shard->Stats().docs, 699u);
  for (int i = 1000; i < 1500; ++i) ASSERT_TRUE(shard->Get("d" + std::to_string(i))) << i;
  shard.reset();
  shard = Shard::Open(dir.path);
  EXPECT_EQ(shard->Stats().docs, 699u);
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir.path))
    files += f.path().filename().string().rfind("seg-", 0) == 0;
  EXPECT_EQ(files, shard->Stats().segments);
}

TEST(ShardTest, MergesLeaveSegmentsBeyondTheBoundAlone) {
  TempDir dir;
  auto shard = Shard::Open(dir.path);
  for (int s = 0; s < 2; ++s) {
    shard->Apply(Docs(s * 5000, (s + 1) * 5000));
    shard->Refresh();
  }
  for (int s = 0; s < 2; ++s) {
    shard->Apply(Docs(10000 + s * 100, 10100 + s * 100));
    shard->Refresh();
  }
  auto big = std::min(fs::file_size(dir.path / "seg-1.sdb"), fs::file_size(dir.path / "seg-2.sdb"));
  auto small = fs::file_size(dir.path / "seg-3.sdb") + fs::file_size(dir.path / "seg-4.sdb");
  // Three of four segments would merge; within the bound only the two small ones.
  EXPECT_FALSE(shard->Merge(3, small - 1));
  EXPECT_TRUE(shard->Merge(3, big - 1));
  EXPECT_FALSE(shard->Merge(3, big - 1));
  EXPECT_TRUE(fs::exists(dir.path / "seg-1.sdb"));
  EXPECT_TRUE(fs::exists(dir.path / "seg-2.sdb"));
  EXPECT_EQ(shard->Stats().segments, 3u);
  EXPECT_EQ(shard->Stats().docs, 10200u);
}

TEST(ShardTest, MergesLeaveASegmentFarLargerThanTheOthersPickedAlone) {
  TempDir dir;
  auto shard = Shard::Open(dir.path);
  // Two large segments, then small ones written one refresh at a time.
  for (int s = 0; s < 2; ++s) {
    shard->Apply(Docs(s * 5000, (s + 1) * 5000));
    shard->Refresh();
  }
  auto small = [&, next = 10000]() mutable {
    shard->Apply(Docs(next, next + 100));
    shard->Refresh();
    next += 100;
  };
  small();
  // Three segments over a factor of two: the two smallest would be the
  // large one and the small one, which would copy the large one whole.
  EXPECT_FALSE(shard->Merge(2));
  EXPECT_EQ(shard->Stats().segments, 3u);
  small();
  EXPECT_TRUE(shard->Merge(2));
  EXPECT_FALSE(shard->Merge(2));
  EXPECT_TRUE(fs::exists(dir.path / "seg-1.sdb"));
  EXPECT_TRUE(fs::exists(dir.path / "seg-2.sdb"));
  EXPECT_EQ(shard->Stats().segments, 3u);
  EXPECT_EQ(shard->Stats().docs, 10200u);
}

TEST(ShardTest, AFullBufferIsWrittenBeforeTheRefreshButSearchedAfterIt) {
  TempDir dir;
  auto shard = Shard::Open(dir.path);
  std::vector<Op> ops;
  const std::string filler(1000, 'x');
  for (int i = 0; i < 40000; ++i)
    ops.push_back({Op::kIndex, "d" + std::to_string(i), R"({"t":")" + filler + R"("})", false, 0});
  shard->Apply(ops);
  EXPECT_EQ(shard->Stats().segments, 1u);
  EXPECT_TRUE(shard->Searchable()->empty());
  EXPECT_TRUE(shard->Get("d39999"));
  shard->Refresh();
  EXPECT_EQ(shard->Searchable()->size(), 1u);
  shard.reset();
  // Committed: the log holds nothing of it any more.
  EXPECT_EQ(fs::file_size(dir.path / "translog"), 8u);
  EXPECT_EQ(Shard::Open(dir.path)->Stats().docs, 40000u);
}

// Sources read from a segment come from their own block whatever the
// order, from several threads at once, also when more blocks are asked for
// than the segment keeps at hand.
TEST(ShardTest, SegmentSourcesReadBackInAnyOrder) {
  TempDir dir;
  auto shard = Shard::Open(dir.path);
  std::vector<Op> ops;
  for (int i = 0; i < 3000; ++i)
    ops.push_back({Op::kIndex, "d" + std::to_string(i),
                   R"({"i":)" + std::to_string(i) + R"(,"pad":")" +
                       std::string(200, static_cast<char>('a' + i % 26)) + R"("})",
                   false, 0});
  shard->Apply(ops);
  shard->Refresh();
  std::vector<std::jthread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int k = 0; k < 3000; ++k) {
        size_t i = t % 2 ? rng() % ops.size() : (k * 7919u) % ops.size();
        auto d = shard->Get(ops[i].id);
        if (!d || d->source != ops[i].source) ++wrong;
      }
    });
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

// Writers go on while a full buffer is written as a segment: what they
// replace or delete in the buffer being written must end deleted in its
// segment, what they log meanwhile must stay in the log, and both must
// hold after a reopen.
TEST(ShardTest, WritesDuringAFlushLandInTheRightPlace) {
  TempDir dir;
  const std::string filler(2000, 'x');
  constexpr int kDocs = 60000;                // about 120 MB of sources: several flushes
  std::map<std::string, std::string> expect;  // id -> source ("" deleted)
  auto check = [&](Shard& s, const char* when) {
    uint64_t live = 0;
    for (const auto& [id, source] : expect) {
      auto got = s.Get(id);
      ASSERT_EQ(static_cast<bool>(got), !source.empty()) << id << " " << when;
      if (got) {
        ++live;
        EXPECT_EQ(got->source, source) << id << " " << when;
      }
    }
    EXPECT_EQ(s.Stats().docs, live) << when;
  };
  {
    auto shard = Shard::Open(dir.path);
    std::mutex mu;
    std::atomic<int> written{0};
    std::jthread loader([&] {
      for (int i = 0; i < kDocs; i += 1000) {
        std::vector<Op> ops;
        for (int j = i; j < i + 1000; ++j)
          ops.push_back({Op::kIndex, "d" + std::to_string(j), R"({"v":0,"t":")" + filler + R"("})",
                         false, 0});
        shard->Apply(ops);
        std::lock_guard lock(mu);
        for (const auto& op : ops) expect[op.id] = op.source;
        written = i + 1000;
      }
    });
    // A second loader, so that two buffers are written at once.
    std::jthread other([&] {
      for (int i = 0; i < kDocs / 2; i += 1000) {
        std::vector<Op> ops;
        for (int j = i; j < i + 1000; ++j)
          ops.push_back(
              {Op::kIndex, "e" + std::to_string(j), R"({"e":")" + filler + R"("})", false, 0});
        shard->Apply(ops);
        std::lock_guard lock(mu);
        for (const auto& op : ops) expect[op.id] = op.source;
      }
    });
    // Updates and deletes of documents written a moment ago, most of them
    // still in a buffer, from another writer.
    std::mt19937 rng(5);
    for (int round = 1; written < kDocs; ++round) {
      int upTo = written;
      if (upTo == 0) continue;
      std::vector<Op> ops;
      for (int k = 0; k < 50; ++k) {
        std::string id =
            "d" + std::to_string(std::max(0, upTo - 1 - static_cast<int>(rng() % 3000)));
        if (rng() % 2)
          ops.push_back({Op::kIndex, id, R"({"v":)" + std::to_string(round) + "}", false, 0});
        else
          ops.push_back({Op::kDelete, id, "", false, 0});
      }
      shard->Apply(ops);
      std::lock_guard lock(mu);
      for (const auto& op : ops) expect[op.id] = op.kind == Op::kIndex ? op.source : "";
    }
    loader.join();
    other.join();
    check(*shard, "while open");
  }
  // Closed without a refresh: what the last buffers held comes back from
  // the log.
  auto shard = Shard::Open(dir.path);
  EXPECT_GT(shard->Stats().segments, 1u);
  check(*shard, "after the reopen");
  shard->Refresh();
  check(*shard, "after the refresh");
  shard.reset();
  shard = Shard::Open(dir.path);
  check(*shard, "after the second reopen");
}

// Builds segments without fields; the first buffer's build waits until the
// test opens the gate, so that a later buffer is written before it.
class GatedIndexer : public Indexer {
 public:
  void Add(SearchBuilder& builder, const std::vector<const StoredDoc*>& docs) const override {
    std::unique_lock lock(mu_);
    if (builds_++ == 0) {
      firstWaiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    changed_.notify_all();
    for (size_t i = 0; i < docs.size(); ++i) builder.BeginDoc("");
  }
  void WaitFor(int builds) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return builds_ >= builds && firstWaiting_; });
  }
  void Open() const {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int builds_ = 0;
  mutable bool firstWaiting_ = false, open_ = false;
};

// Two buffers written at once commit in the order they were taken: while
// the first is still being written, the second, already written, must
// neither cut the first one's records from the log nor name a manifest
// without it. A crash then (a copy of the folder) keeps every document,
// and so does the end of both.
TEST(ShardTest, FlushesCommitInTheOrderTheyTookTheirBuffers) {
  TempDir dir, crashed;
  auto indexer = std::make_shared<GatedIndexer>();
  auto shard = Shard::Open(dir.path, indexer, {.bufferBytes = 1 << 20});
  shard->Apply(Docs(0, 100));
  std::jthread first([&] { shard->Refresh(); });
  indexer->WaitFor(1);
  shard->Apply(Docs(100, 200));
  std::jthread second([&] { shard->Refresh(); });
  indexer->WaitFor(2);
  // The second flush has built its segment; give a wrong commit time to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::copy(dir.path, crashed.path, fs::copy_options::recursive);
  indexer->Open();
  first.join();
  second.join();
  auto all = [](Shard& s, const char* when) {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(s.Get("d" + std::to_string(i))) << i << " " << when;
    EXPECT_EQ(s.Stats().docs, 200u) << when;
  };
  all(*shard, "after both flushes");
  shard.reset();
  all(*Shard::Open(dir.path), "after a reopen");
  all(*Shard::Open(crashed.path), "after a crash between the two commits");
}

}  // namespace
}  // namespace searchdb::store
