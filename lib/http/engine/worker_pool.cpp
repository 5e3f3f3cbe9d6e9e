#include "http/engine/worker_pool.h"

namespace http::engine {
namespace {

// About 20-50 µs of looking for work before sleeping.
constexpr int kSpinRounds = 2000;
// At most this many workers look for tasks at once; the rest sleep.
constexpr int kMaxSpinning = 2;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WorkerPool::WorkerPool(int threads) {
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::LockQueue() {
  while (queueLock_.test_and_set(std::memory_order_acquire)) {
    while (queueLock_.test(std::memory_order_relaxed)) CpuRelax();
  }
}

void WorkerPool::Post(Task* task) {
  if (stopped_) return task->Drop();
  LockQueue();
  queue_.push_back(task);
  queued_.fetch_add(1, std::memory_order_seq_cst);
  UnlockQueue();
  // A looking worker takes it without being woken.
  if (spinning_.load(std::memory_order_seq_cst) == 0) WakeOne();
}

void WorkerPool::WakeOne() {
  if (sleeping_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(sleepMu_);
  cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(sleepMu_);
    if (stopped_.exchange(true) && threads_.empty()) return;
    cv_.notify_all();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::deque<Task*> dropped;
  LockQueue();
  dropped.swap(queue_);
  queued_ = 0;
  UnlockQueue();
  for (Task* t : dropped) t->Drop();
}

bool WorkerPool::TryTake(Task*& task) {
  if (queued_.load(std::memory_order_acquire) == 0) return false;
  LockQueue();
  if (queue_.empty()) {
    UnlockQueue();
    return false;
  }
  task = queue_.front();
  queue_.pop_front();
  queued_.fetch_sub(1, std::memory_order_seq_cst);
  UnlockQueue();
  return true;
}

void WorkerPool::Run() {
  Task* task = nullptr;
  while (!stopped_) {
    bool got = TryTake(task);
    if (!got && spinning_.fetch_add(1, std::memory_order_seq_cst) < kMaxSpinning) {
      for (int i = 0; i < kSpinRounds && !stopped_; ++i) {
        if ((got = TryTake(task))) break;
        CpuRelax();
      }
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
    } else if (!got) {
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (got) {
      // Whoever stops looking hands the looking on when work is left, so
      // that one wake-up serves a whole burst of tasks.
      if (spinning_.load(std::memory_order_seq_cst) == 0 &&
          queued_.load(std::memory_order_seq_cst) > 0) {
        WakeOne();
      }
      task->Run();
      continue;
    }
    std::unique_lock lock(sleepMu_);
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    cv_.wait(lock, [this] { return stopped_ || queued_.load(std::memory_order_seq_cst) > 0; });
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace http::engine
