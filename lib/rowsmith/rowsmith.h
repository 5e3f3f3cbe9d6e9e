// rowsmith: the row mapper, the only code that talks to PostgreSQL (libpq)
// and SQLite (sqlite3).
//
// Open gives a pool handle `DB`; Begin gives a
// transaction handle of the same type, on which every operation runs in
// that transaction until Commit or Rollback. Records map to rows through
// TableOf (rowsmith/table.h); statements use "?" for values and "@" for
// double-quoted identifiers ("??" and "@@" stand for the characters), a list
// argument expands to "(?,?,...)" (more than MaxPlaceholder items are
// written as escaped literals), and values are otherwise always bound
// parameters. On PostgreSQL a statement with values that a connection
// sees a second time is prepared there and runs prepared from then on (see
// the driver). Failures are exceptions: statement failures are wrapped with
// "Database Error: ..." around a DriverError; ErrEmptyResult and
// ErrAffectedRowsDiffer are thrown unwrapped (rowsmith/errors.h);
// programming faults throw base::Panic.
//
// Threads: a pool handle is shared by all tasks (its settings are fixed by
// Open); a transaction handle and its cursors belong to one task at a time,
// except that tasks may share one transaction through copies of the
// handle: their statements then take turns (an open cursor holds the turn
// of its task until it is closed), and the transaction ends in a turn of
// its own.
// SQLite write transactions begin immediately ("BEGIN IMMEDIATE") in
// turns shared by all handles of one Open (rowsmith/turns.h), so one writer
// at a time begins; readers run in parallel (WAL).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rowsmith/column.h"
#include "rowsmith/context.h"
#include "rowsmith/errors.h"
#include "rowsmith/pool.h"
#include "rowsmith/rows.h"
#include "rowsmith/scan.h"
#include "rowsmith/table.h"
#include "rowsmith/value.h"

namespace rowsmith {

inline constexpr int PlaceholderNumbered = 1;  // "$1", "$2", ...
inline constexpr int PlaceholderQuestion = 2;  // "?"

struct TxOptions {
  bool ReadOnly = false;
  // The commit of a write returns without waiting for the disk (SQLite in
  // WAL mode: synchronous NORMAL for this commit, never above the
  // connection's own level; PostgreSQL: synchronous_commit off). A power
  // failure or system crash may then undo it, together with lazy commits
  // after it, but never leaves the database inconsistent: only for writes
  // whose loss does no harm, such as bookkeeping that is redone anyway.
  bool LazyCommit = false;
  // Read-only work whose statements need neither a common snapshot nor the
  // locks of one statement held until the next: on PostgreSQL each
  // statement runs as a read-only transaction of its own, its BEGIN and
  // COMMIT sent with it in the statement's one round trip, and the commit
  // sends nothing. Under PostgreSQL's default isolation (read committed)
  // every statement sees a snapshot of its own anyway; writes are refused
  // as in any read transaction. A streamed query, a batch or a COPY turns
  // the rest into one ordinary read transaction. SQLite: an ordinary read
  // transaction. Ignored for writes.
  bool PerStatement = false;
  // A short write that others wait for, such as a worker's bookkeeping:
  // on SQLite it begins right after the ordinary write that holds the
  // write turn, before ordinary writes that queued earlier (rowsmith/turns.h).
  bool ShortTurn = false;
};

namespace internal {
struct TxState;
class WriteTurns;
}  // namespace internal

// The data of a write: one record or a list of records, by reference or
// not. Generated keys are written back only through non-const references
// (a record, the elements of a vector, or the records a vector points to).
class Records {
 public:
  template <Record R>
  Records(R& r) : info_(&TableOf<R>()), ptrs_{&r}, writable_(true), single_(true) {}
  template <Record R>
  Records(const R& r)
      : info_(&TableOf<R>()), ptrs_{const_cast<R*>(&r)}, writable_(false), single_(true) {}
  template <Record R>
  Records(std::vector<R>& list) : info_(&TableOf<R>()), writable_(true) {
    ptrs_.reserve(list.size());
    for (auto& r : list) ptrs_.push_back(&r);
  }
  template <Record R>
  Records(const std::vector<R>& list) : info_(&TableOf<R>()), writable_(false) {
    ptrs_.reserve(list.size());
    for (auto& r : list) ptrs_.push_back(const_cast<R*>(&r));
  }
  template <Record R>
  Records(const std::vector<R*>& list) : info_(&TableOf<R>()), writable_(true) {
    ptrs_.assign(list.begin(), list.end());
  }

