// rowsmith internals shared by the library's files and its tests; not for
// callers outside the library.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rowsmith/driver.h"
#include "rowsmith/rowsmith.h"

namespace rowsmith {

namespace internal {

// An open platform transaction: its connection and the context it obeys.
// Its statements take turns: a task that shares the transaction with
// another (a loading task and the writer reading what it loads) never
// sends a statement while the other's runs or its cursor is open, since
// neither libpq nor an SQLite connection may be used by two threads at
// once. The turn is recursive: one task may open a cursor and run
// statements beside it.
struct TxState {
  Pool::Lease conn;
  Context ctx;
  bool write = false;
  bool done = false;
  std::recursive_mutex turn;
  ~TxState();
  // The connection for a statement; throws when the transaction ended or
  // its context did (rolling it back then).
  Conn& Use();
  void Finish(bool commit);
};

struct Rewritten {
  std::string sql;
  Args args;
};

// The placeholder rewriting of a statement for the handle's database.
Rewritten replaceArgs(const DB& db, std::string_view stmt, const Args& args);
void appendPlaceholder(const DB& db, std::string& out, size_t argIndex);

// Debug and error texts.
std::string argsToString(const Args& args);
std::string sqlDebug(const DB& db, std::string_view stmt, const Args& args);
// "Database Error: <sqlDebug>: <cause>". Bound values are left out of the
// argument listing of an error (only their types show): errors travel to
// logs and clients, and a value may be a secret.
StatementError sqlError(const DB& db, const std::exception& cause, std::string_view stmt,
                        const Args& args);
// Writes a debug line (a trailing newline is dropped) to the handle's
// DebugLog, else to standard error, or to standard output for a query table.
void logLine(const DB& db, std::string_view line, bool table = false);

// The null rule: the value to write for a field.
Value nullValue(const Value& v, const FieldInfo& f);
// A descriptor that only says whether list items are references.
const FieldInfo& ListItemField(bool ref);

// The value of one field of a record ("Unable to marshal as data as
// json." wraps a failure of a JSON field).
Value fieldValue(const FieldInfo& f, const void* rec);
// The column values of a record: readonly columns and zero omitempty ones
// left out, in table order.
using ColumnValues = std::vector<std::pair<const FieldInfo*, Value>>;
ColumnValues valuesFromStruct(const StructInfo& info, const void* rec);

}  // namespace internal

// Access to the private parts of a handle, for the library's own files.
struct Internals {
  static const std::shared_ptr<rowsmith::Pool>& PoolOf(const DB& db) { return db.pool_; }
  static const std::shared_ptr<internal::TxState>& TxOf(const DB& db) { return db.txExec_; }
  static bool WriteMode(const DB& db) { return db.txWriteMode_; }
  // Runs `fn(conn, deadlines)` on the handle's connection: the
  // transaction's in its turn (held until what fn returns lets go of the
  // keep argument, a cursor until it is closed), or one leased from the
  // pool for the call.
  template <class Fn>
  static auto WithConn(const DB& db, const Context& ctx, Fn&& fn) {
    if (db.txExec_) {
      auto turn = std::make_shared<std::unique_lock<std::recursive_mutex>>(db.txExec_->turn);
      internal::Conn& c = db.txExec_->Use();
      internal::Deadlines d{&ctx, &db.txExec_->ctx};
      d.Check();
      return fn(c, d, std::static_pointer_cast<void>(std::move(turn)));
    }
    internal::Deadlines d{&ctx, nullptr};
    d.Check();
    auto lease = std::make_shared<Pool::Lease>(db.pool_->Acquire(ctx));
    internal::Conn& c = *lease->get();
    return fn(c, d, std::static_pointer_cast<void>(lease));
  }
};

}  // namespace rowsmith
