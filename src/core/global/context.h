// Context: the per-request (per worker run, per command) values and the
// cancellation state, passed explicitly as the first parameter.
//
// Contract: a Context is an immutable handle. With<Slot>() and the
// With{Cancel,Deadline,Timeout} calls return derived contexts that share
// every value of their parent and replace or add one thing; the parent is
// never changed, so a context may be handed to other threads. Values are
// held by shared reference: the value a slot refers to lives as long as any
// context that holds it, and may itself be mutable (a timer list, a tracker)
// under its own rules. Get() of a slot that was never set is a programming
// fault (base::Panic "No <Name> in context"); Find() returns nullptr.
//
// Cancellation: a context ends when its cancel function is called, when its
// deadline passes, or when its parent ends. A context without a cancel
// state (Background) never ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/global/context_fwd.h"
#include "core/global/key.h"

namespace vyro::global {

// Ends a context made by WithCancel/WithDeadline/WithTimeout; calling it
// again does nothing. Safe from any thread.
using CancelFunc = std::function<void()>;

namespace detail {
// The values of a context: a short chain of derivations over a table
// (context.cpp).
struct ContextValues;
struct CancelState;
[[noreturn]] void MissingValue(std::string_view name);
}  // namespace detail

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty context: no values, never ends.
  Context() = default;
  static Context Background() { return Context(); }

  // A derived context with the value under the key (nullptr clears it).
  template <class T>
  Context With(const Key<T>& key, std::shared_ptr<T> value) const {
    return WithSlot(key.Index(), std::move(value));
  }
  // The same for a value that is copied into a new shared reference.
  template <class T, class V>
  requires std::is_constructible_v<T, V &&> Context WithValue(const Key<T>& key,
                                                              V&& value) const {
    return With(key, std::make_shared<T>(std::forward<V>(value)));
  }

  // The value under the key, or nullptr.
  template <class T>
  T* Find(const Key<T>& key) const {
    return static_cast<T*>(Slot(key.Index()).get());
  }
  // The shared reference under the key (empty when unset).
  template <class T>
  std::shared_ptr<T> FindShared(const Key<T>& key) const {
    return std::static_pointer_cast<T>(Slot(key.Index()));
  }
  // The value under the key; a key never set is a programming fault.
  template <class T>
  T& Get(const Key<T>& key) const {
    T* v = Find(key);
    if (v == nullptr) detail::MissingValue(key.Name());
    return *v;
  }

  // A derived context that also holds every value of `from`, replacing
  // its own under the same keys, except the values that `except` holds
  // under the same key (the same shared reference). One copy of the value
  // table, whatever the number of values: the way to attach a set of
  // values built once (a cache generation) to many contexts. Cancellation
  // stays this context's.
  Context WithValuesOf(const Context& from, const Context& except = Context()) const;

  // A derived context that ends when cancel is called or this one ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // The same, ending also at the deadline (the earlier of it and this
  // context's deadline).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // Whether the context has ended.
  bool Done() const;
  // "context canceled", "context deadline exceeded", or empty while running.
  std::string_view Err() const;
  // The time at which the context ends by itself, if any.
  std::optional<Clock::time_point> Deadline() const;
  // A token that is stopped when the context is canceled (explicitly or
  // through a parent); deadlines are not signalled through it. A context
  // that cannot be canceled gives a token without a stop state.
  std::stop_token StopToken() const;

 private:
  Context WithSlot(std::size_t slot, std::shared_ptr<void> value) const;
  const std::shared_ptr<void>& Slot(std::size_t slot) const;
  std::pair<Context, CancelFunc> Derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const detail::ContextValues> values_;
  std::shared_ptr<detail::CancelState> cancel_;
};

}  // namespace vyro::global