  const StructInfo& Info() const { return *info_; }
  const std::vector<void*>& Ptrs() const { return ptrs_; }
  bool Writable() const { return writable_; }
  bool Single() const { return single_; }

 private:
  const StructInfo* info_;
  std::vector<void*> ptrs_;
  bool writable_;
  bool single_ = false;
};

class DB {
 public:
  // Settings fixed by Open (see the table of Open in the .cpp).
  bool Debug = false;       // debug output of everything
  bool DebugExec = false;   // executed statements and transaction steps
  bool DebugQuery = false;  // table print of queries
  int PlaceholderMode = PlaceholderQuestion;
  char32_t PlaceholderValue = U'?';
  char32_t PlaceholderKey = U'@';
  int MaxPlaceholder = 100;
  bool UseReturningForLastId = false;
  bool SupportsLastInsertId = false;
  std::string Driver;  // "postgres" or "sqlite3"
  std::string DSN;
  // Where the debug output goes, one call per line or table (without a
  // final newline); empty: standard error, query tables to standard
  // output. Set it right after Open, before the handle is shared; copies
  // and transactions keep it.
  std::function<void(std::string_view line)> DebugLog;

  ~DB();

  // "[driver]": the handle as error and log texts name it. Never an
  // address: those texts reach logs beside client input.
  std::string String() const;
  // A copy with Debug set, sharing pool, transaction and lock.
  std::shared_ptr<DB> Log() const;
  // The pool (for its connection limits).
  rowsmith::Pool& Pool() const;
  // The open transaction's identity, or nullptr.
  const void* TX() const;
  // Closes the pool (every handle of this Open). Throws the close error.
  void Close();
  bool IsClosed() const { return isClosed_; }

  // Quoting: "ident" with inner quotes doubled; 'text' with inner quotes
  // doubled (a NUL byte is refused); a complete literal of a value for a
  // column (NULL, numbers, TRUE/FALSE, quoted texts and times).
  static std::string Esc(std::string_view ident);
  static std::string EscValue(std::string_view text);
  std::string EscValueForInsert(const Value& v, const FieldInfo& f) const;

  // Every operation takes the caller's context first: its cancellation and
  // deadline govern the statement (on a transaction handle the begin
  // context governs as well).
  //
  // Executions. Without arguments the statement is sent as written (and may
  // hold several statements); with arguments it is rewritten.
  void Exec(const Context& ctx, std::string_view stmt, const Args& args = {});
  // Throws ErrAffectedRowsDiffer unless exactly `expected` rows changed.
  void ExecExp(const Context& ctx, int64_t expected, std::string_view stmt, const Args& args = {});

  // Writes. A single int64_t "pk" receives the generated key.
  void Insert(const Context& ctx, std::string_view table, Records data);
  // Each record must change exactly one row (else ErrAffectedRowsDiffer).
  void Update(const Context& ctx, std::string_view table, Records data);
  // Inserts records whose single key is zero, updates the others.
  void Save(const Context& ctx, std::string_view table, Records data);
  // Generated keys are not read back. PostgreSQL: one COPY (as
  // InsertBulkCopyIn). SQLite: multi-row INSERTs with bound values, each
  // of a power of two rows (the most the parameter limit allows, then the
  // rest in falling powers of two), so that their few texts stay prepared
  // in the connection's statement cache. Throws ErrAffectedRowsDiffer
  // unless every row was stored.
  void InsertBulk(const Context& ctx, std::string_view table, Records data);
  // One UPDATE per record by its keys, sent as one batch; every record must
  // change exactly one row (else ErrAffectedRowsDiffer).
  void UpdateBulk(const Context& ctx, std::string_view table, Records data);
  // PostgreSQL COPY, in the handle's transaction (or as one statement on a
  // pool handle): a failure leaves none of the rows.
  void InsertBulkCopyIn(const Context& ctx, std::string_view table, Records data);

