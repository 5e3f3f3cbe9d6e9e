// The export run, its background task and the export scheduler.
#include "api/exports/run.h"

#include <chrono>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/exports/errors.h"
#include "api/exports/export_api.h"
#include "api/exports/transport.h"
#include "api/schedule/schedule.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "db/dblock/dblock.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"

namespace vyro::exports {
namespace {

// Runs an export from claim to final status. RunScheduled passes the due condition to RunExport,
// which claims one export in a transaction and gives it to StartBackground, then blocks until that
// run ends. StartBackground takes the export's lock, resets its files and status, and starts a
// task where Run works on its own copy of the export. Run collects the objects, lets a plugin
// callback and the transports handle them, and stores the outcome. Events record the start, the
// result and how each transport ended.
Time runClockSeconds() { return std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now()); }

// One lock name per export, so runs of different exports do not block each other: id 7 gives
// "export_run:7".
std::string runLockName(int64_t id) { return "export_run:" + std::to_string(id); }

std::shared_ptr<event::Event> runEvent(const Export& e, event::EventType type, event::Info info) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Schema = "BASE";
  ev->Basetype = "export";
  ev->ObjectId = e.Id;
  ev->ObjectVersion = e.Version;
  ev->Info = std::move(info);
  return ev;
}

// Writes the event in the caller's transaction, so it commits or rolls back together with whatever
// else that transaction changes, as in fail().
void saveEvent(database::Tx& tx, const Export& e, event::EventType type, event::Info info) {
  event::EventList events{runEvent(e, type, std::move(info))};
  events.Save(tx);
}

// The run of one export (the task's work). Its error is only logged.
class Run {
 public:
  Run(std::shared_ptr<Export> e, global::Context ctx) : e_(std::move(e)), ctx_(std::move(ctx)) {}

