// Internal to the engine: the bounded pool of threads that run handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace http::engine {

// A worker that runs out of tasks looks for new ones for a short while
// before it sleeps, so that under load a new task rarely has to wake a
// sleeping thread; the queue itself is guarded by a spin lock, since it is
// held only to move one task.
class WorkerPool {
 public:
  // A queued piece of work; queuing allocates nothing.
  class Task {
   public:
    virtual void Run() = 0;
    // Called instead of Run for a task that will never run.
    virtual void Drop() = 0;

   protected:
    ~Task() = default;
  };

  explicit WorkerPool(int threads);
  ~WorkerPool();
  // Queues a task; after Stop the task is dropped at once.
  void Post(Task* task);
  // Drops queued tasks, lets running ones finish and joins the threads.
  void Stop();

 private:
  void Run();
  bool TryTake(Task*& task);
  void WakeOne();
  void LockQueue();
  void UnlockQueue() { queueLock_.clear(std::memory_order_release); }

  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> spinning_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<size_t> queued_{0};
  // guarded by queueLock_
  std::atomic_flag queueLock_ = ATOMIC_FLAG_INIT;
  std::deque<Task*> queue_;
  // sleeping workers wait on cv_ with sleepMu_
  std::mutex sleepMu_;
  std::condition_variable cv_;
};

}  // namespace http::engine
