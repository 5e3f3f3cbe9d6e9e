/*
 * Begins database transactions, carries them in a Context and ends them. ReadTX and WriteTX begin
 * on the global handle, register the transaction with the context's tracker if there is one, and
 * return a derived context whose TX slot holds it; CommitTX and RollbackTX must be given that
 * derived context. ExecReadTX and ExecWriteTX wrap this sequence around a callback, while
 * RollbackAllTX rolls back whatever the tracker still holds.
 */
#include "global/tx.h"

#include <cxxabi.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "corekit/error.h"
#include "corekit/recover.h"
#include "corekit/text.h"
#include "global/db.h"
#include "global/global.h"
#include "rowsmith/rowsmith.h"

namespace vyro::global {

namespace {

rowsmith::DB& MainDB() {
  if (!G().DB) throw corekit::Panic("No database connected");
  return *G().DB;
}

// A new transaction on Global.DB; a failed begin is wrapped with `what`.
std::shared_ptr<rowsmith::DB> Begin(const Context& ctx, const rowsmith::TxOptions* options,
                                    const char* what) {
  try {
    return MainDB().BeginContext(DbContext(ctx), options);
  } catch (const corekit::Panic&) {
    // Passed on unwrapped, so that callers which tell a Panic from a database error still can.
    throw;
  } catch (const std::exception& e) {
    throw corekit::Wrap(e, what);
  }
}

// Add comes before the move, which empties tx. Without a tracker the transaction lives only in the
// returned context, and RollbackAllTX cannot reach it.
Context Track(const Context& ctx, std::shared_ptr<rowsmith::DB> tx) {
  if (TxTrackerMap* tracker = ctx.Find<Slot::TxTracker>()) tracker->Add(tx);
  return WithTX(ctx, std::move(tx));
}

// Takes the context's transaction out of the tracker and ends it.
void EndTX(const Context& ctx, bool commit) {
  std::shared_ptr<rowsmith::DB> tx = TX(ctx);
  if (!tx) {
    throw corekit::Panic(commit ? "cannot commit <nil> transaction"
                                : "cannot rollback <nil> transaction");
  }
  // Removed before it ends, so that RollbackAllTX does not roll it back a second time, even when
  // the commit below throws. The local tx keeps the handle alive meanwhile.
  if (TxTrackerMap* tracker = ctx.Find<Slot::TxTracker>()) tracker->Remove(tx.get());
  try {
    if (commit) {
      tx->Commit();
    } else {
      tx->Rollback();
    }
  } catch (const corekit::Panic&) {
    throw;  // a fault of a hook (or of the caller), not of the database
  } catch (const rowsmith::HookError& e) {
    // The transaction ended as asked (a commit's changes are stored): a
    // failing hook must not make the caller think it did not.
    Log(ctx).Error().Err(e).Msg("transaction hook failed");
  } catch (const std::exception& e) {
    // A commit that failed is never a success, also when the context ended
    // first: the work's changes are gone and the caller must know it. A
    // rollback that failed because the context ended has rolled back all
    // the same.
    if (!commit && ctx.Done()) {
      Log(ctx).Debug().Err(e).Msg("TX context done, ignoring rollback error");
      return;
    }
    throw corekit::Wrap(e, std::string(commit ? "could not commit transaction "
                                              : "could not rollback transaction ") +
                               corekit::PointerText(tx.get()));
  }
}

// Runs work in one transaction: commits when it returns, rolls back when it throws. An Error from
// work reaches the caller as it was thrown, after the rollback.
void ExecTX(const Context& ctx, const TxWork& work, bool write, rowsmith::TxOptions* readOptions,
            const rowsmith::TxOptions* writeOptions) {
  const char* name = write ? "ExecWriteTX" : "ExecReadTX";
  if (ctx.Done()) {
    throw corekit::Error(std::string(name) + ": context is done, not starting a transaction");
  }
  // A plain handle in the slot does not count as nesting; only an active transaction does.
  if (std::shared_ptr<rowsmith::DB> open = TX(ctx); open && open->ActiveTX()) {
    throw corekit::Panic(std::string(name) +
                         ": Unable to nest transaction. TX: " + corekit::PointerText(open->TX()) +
                         " Write: " + (open->IsWriteMode() ? "true" : "false"));
  }

  // Stays empty when the begin itself fails, which tells the recovery handler that there is
  // nothing to roll back.
  std::optional<Context> txCtx;
  std::exception_ptr workError;
  std::shared_ptr<const corekit::Error> failure;
  corekit::Recover(
      [&] {
        txCtx = write ? WriteTX(ctx, writeOptions) : ReadTX(ctx, readOptions);
        try {
          work(*txCtx);
        } catch (abi::__forced_unwind&) {
          // The unwinding of a cancelled thread must go on: with glibc, swallowing it ends the
          // process.
          throw;
        } catch (const corekit::Panic&) {
          throw;
        } catch (const corekit::Error&) {
          // Kept for later, so that the rollback runs outside this catch block and the original
          // exception can be rethrown at the end.
          workError = std::current_exception();
        }
        if (workError) {
          RollbackTX(*txCtx);
        } else {
          CommitTX(*txCtx);
        }
      },
      [&](const corekit::Error& err) {
        Log(ctx).Error().Err(err).Msg("Recover from panic, rolling back");
        failure = err.Clone();
        if (!txCtx) return;
        std::shared_ptr<rowsmith::DB> tx = TX(*txCtx);
        // A failed commit or rollback may already have ended the transaction.
        if (!tx || !tx->ActiveTX()) return;
        try {
          RollbackTX(*txCtx);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          // Wraps the first failure in the rollback's message, so neither is lost.
          failure = std::make_shared<corekit::WrapError>(corekit::CurrentPanicError()->Message(),
                                                         failure);
        }
      });
  // Comes first: when the rollback after a work error fails too, the caller gets the rollback's
  // failure.
  if (failure) failure->Rethrow();
  if (workError) std::rethrow_exception(workError);
}

}  // namespace

void TxTrackerMap::Add(const std::shared_ptr<rowsmith::DB>& tx) {
  std::lock_guard lock(mu_);
  // The entry owns a reference, so the address used as key cannot be reused while it is listed.
  handles_[tx.get()] = tx;
}

void TxTrackerMap::Remove(const rowsmith::DB* tx) {
  std::lock_guard lock(mu_);
  handles_.erase(tx);
}

size_t TxTrackerMap::Size() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

void TxTrackerMap::rollback(const Logger& log) {
  std::map<const rowsmith::DB*, std::shared_ptr<rowsmith::DB>> handles;
  {
    std::lock_guard lock(mu_);
    // Takes the whole list under the lock and rolls back outside it, so other threads can add and
    // remove meanwhile. A failing rollback is logged and the loop goes on.
    handles.swap(handles_);
  }
  for (auto& [key, tx] : handles) {
    try {
      tx->Rollback();
      log.Warn().Msg("Rollback TX ok");
    } catch (const std::exception& e) {
      log.Error().Err(e).Msg("Rollback TX failed");
    }
  }
}

Context WithTxTracker(const Context& ctx) {
  return ctx.With<Slot::TxTracker>(std::make_shared<TxTrackerMap>());
}

std::shared_ptr<rowsmith::DB> TX(const Context& ctx) { return ctx.FindShared<Slot::TX>(); }

Context WithTX(const Context& ctx, std::shared_ptr<rowsmith::DB> tx) {
  return ctx.With<Slot::TX>(std::move(tx));
}

Context ReadTX(const Context& ctx, rowsmith::TxOptions* options, std::source_location where) {
  const Logger& log = Log(ctx);
  if (log.Enabled(Level::kTrace)) {
    log.Trace()
        .Str("caller", std::filesystem::path(where.file_name()).filename().string() + ":" +
                           std::to_string(where.line()))
        .Msg("ReadTX Before BEGIN");
  }
  rowsmith::TxOptions readOnly;
  if (options == nullptr) options = &readOnly;
  // Written into the caller's struct when one was given, so it stays set after the return.
  options->ReadOnly = true;
  return Track(ctx, Begin(ctx, options, "could not start read transaction"));
}

Context WriteTX(const Context& ctx, const rowsmith::TxOptions* options) {
  std::shared_ptr<rowsmith::DB> tx = Begin(ctx, options, "could not start write transaction");
  if (tx->Driver == "sqlite3") {
    try {
      // SQLite then checks foreign keys at the commit instead of per statement. The setting ends
      // with the transaction, so it has to follow each begin.
      tx->Exec("PRAGMA defer_foreign_keys='ON'");
    } catch (...) {
      try {
        // The transaction is not tracked yet, so it must be ended here. A failure of this rollback
        // is dropped in favour of the first error.
        tx->Rollback();
      } catch (const std::exception&) {
      }
      throw;
    }
  }
  return Track(ctx, std::move(tx));
}

void CommitTX(const Context& ctx) { EndTX(ctx, true); }

void RollbackTX(const Context& ctx) { EndTX(ctx, false); }

void RollbackAllTX(const Context& ctx) {
  TxTrackerMap* tracker = ctx.Find<Slot::TxTracker>();
  if (tracker == nullptr) return;
  tracker->rollback(Log(ctx));
}

void ExecReadTX(const Context& ctx, const TxWork& work, rowsmith::TxOptions* options) {
  ExecTX(ctx, work, false, options, nullptr);
}

void ExecWriteTX(const Context& ctx, const TxWork& work, const rowsmith::TxOptions* options) {
  ExecTX(ctx, work, true, nullptr, options);
}

}  // namespace vyro::global
