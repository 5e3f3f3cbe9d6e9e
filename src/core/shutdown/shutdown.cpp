/*
 * Stores each function already wrapped, so that running it yields an error pointer instead of an
 * exception. Shutdown takes both lists under the lock and passes them to RunAll one after the
 * other, with the lock released.
 */
#include "core/shutdown/shutdown.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/recover.h"
#include "core/global/global.h"

namespace vyro::shutdown {

Handler::Wrapped Handler::Guard(Func fn) {
  return [fn = std::move(fn)](global::Context& ctx) {
    std::shared_ptr<const base::Error> err;
    base::Recover([&] {
      try {
        fn(ctx);
      } catch (const base::Panic&) {
        // Passes a Panic on to Recover, ahead of the handler that would turn an error into a
        // return value.
        throw;
      } catch (const base::Error& e) {
        err = e.Clone();
      }
    });
    return err;
  };
}

void Handler::OnShutdown(Func fn) {
  if (!fn) return;
  std::lock_guard lock(mtx_);
  shutdownFuncs_.push_back(Guard(std::move(fn)));
}

void Handler::AfterShutdown(Func fn) {
  if (!fn) return;
  std::lock_guard lock(mtx_);
  afterShutdownFuncs_.push_back(Guard(std::move(fn)));
}

void Handler::RunAll(global::Context& ctx, const std::vector<Wrapped>& funcs,
                     const char* what) const {
  const size_t n = funcs.size();
  // Counting from n down to 1 keeps the unsigned index from wrapping and gives the logged
  // position, which is the order of registration.
  for (size_t i = n; i >= 1; --i) {
    if (auto err = funcs[i - 1](ctx)) {
      global::G().Logger.Error().Err(*err).Msg(
          fmt::format("{} {} error {}/{}", static_cast<const void*>(this), what, i, n));
    }
  }
}

void Handler::Shutdown(global::Context& ctx) {
  std::vector<Wrapped> funcs;
  std::vector<Wrapped> after;
  {
    std::lock_guard lock(mtx_);
    // The flag is never reset, so a second call throws before running anything.
    if (shuttingDown_) throw base::Panic("Unable to shutdown already shutting down Handler.");
    shuttingDown_ = true;
    funcs = shutdownFuncs_;
    after = afterShutdownFuncs_;
  }
  RunAll(ctx, funcs, "shutdown func");
  RunAll(ctx, after, "After shutdown func");
}

}  // namespace vyro::shutdown
