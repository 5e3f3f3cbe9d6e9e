// Values of a shared data model version that are computed on first use.
//
// A LazyValue is built once, under its own lock, by the first caller of Get
// and then published; later readers take no lock. Building must not ask the
// same LazyValue again. Copying gives an empty value (a copied record starts
// with empty caches).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vyro::datamodel {

template <class T>
class LazyValue {
 public:
  LazyValue() = default;
  LazyValue(const LazyValue&) {}
  LazyValue& operator=(const LazyValue&) { return *this; }

  // The value, built by build() (returning a T) on the first call.
  template <class F>
  const T& Get(F&& build) const {
    if (const T* v = value_.load(std::memory_order_acquire)) return *v;
    std::lock_guard lock(mu_);
    if (const T* v = value_.load(std::memory_order_relaxed)) return *v;
    owned_ = std::make_unique<T>(std::forward<F>(build)());
    value_.store(owned_.get(), std::memory_order_release);
    return *owned_;
  }
  // The value when it was built already, else nullptr.
  const T* Peek() const { return value_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;  // guards the build
  mutable std::unique_ptr<T> owned_;
  mutable std::atomic<const T*> value_{nullptr};
};

// A cache slot that other packages fill with a value of their own type; the
// data model neither reads nor writes it. Every caller of one slot must ask
// for the same type.
class OpaqueCache {
 public:
  template <class T, class F>
  const T& Get(F&& build) const {
    const auto& v = slot_.Get([&] { return std::shared_ptr<void>(std::make_shared<T>(build())); });
    return *static_cast<const T*>(v.get());
  }

 private:
  LazyValue<std::shared_ptr<void>> slot_;
};

}  // namespace vyro::datamodel
