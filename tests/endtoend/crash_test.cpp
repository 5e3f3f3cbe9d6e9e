// A server killed while it saves and indexes, started again: what it
// acknowledged is found by search soon after, although the killed process
// left index-queue rows claimed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

class Crash : public EndToEndBase {
 protected:
  // The rows of the index queue in the status, read beside the server.
  int64_t Claimed(rowsmith::DB& db) {
    int64_t n = 0;
    db.Query(rowsmith::Context{}, n, "SELECT COUNT(*) FROM index_queue WHERE status = 1");
    return n;
  }
};

// The workers claim again once per period (10 s) and the engine shows new
// documents at its next refresh (1 s).
constexpr auto kRecovery = std::chrono::seconds(11);
constexpr int kMostBatches = 16;  // books a search of 1,000 finds at once

TEST_P(Crash, AcknowledgedSavesAreFoundWithinAWorkerPeriodAfterAKill) {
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
    if (batches >= 2 && Claimed(*db) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  killed = true;
  server_->Signal(SIGKILL);
  server_->Wait();
  server_.reset();
  saver.join();
  claimed = Claimed(*db);
  ASSERT_GT(claimed, 0) << "the kill met no claimed row; saved batches: " << batches;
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
                   << " acknowledged books not found; " << claimed << " rows claimed at the kill";
  EXPECT_LE(took, kRecovery) << std::chrono::duration<double>(took).count() << " s";
  // Nothing stays claimed by the dead process.
  EXPECT_TRUE(Eventually([&] { return Claimed(*db) == 0; }, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Drivers, Crash,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
