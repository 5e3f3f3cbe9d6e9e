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
  using Deadline = std::chrono::steady_clock::time_point;

  std::stop_token stop;
  std::optional<Deadline> deadline;

  // True once stop was requested or the deadline has passed.
  bool Done() const {
    return stop.stop_requested() ||
           (deadline.has_value() && std::chrono::steady_clock::now() >= *deadline);
  }
  // Whether the context can end at all.
  bool CanEnd() const { return stop.stop_possible() || deadline.has_value(); }
  // "context canceled" or "context deadline exceeded" for an ended context.
  const char* Err() const {
    return stop.stop_requested() ? "context canceled" : "context deadline exceeded";
  }
};

}  // namespace rowsmith
