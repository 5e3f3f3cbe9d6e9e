// shutdown: ordered clean-up functions that a process runs once when it
// stops.
//
// Contract: parts register a function when they start something that must
// be stopped or closed; Shutdown runs the shutdown functions newest first,
// then the after-shutdown functions newest first, each under the recovery
// guard. A function reports a failure by throwing a base::Error: it is
// logged at error level on the process logger and the sequence goes on. A
// base::Panic or any other exception is a programming fault: the guard
// prints it with a stack trace to standard error and the sequence goes on.
// Registration may come from any thread; Shutdown runs the functions on the
// calling thread, once per handler (a second call is a Panic). Registering
// while Shutdown runs is not supported.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "core/global/context_fwd.h"

namespace vyro::shutdown {

// A clean-up step; it observes the context it is given and its own limits.
using Func = std::function<void(global::Context& ctx)>;

class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // An empty function is ignored.
  void OnShutdown(Func fn);
  void AfterShutdown(Func fn);
  void Shutdown(global::Context& ctx);

 private:
  // A registered function: runs fn under the guard and gives its error, or
  // nullptr for success and for a recovered fault.
  using Wrapped = std::function<std::shared_ptr<const base::Error>(global::Context&)>;
  static Wrapped Guard(Func fn);
  void RunAll(global::Context& ctx, const std::vector<Wrapped>& funcs, const char* what) const;

  // guarded by mtx_
  std::vector<Wrapped> shutdownFuncs_;
  std::vector<Wrapped> afterShutdownFuncs_;
  bool shuttingDown_ = false;
  std::mutex mtx_;
};

}  // namespace vyro::shutdown
