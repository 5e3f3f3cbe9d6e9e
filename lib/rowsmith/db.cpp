// The handle: Open, its texts, reading, the debug print and transactions.
#include <cstdio>

#include "base/times.h"
#include "rowsmith/internal.h"
#include "rowsmith/turns.h"

namespace rowsmith {

namespace internal {

void Deadlines::Check() const {
  if (stmt && stmt->Done()) throw base::Error(stmt->Err());
  if (tx && tx->Done()) throw base::Error(tx->Err());
}

std::optional<Context::TimePoint> Deadlines::Earliest() const {
  std::optional<Context::TimePoint> out;
  for (const Context* c : {stmt, tx}) {
    if (c && c->Deadline && (!out || *c->Deadline < *out)) out = c->Deadline;
  }
  return out;
}

namespace {
const char* kTxDone = "transaction has already been committed or rolled back";
}

TxState::~TxState() {
  if (!done && conn) {
    try {
      conn->Rollback();
    } catch (const std::exception&) {
      // The connection is dropped by the pool when it is not clean.
    }
  }
}

Conn& TxState::Use() {
  if (done || !conn) throw base::Error(kTxDone);
  if (ctx.Done()) {
    // The transaction's context ended: it is over, rolled back.
    done = true;
    try {
      conn->Rollback();
    } catch (const std::exception&) {
    }
    conn.Release();
    throw base::Error(ctx.Err());
  }
  return *conn.get();
}

void TxState::Finish(bool commit) {
  if (done || !conn) throw base::Error(kTxDone);
  done = true;
  struct ReleaseOnExit {
    Pool::Lease& l;
    ~ReleaseOnExit() { l.Release(); }
  } release{conn};
  if (ctx.Done()) {
    try {
      conn->Rollback();
    } catch (const std::exception&) {
    }
    throw base::Error(kTxDone);
  }
  if (commit) {
    conn->Commit();
  } else {
    conn->Rollback();
  }
}

}  // namespace internal

using internal::logLine;

std::shared_ptr<DB> Open(std::string_view driver, std::string_view dsn) {
  if (driver != "postgres" && driver != "sqlite3") {
    throw base::Error("Unknown driver \"" + std::string(driver) + "\"");
  }
  std::shared_ptr<rowsmith::Pool> pool = driver == "postgres"
                                             ? internal::OpenPgPool(std::string(dsn))
                                             : internal::OpenSqlitePool(std::string(dsn));
  try {
    auto lease = pool->Acquire(Context{});
    lease->Ping();
  } catch (...) {
    pool->Close();
    throw;
  }
  auto db = std::shared_ptr<DB>(new DB());
  db->pool_ = std::move(pool);
  db->writeTurns_ = std::make_shared<internal::WriteTurns>();
  db->Driver = std::string(driver);
  db->DSN = std::string(dsn);
  db->PlaceholderValue = U'?';
  db->PlaceholderKey = U'@';
  db->MaxPlaceholder = 100;
  if (driver == "sqlite3") {
    db->PlaceholderMode = PlaceholderQuestion;
    db->UseReturningForLastId = false;
    db->SupportsLastInsertId = true;
  } else {
    db->PlaceholderMode = PlaceholderNumbered;
    db->UseReturningForLastId = true;
    db->SupportsLastInsertId = false;
  }
  return db;
}

DB::~DB() = default;

std::string DB::String() const { return "[" + Driver + "]"; }

std::shared_ptr<DB> DB::Log() const {
  auto c = std::shared_ptr<DB>(new DB(*this));
  c->Debug = true;
  return c;
}

rowsmith::Pool& DB::Pool() const {
  if (!pool_) throw base::Panic("rowsmith.DB.Pool: The wrapper must be created using Open.");
  return *pool_;
}

const void* DB::TX() const { return tx_.get(); }

void DB::Close() {
  if (!pool_) {
    throw base::Panic("rowsmith.DB.Close: Unable to close, use Open to initialize the wrapper.");
  }
  pool_->Close();
  isClosed_ = true;
}

void DB::debugError(const std::exception& e) const {
  if (Debug && !IsEmptyResult(e)) logLine(*this, std::string("rowsmith error: ") + e.what());
}

Rows DB::queryRows(const Context& ctx, std::string_view stmt, const Args& args, bool stream) {
  internal::Rewritten rw;
  try {
    rw = internal::replaceArgs(*this, stmt, args);
  } catch (const std::exception& e) {
    debugError(e);
    throw;
  }
  try {
    return Internals::WithConn(
        *this, ctx,
        [&](internal::Conn& c, const internal::Deadlines& d, std::shared_ptr<void> keep) {
          return Rows(c.Query(d, rw.sql, rw.args, stream, std::move(keep)));
        });
  } catch (const std::exception& e) {
    auto err = internal::sqlError(*this, e, rw.sql, rw.args);
    debugError(err);
    throw err;
  }
}

void DB::debugPrint(const Context& ctx, std::string_view stmt, const Args& args) {
  if (stmt.size() > 10 && stmt.starts_with("INSERT INTO")) return;
  try {
    PrintQuery(ctx, stmt, args);
  } catch (const std::exception& e) {
    throw base::Panic(e.what());
  }
}

void DB::PrintQuery(const Context& ctx, std::string_view stmt, const Args& args) {
  auto rw = internal::replaceArgs(*this, stmt, args);
  auto start = std::chrono::steady_clock::now();
  Rows rows;
  try {
    rows = Internals::WithConn(
        *this, ctx,
        [&](internal::Conn& c, const internal::Deadlines& d, std::shared_ptr<void> keep) {
          return Rows(c.Query(d, rw.sql, rw.args, false, std::move(keep)));
        });
  } catch (const std::exception& e) {
    logLine(*this, rw.sql + "\n" + internal::argsToString(rw.args), true);
    throw internal::sqlError(*this, e, rw.sql, rw.args);
  }
  std::vector<std::vector<std::string>> table;
  std::vector<std::string> header = rows.Columns();
  try {
    while (rows.Next()) {
      std::vector<std::string> line;
      for (size_t i = 0; i < header.size(); ++i) {
        int col = static_cast<int>(i);
        std::string_view t;
        rows.Reader().ReadText(col, t);
        line.emplace_back(t);
      }
      table.push_back(std::move(line));
    }
  } catch (const std::exception& e) {
    logLine(*this, e.what());
    rows.Close();
    throw;
  }
  auto took = std::chrono::steady_clock::now() - start;
  std::vector<size_t> width(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    width[i] = header[i].size();
    for (const auto& line : table) width[i] = std::max(width[i], line[i].size());
  }
  std::string out = internal::sqlDebug(*this, stmt, args);
  auto rule = [&] {
    out += '+';
    for (size_t w : width) out += std::string(w + 2, '-') + '+';
    out += '\n';
  };
  auto line = [&](const std::vector<std::string>& cells) {
    out += '|';
    for (size_t i = 0; i < cells.size(); ++i) {
      out += ' ' + cells[i] + std::string(width[i] - cells[i].size() + 1, ' ') + '|';
    }
    out += '\n';
  };
  rule();
  line(header);
  rule();
  for (const auto& l : table) line(l);
  rule();
  out +=
      "Took: " + base::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(took)) +
      "\n";
  logLine(*this, out, true);
  rows.Close();
}

