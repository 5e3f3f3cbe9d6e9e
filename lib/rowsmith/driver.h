// rowsmith drivers (private to the library): one connection of PostgreSQL
// or SQLite behind one interface. A Conn is used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rowsmith/context.h"
#include "rowsmith/pool.h"
#include "rowsmith/rows.h"
#include "rowsmith/value.h"

namespace rowsmith::internal {

// The contexts a statement obeys: its own and, inside a transaction, the
// one the transaction was begun with.
struct Deadlines {
  const Context* stmt = nullptr;
  const Context* tx = nullptr;

  bool CanEnd() const { return (stmt && stmt->CanEnd()) || (tx && tx->CanEnd()); }
  // Throws "context canceled" / "context deadline exceeded" when one ended.
  void Check() const;
  // The earlier deadline of the two, if any.
  std::optional<Context::TimePoint> Earliest() const;
};

struct ExecResult {
  int64_t rowsAffected = 0;  // summed over the statements of a script
  int64_t lastInsertId = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // When the pool opened the connection; a pool with a lifetime closes it
  // once that has passed.
  std::chrono::steady_clock::time_point Opened{};
  // Whether the connection may go back to the pool.
  virtual bool Healthy() = 0;
  virtual void Ping() = 0;
  // Without arguments the text may hold several statements.
  virtual ExecResult Exec(const Deadlines& d, std::string_view sql, const Args& args) = 0;
  // One statement per argument set, sent as one batch; the affected rows
  // of each statement.
  virtual std::vector<int64_t> ExecBatch(const Deadlines& d, std::string_view sql,
                                         const std::vector<Args>& batch) = 0;
  // Runs a query; the reader keeps `keep` (a lease) until it is closed.
  // `stream` reads rows as they arrive instead of the whole result at once.
  virtual std::unique_ptr<RowReader> Query(const Deadlines& d, std::string_view sql,
                                           const Args& args, bool stream,
                                           std::shared_ptr<void> keep) = 0;
  // COPY of `rows` rows into the table's columns (PostgreSQL): fill(i,
  // values) sets the values of row i, one per column, into a vector that is
  // reused. The rows stored.
  virtual int64_t CopyIn(std::string_view table, const std::vector<std::string>& columns,
                         size_t rows,
                         const std::function<void(size_t, std::vector<Value>&)>& fill) = 0;
  // lazyCommit: the commit of a write need not wait for the disk
  // (TxOptions::LazyCommit); perStatement: TxOptions::PerStatement.
  virtual void Begin(const Deadlines& d, bool write, bool lazyCommit, bool perStatement) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // The most parameters one statement may bind.
  virtual int MaxParams() = 0;
};

// Runs the wait hook (SetWaitHook), if one is set.
void BeforeWait();

std::shared_ptr<Pool> OpenPgPool(const std::string& dsn);
std::shared_ptr<Pool> OpenSqlitePool(const std::string& dsn);

// Shared by the drivers: text forms of values for binding and literals.
// The shortest text that reads back to the same float (of 32 bits when
// `is32`); `fixed` avoids an exponent.
void AppendFloat(std::string& out, double v, bool is32, bool fixed);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// The text of an integer (AppendInt / AppendUint by signedness) or float
// (the shortest AppendFloat) value; false, with nothing appended, for any
// other type.
bool AppendNumber(std::string& out, const Value& v);
// Refuses a NUL byte, which no SQL text may hold.
void CheckNoNul(std::string_view text);

// Shared by the row readers: column texts into values. `name` is the
// column's name for the messages.
// "Scan error on column index <col>, name "<name>": converting "<text>" to
// <type>: invalid syntax".
[[noreturn]] void ThrowScanError(int col, std::string_view name, std::string_view text,
                                 const char* type);
// The whole text as a number, else the scan error.
int64_t ParseIntColumn(int col, std::string_view name, std::string_view text);
double ParseFloatColumn(int col, std::string_view name, std::string_view text);
// A stored time (base::ParseStoredTime), else "NullTime.Scan: parsing time "<text>" in
// column "<name>": unknown time format".
Time ParseTimeColumn(std::string_view name, std::string_view text);

}  // namespace rowsmith::internal
