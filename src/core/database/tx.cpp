/*
 * Runs work in a transaction that travels inside the context. ExecTX begins it with ReadTX or
 * WriteTX, hands the work a Tx, then commits, or rolls back and rethrows when the work fails. A
 * begun transaction is stored under kTXKey and, if the context has a tracker, there too, so that
 * RollbackAllTX can end what was left open. For that, WithTxTracker has to be applied before the
 * transaction begins. Panics keep their type on the way out, while database errors are wrapped
 * with what was being tried.
 */
#include "core/database/tx.h"

#include <cxxabi.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/recover.h"
#include "base/text.h"
#include "core/database/db.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "rowsmith/rowsmith.h"

namespace vyro::database {

namespace {

rowsmith::DB& MainDB() {
  if (!global::G().DB) throw base::Panic("No database connected");
  return *global::G().DB;
}

// A new transaction on Global.DB; a failed begin is wrapped with `what`.
std::shared_ptr<rowsmith::DB> Begin(const global::Context& ctx, const rowsmith::TxOptions& options,
                                    const char* what) {
  try {
    return MainDB().Begin(DbContext(ctx), options);
  } catch (const base::Panic&) {
    // Passed on unwrapped, so a missing database stays a Panic and does not look like a failed
    // begin.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, what);
  }
}

global::Context Track(const global::Context& ctx, std::shared_ptr<rowsmith::DB> tx) {
  // The tracker gets its copy first, since the next line moves tx away.
  if (TxTrackerMap* tracker = ctx.Find(kTxTrackerKey)) tracker->Add(tx);
  return WithTX(ctx, std::move(tx));
}

// Takes the context's transaction out of the tracker and ends it.
void EndTX(const global::Context& ctx, bool commit) {
  std::shared_ptr<rowsmith::DB> tx = FindTX(ctx);
  if (!tx) {
    throw base::Panic(commit ? "cannot commit <nil> transaction"
                             : "cannot rollback <nil> transaction");
  }
  // Removed before the attempt, so even a commit that throws leaves nothing for RollbackAllTX to
  // end a second time. The local tx keeps the handle alive meanwhile.
  if (TxTrackerMap* tracker = ctx.Find(kTxTrackerKey)) tracker->Remove(tx.get());
  try {
    if (commit) {
      tx->Commit();
    } else {
      tx->Rollback();
    }
  } catch (const base::Panic&) {
    throw;  // a fault of a hook (or of the caller), not of the database
  } catch (const rowsmith::HookError& e) {
    // The transaction ended as asked (a commit's changes are stored): a
    // failing hook must not make the caller think it did not.
    global::Log(ctx).Error().Err(e).Msg("transaction hook failed");
  } catch (const std::exception& e) {
    // A commit that failed is never a success, also when the context ended
    // first: the work's changes are gone and the caller must know it. A
    // rollback that failed because the context ended has rolled back all
    // the same.
    if (!commit && ctx.Done()) {
      global::Log(ctx).Debug().Err(e).Msg("TX context done, ignoring rollback error");
      return;
    }
    throw base::Wrap(e, std::string(commit ? "could not commit transaction "
                                           : "could not rollback transaction ") +
                            base::PointerText(tx.get()));
  }
}

}  // namespace

bool TableExists(Tx& tx, std::string_view table) {
  // to_regclass yields NULL for an unknown name. It finds any relation, so a view counts here,
  // whereas the SQLite query counts tables only.
  if (tx.Dialect() == Dialect::kPostgres) {
    return tx.Get<bool>("SELECT to_regclass(?) IS NOT NULL", {"public." + std::string(table)})
        .value_or(false);
  }
  return tx.Get<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                         {std::string(table)})
             .value_or(0) > 0;
}

namespace internal {

void ExecTX(const global::Context& ctx, const std::function<void(Tx&)>& work, bool write,
            const rowsmith::TxOptions& options) {
  const char* name = write ? "ExecWriteTX" : "ExecReadTX";
  if (ctx.Done()) {
    throw base::Error(std::string(name) + ": context is done, not starting a transaction");
  }
  // Only a transaction that is still active is refused; a context that carries a finished one may
  // start another.
  if (std::shared_ptr<rowsmith::DB> open = FindTX(ctx); open && open->ActiveTX()) {
    throw base::Panic(std::string(name) +
                      ": Unable to nest transaction. TX: " + base::PointerText(open->TX()) +
                      " Write: " + (open->IsWriteMode() ? "true" : "false"));
  }

  // Stays empty when the begin itself fails, which tells the recovery handler that there is
  // nothing to roll back.
  std::optional<global::Context> txCtx;
  std::exception_ptr workError;
  std::shared_ptr<const base::Error> failure;
  base::Recover(
      [&] {
        txCtx = write ? WriteTX(ctx, options) : ReadTX(ctx, options);
        try {
          Tx tx = TX(*txCtx);
          work(tx);
        } catch (abi::__forced_unwind&) {
          // Thrown by glibc when a thread is cancelled; it must be rethrown, or the process is
          // aborted.
          throw;
        } catch (const base::Panic&) {
          throw;
        } catch (const base::Error&) {
          // Only kept here: the rollback runs after the catch block, and the error is rethrown at
          // the end with its original type.
          workError = std::current_exception();
        }
        if (workError) {
          RollbackTX(*txCtx);
        } else {
          CommitTX(*txCtx);
        }
      },
      [&](const base::Error& err) {
        global::Log(ctx).Error().Err(err).Msg("Recover from panic, rolling back");
        // Cloned because err is only borrowed, while failure is used after the handler has
        // returned.
        failure = err.Clone();
        if (!txCtx) return;
        std::shared_ptr<rowsmith::DB> tx = FindTX(*txCtx);
        // The panic may have come from a hook after the transaction ended; then there is nothing
        // left to roll back.
        if (!tx || !tx->ActiveTX()) return;
        try {
          RollbackTX(*txCtx);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          // Puts the rollback's message around the first failure, so both reach the caller.
          failure =
              std::make_shared<base::WrapError>(base::CurrentPanicError()->Message(), failure);
        }
      });
  // Goes first: when the work failed and its rollback then panicked, the panic is what the caller
  // sees.
  if (failure) failure->Rethrow();
  if (workError) std::rethrow_exception(workError);
}

}  // namespace internal

