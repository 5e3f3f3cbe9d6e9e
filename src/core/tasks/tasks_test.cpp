#include "core/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "core/global/context.h"

namespace vyro::tasks {
namespace {

using namespace std::chrono_literals;

// StopAll returns only once every task has ended: a task that waits for its
// stop token is asked to stop, one that ignores it is waited for, and one
// that fails neither ends the process nor keeps the others from running.
TEST(Tasks, StopAllStopsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  std::latch started(2);
  Go(global::Context(), "waits for stop", [&](std::stop_token stop) {
    started.count_down();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++ended;
  });
  Go(global::Context(), "ignores stop", [&](std::stop_token) {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    ++ended;
  });
  Go(global::Context(), "fails", [](std::stop_token) { throw base::Error("broken"); });
  Go(global::Context(), "faults", [](std::stop_token) { throw std::logic_error("fault"); });
  started.wait();
  StopAll();
  EXPECT_EQ(ended.load(), 2);
}

// A task that stops the others (a purge stops its instance) is not waited
// for by itself, and the tasks it started meanwhile are joined too.
TEST(Tasks, StopAllFromATaskSkipsThatTask) {
  std::atomic<bool> otherEnded{false};
  std::atomic<bool> stopperEnded{false};
  std::latch stopped(1);
  Go(global::Context(), "stopper", [&](std::stop_token) {
    Go(global::Context(), "other", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      otherEnded = true;
    });
    StopAll();
    EXPECT_TRUE(otherEnded.load());
    stopped.count_down();
    stopperEnded = true;
  });
  stopped.wait();
  StopAll();
  EXPECT_TRUE(stopperEnded.load());
}

}  // namespace
}  // namespace vyro::tasks