  // Runs the steps in order on the thread of the task. Panics pass through the handlers here
  // without going through fail(), up to the recover handler in StartBackground. Errors of the
  // collection and of the plugin callback go through fail(), which stores the failed status before
  // it throws.
  void start() {
    Export& e = *e_;
    // Taken before the run changes the record: step 9 overwrites LastRunAt but still has to know
    // whether there was an earlier run.
    const std::optional<Time> previousRun = e.LastRunAt;
    // 1. The start event.
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      event::Info info{{"state", boost::json::value(e.Status)}};
      if (previousRun) info.Set("lastRunAt", boost::json::value(base::FormatRfc3339(*previousRun)));
      saveEvent(tx, e, event::EXPORT_START, std::move(info));
    });
    // 2. The run start time.
    runStart_ = runClockSeconds();
    // 3. Processing.
    base::WithContext("Export.prepare failed", [&] {
      database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
        e.Status = "processing";
        e.Update(tx);
      });
    });
    // 4. The collection.
    try {
      Collected c = CollectExport(e, ctx_, runStart_);
      total_ = c.Total;
      warnings_ = std::move(c.Warnings);
      // The later steps, from the plugin callback to the final update, use the context the
      // collection returned, not the one the task was started with.
      ctx_ = c.RunCtx;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      // fail() does not return, so the code below can rely on a finished collection and a set
      // total_.
      fail(err);
    }
    // 5. The outcome.
    std::string outcome = "done";
    // 6. The export's plugin callback takes over the result.
    if (!e.pluginName.empty() && total_ > 0) outcome = runPluginCallback();
    // 7. The finish event.
    try {
      database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
        // The event reports "processing" because transports may still follow; the outcome is
        // stored only in step 9. This transaction writes just the event, without an update of the
        // export.
        e.Status = "processing";
        event::Info info{{"state", boost::json::value(e.Status)},
                         {"totalCount", boost::json::value(total_)}};
        if (!warnings_.empty()) {
          boost::json::array list;
          for (const std::string& w : warnings_) list.emplace_back(w);
          info.Set("warnings", std::move(list));
        }
        if (!e.pluginLog.empty()) {
          boost::json::array log;
          for (const std::string& l : e.pluginLog) log.emplace_back(l);
          info.Set("plugin_log", std::move(log));
        }
        // A failed outcome wins over the count. Otherwise a total of 0 gives the empty finish
        // event and a total of 12 the normal one.
        event::EventType type = outcome == "failed" ? event::EXPORT_FAILED
                                : total_ == 0       ? event::EXPORT_FINISH_EMPTY
                                                    : event::EXPORT_FINISH;
        saveEvent(tx, e, type, std::move(info));
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      global::Log(ctx_).Error().Err(err).Int("Export", e.Id).Msg("Export status update failed");
      throw;
    }
    // 8. The transports.
    if (total_ > 0) {
      // The outcome is passed by reference: a transport in trouble lowers "done" to
      // "done_with_warnings", and any other value stays as it is.
      for (const ExportTransport& t : e.Transports) runTransport(t, outcome);
    }
    // 9. The final update.
    if (outcome == "done" && !warnings_.empty()) outcome = "done_with_warnings";
    try {
      database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
        e.Status = outcome;
        // An incremental export that finds nothing keeps the figures of its last run with content.
        // If 10:00 exported 5 objects and 11:00 exports 0, the count stays 5 and the relevant time
        // 10:00, while LastRunAt moves to 11:00. A first incremental run, or an export of another
        // type, does record the 0.
        if (total_ > 0 || !(e.Type == "export_incremental" && previousRun)) {
          e.LastRelevantObjectCount = total_;
          e.LastRelevantRunAt = runStart_;
        }
        e.LastRunAt = runStart_;
        std::optional<Time> next;
        // A schedule that cannot be evaluated only logs a warning and leaves next empty, so it
        // does not spoil a run that has already delivered its result.
        if (outcome != "failed" && e.Schedules) {
          try {
            schedule::Schedules list;
            for (const schedule::Schedule& s : *e.Schedules) list.push_back(s);
            next = list.NextAfter(std::chrono::system_clock::now());
          } catch (const base::Panic&) {
            throw;
          } catch (const std::exception& err) {
            global::Log(ctx_).Warn().Err(err).Msg("Unable to set schedule");
          }
        }
        // No next time keeps the stored one (the update leaves the column
        // out).
        e.NextRunAt = next;
        e.Update(tx);
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      global::Log(ctx_).Error().Err(err).Int("Export", e.Id).Msg("Final export update failed");
      throw;
    }
  }

 private:
  // Runs the export's "export" callback; the outcome it answered. Fails
  // the run when the callback is missing, fails or its result is not
  // saved.
  std::string runPluginCallback() {
    Export& e = *e_;
    const baseconfig::PluginList* plugins = ctx_.Find(baseconfig::kPluginListKey);
    const std::shared_ptr<baseconfig::Plugin> plugin =
        plugins != nullptr ? plugins->ByName(e.pluginName) : nullptr;
    // Used for both cases: the plugin is not in the context's list, or RunCallbackByName reports
    // that it ran no callback of that name.
    const std::string notFound = base::Sprintf("Callback %q for plugin %q not found",
                                               e.pluginCallbackName, e.pluginName);
    if (plugin == nullptr) fail(base::Error(notFound));
    exportC runner(e, ExportCallbackInfo(ctx_, nullptr, *plugin), "", nullptr);
    global::Log(ctx_).Info().Msgf("Running callback %q for plugin %q", e.pluginCallbackName,
                                  e.pluginName);
    bool ran = false;
    try {
      ran = baseconfig::RunCallbackByName(ctx_, *plugin, "export", e.pluginCallbackName, runner);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      // The callback's error text may contain secrets, so it is masked before it reaches the log
      // and the failure event. A job receipt the runner already holds is passed on, so the event
      // keeps it despite the failure.
      const Secrets secrets(ctx_);
      fail(base::Error(secrets.Mask(base::Wrap(err, "Error executing plugin callback").what())),
           runner.JobReceipt() ? &*runner.JobReceipt() : nullptr);
    }
    if (!ran) fail(base::Error(notFound));
    std::string outcome;
    try {
      database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
        // The outcome must be read before the next line overwrites it. The stored status goes back
        // to "processing" because the transports and the final update are still to come.
        outcome = e.Status;
        e.Status = "processing";
        e.SaveWithFiles(tx);
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      const std::string text = err.what();
      // Avoids a doubled prefix when the save error already starts with this text.
      if (text.starts_with("Failed to save export")) fail(err);
      fail(base::Wrap(err, "Failed to save export"));
    }
    return outcome;
  }

  // One transport: its plugin callback, then its mail, and the event of
  // how it ended. A failure turns "done" into "done_with_warnings".
  void runTransport(const ExportTransport& t, std::string& outcome) {
    Export& e = *e_;
    const Secrets secrets(ctx_);
    boost::json::object info;
    std::optional<std::string> error;
    if (!t.Plugin.empty()) {
      TransportRun r = runTransportPlugin(ctx_, e, t);
      if (r.Runner) {
        boost::json::array log;
        for (const std::string& l : r.Runner->TransportLog()) log.emplace_back(secrets.Mask(l));
        info["transport_log"] = std::move(log);
        info["transport_state"] = r.Runner->State();
        if (r.Runner->JobReceipt()) info["job_receipt"] = *r.Runner->JobReceipt();
        const std::string& state = r.Runner->State();
        // A runner that ends as "failed" without an error costs the run only its plain "done"; the
        // transport event is then still the finish event.
        if (outcome == "done" && (state == "failed" || state == "done_with_warnings")) {
          outcome = "done_with_warnings";
        }
      }
      error = std::move(r.Error);
    }
    // Mail goes out only when the plugin step left no error and there are recipients. A transport
    // without a plugin comes straight here.
    if (!error && !t.Email.whoList.empty()) {
      try {
        database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
          // Clears the mail entries so that each pass through this body starts without results of
          // an earlier one.
          info.erase("email_sent_to");
          info.erase("email_sent_error");
          emailTransport(tx, e, t, info);
        });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& err) {
        error = err.what();
      }
    }
    info["transport"] = TransportToApi(t);
    info["state"] = e.Status;
    event::Info eventInfo;
    for (const auto& kv : info) eventInfo.Set(std::string(kv.key()), kv.value());
    event::EventType type = event::EXPORT_TRANSPORT_FINISH;
    if (error) {
      global::Log(ctx_).Warn().Str("Error", *error).Int("Export", e.Id).Msg(
          "Export transport failed");
      eventInfo.Set("error", boost::json::value(*error));
      type = event::EXPORT_TRANSPORT_FAILED;
      if (outcome == "done") outcome = "done_with_warnings";
    }
    // A lost transport event does not stop the run: the remaining transports and the final update
    // still follow.
    try {
      database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
        saveEvent(tx, e, type, std::move(eventInfo));
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // logged by the event log
    }
  }

  // Records the failure, then throws the error on to the task. The event and the "failed" status
  // share one transaction. Call it only after step 2, since it stores runStart_ as the run time.
  // If the save itself fails, the original error is still the one thrown.
  [[noreturn]] void fail(const std::exception& err, const boost::json::value* receipt = nullptr) {
    Export& e = *e_;
    global::Log(ctx_).Error().Err(err).Msg("Export failed");
    try {
      database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
        event::Info info{{"error", boost::json::value(err.what())}};
        if (receipt != nullptr) info.Set("job_receipt", *receipt);
        saveEvent(tx, e, event::EXPORT_FAILED, std::move(info));
        e.Status = "failed";
        e.LastRunAt = runStart_;
        e.LastRelevantObjectCount = 0;
        e.LastRelevantRunAt = runStart_;
        e.NextRunAt.reset();  // the update keeps the stored next run time
        e.Update(tx);
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      global::Log(ctx_).Error().Err(err).Msg("Export save failed");
    }
    // Rethrow lets a base::Error continue as itself; any other exception is reduced to its text in
    // a new base::Error.
    if (auto* be = dynamic_cast<const base::Error*>(&err)) be->Rethrow();
    throw base::Error(err.what());
  }

  std::shared_ptr<Export> e_;
  global::Context ctx_;
  Time runStart_{};
  // Stays -1 until the collection has set it; the callback and the transports need a value above
  // 0.
  int64_t total_ = -1;
  std::vector<std::string> warnings_;
};

}  // namespace

