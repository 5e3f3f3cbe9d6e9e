/*
 * Sends the recovery log into vectors and runs the guard on bodies that throw different types. The
 * tests compare what the handler receives with what is logged, since the two differ for ordinary
 * errors. The log destination is shared by the whole process, so the fixture installs it before
 * each test and removes it afterwards.
 */
#include "base/recover.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Collects the recovery log for one test.
class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRecoverLog([this](RecoverLevel level, std::string_view message, std::string_view stack) {
      // The three vectors grow together, so one index names the same log line in each. The texts
      // are copied because the views are only lent for the call.
      levels_.push_back(level);
      lines_.emplace_back(message);
      stacks_.emplace_back(stack);
    });
  }
  // The installed function holds a pointer to this fixture, so it must be gone before the fixture
  // is destroyed.
  void TearDown() override { SetRecoverLog({}); }
  std::string FirstLine() const { return lines_.empty() ? "" : lines_[0]; }
  std::vector<std::string> lines_;
  std::vector<std::string> stacks_;
  std::vector<RecoverLevel> levels_;
};

TEST_F(RecoverTest, HandsTheFailureToTheHandler) {
  // A thrown Error reaches the handler as it is, "db gone", while the log puts "Panic: " in front.
  // For a Panic or a thrown text both sides carry the prefix.
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string handlerGets;
    std::string logged;
  } cases[] = {
      {"panic", [] { throw Panic("boom"); }, "Panic: boom", "Panic: boom"},
      {"text", [] { throw "plain text"; }, "Panic: plain text", "Panic: plain text"},
      {"error", [] { throw Error("db gone"); }, "db gone", "Panic: db gone"},
      {"std", [] { throw std::out_of_range("index 3"); }, "index 3", "Panic: index 3"},
      {"other", [] { throw 42; }, "Panic: unknown exception", "Panic: unknown exception"},
  };
  for (const auto& c : cases) {
    // Without the clear, FirstLine would keep returning the line of the first case.
    lines_.clear();
    std::string got = "not called";
    Recover(c.body, [&](const Error& e) { got = e.Message(); });
    EXPECT_EQ(got, c.handlerGets) << c.name;
    EXPECT_EQ(FirstLine(), c.logged) << c.name;
  }
}

TEST_F(RecoverTest, KeepsTheThrownErrorItself) {
  class Typed : public ErrorBase<Typed> {
   public:
    using ErrorBase::ErrorBase;
  };
  bool typed = false;
  // As finds Typed only if the copy made by the guard keeps the dynamic type; a copy sliced down
  // to Error would give nullptr.
  Recover([] { throw Typed("t"); }, [&](const Error& e) { typed = As<Typed>(e) != nullptr; });
  EXPECT_TRUE(typed);
  // A Panic stays reachable as the cause of "Panic: ...".
  bool panic = false;
  Recover([] { throw Panic("p"); }, [&](const Error& e) { panic = As<Panic>(e) != nullptr; });
  EXPECT_TRUE(panic);
}

TEST_F(RecoverTest, NormalEndAndHandlerFailures) {
  bool called = false;
  Recover([] {}, [&](const Error&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(lines_.empty());

  Recover([] { throw Panic("no handler"); });
  EXPECT_EQ(FirstLine(), "Panic: no handler");
  // The stack travels as its own argument, so the message must stay a single line.
  EXPECT_EQ(lines_[0].find('\n'), std::string::npos) << lines_[0];
  EXPECT_NE(stacks_[0].find("  "), std::string::npos) << "a stack trace comes with it";
}

TEST_F(RecoverTest, StopsAFailureInsideTheHandler) {
  std::string got;
  Recover([] { throw Panic("body"); },
          [&](const Error& e) {
            got = e.Message();
            throw Panic("handler");
          });
  EXPECT_EQ(got, "Panic: body");
  // One line for the body's failure and two for the handler's: first its text at error level
  // without a stack, then the stack at debug level.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(FirstLine(), "Panic: body");
  EXPECT_EQ(levels_[1], RecoverLevel::kError);
  EXPECT_EQ(lines_[1], "Panic inside recover: handler");
  EXPECT_EQ(stacks_[1], "");
  EXPECT_EQ(levels_[2], RecoverLevel::kDebug);
  EXPECT_FALSE(stacks_[2].empty());
}

}  // namespace
}  // namespace base
