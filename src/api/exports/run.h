// export runs: one stored export executed in a background task (the
// collection of its search into the file list, the export's plugin
// callback, the transports, the events of the run, the final status and
// the next scheduled time), and the scheduler that starts due exports one
// at a time.
//
// Contract: StartBackground prepares the export in a write transaction of
// its own and starts the run as a task (tasks::Go); it refuses a second run
// of an export whose run is still going on in this or another process
// (ErrExportRunning, 409): the run holds the named database lock
// "export_run:<id>" (on SQLite a lock of this process) from the preparation
// to its end, so an export that a process left "pending" or "processing"
// when it ended can be started again. The run uses its run context for
// everything after the preparation; none of its transactions spans the
// run. The wait handle is released exactly once, when the task ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/exports/export.h"
#include "core/global/context.h"
#include "rowsmith/value.h"

namespace vyro::exports {

// A counter the starter of a run may block on until the run has ended.
class RunWait {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) --count_;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

// What the collection hands back to the run.
struct Collected {
  int64_t Total = -1;
  std::vector<std::string> Warnings;
  global::Context RunCtx;  // with the owner's session
};

// The collection of one run: the re-read export (into e), the owner's
// session, the plugin check, the paged search and the stored file rows.
// Throws the failures that fail the run.
Collected CollectExport(Export& e, const global::Context& runCtx, Time runStart);

// Prepares the export (file rows deleted, status "pending") and starts its
// run; see the contract above. Throws ErrExportRunning, "Unable to delete
// old export file list: ..." and "Export.prepare failed: ...".
std::shared_ptr<RunWait> StartBackground(Export& e, const global::Context& reqCtx,
                                         const global::Context& runCtx);

// The due condition of the scheduler and its three arguments, in order.
inline constexpr const char* kDueCondition =
    "\"type\" IN ? AND ? >= \"next_run_at\" AND status IN ?";
rowsmith::Args DueArgs(Time now);

class ExportScheduler {
 public:
  // Claims one export matching the condition, starts its run and waits
  // for it. Returns normally when nothing was due or the run has ended;
  // throws when the claim or the start failed.
  void RunExport(const global::Context& ctx, const std::string& condition,
                 const rowsmith::Args& args);
};

// The work of the periodic worker "export": RunExport with the due
// condition at the current time; its failure is only logged.
void RunScheduled(const global::Context& ctx);

}  // namespace vyro::exports
