// Internal to the engine: the bounded pool of threads that run the handlers
// that may block.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace http::engine {

// Idle workers sleep on a condition variable; none spins. A task is posted
// only for a request whose handler may block, so one wake-up per such
// request is the whole hand-over cost.
class WorkerPool {
 public:
  // A queued piece of work; queuing allocates nothing once the queue has
  // grown to its working size.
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

  std::vector<std::thread> threads_;
  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task*> queue_;
  int idle_ = 0;
  bool stopped_ = false;
};

}  // namespace http::engine
