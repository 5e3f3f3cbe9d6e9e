// tasks: the one runner of the work that outlives the request or run that
// started it (the work after a commit, a purge beside its request, a
// refresh in the background); the instance's shutdown stops that work and
// waits for it.
//
// Contract: Go starts the work at once on a thread of its own, under the
// recovery guard: a failure or fault is logged on the context's logger
// ("Task <name> failed") and ends that task only. StopAll asks every
// running task to stop (its stop token) and joins it, also those started
// while it runs, except the calling task itself (a purge that runs as a
// task stops the instance); the API server's instance shutdown calls it
// before the database closes. Any thread may call Go and StopAll, a task
// too.
//
// A task that needs the request's data takes a background context:
// Background builds it with the maker that the API server puts into the
// request cache (kBackgroundKey), which adds the current cache, the
// caller's session and client address to a new log context of the name.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/global/context_fwd.h"
#include "core/global/key.h"

namespace vyro::tasks {

using Work = std::function<void(std::stop_token stop)>;

// Starts the work; ctx gives the logger of its failure.
void Go(const global::Context& ctx, std::string name, Work work);
// Stops and joins the running tasks (see above).
void StopAll();

// Builds the context of a task from its caller's; throws when it cannot.
struct BackgroundMaker {
  std::function<global::Context(const global::Context& from, std::string_view name)> make;
};
inline const global::Key<BackgroundMaker> kBackgroundKey{"BackgroundMaker"};

// A background context of the name for work started from ctx; a context
// without a maker is a programming fault (base::Panic).
global::Context Background(const global::Context& ctx, std::string_view name);

}  // namespace vyro::tasks
