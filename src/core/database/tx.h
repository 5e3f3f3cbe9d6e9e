// database transactions: the one read or write transaction of a request or
// worker run, the handle `Tx` through which its statements run, and the
// tracker that lets a failed request roll back what it left open.
//
// A handler reads in a few lines:
//
//   LocationApi GetLocation(const global::Context& ctx, int64_t id) {
//     return database::ExecReadTX(ctx, [&](database::Tx& tx) {
//       auto loc = tx.Get<storage::Location>("SELECT * FROM location WHERE id = ?", {id});
//       if (!loc) throw storage::ErrLocationNotFound().LocationID(id);
//       return loc->ObjectToApi();
//     });
//   }
//
// Contract: ExecReadTX / ExecWriteTX run work in a new transaction on
// Global.DB, hand it a Tx, commit when it returns and give back what it
// returned; when it throws, the transaction is rolled back (after-rollback
// hooks run) and the work's exception is rethrown unchanged. A programming
// fault inside the work (base::Panic, or an exception that is no
// base::Error) is logged with its stack and rethrown as the error "Panic:
// <text>" after the rollback. A failed begin, commit or rollback is thrown
// as an error; a failed commit never runs the after-commit hooks, also when
// the context ended before it. Transactions do not nest: Exec*TX on a
// context whose transaction is still open throws base::Panic, which Exec*TX
// itself lets through. ReadTX / WriteTX begin a transaction and return the
// context carrying it; the caller ends it with exactly one CommitTX or
// RollbackTX on that context. Code below the handler is handed the Tx;
// TX(ctx) is for the few places that get only a context (a cache load, a
// hook of the request wrapper).
//
// A Tx carries the context it runs for: every statement obeys that
// context's cancellation and deadline and logs through its logger. A
// single-row read (Get) returns an empty optional when no row matches.
//
// Threads: a transaction handle and the contexts carrying it belong to one
// task at a time; a tracker may be shared by the tasks of one request (it
// has its own lock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/database/db.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "rowsmith/rowsmith.h"

namespace vyro::logging {
class Logger;
}

namespace vyro::database {

// The transactions begun on a request's context and not yet ended.
class TxTrackerMap {
 public:
  void Add(const std::shared_ptr<rowsmith::DB>& tx);
  void Remove(const rowsmith::DB* tx);
  size_t Size() const;

 private:
  friend void RollbackAllTX(const global::Context& ctx);
  // Rolls back every handle in the set and empties it; each outcome is
  // logged ("Rollback TX ok" at warn, "Rollback TX failed" at error).
  void rollback(const logging::Logger& log);

  mutable std::mutex mu_;  // guards handles_
  std::map<const rowsmith::DB*, std::shared_ptr<rowsmith::DB>> handles_;
};

// The context values of this package.
inline const global::Key<rowsmith::DB> kTXKey{"TX"};
inline const global::Key<TxTrackerMap> kTxTrackerKey{"TxTracker"};

// A context with a new empty tracker (the request wrapper's step).
global::Context WithTxTracker(const global::Context& ctx);

// The statements of one transaction (or of the pool handle, outside one),
// run for the context it carries. Cheap to copy; copies share the
// transaction.
class Tx {
 public:
  Tx(global::Context ctx, std::shared_ptr<rowsmith::DB> db);

  // The context carrying this transaction.
  const global::Context& Ctx() const { return *ctx_; }
  // The same transaction for a context derived from Ctx() that adds values
  // for the calls below.
  Tx For(global::Context derived) const;
  const logging::Logger& Log() const;
  // The underlying handle (debug settings, identity).
  rowsmith::DB& Handle() const { return *db_; }
  // The SQL dialect of the handle.
  database::Dialect Dialect() const { return DialectOf(*db_); }
  // " FOR UPDATE" where the dialect locks read rows (PostgreSQL), else
  // empty: SQLite's write transaction holds the whole database already.
  std::string_view ForUpdate() const {
    return Dialect() == database::Dialect::kPostgres ? " FOR UPDATE" : "";
  }