// The last initialiser reads ctx_, not the moved-from ctx, so ctx_ has to be declared before
// dbctx_ in the class.
Tx::Tx(global::Context ctx, std::shared_ptr<rowsmith::DB> db)
    : ctx_(std::make_shared<const global::Context>(std::move(ctx))),
      db_(std::move(db)),
      dbctx_(DbContext(*ctx_)) {}

// The same transaction under another context, for example one with a shorter deadline; no new
// transaction is begun.
Tx Tx::For(global::Context derived) const { return Tx(std::move(derived), db_); }

const logging::Logger& Tx::Log() const { return global::Log(*ctx_); }

void TxTrackerMap::Add(const std::shared_ptr<rowsmith::DB>& tx) {
  std::lock_guard lock(mu_);
  // The stored shared_ptr keeps the handle alive, so its address cannot be reused as a key while
  // the entry exists.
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

void TxTrackerMap::rollback(const logging::Logger& log) {
  std::map<const rowsmith::DB*, std::shared_ptr<rowsmith::DB>> handles;
  {
    std::lock_guard lock(mu_);
    // Emptying the map under the lock and rolling back outside it keeps Add and Remove from
    // waiting on the database. A second call finds nothing to do.
    handles.swap(handles_);
  }
  for (auto& [key, tx] : handles) {
    try {
      tx->Rollback();
      log.Warn().Msg("Rollback TX ok");
    } catch (const std::exception& e) {
      // Logged and not thrown, so that one failure does not keep the remaining transactions open.
      log.Error().Err(e).Msg("Rollback TX failed");
    }
  }
}

global::Context WithTxTracker(const global::Context& ctx) {
  return ctx.With(kTxTrackerKey, std::make_shared<TxTrackerMap>());
}

std::shared_ptr<rowsmith::DB> FindTX(const global::Context& ctx) { return ctx.FindShared(kTXKey); }

Tx TX(const global::Context& ctx) {
  (void)ctx.Get(kTXKey);  // a Panic without one
  return Tx(ctx, ctx.FindShared(kTXKey));
}

global::Context WithTX(const global::Context& ctx, std::shared_ptr<rowsmith::DB> tx) {
  return ctx.With(kTXKey, std::move(tx));
}

global::Context ReadTX(const global::Context& ctx, const rowsmith::TxOptions& options,
                       std::source_location where) {
  const logging::Logger& log = global::Log(ctx);
  // Spares building the caller text when trace output is off.
  if (log.Enabled(logging::Level::kTrace)) {
    log.Trace()
        .Str("caller", std::filesystem::path(where.file_name()).filename().string() + ":" +
                           std::to_string(where.line()))
        .Msg("ReadTX Before BEGIN");
  }
  // Works on a copy: ReadOnly is forced whatever the caller passed, and the caller's options stay
  // as they were.
  rowsmith::TxOptions readOnly = options;
  readOnly.ReadOnly = true;
  return Track(ctx, Begin(ctx, readOnly, "could not start read transaction"));
}

global::Context WriteTX(const global::Context& ctx, const rowsmith::TxOptions& options) {
  std::shared_ptr<rowsmith::DB> tx = Begin(ctx, options, "could not start write transaction");
  if (DialectOf(*tx) == Dialect::kSqlite) {
    try {
      // Puts foreign key checks off until the commit, so rows may be written in any order. SQLite
      // resets this at the end of a transaction, hence the repeat for each one.
      tx->Exec(DbContext(ctx), "PRAGMA defer_foreign_keys='ON'");
    } catch (...) {
      // The tracker does not know this transaction yet, so it has to be ended here. A failing
      // rollback is dropped in favour of the error that led to it.
      try {
        tx->Rollback();
      } catch (const std::exception&) {
      }
      throw;
    }
  }
  return Track(ctx, std::move(tx));
}

void CommitTX(const global::Context& ctx) { EndTX(ctx, true); }

void RollbackTX(const global::Context& ctx) { EndTX(ctx, false); }

void RollbackAllTX(const global::Context& ctx) {
  TxTrackerMap* tracker = ctx.Find(kTxTrackerKey);
  // Without a tracker this does nothing, even if the context carries an open transaction.
  if (tracker == nullptr) return;
  tracker->rollback(global::Log(ctx));
}

}  // namespace vyro::database
