// storage overlap: runs one job at a time on a thread of its own, so that
// the caller can go on with other work meanwhile (the digest of a block
// beside its write).
//
// Contract: one owner thread calls Start and Wait in turn; a job must be
// waited for before the next starts and before what it uses goes away.
// The destructor waits for a running job and ends the thread.
#pragma once

#include <condition_variable>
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

  // Begins the job.
  void Start(std::function<void()> job);
  // Waits for the job; rethrows what it threw.
  void Wait();

 private:
  void Run();

  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  std::exception_ptr failure_;
  bool busy_ = false;
  bool stop_ = false;
  // last: it starts once the members above exist
  std::thread thread_;
};

}  // namespace vyro::storage
