// base boxed: an optional value held on the heap.
//
// Boxed<T> reads and writes like std::optional<T> (has_value, *, ->,
// emplace, reset, assignment of a T) and copies its value, but takes the
// size of one pointer when empty. It is for a large member that most
// records leave empty: a list of a million records then does not carry the
// member's full size in every element. The JSON codec and the record
// columns treat it as they treat std::optional.
#pragma once

#include <memory>
#include <utility>

namespace base {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() = default;
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT: like optional
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: like optional
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(const T& v) {
    emplace(v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    emplace(std::move(v));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace base
