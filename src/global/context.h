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
// fault (corekit::Panic "No <Slot> in context"); Find() returns nullptr.
//
// Cancellation: a context ends when its cancel function is called, when its
// deadline passes, or when its parent ends. A context without a cancel
// state (Background) never ends.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "global/context_values.h"

namespace vyro::global {

enum class Slot : std::size_t {
#define VYRO_CONTEXT_SLOT_ENUM(name, type) name,
  VYRO_CONTEXT_SLOTS(VYRO_CONTEXT_SLOT_ENUM)
#undef VYRO_CONTEXT_SLOT_ENUM
      kCount
};

template <Slot S>
struct SlotTraits;
#define VYRO_CONTEXT_SLOT_TRAITS(name, type)         \
  template <>                                        \
  struct SlotTraits<Slot::name> {                    \
    using Type = type;                               \
    static constexpr std::string_view kName = #name; \
  };
VYRO_CONTEXT_SLOTS(VYRO_CONTEXT_SLOT_TRAITS)
#undef VYRO_CONTEXT_SLOT_TRAITS

template <Slot S>
using SlotType = typename SlotTraits<S>::Type;

// Ends a context made by WithCancel/WithDeadline/WithTimeout; calling it
// again does nothing. Safe from any thread.
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextValues {
  std::array<std::shared_ptr<void>, static_cast<std::size_t>(Slot::kCount)> slots;
};
struct CancelState;
[[noreturn]] void MissingSlot(std::string_view name);
}  // namespace detail

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty context: no values, never ends.
  Context() = default;
  static Context Background() { return Context(); }

  // A derived context with the value in the slot (nullptr clears it).
  template <Slot S>
  Context With(std::shared_ptr<SlotType<S>> value) const {
    return WithSlot(static_cast<std::size_t>(S), std::move(value));
  }
  // The same for a value that is copied into a new shared reference.
  template <Slot S, class V>
  requires std::is_constructible_v<SlotType<S>, V &&> Context WithValue(V&& value) const {
    return With<S>(std::make_shared<SlotType<S>>(std::forward<V>(value)));
  }

  // The value in the slot, or nullptr.
  template <Slot S>
  SlotType<S>* Find() const {
    if (!values_) return nullptr;
    return static_cast<SlotType<S>*>(values_->slots[static_cast<std::size_t>(S)].get());
  }
  // The shared reference in the slot (empty when unset).
  template <Slot S>
  std::shared_ptr<SlotType<S>> FindShared() const {
    if (!values_) return nullptr;
    return std::static_pointer_cast<SlotType<S>>(values_->slots[static_cast<std::size_t>(S)]);
  }
  // The value in the slot; a slot never set is a programming fault.
  template <Slot S>
  SlotType<S>& Get() const {
    SlotType<S>* v = Find<S>();
    if (v == nullptr) detail::MissingSlot(SlotTraits<S>::kName);
    return *v;
  }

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
  std::pair<Context, CancelFunc> Derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const detail::ContextValues> values_;
  std::shared_ptr<detail::CancelState> cancel_;
};

}  // namespace vyro::global
