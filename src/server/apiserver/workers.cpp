// The periodic workers: the one runner and the five workers of the
// instance connection.
#include "server/apiserver/workers.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/random.h"
#include "base/recover.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "db/dblock/dblock.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "server/apiserver/instance.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

WorkerHooks& Hooks() {
  static WorkerHooks hooks;
  return hooks;
}

namespace {

// Waits for the period or the end of the context, whichever comes first;
// true when the context ended.
bool WaitPeriod(const global::Context& ctx, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = global::Context::Clock::now() + period;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
  return ctx.Done();
}

// One member that stands for the running loop.
class Done {
 public:
  void Release() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

namespace {

// A worker between its registration and the end of its loop.
struct Worker {
  std::shared_ptr<Done> done = std::make_shared<Done>();
  global::Context ctx;
  global::CancelFunc cancel;
  std::string fullName;
};

// Steps up to the loop, on the calling thread: the worker's context, its
// full name and its shutdown function on the handler, so that a shutdown
// that comes before the loop starts still stops it.
Worker Prepare(shutdown::Handler& sh, const global::Context& ctx, const std::string& name) {
  Worker w;
  auto [wctx, cancel] = ctx.WithCancel();
  w.ctx = wctx;
  w.cancel = cancel;
  w.fullName = name + " [" + base::RandLetters(6) + "]";
  sh.OnShutdown([done = w.done, cancel, fullName = w.fullName](global::Context& sctx) {
    global::Log(sctx).Info().Msgf("Worker %q shutting down...", fullName);
    cancel();
    done->Wait();
    global::Log(sctx).Info().Msgf("Worker %q shut down", fullName);
  });
  return w;
}

void Loop(global::Global& g, const Worker& w, std::chrono::milliseconds period,
          const std::function<void(const global::Context&)>& work) {
  base::Recover(
      [&] {
        global::Log(w.ctx).Info().Msgf("Worker started: %s", w.fullName);
        while (!w.ctx.Done()) {
          const global::Context run = g.LogContext(w.ctx, w.fullName);
          base::Recover([&] { work(run); },
                        [&](const base::Error& err) {
                          global::Log(w.ctx).Error().Err(err).Msgf(
                              "Recovered panic in workFunc of worker %q", w.fullName);
                        });
          if (WaitPeriod(w.ctx, period)) break;
        }
        global::Log(w.ctx).Info().Msg("Worker stopped");
      },
      [&](const base::Error& err) {
        global::Log(w.ctx).Error().Err(err).Msgf(
            "Recovered panic. %q stopped. Needs server restart to recover", w.fullName);
      });
  w.done->Release();
  w.cancel();
}

}  // namespace

void Server::startWorker(const global::Context& ctx, std::string name,
                         std::chrono::milliseconds period,
                         std::function<void(const global::Context&)> work) {
  Loop(g, Prepare(*instance_->Current(), ctx, name), period, work);
}

void Server::goWorker(const global::Context& ctx, std::string name,
                      std::chrono::milliseconds period,
                      std::function<void(const global::Context&)> work) {
  Worker w = Prepare(*instance_->Current(), ctx, name);
  instance_->Go(
      [this, w = std::move(w), period, work = std::move(work)] { Loop(g, w, period, work); });
}

namespace {

using Switch = bool (*)(const baseconfig::BaseConfig&);

// The common start of the switched workers: the cached context, and the
// run only while the worker's switch is on.
std::function<void(const global::Context&)> Switched(Server& s, Switch on, WorkerHooks::Work work) {
  return [&s, on, work = std::move(work)](const global::Context& ctx) {
    global::Context cached;
    try {
      cached = s.cacheContext(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Unable to start context");
      return;
    }
    const baseconfig::BaseConfig* bc = cached.Find(baseconfig::kBaseConfigKey);
    if (bc == nullptr || !on(*bc)) return;
    work(cached);
  };
}

constexpr std::chrono::milliseconds kPeriod = std::chrono::seconds(10);

}  // namespace

std::vector<WorkerSpec> InstanceWorkers(Server& s) {
  std::vector<WorkerSpec> out;
  const WorkerHooks& h = Hooks();
  if (auto work = h.CustomDataTypeUpdate) {
    out.push_back(
        {"customdata", kPeriod,
         Switched(
             s, [](const baseconfig::BaseConfig& bc) { return bc.CustomDataTypeUpdater.Active; },
             [work](const global::Context& c) {
               global::Log(c).Trace().Msg("Starting custom data type updater");
               work(c);
             })});
  }
  if (auto work = h.Export) {
    out.push_back(
        {"export", kPeriod,
         Switched(
             s, [](const baseconfig::BaseConfig& bc) { return bc.ExportScheduler.Active; }, work)});
  }
  if (auto work = h.PluginUpdate) {
    out.push_back(
        {"pluginupdater", kPeriod, [&s, work](const global::Context& c) {
           // A round that another process runs skips this one:
           // waiting would only repeat the checks it just made.
           std::optional<dblock::ReleaseFunc> held;
           try {
             held = dblock::TryLock(c, s.g.DB.get(), "plugin_update");
           } catch (const base::Panic&) {
             throw;
           } catch (const std::exception& e) {
             global::Log(c).Error().Err(e).Msg("error");
             return;
           }
           if (!held) {
             global::Log(c).Error().Err(base::Error("Lock \"plugin_update\" is held")).Msg("error");
             return;
           }
           dblock::ReleaseFunc release = std::move(*held);
           struct Release {
             dblock::ReleaseFunc& f;
             ~Release() { f(); }
           } guard{release};
           // The plugins come from the table; the request cache gives only
           // the current base configuration, whose storage locations take
           // downloaded archives. Without it the round still checks.
           global::Context run = c;
           try {
             run = s.cacheContext(c);
           } catch (const base::Panic&) {
             throw;
           } catch (const std::exception& e) {
             global::Log(c).Warn().Err(e).Msg("Plugin updater without the request cache");
           }
           work(run);
         }});
  }
  if (auto work = h.Notification) {
    out.push_back(
        {"notification", kPeriod,
         Switched(
             s, [](const baseconfig::BaseConfig& bc) { return bc.NotificationScheduler.Active; },
             [work](const global::Context& c) {
               try {
                 work(c);
               } catch (const base::Panic&) {
                 throw;
               } catch (const std::exception& e) {
                 try {
                   event::Event ev;
                   ev.Type = event::NOTIFICATION_SCHEDULER_FAILED;
                   ev.Info = event::Info{{"Error", boost::json::string(e.what())}};
                   ev.SaveWithTX(c);
                 } catch (const base::Panic&) {
                   throw;
                 } catch (const std::exception& saveErr) {
                   global::Log(c).Error().Err(saveErr).Msg(
                       "Saving the scheduler's failure event failed");
                 }
                 global::Log(c).Error().Err(e).Msg("Notification scheduler failed");
               }
             })});
  }
  if (auto work = h.Janitor) {
    out.push_back({"janitor", std::chrono::hours(1),
                   Switched(
                       s, [](const baseconfig::BaseConfig& bc) { return bc.Janitor.Active; },
                       [work](const global::Context& c) {
                         global::Log(c).Trace().Msg("Running janitor");
                         work(c);
                       })});
  }
  return out;
}

}  // namespace vyro::apiserver
