#include "http/engine/worker_pool.h"

namespace http::engine {

WorkerPool::WorkerPool(int threads) {
  std::lock_guard lock(mu_);
  threads_.reserve(static_cast<size_t>(threads));
  idle_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) threads_.emplace_back([this, &w = *w] { Run(w); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::HandToIdle(Task* task, std::unique_lock<std::mutex>& lock) {
  Worker* w = idle_.back();
  idle_.pop_back();
  w->task = task;
  lock.unlock();
  w->cv.notify_one();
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
  if (stopped_ || (idle_.empty() && !grow) || !claim()) return false;
  if (!idle_.empty()) {
    HandToIdle(task, lock);
    return true;
  }
  auto& w = *workers_.emplace_back(std::make_unique<Worker>());
  w.task = task;
  threads_.emplace_back([this, &w] { Run(w); });
  return true;
}

void WorkerPool::Stop() {
  std::deque<Task*> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    for (auto& w : workers_) w->cv.notify_one();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  for (Task* t : dropped) t->Drop();
}

void WorkerPool::Run(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    Task* task = self.task;
    self.task = nullptr;
    if (task == nullptr && !queue_.empty()) {
      task = queue_.front();
      queue_.pop_front();
    }
    if (task == nullptr) {
      idle_.push_back(&self);
      while (!stopped_ && self.task == nullptr) self.cv.wait(lock);
      task = self.task;
      self.task = nullptr;
      if (task == nullptr) return;  // stopped while idle
    }
    if (stopped_) {
      lock.unlock();
      task->Drop();
      return;
    }
    lock.unlock();
    task->Run();
    lock.lock();
  }
}

}  // namespace http::engine
