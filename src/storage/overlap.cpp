/*
 * Runs jobs one at a time, in the order started, on a thread of its own. Start numbers the jobs
 * from 1, and Wait blocks until that many are done, then rethrows the first failure not yet
 * reported, whichever job it came from. One mutex guards the queue, the counters and the failure.
 */
#include "storage/overlap.h"

#include <utility>

namespace vyro::storage {

Overlap::Overlap() : thread_([this] { Run(); }) {}

Overlap::~Overlap() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_ == started_; });
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Overlap::Start(std::function<void()> job) {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    ticket = ++started_;
  }
  cv_.notify_all();
  return ticket;
}

void Overlap::Wait(uint64_t ticket) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ >= ticket; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Overlap::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // Destroys the job and what it captured before it counts as done, so nothing of it is left
    // when Wait returns.
    job = nullptr;
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    ++done_;
    cv_.notify_all();
  }
}

}  // namespace vyro::storage