// The request context serves the lock and the preparation, the run context the task. Throws when
// the export is already running or cannot be prepared. The returned wait ends once the task is
// over, whether the run succeeded or not.
std::shared_ptr<RunWait> StartBackground(Export& e, const global::Context& reqCtx,
                                         const global::Context& runCtx) {
  // The run's lock, held from here to the end of the task.
  std::optional<dblock::ReleaseFunc> held =
      dblock::TryLock(reqCtx, global::G().DB.get(), runLockName(e.Id));
  if (!held) throw ErrExportRunning().Export(e.Id);
  // Shared because both the task and the handler around tasks::Go need to be able to release the
  // lock.
  auto release = std::make_shared<dblock::ReleaseFunc>(std::move(*held));
  try {
    database::ExecWriteTX(reqCtx, [&](database::Tx& tx) {
      base::WithContext("Unable to delete old export file list",
                        [&] { tx.Exec("DELETE FROM export_file WHERE export_id = ?", {e.Id}); });
      base::WithContext("Export.prepare failed", [&] {
        e.Status = "pending";
        e.Update(tx);
      });
    });
  } catch (...) {
    (*release)();
    throw;
  }
  // Cleared only after the commit, so a failed preparation leaves the caller's list alone, and
  // before the copy below, so the run starts without old files.
  e.Files.clear();
  auto wait = std::make_shared<RunWait>();
  // Counted before the task starts; otherwise a caller could wait on a zero count and return too
  // early.
  wait->Add();
  // The task gets its own copy, so it does not depend on the lifetime of the caller's export.
  // Status changes made by the run do not show in e.
  auto owned = std::make_shared<Export>(e);
  const global::Context ctx = runCtx;
  try {
    tasks::Go(ctx, "export run", [owned, ctx, wait, release](std::stop_token) {
      // The destructor runs however the task body is left. It releases the lock before it signals
      // the wait, so a caller that wakes up can start the same export again at once.
      struct End {
        std::shared_ptr<RunWait> wait;
        std::shared_ptr<dblock::ReleaseFunc> release;
        ~End() {
          (*release)();
          wait->Done();
        }
      } end{wait, release};
      base::Recover(
          [&] {
            try {
              Run(owned, ctx).start();
            } catch (const base::Panic&) {
              throw;
            } catch (const std::exception& err) {
              global::Log(ctx).Error().Err(err).Msg("Error exporting");
            }
          },
          [&](const base::Error& err) {
            global::Log(ctx).Error().Err(err).Msg("Error exporting");
          });
    });
  } catch (...) {
    (*release)();
    wait->Done();
    throw;
  }
  return wait;
}

