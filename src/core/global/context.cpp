#include "core/global/context.h"

#include <atomic>
#include <string>

#include "base/error.h"

namespace vyro::global {

namespace detail {

struct CancelState {
  std::stop_source source;
  std::optional<Context::Clock::time_point> deadline;
  // Forwards the parent's stop to this state; destroyed with it.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

std::size_t NextKeyIndex() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1);
}

void MissingValue(std::string_view name) {
  throw base::Panic("No " + std::string(name) + " in context");
}

}  // namespace detail

Context Context::WithSlot(std::size_t slot, std::shared_ptr<void> value) const {
  auto values = values_ ? std::make_shared<detail::ContextValues>(*values_)
                        : std::make_shared<detail::ContextValues>();
  if (values->slots.size() <= slot) values->slots.resize(slot + 1);
  values->slots[slot] = std::move(value);
  Context c = *this;
  c.values_ = std::move(values);
  return c;
}

Context Context::WithValuesOf(const Context& from, const Context& except) const {
  if (!from.values_) return *this;
  const auto& src = from.values_->slots;
  auto values = values_ ? std::make_shared<detail::ContextValues>(*values_)
                        : std::make_shared<detail::ContextValues>();
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (!src[i] || src[i] == except.Slot(i)) continue;
    if (values->slots.size() <= i) values->slots.resize(src.size());
    values->slots[i] = src[i];
  }
  Context c = *this;
  c.values_ = std::move(values);
  return c;
}

const std::shared_ptr<void>& Context::Slot(std::size_t slot) const {
  static const std::shared_ptr<void> kNone;
  if (!values_ || slot >= values_->slots.size()) return kNone;
  return values_->slots[slot];
}

std::pair<Context, CancelFunc> Context::Derive(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<detail::CancelState>();
  state->deadline = Deadline();
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  if (cancel_) {
    std::stop_source child = state->source;
    state->parentLink.emplace(cancel_->source.get_token(),
                              std::function<void()>([child]() mutable { child.request_stop(); }));
  }
  Context c = *this;
  c.cancel_ = state;
  std::weak_ptr<detail::CancelState> weak = state;
  CancelFunc cancel = [weak]() {
    if (auto s = weak.lock()) s->source.request_stop();
  };
  return {std::move(c), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Derive(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return Derive(deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout);
}

bool Context::Done() const { return !Err().empty(); }

std::string_view Context::Err() const {
  if (!cancel_) return {};
  if (cancel_->source.stop_requested()) return "context canceled";
  if (cancel_->deadline && Clock::now() >= *cancel_->deadline) return "context deadline exceeded";
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!cancel_) return {};
  return cancel_->source.get_token();
}

}  // namespace vyro::global