  // Reads into a target (rowsmith/scan.h); a Rows target receives the open
  // cursor, which the caller reads and closes.
  template <class T>
  void Query(const Context& ctx, T& target, std::string_view stmt, const Args& args = {}) {
    if constexpr (std::is_same_v<T, Rows>) {
      target = queryRows(ctx, stmt, args, true);
    } else {
      Rows rows = queryRows(ctx, stmt, args, false);
      try {
        Scan(target, rows);
      } catch (const std::exception& e) {
        rows.Close();
        debugError(e);
        throw;
      }
      rows.Close();
      if (Debug || DebugQuery) debugPrint(ctx, stmt, args);
    }
  }
  // Runs the query and prints its rows as a table to standard output.
  void PrintQuery(const Context& ctx, std::string_view stmt, const Args& args = {});

  // Transactions. Begin on a transaction handle, Commit/Rollback without
  // one and hooks without one are programming faults (base::Panic). The
  // begin context governs the whole transaction: once it ends, the
  // transaction is rolled back at its next use.
  std::shared_ptr<DB> Begin(const Context& ctx, const TxOptions& options = {});
  // Ends the transaction; the handle holds none afterwards, whatever the
  // outcome. On success the hooks of that outcome run in registration order.
  void Commit();
  void Rollback();
  void AfterCommit(std::function<void()> fn);
  void AfterRollback(std::function<void()> fn);
  void AfterTransaction(std::function<void()> fn);
  bool ActiveTX() const { return tx_ != nullptr; }
  bool IsWriteMode() const { return txWriteMode_; }

 private:
  friend std::shared_ptr<DB> Open(std::string_view driver, std::string_view dsn);

  // True for an absent handle and for one on which Close was called.
  inline bool IsClosed(const std::shared_ptr<DB>& db) { return db == nullptr || db->IsClosed(); }
  friend struct Internals;
  DB() = default;
  DB(const DB&) = default;

  Rows queryRows(const Context& ctx, std::string_view stmt, const Args& args, bool stream);
  void debugError(const std::exception& e) const;
  void debugPrint(const Context& ctx, std::string_view stmt, const Args& args);

  // Fixed after Open, shared by every handle of one Open.
  std::shared_ptr<rowsmith::Pool> pool_;
  std::shared_ptr<internal::WriteTurns> writeTurns_;
  // Per handle.
  bool isClosed_ = false;
  std::shared_ptr<internal::TxState> tx_;      // the open transaction
  std::shared_ptr<internal::TxState> txExec_;  // what runs statements: kept once it ended
  bool txWriteMode_ = false;
  std::vector<std::function<void()>> txAfterCommit_;
  std::vector<std::function<void()>> txAfterRollback_;
};

// Opens a pool for "postgres" (a libpq connection string or URL) or
// "sqlite3" (a file path, optionally followed by "?" and the parameters
// _busy_timeout (ms), _foreign_keys (0/1), _journal (journal mode),
// _synchronous (OFF, NORMAL, FULL or EXTRA; SQLite's default when absent) and
// mode (ro, rw, rwc)) and pings it.
std::shared_ptr<DB> Open(std::string_view driver, std::string_view dsn);

// True for an absent handle and for one on which Close was called.
inline bool IsClosed(const std::shared_ptr<DB>& db) { return db == nullptr || db->IsClosed(); }

// The SQLite library this program is built with, e.g. "libsqlite3 3.40.1".
std::string_view SqliteBuild();

}  // namespace rowsmith
