// objectexport object stream: the bounded queue through which a producer
// task hands loaded objects to an exporter, and through which the
// exporter hands every written object on to its reader (the out queue).
//
// Contract: any number of tasks may push and pop. Push waits while the
// queue is full and answers false, without taking the object, once the
// queue is closed (the reader has gone or stopped); Pop waits for an object
// and answers none once the queue is closed and empty. Close is idempotent.
// An exporter closes its out queue on every way out, so that its reader
// always ends; a reader that stops early closes the queue it reads, so
// that its writer does not wait for ever. A producer that cannot deliver
// the whole stream ends it with Fail: its reader gets the objects pushed
// before, then Pop throws the failure, so that no writer takes a cut-off
// stream for a complete one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace vyro::object {
struct Object;
}

namespace vyro::objectexport {

class ObjectStream {
 public:
  explicit ObjectStream(size_t capacity = 64) : capacity_(capacity == 0 ? 1 : capacity) {}
  ObjectStream(const ObjectStream&) = delete;
  ObjectStream& operator=(const ObjectStream&) = delete;

  bool Push(std::shared_ptr<object::Object> o);
  // Throws the failure given to Fail once the objects before it are read.
  std::shared_ptr<object::Object> Pop();
  void Close();
  // Closes the queue with the failure; the first failure stays.
  void Fail(std::exception_ptr err);
  bool Closed() const;

 private:
  // Fixed after construction.
  const size_t capacity_;

  // Guarded by mu_. A writer waits for room on notFull_, a reader for an
  // object on notEmpty_; each side is woken only while the other waits, and
  // a waiting writer only once the queue has drained to half, so that a
  // fast producer and its reader do not wake each other for every object.
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<std::shared_ptr<object::Object>> items_;
  size_t writersWaiting_ = 0, readersWaiting_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
};

// Closes the queue when it leaves scope (none: nothing).
class CloseOnExit {
 public:
  explicit CloseOnExit(ObjectStream* q) : q_(q) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() {
    if (q_ != nullptr) q_->Close();
  }

 private:
  ObjectStream* q_;
};

}  // namespace vyro::objectexport