std::shared_ptr<DB> DB::Begin(const Context& ctx, const TxOptions& options) {
  if (!pool_) {
    throw base::Panic(
        "rowsmith.DB.Begin: The wrapper must be created using Open. This handle has no access "
        "to the underlying pool.");
  }
  if (tx_) throw base::Panic("rowsmith.DB.Begin: Unable to call Begin on a Transaction.");
  auto copy = std::shared_ptr<DB>(new DB(*this));
  bool write = !options.ReadOnly;
  auto st = std::make_shared<internal::TxState>();
  st->ctx = ctx;
  st->write = write;
  st->done = true;  // until the platform transaction has begun
  {
    // One SQLite writer begins at a time: the turn is held until the
    // immediate begin holds SQLite's write lock, never while it runs.
    const bool turns = Driver == "sqlite3" && write;
    const auto asked = std::chrono::steady_clock::now();
    struct Turn {
      internal::WriteTurns* turns = nullptr;
      ~Turn() {
        if (turns) turns->Leave();
      }
    } turn;
    if (turns) {
      if (!writeTurns_->TryEnter(options.ShortTurn)) {
        internal::BeforeWait();
        writeTurns_->Enter(options.ShortTurn);
      }
      turn.turns = writeTurns_.get();
    }
    internal::Deadlines d{&ctx, nullptr};
    d.Check();
    st->conn = write ? pool_->AcquireWriter(ctx) : pool_->Acquire(ctx);
    st->conn->Begin(d, write, options.LazyCommit, options.PerStatement);
    if (turns) {
      internal::RecordTurnWait(
          options.ShortTurn,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    }
    st->done = false;
  }
  copy->tx_ = st;
  copy->txExec_ = st;
  copy->txWriteMode_ = write;
  copy->txAfterCommit_.clear();
  copy->txAfterRollback_.clear();
  if (DebugExec || Debug) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(pool_.get()));
    logLine(*this, String() + " BEGIN " + copy->String() + " " + buf);
  }
  return copy;
}

namespace {

// Runs every hook even when one fails; a failure is thrown afterwards.
void RunHooks(const std::vector<std::function<void()>>& hooks, const char* kind) {
  std::shared_ptr<const base::Error> first;
  for (const auto& hook : hooks) {
    try {
      hook();
    } catch (const base::Panic&) {
      throw;
    } catch (...) {
      if (!first) first = base::CaptureCurrent();
    }
  }
  if (first) throw HookError(std::string("rowsmith: ") + kind + " hook failed", first);
}

}  // namespace

void DB::Commit() {
  if (!tx_) throw base::Panic("rowsmith.DB.Commit: Unable to call Commit without Transaction.");
  if (DebugExec || Debug) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(pool_.get()));
    logLine(*this, String() + " COMMIT " + buf);
  }
  auto st = std::move(tx_);
  tx_.reset();
  {
    const std::lock_guard turn(st->turn);
    st->Finish(true);
  }
  RunHooks(txAfterCommit_, "after-commit");
}

void DB::Rollback() {
  if (!tx_) {
    throw base::Panic("rowsmith.DB.Rollback: Unable to call Rollback without Transaction.");
  }
  if (DebugExec || Debug) logLine(*this, String() + " ROLLBACK");
  auto st = std::move(tx_);
  tx_.reset();
  {
    const std::lock_guard turn(st->turn);
    st->Finish(false);
  }
  RunHooks(txAfterRollback_, "after-rollback");
}

void DB::AfterCommit(std::function<void()> fn) {
  if (!tx_) throw base::Panic("rowsmith.DB.AfterCommit: Needs Transaction.");
  txAfterCommit_.push_back(std::move(fn));
}

void DB::AfterRollback(std::function<void()> fn) {
  if (!tx_) throw base::Panic("rowsmith.DB.AfterRollback: Needs Transaction.");
  txAfterRollback_.push_back(std::move(fn));
}

void DB::AfterTransaction(std::function<void()> fn) {
  if (!tx_) throw base::Panic("rowsmith.DB.AfterTransaction: Needs Transaction.");
  txAfterCommit_.push_back(fn);
  txAfterRollback_.push_back(std::move(fn));
}

}  // namespace rowsmith
