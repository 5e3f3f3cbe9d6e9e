/*
 * A mutex guards the queue, its flags and both waiter counts; Push and Pop wait on separate
 * conditions, and the counts let either side skip a notify that has no listener. Close and Fail
 * end in the same closed state and wake both sides, so a blocked call looks at the state again and
 * returns or throws.
 */
#include "api/objectexport/object_stream.h"

namespace vyro::objectexport {

bool ObjectStream::Push(std::shared_ptr<object::Object> o) {
  std::unique_lock lock(mu_);
  if (!closed_ && items_.size() >= capacity_) {
    ++writersWaiting_;
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --writersWaiting_;
  }
  if (closed_) return false;
  items_.push_back(std::move(o));
  // Read while the lock is still held; a reader that arrives later finds the object already queued
  // and does not wait.
  const bool wake = readersWaiting_ > 0;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

std::shared_ptr<object::Object> ObjectStream::Pop() {
  std::unique_lock lock(mu_);
  if (!closed_ && items_.empty()) {
    ++readersWaiting_;
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --readersWaiting_;
  }
  if (items_.empty()) {
    if (failure_) std::rethrow_exception(failure_);
    return nullptr;
  }
  auto o = std::move(items_.front());
  items_.pop_front();
  // Room for half the queue at once: the writers refill it in one go. A
  // queue of one wakes them for every object.
  const bool wake = writersWaiting_ > 0 && items_.size() <= capacity_ / 2;
  lock.unlock();
  if (wake) notFull_.notify_all();
  return o;
}

void ObjectStream::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
}

void ObjectStream::Fail(std::exception_ptr err) {
  {
    std::lock_guard lock(mu_);
    if (!failure_ && !closed_) failure_ = std::move(err);
    closed_ = true;
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
}

bool ObjectStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace vyro::objectexport
