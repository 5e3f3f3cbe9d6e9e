// filecapture: diverts a console stream of the process through a pipe, so
// that its lines stay available to the inspector.
//
// Contract: NewCapture(fd) keeps its own duplicate of fd as the real stream
// and starts one reader thread for the capture's whole life. The caller then
// points its stream at NewTarget (dup2(capture->NewTarget, STDERR_FILENO)).
// The reader copies every line to the real stream, holds the newest
// kMaxLines lines and offers each line to the registered listener queues.
// The reader never waits for a listener: a line that finds a listener's
// queue full is dropped for that listener, so writers of the captured stream
// are never held up by a slow listener. The reader ends when every copy of
// NewTarget is closed. All members may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace filecapture {

// A bounded queue of lines between the capture's reader and one listener.
class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity) {}

  // Puts a line in without waiting; false when the queue is full or closed.
  bool TryPush(std::string line);
  // Takes the oldest line, waiting for one; empty once the queue is closed
  // and drained.
  std::optional<std::string> Pop();
  // As Pop, waiting at most the time-out; empty on time-out too.
  std::optional<std::string> PopFor(std::chrono::milliseconds timeout);
  // Lets Pop return the lines left and then end.
  void Close();

 private:
  const size_t capacity_;
  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

class Capture {
 public:
  // The number of lines held.
  static constexpr size_t kMaxLines = 10000;
  // The longest line held, line feed included; the real stream gets every
  // line whole.
  static constexpr size_t kMaxLineBytes = 65536;

  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  // The writing end of the pipe, owned by the user of the capture.
  const int NewTarget;

  // From now on every captured line is offered to the queue.
  void RegisterListener(std::shared_ptr<LineQueue> queue);
  // After this returns no line is put into the queue.
  void UnregisterListener(const std::shared_ptr<LineQueue>& queue);
  // Points fd (the captured stream) back at the real stream, closes
  // NewTarget and waits, at most the limit, until the reader has copied
  // every line written so far. For the process's way out; once only.
  void Drain(int fd, std::chrono::milliseconds limit);

  // A copy of the held lines, oldest first, each ending with a line feed.
  std::vector<std::string> Lines() const;

 private:
  friend std::shared_ptr<Capture> NewCapture(int fd);
  struct Reader;
  Capture(int target, int realFd);
  void Store(std::string line);

  // fixed after construction
  const int realFd_;  // our duplicate of the wrapped stream
  // guarded by listenersLck_
  mutable std::mutex listenersLck_;
  std::deque<std::string> lines_;
  std::vector<std::shared_ptr<LineQueue>> listeners_;  // in registration order
  // guarded by doneMu_
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool readerDone_ = false;
};

// Captures the open stream fd. Throws base::Error "Unable to start console
// capture: ..." when the pipe (or the duplicate of fd) cannot be made.
std::shared_ptr<Capture> NewCapture(int fd);

// The capture of the process, set once at start-up before other threads
// read it; null when none was made.
void SetProcessCapture(std::shared_ptr<Capture> capture);
const std::shared_ptr<Capture>& ProcessCapture();

}  // namespace filecapture
