#include "api/objectexport/object_stream.h"

namespace vyro::objectexport {

bool ObjectStream::Push(std::shared_ptr<object::Object> o) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(o));
  changed_.notify_all();
  return true;
}

std::shared_ptr<object::Object> ObjectStream::Pop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return nullptr;
  auto o = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return o;
}

void ObjectStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool ObjectStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace vyro::objectexport
