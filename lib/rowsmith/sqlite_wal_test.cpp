// The SQLite write-ahead log under continuous writing with readers coming
// and going: it must be reset now and then, not grow with everything ever
// written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

namespace fs = std::filesystem;

uintmax_t FileSize(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(SqliteWal, StaysBoundedUnderWritesWithOverlappingReaders) {
  TestDatabase tdb("sqlite3");
  const auto& db = tdb.db();
  db->Pool().SetMaxIdleConns(8);
  const fs::path wal = tdb.dsn().substr(0, tdb.dsn().find('?')) + "-wal";
  db->Exec(Context{}, "CREATE TABLE blob_row (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");

  // Readers overlap one another, so that some read transaction is always
  // open, as under a busy server (searches, the indexer, status polls).
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(r));
      while (!stop) {
        auto tx = db->Begin(Context{}, TxOptions{.ReadOnly = true});
        int64_t n = 0;
        tx->Query(Context{}, n, "SELECT COUNT(*) FROM blob_row");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        tx->Commit();
        ++reads;
      }
    });
  }

  // About 200 MB through the log (each page twice) in commits of 200 kB.
  const std::string body(200 * 1024, 'x');
  uintmax_t largest = 0;
  for (int i = 0; i < 500; ++i) {
    auto tx = db->Begin(Context{});
    tx->Exec(Context{}, "INSERT INTO blob_row (body) VALUES (?)", {Bytes{body}});
    if (i > 0) tx->Exec(Context{}, "DELETE FROM blob_row WHERE id = ?", {int64_t(i)});
    tx->Commit();
    largest = std::max(largest, FileSize(wal));
  }
  stop = true;
  readers.clear();

  EXPECT_GT(reads.load(), 100) << "the readers did not overlap the writes";
  // Kept to tens of megabytes, where it used to hold all 200 MB written.
  EXPECT_LT(largest, uintmax_t(96) << 20) << "largest write-ahead log: " << largest << " bytes";
  int64_t rows = 0;
  db->Query(Context{}, rows, "SELECT COUNT(*) FROM blob_row");
  EXPECT_EQ(rows, 1);
}

}  // namespace
}  // namespace rowsmith::testing
