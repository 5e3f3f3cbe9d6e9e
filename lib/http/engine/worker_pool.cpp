#include "http/engine/worker_pool.h"

namespace http::engine {

WorkerPool::WorkerPool(int threads) {
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(Task* task) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    return task->Drop();
  }
  queue_.push_back(task);
  bool wake = idle_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
}

void WorkerPool::Stop() {
  std::deque<Task*> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  for (Task* t : dropped) t->Drop();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!stopped_ && queue_.empty()) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (stopped_) return;
    Task* task = queue_.front();
    queue_.pop_front();
    lock.unlock();
    task->Run();
    lock.lock();
  }
}

}  // namespace http::engine
