#include "core/global/context.h"

#include <algorithm>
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

namespace detail {

using Table = std::vector<std::shared_ptr<void>>;

// A derivation is one node over its parent instead of a copy of the whole
// table: deriving costs one allocation and the values already held are
// not touched (no reference counts raised). A node holds either one value
// (also an empty one, which hides the parent's) or a shared table of
// values, whose empty entries leave the parent's. Lookups walk the chain,
// so its length is bounded: the derivation past kMaxDepth folds the chain
// into one table. A request's road derives about a dozen times; folding
// copies every value of the cache generation (each a reference count
// raised and dropped again), which costs more than the longer walks.
struct ContextValues {
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  static constexpr unsigned kMaxDepth = 16;

  std::shared_ptr<const ContextValues> parent;
  unsigned depth = 1;  // nodes in the chain, this one included
  std::size_t slot = kNoSlot;
  std::shared_ptr<void> value;
  std::shared_ptr<const Table> table;  // when slot is kNoSlot

  const std::shared_ptr<void>& Find(std::size_t i) const {
    static const std::shared_ptr<void> kNone;
    for (const ContextValues* n = this; n != nullptr; n = n->parent.get()) {
      if (n->slot != kNoSlot) {
        if (n->slot == i) return n->value;
      } else if (i < n->table->size() && (*n->table)[i]) {
        return (*n->table)[i];
      }
    }
    return kNone;
  }

  // Every value of the chain in one table, empty entries for none.
  Table Flatten() const {
    const ContextValues* chain[kMaxDepth + 1];
    std::size_t n = 0;
    std::size_t size = 0;
    for (const ContextValues* v = this; v != nullptr; v = v->parent.get()) {
      chain[n++] = v;
      size = std::max(size, v->slot != kNoSlot ? v->slot + 1 : v->table->size());
    }
    Table out(size);
    while (n > 0) {
      const ContextValues* v = chain[--n];
      if (v->slot != kNoSlot) {
        out[v->slot] = v->value;
        continue;
      }
      for (std::size_t i = 0; i < v->table->size(); ++i) {
        if ((*v->table)[i]) out[i] = (*v->table)[i];
      }
    }
    return out;
  }
};

namespace {

std::shared_ptr<const ContextValues> TableNode(Table table) {
  auto node = std::make_shared<ContextValues>();
  node->table = std::make_shared<const Table>(std::move(table));
  return node;
}

// A node over parent (which may be empty), folding the chain when it is
// long enough.
std::shared_ptr<const ContextValues> Over(const std::shared_ptr<const ContextValues>& parent,
                                          std::shared_ptr<ContextValues> node) {
  if (parent && parent->depth >= ContextValues::kMaxDepth) {
    Table flat = parent->Flatten();
    if (node->slot != ContextValues::kNoSlot) {
      if (flat.size() <= node->slot) flat.resize(node->slot + 1);
      flat[node->slot] = std::move(node->value);
    } else {
      if (flat.size() < node->table->size()) flat.resize(node->table->size());
      for (std::size_t i = 0; i < node->table->size(); ++i) {
        if ((*node->table)[i]) flat[i] = (*node->table)[i];
      }
    }
    return TableNode(std::move(flat));
  }
  if (parent) {
    node->depth = parent->depth + 1;
    node->parent = parent;
  }
  return node;
}

}  // namespace
}  // namespace detail

Context Context::WithSlot(std::size_t slot, std::shared_ptr<void> value) const {
  auto node = std::make_shared<detail::ContextValues>();
  node->slot = slot;
  node->value = std::move(value);
  Context c = *this;
  c.values_ = detail::Over(values_, std::move(node));
  return c;
}

Context Context::WithValuesOf(const Context& from, const Context& except) const {
  if (!from.values_) return *this;
  // A context that is one table already (a cache generation's values) is
  // attached as it is.
  std::shared_ptr<const detail::Table> table;
  if (!except.values_ && !from.values_->parent &&
      from.values_->slot == detail::ContextValues::kNoSlot) {
    table = from.values_->table;
  } else {
    detail::Table flat = from.values_->Flatten();
    if (except.values_) {
      for (std::size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] && flat[i] == except.Slot(i)) flat[i].reset();
      }
    }
    table = std::make_shared<const detail::Table>(std::move(flat));
  }
  Context c = *this;
  auto node = std::make_shared<detail::ContextValues>();
  node->table = std::move(table);
  c.values_ = values_ ? detail::Over(values_, std::move(node)) : std::move(node);
  return c;
}

const std::shared_ptr<void>& Context::Slot(std::size_t slot) const {
  static const std::shared_ptr<void> kNone;
  if (!values_) return kNone;
  return values_->Find(slot);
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
