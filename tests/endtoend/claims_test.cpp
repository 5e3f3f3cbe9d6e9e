// The claims of index-queue rows as processes meet them: a server killed
// while it saves and indexes, started again, finds what it acknowledged
// soon after, although the killed process left rows claimed; two servers
// on one SQLite file index every saved object exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

class Claims : public EndToEndBase {
 protected:
  // The rows of the index queue in the status, read beside the server.
  int64_t Claimed(rowsmith::DB& db) {
    int64_t n = 0;
    db.Query(rowsmith::Context{}, n, "SELECT COUNT(*) FROM index_queue WHERE status = 1");
    return n;
  }
  // Whether a worker holds claimed rows: rows in status 1 where claims are
  // written; where the process holds them in memory (alone on an SQLite
  // file), rows still queued after documents of a claim were indexed.
  bool InFlight(rowsmith::DB& db) {
    if (Claimed(db) > 0) return true;
    int64_t indexed = 0, queued = 0;
    db.Query(rowsmith::Context{}, indexed,
             "SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX'");
    db.Query(rowsmith::Context{}, queued, "SELECT COUNT(*) FROM index_queue");
    return indexed > 0 && queued > 0;
  }
};

// The workers claim again once per period (10 s) and the engine shows new
// documents at its next refresh (1 s).
constexpr auto kRecovery = std::chrono::seconds(11);
constexpr int kMostBatches = 16;  // books a search of 1,000 finds at once

