/*
 * Exercises Lock and the ReleaseFunc it returns against a PostgreSQL test database, from one
 * thread, from two processes and from a crowd of threads. The tests watch the lock from outside:
 * through captured log lines, rows of the "lock" table, and the time a second caller is kept
 * waiting. Child processes report "locked" over a pipe-like line channel, so the parent starts
 * measuring only once the lock is really held.
 */
#include "db/dblock/dblock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/database/db_config.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"

namespace vyro::dblock {
namespace {

using database::testing::ChildProcess;
using database::testing::ScopedLogCapture;
using database::testing::TestDB;
using global::Context;
using Clock = std::chrono::steady_clock;

// Keeps the trace messages only, in log order, so that lines of other levels cannot disturb an
// exact comparison.
std::vector<std::string> TraceLines(const database::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    if (l.level == logging::Level::kTrace) out.push_back(l.message);
  }
  return out;
}

TEST(DBLock, NoOpWithoutPostgres) {
  // A copy, not a reference: the loop overwrites the global section, and the last line puts this
  // copy back for the tests that follow.
  const database::ConfigDB old = global::G().Config.Section(database::kDBSection);
  for (const char* driver : {"sqlite3", ""}) {
    SCOPED_TRACE(driver);
    global::G().Config.Section(database::kDBSection).Driver = driver;
    global::G().Config.Section(database::kDBSection).DSN = *driver ? "/nonexistent/dir/v.db" : "";
    ScopedLogCapture log;
    ReleaseFunc release = Lock(Context(), nullptr, "global");
    release();
    EXPECT_TRUE(log->Lines().empty());
  }
  global::G().Config.Section(database::kDBSection) = old;
}

TEST(DBLock, FirstUseCreatesTableAndRow) {
  TestDB db("postgres");
  ScopedLogCapture log;
  ReleaseFunc release = Lock(Context(), nullptr, "global");
  // The first attempt finds nothing to lock, so table and row are created and the attempt is
  // repeated; hence "Acquiring" appears twice but "Acquired" once.
  EXPECT_EQ(TraceLines(*log), (std::vector<std::string>{
                                  "Acquiring lock \"global\"...",
                                  "Created table \"lock\"",
                                  "Inserted \"global\" into \"lock\" table",
                                  "Acquiring lock \"global\"...",
                                  "Acquired lock \"global\"",
                              }));
  release();
  // A second release must be harmless. It still logs, which is why two "Released" lines are
  // expected, and the row stays in the table.
  release();
  EXPECT_EQ(log->Count("Released lock \"global\""), 2);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM \"lock\" WHERE name = 'global'"), 1);

  // Later uses find the row.
  Lock(Context(), &db.db(), "global")();
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM \"lock\""), 1);
}

TEST(DBLock, SerialisesTwoProcesses) {
  TestDB db("postgres");
  Lock(Context(), nullptr, "reindex")();  // the table exists before the race
  constexpr auto kHold = std::chrono::milliseconds(1500);

  ChildProcess child([&](int out) {
    ReleaseFunc release = Lock(Context(), nullptr, "reindex");
    ChildProcess::WriteLine(out, "locked");
    std::this_thread::sleep_for(kHold);
    release();
  });
  ASSERT_EQ(child.ReadLine(), "locked");
  // The child's hold began slightly earlier, so less than the full 1500 ms remains from here; the
  // limits below leave room for that.
  const auto start = Clock::now();

  // Another name is not blocked.
  Lock(Context(), &db.db(), "config")();
  // Half the hold is 750 ms; waiting for the child's lock would take about twice that.
  EXPECT_LT(Clock::now() - start, kHold / 2);

  ReleaseFunc release = Lock(Context(), &db.db(), "reindex");
  // Three quarters of the hold is 1125 ms.
  EXPECT_GE(Clock::now() - start, kHold * 3 / 4) << "acquired while the other process held it";
  release();
  EXPECT_EQ(child.Wait(), 0);
}

TEST(DBLock, KilledHolderFreesTheLock) {
  TestDB db("postgres");
  ChildProcess child([&](int out) {
    ReleaseFunc release = Lock(Context(), nullptr, "plugin_update");
    ChildProcess::WriteLine(out, "locked");
    // Far longer than the test should run: the child is killed in this sleep and never calls
    // release.
    std::this_thread::sleep_for(std::chrono::seconds(60));
  });
  ASSERT_EQ(child.ReadLine(), "locked");
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child.Pid(), SIGKILL);
  });
  const auto start = Clock::now();
  ReleaseFunc release = Lock(Context(), nullptr, "plugin_update");
  // The killer thread starts its 200 ms before the clock is read, so the measured wait can be a
  // little shorter; 150 ms allows for it.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  release();
  killer.join();
  child.Wait();
}

// Many tasks waiting for a lock must not take the connections that the
// holder needs for its work.
TEST(DBLock, WaitersLeaveThePoolToTheHolder) {
  TestDB db("postgres", /*maxOpenConns=*/5, /*maxIdleConns=*/1);  // main pool: 3
  ASSERT_EQ(global::G().DB->Pool().MaxOpenConns(), 3);
  db.Exec("CREATE TABLE work (n INTEGER)");
  // inside counts the threads in the critical section now, most is the peak of that count, done
  // the waiters that have finished.
  std::atomic<int> inside{0}, most{0}, done{0};
  auto critical = [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    // The holder's work needs connections of the main pool.
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(10));
    // The ten-second limit turns a starved pool into an exception instead of a test that hangs.
    database::ExecWriteTX(ctx,
                          [](database::Tx& tx) { tx.Exec("INSERT INTO work (n) VALUES (1)"); });
    cancel();
    --inside;
  };

  ReleaseFunc first = Lock(Context(), global::G().DB.get(), "config");
  std::vector<std::thread> waiters;
  // Eight waiters are more than the five connections in total, so they would exhaust the main pool
  // if each kept one of its three.
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      ReleaseFunc release = Lock(Context(), global::G().DB.get(), "config");
      critical();
      release();
      ++done;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(done, 0);
  // The main thread still holds the lock, so this insert runs while the waiters queue.
  EXPECT_NO_THROW(critical());
  first();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 1);
  // Eight inserts by the waiters and one by the first holder.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM work"), 9);
}

}  // namespace
}  // namespace vyro::dblock
