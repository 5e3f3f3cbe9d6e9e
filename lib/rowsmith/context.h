// rowsmith contexts: the cancellation and deadline a statement obeys.
//
// A Context is what the library takes from its caller's context: a stop
// token (cancellation) and an optional deadline. A default Context never
// ends ("no deadline"). Copies are cheap and may be used from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace rowsmith {

struct Context {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::stop_token Stop;
  std::optional<TimePoint> Deadline;

  // True once stop was requested or the deadline has passed.
  bool Done() const {
    return Stop.stop_requested() ||
           (Deadline.has_value() && std::chrono::steady_clock::now() >= *Deadline);
  }
  // Whether the context can end at all.
  bool CanEnd() const { return Stop.stop_possible() || Deadline.has_value(); }
  // "context canceled" or "context deadline exceeded" for an ended context.
  const char* Err() const {
    return Stop.stop_requested() ? "context canceled" : "context deadline exceeded";
  }
};

}  // namespace rowsmith