TEST_P(Claims, AcknowledgedSavesAreFoundWithinAWorkerPeriodAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  for (int n = 0; n < kMostBatches * kBatch; ++n) {
    Book b;
    b.pool = kBookPools[n % kBookPools.size()];
    b.author = n % kAuthors;
    b.title = Word(n) + " " + Word(n / 10) + " " + UniqueWord(n);
    books_.push_back(b);
  }
  std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);

  std::mutex mu;
  std::set<int64_t> acknowledged;
  std::atomic<int> batches{0};
  std::atomic<bool> killed{false};
  std::thread saver([&] {
    Api api("http://127.0.0.1:" + std::to_string(port_));
    for (int start = 0; start < kMostBatches * kBatch && !killed; start += kBatch) {
      std::string body;
      for (int n = start; n < start + kBatch; ++n) {
        body += (body.empty() ? "" : ",") + BookJson(n, books_[n].title);
      }
      const Answer a = api.Do("POST", "/api/v1/db/book", root_, "[" + body + "]");
      if (a.status != 200) break;  // the kill
      const bj::value saved = a.Json();
      std::lock_guard lock(mu);
      for (const auto& o : Array(saved, "")) acknowledged.insert(Int(o, "book._id"));
      ++batches;
    }
  });
  // Killed as soon as a worker holds claimed rows, after a few saves.
  int64_t claimed = 0;
  while (batches < kMostBatches) {
    if (batches >= 2 && InFlight(*db)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  killed = true;
  server_->Signal(SIGKILL);
  server_->Wait();
  server_.reset();
  saver.join();
  ASSERT_TRUE(InFlight(*db)) << "the kill met no claimed row; saved batches: " << batches;
  db->Query(rowsmith::Context{}, claimed, "SELECT COUNT(*) FROM index_queue");
  ASSERT_FALSE(acknowledged.empty());

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto started = std::chrono::steady_clock::now();
  std::set<int64_t> found;
  const bool all = Eventually(
      [&] {
        found = SearchIds(root_);
        return std::includes(found.begin(), found.end(), acknowledged.begin(), acknowledged.end());
      },
      kRecovery + std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - started;
  std::set<int64_t> missing;
  std::set_difference(acknowledged.begin(), acknowledged.end(), found.begin(), found.end(),
                      std::inserter(missing, missing.end()));
  EXPECT_TRUE(all) << missing.size() << " of " << acknowledged.size()
                   << " acknowledged books not found; " << claimed << " rows queued at the kill";
  EXPECT_LE(took, kRecovery) << std::chrono::duration<double>(took).count() << " s";
  // Nothing stays claimed by the dead process.
  EXPECT_TRUE(Eventually([&] { return Claimed(*db) == 0; }, std::chrono::seconds(30)));
}

// Two servers on one database file, both indexing into one engine behind
// its HTTP front, while each saves its half of the books.
class SharedFile : public Claims {};

TEST_P(SharedFile, TwoServersIndexEveryObjectExactlyOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  // The second server's configuration: the first's on other ports.
  const uint16_t port2 = base::test::FreePortPair();
  std::string cfg = base::test::ReadFile(dir_ / "vyro.yml");
  for (const auto& [from, to] :
       {std::pair{port_ + 1, port2 + 1}, std::pair{int(port_), int(port2)}}) {
    const std::string f = "127.0.0.1:" + std::to_string(from),
                      t = "127.0.0.1:" + std::to_string(to);
    for (size_t at; (at = cfg.find(f)) != std::string::npos;) cfg.replace(at, f.size(), t);
  }
  std::ofstream(dir_ / "vyro2.yml") << cfg;
  Program second(dir_, "second", {"server", "-c", (dir_ / "vyro2.yml").string()});
  ASSERT_TRUE(second.WaitFor("VYRO started [ api@127.0.0.1:")) << second.Err();
  Api api2("http://127.0.0.1:" + std::to_string(port2));
  const std::string root2 = api2.Login("root", "root-secret-1");
  ASSERT_FALSE(root2.empty());

  constexpr int kHalfBatches = 6;
  for (int n = 0; n < 2 * kHalfBatches * kBatch; ++n) {
    Book b;
    b.pool = kBookPools[n % kBookPools.size()];
    b.author = n % kAuthors;
    b.title = Word(n) + " " + Word(n / 10) + " " + UniqueWord(n);
    books_.push_back(b);
  }
  std::mutex mu;
  std::set<int64_t> saved;
  auto saver = [&](const Api& api, const std::string& token, int first) {
    for (int batch = 0; batch < kHalfBatches; ++batch) {
      const int start = (first + batch) * kBatch;
      std::string body;
      for (int n = start; n < start + kBatch; ++n) {
        body += (body.empty() ? "" : ",") + BookJson(n, books_[n].title);
      }
      const Answer a = api.Do("POST", "/api/v1/db/book", token, "[" + body + "]");
      ASSERT_EQ(a.status, 200) << a.body;
      const bj::value json = a.Json();
      std::lock_guard lock(mu);
      for (const auto& o : Array(json, "")) saved.insert(Int(o, "book._id"));
    }
  };
  {
    Api api1("http://127.0.0.1:" + std::to_string(port_));
    std::jthread one(saver, std::cref(api1), root_, 0);
    std::jthread two(saver, std::cref(api2), root2, kHalfBatches);
  }
  ASSERT_EQ(saved.size(), static_cast<size_t>(2 * kHalfBatches * kBatch));
  std::shared_ptr<rowsmith::DB> db = rowsmith::Open("sqlite3", dsn_);
  ASSERT_TRUE(Eventually([&] {
    int64_t n = 0;
    db->Query(rowsmith::Context{}, n, "SELECT COUNT(*) FROM index_queue");
    return n == 0;
  }));
  // None lost: each server's search finds every book.
  for (const auto& [api, token] : {std::pair{api_.get(), root_}, std::pair{&api2, root2}}) {
    std::set<int64_t> found;
    EXPECT_TRUE(Eventually([&] {
      const Answer a = api->Do("POST", "/api/v1/search", token,
                               R"({"objecttypes": ["book"], "limit": 1000, "format": "short"})");
      found = BookIds(a.Json());
      return found == saved;
    })) << found.size()
        << " of " << saved.size() << " found";
  }
  // Exactly once: one document write, so one OBJECT_INDEX event, per book.
  std::vector<int64_t> twice;
  db->Query(rowsmith::Context{}, twice,
            "SELECT object_id FROM event WHERE type = 'OBJECT_INDEX' AND objecttype = 'book' "
            "GROUP BY object_id HAVING COUNT(*) <> 1");
  EXPECT_TRUE(twice.empty()) << twice.size() << " books indexed more than once";
  int64_t indexed = 0;
  db->Query(rowsmith::Context{}, indexed,
            "SELECT COUNT(DISTINCT object_id) FROM event WHERE type = 'OBJECT_INDEX' AND "
            "objecttype = 'book'");
  EXPECT_EQ(indexed, static_cast<int64_t>(saved.size()));
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(), 0) << second.Err();
}

INSTANTIATE_TEST_SUITE_P(Drivers, Claims,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);
INSTANTIATE_TEST_SUITE_P(Sqlite, SharedFile, testing::Values(Variant{"sqlite3", Road::kHttpFront}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
