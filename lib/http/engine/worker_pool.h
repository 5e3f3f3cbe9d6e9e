// Internal to the engine: the bounded pool of threads that run the handlers
// that may block.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http::engine {

// Idle workers sleep, each on its own condition variable; none spins. A
// task goes straight to the worker that became idle last (its caches are
// warm, and the fewest threads take turns), or into the queue when all are
// busy. A task is posted only for a request whose handler may block, so one
// wake-up per such request is the whole hand-over cost.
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
  struct Worker {
    std::condition_variable cv;
    Task* task = nullptr;  // handed over by Post; guarded by mu_
  };
  void Run(Worker& self);

  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // guarded by mu_
  std::mutex mu_;
  std::deque<Task*> queue_;
  std::vector<Worker*> idle_;  // the last one became idle last
  bool stopped_ = false;
};

}  // namespace http::engine
