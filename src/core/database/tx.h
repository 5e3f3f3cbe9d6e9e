// global request transactions: the one read or write transaction of a
// request or worker run, carried in the context, and the tracker that lets
// a failed request roll back what it left open.
//
// Contract: ExecReadTX / ExecWriteTX run work in a new transaction on
// Global.DB and commit when it returns; when it throws, the transaction is
// rolled back (after-rollback hooks run) and the work's exception is
// rethrown unchanged. A programming fault inside the work (base::Panic,
// or an exception that is no base::Error) is logged with its stack and
// rethrown as the error "Panic: <text>" after the rollback. A failed begin,
// commit or rollback is thrown as an error; a failed commit never runs the
// after-commit hooks, also when the context ended before it. Transactions do
// not nest: Exec*TX on a context whose transaction is still open throws
// base::Panic, which Exec*TX itself lets through. ReadTX / WriteTX begin
// a transaction and return the context carrying it; the caller ends it with
// exactly one CommitTX or RollbackTX on that context. Code below the handler
// takes the transaction from the context (TX, FindTX).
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

#include "core/global/context.h"

namespace rowsmith {
class DB;
struct TxOptions;
}  // namespace rowsmith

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

// The handle or open transaction that the run's SQL uses, or nullptr.
std::shared_ptr<rowsmith::DB> FindTX(const global::Context& ctx);
// The same where one must be there: an unset one is a programming fault
// (base::Panic "No TX in context").
rowsmith::DB& TX(const global::Context& ctx);
// A derived context with the handle under the transaction slot.
global::Context WithTX(const global::Context& ctx, std::shared_ptr<rowsmith::DB> tx);

// Begins a read transaction on Global.DB. The options record, when given,
// is marked read-only (the caller's record is changed). Throws "could not
// start read transaction: ...".
global::Context ReadTX(const global::Context& ctx, rowsmith::TxOptions* options = nullptr,
               std::source_location where = std::source_location::current());
// Begins a write transaction on Global.DB (with the options when given); on
// SQLite foreign keys are then checked at commit. Throws "could not start
// write transaction: ...".
global::Context WriteTX(const global::Context& ctx, const rowsmith::TxOptions* options = nullptr);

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

using TxWork = std::function<void(const global::Context& tx)>;

// Throws "ExecReadTX: context is done, not starting a transaction" (or
// ExecWriteTX) for an ended context, without beginning anything.
void ExecReadTX(const global::Context& ctx, const TxWork& work, rowsmith::TxOptions* options = nullptr);
void ExecWriteTX(const global::Context& ctx, const TxWork& work,
                 const rowsmith::TxOptions* options = nullptr);

}  // namespace vyro::database