// The order must match the placeholders of kDueCondition: export types, current time, then the
// statuses that may start. An export that is "pending", "processing" or "failed" is not in that
// list.
rowsmith::Args DueArgs(Time now) {
  return {std::vector<std::string>{"export_incremental", "export"}, now,
          std::vector<std::string>{"done", "done_with_warnings", "new"}};
}

// Handles at most one export per call and returns when its run has ended. The condition becomes
// part of the SQL text, so values belong in args. Errors inside the run are logged by the task and
// do not surface here.
void ExportScheduler::RunExport(const global::Context& ctx, const std::string& condition,
                                const rowsmith::Args& args) {
  std::shared_ptr<Export> claimed;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const std::optional<int64_t> id = tx.Get<int64_t>(
          "SELECT id FROM \"export\" WHERE " + condition + " LIMIT 1" + std::string(tx.ForUpdate()),
          args);
      if (!id) {
        global::Log(ctx).Trace().Msg("No scheduled export found");
        return;
      }
      // Selecting and marking happen in one transaction, so the claim is committed as a whole
      // before the run starts. The load below comes after the update and therefore reads the
      // claimed state.
      tx.Exec("UPDATE \"export\" SET status = ?, next_run_at = NULL WHERE id IN ?",
              {std::string("pending"), std::vector<int64_t>{*id}});
      claimed = LoadById(tx, *id, LoadContext{.Format = "short"});
      if (claimed->LastRunAt) {
        global::Log(ctx)
            .Debug()
            .Int("Export", *id)
            .Str("LastRunAt", base::FormatRfc3339(*claimed->LastRunAt))
            .Msg("Starting scheduled export");
      } else {
        global::Log(ctx).Debug().Int("Export", *id).Msg("Starting scheduled export");
      }
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    global::Log(ctx).Warn().Err(err).Msg("Executing export failed");
    throw;
  }
  // Nothing was due.
  if (claimed == nullptr) return;
  std::shared_ptr<RunWait> wait;
  try {
    wait = StartBackground(*claimed, ctx, ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    global::Log(ctx).Warn().Err(err).Msg("Executing export failed");
    throw;
  }
  wait->Wait();
}

void RunScheduled(const global::Context& ctx) {
  try {
    // Whole seconds, as the stored times: SQLite compares the RFC 3339
    // texts, and a fraction would sort before the "Z" of the same second.
    ExportScheduler{}.RunExport(ctx, kDueCondition, DueArgs(runClockSeconds()));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // Logged by RunExport; the export is tried again in a later period.
  }
}

}  // namespace vyro::exports
