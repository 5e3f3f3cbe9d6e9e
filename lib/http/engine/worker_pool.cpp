/*
 * Moves tasks to worker threads by two routes: a task goes into an idle worker's own slot, or into
 * queue_ when no thread is idle. Run is the loop of each thread; it takes from its slot or the
 * queue, and lists itself in idle_ before it sleeps. mu_ guards both lists, while Sleep and Wake
 * pair up on the worker's state alone. Stop empties the lists, wakes the idle threads and joins
 * them all.
 */
#include "http/engine/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace http::engine {

namespace {

constexpr int kAsleep = -1;
constexpr int kAwake = 0;
constexpr int kWoken = 1;

std::atomic<int> liveThreads{0};

}  // namespace

int WorkerPool::LiveThreads() { return liveThreads.load(std::memory_order_relaxed); }

// Subtracting one turns kAwake (0) into kAsleep (-1), but a pending kWoken (1) into kAwake, so a
// Wake that lands before this call is not lost.
void WorkerPool::Worker::Sleep() {
  // A wake that came first is taken at once.
  if (state.fetch_sub(1, std::memory_order_acquire) == kWoken) return;
  // The futex wait can return early, on a signal for example, so only finding kWoken in state ends
  // the loop.
  for (;;) {
    ::syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, kAsleep, nullptr, nullptr, 0);
    int woken = kWoken;
    if (state.compare_exchange_strong(woken, kAwake, std::memory_order_acquire)) return;
  }
}

void WorkerPool::Worker::Wake() {
  if (state.exchange(kWoken, std::memory_order_release) == kAsleep) {
    ::syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

WorkerPool::WorkerPool(int threads) {
  // Threads started below block on mu_ in Run until the constructor is done with the vectors.
  std::lock_guard lock(mu_);
  threads_.reserve(static_cast<size_t>(threads));
  idle_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) threads_.emplace_back([this, &w = *w] { Run(w); });
  liveThreads += threads;
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::HandToIdle(Task* task, std::unique_lock<std::mutex>& lock) {
  Worker* w = idle_.back();
  idle_.pop_back();
  w->task = task;
  lock.unlock();
  w->Wake();
}

void WorkerPool::Post(Task* task) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    return task->Drop();
  }
  if (idle_.empty()) {
    queue_.push_back(task);
    return;
  }
  HandToIdle(task, lock);
}

bool WorkerPool::PostIf(Task* task, const std::function<bool()>& claim, bool grow) {
  std::unique_lock lock(mu_);
  // claim comes last, so it is not called when the pool would refuse the task anyway. On false the
  // task is not dropped; it stays with the caller.
  if (stopped_ || (idle_.empty() && !grow) || !claim()) return false;
  if (!idle_.empty()) {
    HandToIdle(task, lock);
    return true;
  }
  auto& w = *workers_.emplace_back(std::make_unique<Worker>());
  w.task = task;
  threads_.emplace_back([this, &w] { Run(w); });
  ++liveThreads;
  return true;
}

void WorkerPool::Stop() {
  std::deque<Task*> dropped;
  std::vector<std::thread> threads;
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    idle.swap(idle_);
  }
  // Idle threads wake without a task and end; busy ones end after theirs.
  for (Worker* w : idle) w->Wake();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  liveThreads -= static_cast<int>(threads.size());
  for (Task* t : dropped) t->Drop();
}

void WorkerPool::Run(Worker& self) {
  Task* task = nullptr;
  {
    // The task of a thread started for it.
    std::lock_guard lock(mu_);
    task = std::exchange(self.task, nullptr);
  }
  for (;;) {
    if (task == nullptr) {
      std::unique_lock lock(mu_);
      if (stopped_) return;
      if (!queue_.empty()) {
        task = queue_.front();
        queue_.pop_front();
      } else {
        idle_.push_back(&self);
        lock.unlock();
        self.Sleep();
        task = std::exchange(self.task, nullptr);
        if (task == nullptr) return;  // stopped while idle
      }
    }
    // Stop may have come after this task was dequeued or handed over; it is then dropped.
    if (stopped_) {
      task->Drop();
      return;
    }
    task->Run();
    task = nullptr;
  }
}

}  // namespace http::engine
