// storage overlap: runs jobs one after another, in the order they were
// started, on a thread of its own, so that the caller can go on with other
// work meanwhile (the digest of blocks beside their writes). A job started
// while another runs is queued: the thread goes on to it without waiting
// for the caller.
//
// Contract: one owner thread calls Start and Wait; what a job uses stays
// until that job was waited for. The destructor waits for every job started
// and ends the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vyro::storage {

class Overlap {
 public:
  Overlap();
  ~Overlap();
  Overlap(const Overlap&) = delete;
  Overlap& operator=(const Overlap&) = delete;

  // Queues the job; returns its ticket for Wait.
  uint64_t Start(std::function<void()> job);
  // Waits until the job of the ticket and those before it ran; rethrows the
  // first failure not reported yet.
  void Wait(uint64_t ticket);

 private:
  void Run();

  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::exception_ptr failure_;
  uint64_t started_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
  // last: it starts once the members above exist
  std::thread thread_;
};

}  // namespace vyro::storage
