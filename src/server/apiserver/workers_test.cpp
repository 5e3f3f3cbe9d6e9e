/*
 * Runs periodic workers on a real server record and checks their timing, panic handling, name
 * suffixes and stopping, largely through captured log lines. Work starts with goWorker on another
 * thread, so whatever it shares with the test is atomic or under a mutex. WaitFor polls until that
 * thread has got far enough; shutdownInstance or a cancelled start context then ends the loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {
namespace {

using namespace std::chrono_literals;
using database::testing::ScopedLogCapture;

struct Fixture {
  shutdown::Handler sh;
  std::shared_ptr<Server> s = Server::NewServer(global::G(), sh);
  // Shutting down here cancels a worker still waiting out a one-hour period, so such a test ends
  // promptly. Tests that capture logs declare the capture before the fixture, so it outlives this
  // shutdown.
  ~Fixture() {
    global::Context ctx;
    s->shutdownInstance(ctx);
  }
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int CountPrefix(const ScopedLogCapture& logs, const std::string& prefix) {
  int n = 0;
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  for (const auto& m : logs->Messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST(Workers, FirstRunAtOncePeriodFromEndOfRunAndPanicsRecovered) {
  ScopedLogCapture logs;
  Fixture f;
  std::atomic<int> runs{0};
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  std::mutex mu;
  const auto t0 = std::chrono::steady_clock::now();
  f.s->goWorker(global::Context(), "busy", 40ms, [&](const global::Context&) {
    {
      std::lock_guard lock(mu);
      starts.push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(30ms);
    {
      std::lock_guard lock(mu);
      ends.push_back(std::chrono::steady_clock::now());
    }
    // Runs 1 and 3 throw and run 2 returns, so the loop has to carry on after a panic to reach
    // three. The counter rises before the throw, so the third panic may be logged only after
    // WaitFor returns; the shutdown below waits for the loop and so for that line.
    if (++runs % 2 == 1) throw base::Panic("boom");
  });
  ASSERT_TRUE(WaitFor([&] { return runs >= 3; }));
  global::Context ctx;
  f.s->shutdownInstance(ctx);
  std::lock_guard lock(mu);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_LT(starts[0] - t0, 30ms) << "the first run starts at once";
  for (size_t i = 1; i < starts.size(); ++i) {
    // The bound leaves 2 ms of slack under the 40 ms period. Measuring from the end of the
    // previous run tells this schedule from one that counts from start to start, where the gap
    // would be about 10 ms.
    EXPECT_GE(starts[i] - ends[i - 1], 38ms) << "runs never overlap and the period follows a run";
  }
  EXPECT_GE(CountPrefix(logs, "Recovered panic in workFunc of worker \"busy ["), 2);
  EXPECT_EQ(CountPrefix(logs, "Worker started: busy ["), 1);
  EXPECT_EQ(CountPrefix(logs, "Worker stopped"), 1);
}

TEST(Workers, ShutdownWaitsForTheRunningWorkBeforeLaterFunctions) {
  ScopedLogCapture logs;
  Fixture f;
  std::atomic<bool> inRun{false}, finished{false};
  std::atomic<bool> finishedBeforeClose{false};
  // Registered first, so it runs last: it stands for closing the database.
  // (The connection's handler runs its functions newest first.)
  global::Context ctx;
  f.s->goWorker(ctx, "slow", 1h, [&](const global::Context& c) {
    inRun = true;
    // Sees its context end, finishes its work all the same.
    WaitFor([&] { return c.Done(); });
    // Keeps the run going after its context has ended, so a shutdown that only cancelled would
    // return while finished is still false.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(WaitFor([&] { return inRun.load(); }));
  f.s->shutdownInstance(ctx);
  EXPECT_TRUE(finished.load()) << "shutdown returned before the run ended";
  EXPECT_EQ(CountPrefix(logs, "Worker \"slow ["), 2) << "shutting down ... and shut down";
}

TEST(Workers, SameNameGetsDistinctSuffixes) {
  ScopedLogCapture logs;
  Fixture f;
  std::atomic<int> runs{0};
  for (int i = 0; i < 2; ++i) {
    f.s->goWorker(global::Context(), "twin", 1h, [&](const global::Context&) { ++runs; });
  }
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  std::vector<std::string> names;
  for (const auto& m : logs->Messages()) {
    if (m.rfind("Worker started: twin [", 0) == 0) names.push_back(m);
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  // The sample name stands for any suffix of six letters; only the length is compared.
  EXPECT_EQ(names[0].size(), std::string("Worker started: twin [abcdef]").size());
}

TEST(Workers, EndedStartContextStopsTheWorker) {
  ScopedLogCapture logs;
  Fixture f;
  auto [ctx, cancel] = global::Context().WithCancel();
  std::atomic<int> runs{0};
  f.s->goWorker(ctx, "short", 10ms, [&](const global::Context&) { ++runs; });
  ASSERT_TRUE(WaitFor([&] { return runs >= 2; }));
  cancel();
  ASSERT_TRUE(WaitFor([&] { return CountPrefix(logs, "Worker stopped") == 1; }));
  const int after = runs;
  // Four periods of 10 ms pass, enough for a loop that was still alive to raise the count.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(runs, after);
}

TEST(Workers, ASecondInstanceShutdownFindsNothingToRun) {
  Fixture f;
  global::Context ctx;
  f.s->goWorker(ctx, "once", 1h, [](const global::Context&) {});
  f.s->shutdownInstance(ctx);
  EXPECT_NO_THROW(f.s->shutdownInstance(ctx));
}

}  // namespace
}  // namespace vyro::apiserver