  void Exec(std::string_view stmt, const rowsmith::Args& args = {}) {
    db_->Exec(dbctx_, stmt, args);
  }
  // Throws rowsmith::ErrAffectedRowsDiffer unless exactly `expected` rows
  // changed.
  void ExecExp(int64_t expected, std::string_view stmt, const rowsmith::Args& args = {}) {
    db_->ExecExp(dbctx_, expected, stmt, args);
  }
  // Reads into a target (rowsmith/scan.h).
  template <class T>
  void Query(T& target, std::string_view stmt, const rowsmith::Args& args = {}) {
    db_->Query(dbctx_, target, stmt, args);
  }
  // The first row as T (a record or a column kind); empty when no row
  // matches.
  template <class T>
  std::optional<T> Get(std::string_view stmt, const rowsmith::Args& args = {}) {
    std::optional<T> out;
    db_->Query(dbctx_, out, stmt, args);
    return out;
  }
  void Insert(std::string_view table, rowsmith::Records data) {
    db_->Insert(dbctx_, table, std::move(data));
  }
  void Update(std::string_view table, rowsmith::Records data) {
    db_->Update(dbctx_, table, std::move(data));
  }
  void Save(std::string_view table, rowsmith::Records data) {
    db_->Save(dbctx_, table, std::move(data));
  }
  void InsertBulk(std::string_view table, rowsmith::Records data) {
    db_->InsertBulk(dbctx_, table, std::move(data));
  }
  void UpdateBulk(std::string_view table, rowsmith::Records data) {
    db_->UpdateBulk(dbctx_, table, std::move(data));
  }
  void InsertBulkCopyIn(std::string_view table, rowsmith::Records data) {
    db_->InsertBulkCopyIn(dbctx_, table, std::move(data));
  }
  // Hooks of the open transaction (a Panic without one).
  void AfterCommit(std::function<void()> fn) { db_->AfterCommit(std::move(fn)); }
  void AfterRollback(std::function<void()> fn) { db_->AfterRollback(std::move(fn)); }
  void AfterTransaction(std::function<void()> fn) { db_->AfterTransaction(std::move(fn)); }

 private:
  // Held by reference so that this header needs only the context's
  // declaration; copies of a Tx share it.
  std::shared_ptr<const global::Context> ctx_;
  std::shared_ptr<rowsmith::DB> db_;
  rowsmith::Context dbctx_;
};

// The handle or open transaction that the run's SQL uses, or nullptr.
std::shared_ptr<rowsmith::DB> FindTX(const global::Context& ctx);
// The same as a Tx for the context, where one must be there: an unset one
// is a programming fault (base::Panic "No TX in context").
Tx TX(const global::Context& ctx);
// A derived context with the handle under the transaction slot.
global::Context WithTX(const global::Context& ctx, std::shared_ptr<rowsmith::DB> tx);

// Begins a read transaction on Global.DB (the options with ReadOnly set).
// Throws "could not start read transaction: ...".
global::Context ReadTX(const global::Context& ctx, const rowsmith::TxOptions& options = {},
                       std::source_location where = std::source_location::current());
// Begins a write transaction on Global.DB; on SQLite foreign keys are then
// checked at commit. Throws "could not start write transaction: ...".
global::Context WriteTX(const global::Context& ctx, const rowsmith::TxOptions& options = {});

// Ends the context's transaction; it leaves the tracker first, whatever the
// outcome. Without a transaction: base::Panic "cannot commit <nil>
// transaction" / "cannot rollback <nil> transaction". A failed commit
// throws "could not commit transaction 0x...: ..." and runs no hook. A
// failed rollback throws "could not rollback transaction 0x...: ...",
// except when the context has ended: the transaction is then rolled back
// already, and the failure is only logged at debug level.
void CommitTX(const global::Context& ctx);
void RollbackTX(const global::Context& ctx);
// Rolls back every transaction in the context's tracker (none: nothing).
void RollbackAllTX(const global::Context& ctx);

// Whether the table exists in the database's schema (its current schema on
// PostgreSQL), asked without a failing statement, which would spoil a
// PostgreSQL transaction.
bool TableExists(Tx& tx, std::string_view table);

namespace internal {
void ExecTX(const global::Context& ctx, const std::function<void(Tx&)>& work, bool write,
            const rowsmith::TxOptions& options);
}  // namespace internal

// Runs work(Tx&) in a read (write) transaction and returns what it returns.
// Throws "ExecReadTX: context is done, not starting a transaction" (or
// ExecWriteTX) for an ended context, without beginning anything.
template <class Fn>
std::invoke_result_t<Fn&, Tx&> ExecReadTX(const global::Context& ctx, Fn&& work,
                                          const rowsmith::TxOptions& options = {});
template <class Fn>
std::invoke_result_t<Fn&, Tx&> ExecWriteTX(const global::Context& ctx, Fn&& work,
                                           const rowsmith::TxOptions& options = {});

namespace internal {
template <class Fn>
std::invoke_result_t<Fn&, Tx&> RunTX(const global::Context& ctx, Fn& work, bool write,
                                     const rowsmith::TxOptions& options) {
  using R = std::invoke_result_t<Fn&, Tx&>;
  if constexpr (std::is_void_v<R>) {
    ExecTX(
        ctx, [&](Tx& tx) { work(tx); }, write, options);
  } else {
    std::optional<R> out;
    ExecTX(
        ctx, [&](Tx& tx) { out.emplace(work(tx)); }, write, options);
    return std::move(*out);
  }
}
}  // namespace internal

template <class Fn>
std::invoke_result_t<Fn&, Tx&> ExecReadTX(const global::Context& ctx, Fn&& work,
                                          const rowsmith::TxOptions& options) {
  return internal::RunTX(ctx, work, false, options);
}

template <class Fn>
std::invoke_result_t<Fn&, Tx&> ExecWriteTX(const global::Context& ctx, Fn&& work,
                                           const rowsmith::TxOptions& options) {
  return internal::RunTX(ctx, work, true, options);
}

}  // namespace vyro::database
