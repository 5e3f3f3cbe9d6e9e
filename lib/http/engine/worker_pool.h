// Internal to the engine: the threads that run the I/O threads' loops. Each
// I/O thread's io_context is run by one of them at a time; when a handler
// blocks on it, another one takes the io_context over.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http::engine {

// Idle threads sleep, each on a futex of its own; none spins. A task goes
// straight to the thread that became idle last (its caches are warm, and
// the fewest threads take turns), or into the queue when all are busy. A
// woken thread takes its task without the pool's lock, so that a hand-over
// costs one wake and no second turn at the lock.
class WorkerPool {
 public:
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
  // Hands the task to an idle thread when there is one (or, with grow, to a
  // thread started for it) and claim, called under the pool's lock, returns
  // true. Returns whether the task was handed over.
  bool PostIf(Task* task, const std::function<bool()>& claim, bool grow);
  // Drops queued tasks, lets running ones finish and joins the threads.
  void Stop();
  // The threads of every pool of the process, started and not yet joined.
  static int LiveThreads();

 private:
  struct Worker {
    // Handed over by Post (under mu_) before the thread is woken; read by
    // the thread after its wake.
    Task* task = nullptr;
    // kAwake, kAsleep (waits on the futex) or kWoken (a wake is pending).
    std::atomic<int> state{0};
    void Sleep();
    void Wake();
  };
  void Run(Worker& self);
  // Under mu_: hands the task to the idle thread that became idle last.
  void HandToIdle(Task* task, std::unique_lock<std::mutex>& lock);

  // guarded by mu_
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::deque<Task*> queue_;
  std::vector<Worker*> idle_;  // the last one became idle last
  // Written under mu_; read by a woken thread without it.
  std::atomic<bool> stopped_{false};
};

}  // namespace http::engine
