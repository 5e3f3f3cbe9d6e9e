#include "filecapture/filecapture.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include "base/error.h"

namespace filecapture {
namespace {

using namespace std::chrono_literals;

// A capture of a pipe that stands for the real stream; the pipe's content is
// read on a thread of its own so that the capture never waits on it.
class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    capture_ = NewCapture(fds[1]);
    ::close(fds[1]);  // the capture holds its own duplicate
    realReader_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        real_.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
  }
  void TearDown() override {
    if (capture_) CloseAndDrain();
  }

  void Write(const std::string& text) {
    ASSERT_EQ(::write(capture_->NewTarget, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }

  // Closes the writing end and waits for the reader to end; returns the held
  // lines and leaves what reached the real stream in real_.
  std::vector<std::string> CloseAndDrain() {
    ::close(capture_->NewTarget);
    // The capture is released (and its duplicate of the real stream closed)
    // once the reader has seen the end of the pipe.
    std::weak_ptr<Capture> weak = capture_;
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (weak.use_count() == 1) {  // the reader thread has stored all and let go
        lines = capture_->Lines();
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "capture reader did not end";
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    capture_.reset();
    realReader_.join();
    return lines;
  }

  std::shared_ptr<Capture> capture_;
  std::thread realReader_;
  std::string real_;
};

TEST_F(CaptureFixture, LinesReachRealStreamAndAreHeld) {
  Write("first\r\nsecond\n\nthird without line feed");
  const auto lines = CloseAndDrain();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"first\n", "second\n", "\n", "third without line feed\n"}));
  EXPECT_EQ(real_, "first\nsecond\n\nthird without line feed\n");
}

TEST_F(CaptureFixture, HoldsTheNewestLines) {
  std::string text;
  for (size_t i = 1; i <= Capture::kMaxLines + 1; ++i) text += "line " + std::to_string(i) + "\n";
  Write(text);
  const auto lines = CloseAndDrain();
  ASSERT_EQ(lines.size(), Capture::kMaxLines);
  EXPECT_EQ(lines.front(), "line 2\n");
  EXPECT_EQ(lines.back(), "line " + std::to_string(Capture::kMaxLines + 1) + "\n");
  EXPECT_EQ(real_, text);
}

TEST_F(CaptureFixture, LongLineIsCutOnlyInTheHeldCopy) {
  const std::string longLine(Capture::kMaxLineBytes * 2 + 10, 'x');
  // A line that exactly fits keeps its carriage return out of the held copy.
  const std::string fitting(Capture::kMaxLineBytes - 2, 'y');
  Write(longLine + "\r\n" + fitting + "\r\nafter\n");
  const auto lines = CloseAndDrain();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(Capture::kMaxLineBytes - 1, 'x') + "\n");
  EXPECT_EQ(lines[1], fitting + "\n");
  EXPECT_EQ(lines[2], "after\n");
  EXPECT_EQ(real_, longLine + "\n" + fitting + "\nafter\n");
}

TEST_F(CaptureFixture, ListenersGetLinesWithoutHoldingUpWriters) {
  auto roomy = std::make_shared<LineQueue>(100);
  auto full = std::make_shared<LineQueue>(1);
  // Lines go to the listeners in the order they registered: once the roomy
  // queue has a line, the full one has been offered it too.
  capture_->RegisterListener(full);
  capture_->RegisterListener(roomy);
  Write("a\nb\nc\n");
  for (const char* want : {"a\n", "b\n", "c\n"}) EXPECT_EQ(roomy->PopFor(10s), want);
  // The full queue kept its first line; the capture went on.
  EXPECT_EQ(full->PopFor(1s), "a\n");
  EXPECT_EQ(full->PopFor(10ms), std::nullopt);

  capture_->UnregisterListener(roomy);
  Write("d\n");
  EXPECT_EQ(full->PopFor(10s), "d\n");
  roomy->Close();
  EXPECT_EQ(roomy->Pop(), std::nullopt);  // nothing arrived after unregistering
  EXPECT_EQ(CloseAndDrain().size(), 4u);
}

TEST(NewCapture, FailureIsReported) {
  try {
    NewCapture(-1);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("Unable to start console capture: ", 0), 0u)
        << e.Message();
    EXPECT_NE(e.Unwrap(), nullptr);
  }
}

TEST(LineQueue, CloseDrainsThenEnds) {
  LineQueue q(2);
  EXPECT_TRUE(q.TryPush("1"));
  EXPECT_TRUE(q.TryPush("2"));
  EXPECT_FALSE(q.TryPush("3"));
  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    q.Close();
  });
  EXPECT_EQ(q.Pop(), "1");
  EXPECT_EQ(q.Pop(), "2");
  EXPECT_EQ(q.Pop(), std::nullopt);  // waits for Close
  closer.join();
  EXPECT_FALSE(q.TryPush("4"));
}

}  // namespace
}  // namespace filecapture
