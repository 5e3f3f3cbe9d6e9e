/*
 * Turns a transfer that pushes its body through callbacks into one the caller pulls from: the
 * thread started by Open copies each piece into a ring, and Read copies it out again. Both sides
 * meet in State under one mutex. A single condition variable serves every wait (header, bytes,
 * room, end), so each change wakes all waiters and each wait rechecks its own condition.
 */
#include "http/client/pull.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace http::client {

struct PullResponse::State {
  std::mutex mu;
  std::condition_variable cv;
  // guarded by mu
  Response head;
  bool headed = false;
  bool finished = false;
  bool closed = false;
  std::exception_ptr failure;
  // the body not yet read: len bytes from at in the ring, which grows by
  // doubling up to kBuffered bytes (most answers are a small receipt)
  std::vector<char> ring;
  size_t at = 0;
  size_t len = 0;
  // the transfer's thread, joined by Close
  std::thread worker;

  // Under mu: a ring for at least want bytes (at most kBuffered), the
  // unread bytes moved to its start.
  void Grow(size_t want) {
    // Starts at 16 KiB and doubles: with an empty ring and want 40000, cap goes 16384, 32768,
    // 65536.
    size_t cap = std::max<size_t>(ring.size(), 16 << 10);
    while (cap < want && cap < PullResponse::kBuffered) cap *= 2;
    cap = std::min(cap, PullResponse::kBuffered);
    std::vector<char> bigger(cap);
    const size_t first = std::min(len, ring.size() - at);
    if (len > 0) {
      std::memcpy(bigger.data(), ring.data() + at, first);
      std::memcpy(bigger.data() + first, ring.data(), len - first);
    }
    ring = std::move(bigger);
    at = 0;
  }
};

namespace {

// Thrown inside the transfer when the reader closed: ends it quietly.
struct ReaderGone {};

}  // namespace

PullResponse::PullResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}

PullResponse::~PullResponse() { Close(); }

// Takes no lock, because Open returns only after seeing headed under mu. The reference points into
// the state, so it ends with Close.
const Response& PullResponse::Head() const { return state_->head; }

size_t PullResponse::Read(char* out, size_t n) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.finished || s.len > 0; });
  if (s.len > 0) {
    const size_t k = std::min(n, s.len);
    const size_t cap = s.ring.size();
    // The unread bytes may wrap. With cap 16384, at 16000 and k 1000, 384 bytes come from the end
    // and 616 from the start, leaving at on 616.
    const size_t first = std::min(k, cap - s.at);
    std::memcpy(out, s.ring.data() + s.at, first);
    std::memcpy(out + first, s.ring.data(), k - first);
    s.at = (s.at + k) % cap;
    s.len -= k;
    s.cv.notify_all();
    return k;
  }
  // Reached only once the ring is empty, so bytes that arrived before a failure are still
  // delivered first.
  if (s.failure) std::rethrow_exception(s.failure);
  return 0;
}

std::string PullResponse::ReadAll(size_t max) {
  std::string out;
  char buf[65536];
  while (true) {
    const size_t n = Read(buf, sizeof buf);
    if (n == 0) return out;
    // out never exceeds max, so the subtraction cannot wrap; a body of exactly max bytes passes.
    if (n > max - out.size()) {
      throw base::Error("the answer's body is longer than " + std::to_string(max) + " bytes");
    }
    out.append(buf, n);
  }
}

void PullResponse::Close() {
  if (!state_) return;
  {
    // The lock must be released before the join: the worker needs mu to notice closed and to set
    // finished.
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->len = 0;
    state_->cv.notify_all();
  }
  if (state_->worker.joinable()) state_->worker.join();
  state_.reset();
}

std::unique_ptr<PullResponse> Open(const Client& client, Request req) {
  auto state = std::make_shared<PullResponse::State>();
  // The thread holds its own copies of the client and the state pointer, so the caller's client
  // may go away meanwhile.
  state->worker = std::thread([state, client, req = std::move(req)] {
    PullResponse::State& s = *state;
    std::exception_ptr failure;
    try {
      client.Stream(
          req,
          [&](const Response& r) {
            std::lock_guard lock(s.mu);
            s.head = r;
            s.headed = true;
            s.cv.notify_all();
          },
          [&](std::string_view d) {
            std::unique_lock lock(s.mu);
            while (!d.empty()) {
              // Grows before waiting; at full size, a piece larger than the free room goes in by
              // parts as Read makes space.
              if (s.len + d.size() > s.ring.size() && s.ring.size() < PullResponse::kBuffered) {
                s.Grow(s.len + d.size());
              }
              s.cv.wait(lock, [&] { return s.closed || s.len < s.ring.size(); });
              if (s.closed) throw ReaderGone{};
              const size_t cap = s.ring.size();
              const size_t k = std::min(d.size(), cap - s.len);
              const size_t end = (s.at + s.len) % cap;
              const size_t first = std::min(k, cap - end);
              std::memcpy(s.ring.data() + end, d.data(), first);
              std::memcpy(s.ring.data(), d.data() + first, k - first);
              s.len += k;
              d.remove_prefix(k);
              s.cv.notify_all();
            }
          });
    } catch (const ReaderGone&) {
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(s.mu);
    s.failure = failure;
    s.finished = true;
    s.cv.notify_all();
  });
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->headed || state->finished; });
    if (!state->headed) {
      lock.unlock();
      // Joined here because destroying a joinable std::thread terminates the program.
      state->worker.join();
      std::rethrow_exception(state->failure);
    }
  }
  return std::make_unique<PullResponse>(std::move(state));
}

}  // namespace http::client
