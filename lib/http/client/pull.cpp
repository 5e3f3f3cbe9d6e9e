#include "http/client/pull.h"

#include <condition_variable>
#include <cstring>
#include <deque>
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
  std::deque<char> buf;
  // the transfer's thread, joined by Close
  std::thread worker;
};

namespace {

// Thrown inside the transfer when the reader closed: ends it quietly.
struct ReaderGone {};

}  // namespace

PullResponse::PullResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}

PullResponse::~PullResponse() { Close(); }

const Response& PullResponse::Head() const { return state_->head; }

size_t PullResponse::Read(char* out, size_t n) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.finished || !s.buf.empty(); });
  if (!s.buf.empty()) {
    const size_t k = std::min(n, s.buf.size());
    std::copy(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(k), out);
    s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(k));
    s.cv.notify_all();
    return k;
  }
  if (s.failure) std::rethrow_exception(s.failure);
  return 0;
}

std::string PullResponse::ReadAll(size_t max) {
  std::string out;
  char buf[65536];
  while (true) {
    const size_t n = Read(buf, sizeof buf);
    if (n == 0) return out;
    if (n > max - out.size()) {
      throw base::Error("the answer's body is longer than " + std::to_string(max) + " bytes");
    }
    out.append(buf, n);
  }
}

void PullResponse::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->buf.clear();
    state_->cv.notify_all();
  }
  if (state_->worker.joinable()) state_->worker.join();
  state_.reset();
}

std::unique_ptr<PullResponse> Open(const Client& client, Request req) {
  auto state = std::make_shared<PullResponse::State>();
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
              s.cv.wait(lock, [&] { return s.closed || s.buf.size() < PullResponse::kBuffered; });
              if (s.closed) throw ReaderGone{};
              const size_t k = std::min(d.size(), PullResponse::kBuffered - s.buf.size());
              s.buf.insert(s.buf.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k));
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
      state->worker.join();
      std::rethrow_exception(state->failure);
    }
  }
  return std::make_unique<PullResponse>(std::move(state));
}

}  // namespace http::client
