#include "filecapture/filecapture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"

namespace filecapture {

bool LineQueue::TryPush(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> LineQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  std::string line = std::move(items_.front());
  items_.pop_front();
  return line;
}

std::optional<std::string> LineQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
  if (items_.empty()) return std::nullopt;
  std::string line = std::move(items_.front());
  items_.pop_front();
  return line;
}

void LineQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

namespace {

// Writes all bytes; a failing stream is given up on for this piece, since
// the capture goes on storing and passing lines whatever the real stream does.
void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

Capture::Capture(int target, int realFd) : NewTarget(target), realFd_(realFd) {}

Capture::~Capture() { ::close(realFd_); }

void Capture::Drain(int fd, std::chrono::milliseconds limit) {
  ::dup2(realFd_, fd);
  ::close(NewTarget);
  std::unique_lock lock(doneMu_);
  doneCv_.wait_for(lock, limit, [&] { return readerDone_; });
}

void Capture::RegisterListener(std::shared_ptr<LineQueue> queue) {
  std::lock_guard lock(listenersLck_);
  if (std::find(listeners_.begin(), listeners_.end(), queue) == listeners_.end()) {
    listeners_.push_back(std::move(queue));
  }
}

void Capture::UnregisterListener(const std::shared_ptr<LineQueue>& queue) {
  std::lock_guard lock(listenersLck_);
  std::erase(listeners_, queue);
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(listenersLck_);
  return {lines_.begin(), lines_.end()};
}

void Capture::Store(std::string line) {
  std::lock_guard lock(listenersLck_);
  for (const auto& q : listeners_) q->TryPush(line);
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

// The reader: splits the pipe's data into lines. The real stream gets every
// line whole (streamed in pieces when it is long, so memory stays bounded);
// the held copy keeps at most kMaxLineBytes - 1 bytes before its line feed.
struct Capture::Reader {
  static constexpr size_t kMaxHeld = kMaxLineBytes - 1;

  std::shared_ptr<Capture> self;
  int readFd;
  std::string pending;  // bytes of the current line not yet forwarded
  std::string held;     // the held copy of the current line
  size_t lineLen = 0;   // bytes of the current line so far

  void Append(const char* data, size_t len) {
    if (len == 0) return;
    lineLen += len;
    if (held.size() < kMaxHeld) held.append(data, std::min(len, kMaxHeld - held.size()));
    pending.append(data, len);
    // Keep the last byte back: it may be a carriage return before the line feed.
    if (pending.size() > kMaxLineBytes) {
      WriteAll(self->realFd_, pending.data(), pending.size() - 1);
      pending.erase(0, pending.size() - 1);
    }
  }

  void Finish() {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    if (held.size() == lineLen && !held.empty() && held.back() == '\r') held.pop_back();
    pending += '\n';
    WriteAll(self->realFd_, pending.data(), pending.size());
    held += '\n';
    self->Store(std::move(held));
    pending.clear();
    held.clear();
    lineLen = 0;
  }

  void Run() {
    std::vector<char> buf(kMaxLineBytes);
    for (;;) {
      const ssize_t n = ::read(readFd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char* p = buf.data();
      const char* end = p + n;
      while (p < end) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
          Append(p, static_cast<size_t>(end - p));
          break;
        }
        Append(p, static_cast<size_t>(nl - p));
        Finish();
        p = nl + 1;
      }
    }
    if (lineLen > 0) Finish();
    ::close(readFd);
    std::lock_guard lock(self->doneMu_);
    self->readerDone_ = true;
    self->doneCv_.notify_all();
  }
};

std::shared_ptr<Capture> NewCapture(int fd) {
  const auto fail = [](const char* what) {
    throw base::Wrap(base::Error(std::string(what) + ": " + std::strerror(errno)),
                        "Unable to start console capture");
  };
  const int realFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (realFd < 0) fail("dup");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(realFd);
    errno = saved;
    fail("pipe");
  }
  std::shared_ptr<Capture> capture(new Capture(fds[1], realFd));
  // The reader keeps the capture alive until the pipe reports its end.
  std::thread([reader = Capture::Reader{capture, fds[0], {}, {}, 0}]() mutable {
    reader.Run();
  }).detach();
  return capture;
}

namespace {
std::shared_ptr<Capture>& ProcessCaptureSlot() {
  static std::shared_ptr<Capture> capture;
  return capture;
}
}  // namespace

void SetProcessCapture(std::shared_ptr<Capture> capture) {
  ProcessCaptureSlot() = std::move(capture);
}

const std::shared_ptr<Capture>& ProcessCapture() { return ProcessCaptureSlot(); }

}  // namespace filecapture
