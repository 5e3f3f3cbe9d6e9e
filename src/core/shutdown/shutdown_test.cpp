/*
 * Runs real handlers against a process logger and a recovery log that the fixture replaces. Steps
 * note their names in ran_, logged errors arrive in the recorder, and recovered faults arrive in
 * recovered_. Comparing the three shows both the order of the functions and the path each failure
 * took.
 */
#include "core/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/recover.h"
#include "core/global/context.h"
#include "core/global/global.h"

namespace vyro::shutdown {
namespace {

using global::Context;

// Keeps the error lines of the process logger, as "message|error".
class Recorder : public logging::LogWriter {
 public:
  // The value of an "error" field must be held as a string, otherwise std::get throws.
  void Write(const logging::LogEntry& e) override {
    std::string line(e.message);
    for (const auto& f : e.fields) {
      if (f.key == "error") line += "|" + std::get<std::string>(f.value);
    }
    if (e.level == logging::Level::kError) lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// Both sinks are process-wide, so they are swapped in before each test and put back after it. The
// recovery callback captures this and must not outlive the fixture.
class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLogger_ = global::G().Logger;
    global::G().Logger = logging::Logger(rec_, logging::Level::kInfo);
    base::SetRecoverLog([this](base::RecoverLevel, std::string_view message, std::string_view) {
      recovered_.emplace_back(message);
    });
  }
  void TearDown() override {
    global::G().Logger = savedLogger_;
    base::SetRecoverLog({});
  }
  // A function that records its name when it runs.
  Func Step(std::string name) {
    // Takes the name by value, because the step runs after Step has returned.
    return [this, name](Context&) { ran_.push_back(name); };
  }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  logging::Logger savedLogger_;
  std::vector<std::string> ran_;
  std::vector<std::string> recovered_;
};

// The two kinds are registered interleaved, to show that each list keeps its own order and that Y
// and X wait for A.
TEST_F(ShutdownTest, RunsNewestFirstThenTheAfterShutdownFunctions) {
  Handler h;
  h.AfterShutdown(Step("X"));
  h.OnShutdown(Step("A"));
  h.OnShutdown(Step("B"));
  h.AfterShutdown(Step("Y"));
  h.OnShutdown(Step("C"));
  Context ctx;
  h.Shutdown(ctx);
  EXPECT_EQ(ran_, (std::vector<std::string>{"C", "B", "A", "Y", "X"}));
  EXPECT_TRUE(rec_->lines.empty());
}

// B is the second of three registered functions, hence 2/3, although it also happens to run
// second. The failing after-shutdown function is counted in its own list, hence 1/1.
TEST_F(ShutdownTest, LogsErrorsWithTheirPositionAndGoesOn) {
  Handler h;
  h.OnShutdown(Step("A"));
  h.OnShutdown([this](Context&) {
    ran_.push_back("B");
    throw base::Wrap(base::Error("refused"), "Close database failed");
  });
  h.OnShutdown(Step("C"));
  h.AfterShutdown([](Context&) { throw base::Error("late"); });
  Context ctx;
  h.Shutdown(ctx);
  EXPECT_EQ(ran_, (std::vector<std::string>{"C", "B", "A"}));
  ASSERT_EQ(rec_->lines.size(), 2u);
  // The line starts with the handler's address, which differs between runs, so a pattern stands in
  // for it.
  const std::string addr = "0x[0-9a-f]+";
  EXPECT_TRUE(std::regex_match(
      rec_->lines[0],
      std::regex(addr + " shutdown func error 2/3\\|Close database failed: refused")))
      << rec_->lines[0];
  EXPECT_TRUE(
      std::regex_match(rec_->lines[1], std::regex(addr + " After shutdown func error 1/1\\|late")))
      << rec_->lines[1];
  // A plain base::Error is returned by the guard and so never reaches the recovery log.
  EXPECT_TRUE(recovered_.empty());
}

TEST_F(ShutdownTest, RecoversPanicsWithoutAnErrorLine) {
  Handler h;
  h.OnShutdown(Step("A"));
  h.OnShutdown([](Context&) { throw base::Panic("nil handle"); });
  h.OnShutdown([](Context&) { throw std::logic_error("broken"); });
  h.AfterShutdown(Step("X"));
  Context ctx;
  h.Shutdown(ctx);
  EXPECT_EQ(ran_, (std::vector<std::string>{"A", "X"}));
  EXPECT_TRUE(rec_->lines.empty());
  ASSERT_EQ(recovered_.size(), 2u);
  // The logic_error was registered last and therefore runs first. rfind with position 0 tests only
  // the start of the message, so text after it is allowed.
  EXPECT_EQ(recovered_[0].rfind("Panic: broken", 0), 0u) << recovered_[0];
  EXPECT_EQ(recovered_[1].rfind("Panic: nil handle", 0), 0u) << recovered_[1];
}

TEST_F(ShutdownTest, RunsOnceAndIgnoresMissingFunctions) {
  Handler h;
  // A null pointer and a default-made Func both convert to an empty function, which registration
  // drops; the first Shutdown then has nothing to run.
  h.OnShutdown(nullptr);
  h.AfterShutdown(Func());
  Context ctx = Context::Background();
  h.Shutdown(ctx);
  EXPECT_TRUE(ran_.empty());
  try {
    h.Shutdown(ctx);
    FAIL() << "second shutdown";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Message(), "Unable to shutdown already shutting down Handler.");
  }
}

TEST_F(ShutdownTest, PassesTheContextToEveryFunction) {
  Handler h;
  std::vector<std::string> seen;
  // The lambda is copied into both lists, but each copy refers to the same seen, which must live
  // until Shutdown returns.
  auto record = [&seen](Context& c) { seen.push_back(c.Get(global::kLogEnvKey)); };
  h.OnShutdown(record);
  h.AfterShutdown(record);
  Context ctx = global::WithLogEnv(Context(), "server");
  h.Shutdown(ctx);
  EXPECT_EQ(seen, (std::vector<std::string>{"server", "server"}));
}

}  // namespace
}  // namespace vyro::shutdown
