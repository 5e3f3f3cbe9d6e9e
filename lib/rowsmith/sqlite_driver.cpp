// The SQLite driver on sqlite3. Each pooled connection is opened in
// multi-thread mode and used by one task at a time; prepared statements are
// kept per connection. Times are bound as RFC 3339 text. The write-ahead log
// is checkpointed by a thread of the pool, not by the committing task.
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "base/times.h"
#include "rowsmith/internal.h"

namespace rowsmith::internal {

namespace {

const char* SqlStateOfCode(int ext) {
  switch (ext) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return "23505";
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return "23503";
    case SQLITE_CONSTRAINT_NOTNULL:
      return "23502";
    case SQLITE_CONSTRAINT_CHECK:
      return "23514";
    default:
      break;
  }
  switch (ext & 0xff) {
    case SQLITE_CONSTRAINT:
      return "23000";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "55P03";
    case SQLITE_INTERRUPT:
      return "57014";
    case SQLITE_READONLY:
      return "25006";
    case SQLITE_TOOBIG:
      return "54000";
    case SQLITE_NOMEM:
      return "53200";
    case SQLITE_FULL:
      return "53100";
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
      return "08006";
    case SQLITE_MISMATCH:
      return "42804";
    default:
      return "HY000";
  }
}

// The one translation of sqlite3 failures into a DriverError.
DriverError SqliteError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DriverError(msg, SqlStateOfCode(ext), ext);
}

void BindValue(sqlite3* db, sqlite3_stmt* st, int idx, const Value& v) {
  int rc = SQLITE_OK;
  if (v.IsNull()) {
    rc = sqlite3_bind_null(st, idx);
  } else if (v.IsInteger()) {
    if (v.Type() == ValueType::Uint64 && v.AsUint() > static_cast<uint64_t>(INT64_MAX)) {
      throw base::Error("rowsmith: uint64 values with the high bit set are not supported");
    }
    rc = sqlite3_bind_int64(st, idx, v.AsInt());
  } else {
    switch (v.Type()) {
      case ValueType::Bool:
        rc = sqlite3_bind_int64(st, idx, v.AsBool() ? 1 : 0);
        break;
      case ValueType::Float32:
      case ValueType::Float64:
        rc = sqlite3_bind_double(st, idx, v.AsFloat());
        break;
      case ValueType::Text:
      case ValueType::Json:
        // Refused as on PostgreSQL, so that both databases keep the same
        // texts.
        CheckNoNul(v.AsString());
        rc = sqlite3_bind_text64(st, idx, v.AsString().data(), v.AsString().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case ValueType::Bytes:
        rc = sqlite3_bind_blob64(st, idx, v.AsString().data(), v.AsString().size(),
                                 SQLITE_TRANSIENT);
        break;
      case ValueType::Time: {
        std::string t = base::FormatRfc3339(v.AsTime());
        rc = sqlite3_bind_text64(st, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        throw base::Error("rowsmith: unsupported parameter type " + v.TypeName());
    }
  }
  if (rc != SQLITE_OK) throw SqliteError(db, rc);
}

// Binds the statement's parameters from args[next...]; advances next.
void BindAll(sqlite3* db, sqlite3_stmt* st, const Args& args, size_t& next) {
  int n = sqlite3_bind_parameter_count(st);
  if (next + n > args.size()) {
    throw base::Error("not enough args to execute query: want " + std::to_string(next + n) +
                      " got " + std::to_string(args.size()));
  }
  for (int i = 1; i <= n; ++i) BindValue(db, st, i, args[next++]);
}

struct ProgressGuard {
  sqlite3* db;
  ProgressGuard(sqlite3* d, const Deadlines* dl) : db(d) {
    if (dl != nullptr && dl->CanEnd()) {
      sqlite3_progress_handler(
          db, 1000,
          [](void* p) -> int {
            auto* x = static_cast<const Deadlines*>(p);
            return ((x->stmt && x->stmt->Done()) || (x->tx && x->tx->Done())) ? 1 : 0;
          },
          const_cast<Deadlines*>(dl));
    } else {
      db = nullptr;
    }
  }
  ~ProgressGuard() {
    if (db) sqlite3_progress_handler(db, 0, nullptr, nullptr);
  }
};

class SqliteConn;

// A prepared statement kept by its connection, by its text.
struct CacheEntry {
  sqlite3_stmt* st;
  bool inUse;
  std::list<std::string>::iterator lru;
  bool bulk = false;  // in the room of the bulk inserts
};

class SqliteRows final : public RowReader {
 public:
  // `cached`: the connection's entry of the statement, or nullptr.
  SqliteRows(SqliteConn* conn, sqlite3* db, sqlite3_stmt* st, CacheEntry* cached, bool hasRow,
             std::shared_ptr<void> keep);
  ~SqliteRows() override { Close(); }

  bool Next() override {
    if (interrupted_) {
      throw base::Error(
          "rowsmith: rows cut short: their transaction ended before they were read to the end");
    }
    if (st_ == nullptr) return false;
    if (pending_) {
      pending_ = false;
      return hasRow_;
    }
    if (!hasRow_) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    hasRow_ = false;
    if (rc == SQLITE_DONE) return false;
    throw SqliteError(db_, rc);
  }
  const std::vector<std::string>& Columns() override { return cols_; }
  bool IsNull(int col) override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  // The getters read through the column's value object: one library call
  // per column (the connection is used by one thread, without a mutex).
  bool ReadText(int col, std::string_view& out) override {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return false;
    out = ValueText(v, type);
    return true;
  }
  bool ReadInt(int col, int64_t& out) override {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    int type = sqlite3_value_type(v);
    if (type == SQLITE_INTEGER) {
      out = sqlite3_value_int64(v);
      return true;
    }
    if (type == SQLITE_NULL) return false;
    out = Int(col);
    return true;
  }
  bool ReadFloat(int col, double& out) override {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    int type = sqlite3_value_type(v);
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
      out = sqlite3_value_double(v);
      return true;
    }
    if (type == SQLITE_NULL) return false;
    out = Float(col);
    return true;
  }
  bool ReadBool(int col, bool& out) override {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    int type = sqlite3_value_type(v);
    if (type == SQLITE_INTEGER) {
      out = sqlite3_value_int64(v) != 0;
      return true;
    }
    if (type == SQLITE_NULL) return false;
    out = Bool(col);
    return true;
  }
  bool FillPlain(void* rec, std::span<const PlainMember> members) override {
    char* base = static_cast<char*>(rec);
    for (const PlainMember& m : members) {
      void* at = base + m.offset;
      switch (m.kind) {
        case PlainMember::Kind::Int64: {
          auto& out = *static_cast<int64_t*>(at);
          if (!ReadInt(m.col, out)) out = 0;
          break;
        }
        case PlainMember::Kind::Double: {
          auto& out = *static_cast<double*>(at);
          if (!ReadFloat(m.col, out)) out = 0;
          break;
        }
        case PlainMember::Kind::Bool: {
          auto& out = *static_cast<bool*>(at);
          if (!ReadBool(m.col, out)) out = false;
          break;
        }
        case PlainMember::Kind::String: {
          auto& out = *static_cast<std::string*>(at);
          std::string_view t;
          if (ReadText(m.col, t)) {
            out.assign(t);
          } else {
            out.clear();
          }
          break;
        }
      }
    }
    return true;
  }
  bool ReadTime(int col, Time& out) override {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return false;
    out = TimeValue(col);
    return true;
  }
  static std::string_view ValueText(sqlite3_value* v, int type) {
    const void* p = type == SQLITE_BLOB ? sqlite3_value_blob(v)
                                        : static_cast<const void*>(sqlite3_value_text(v));
    int n = sqlite3_value_bytes(v);
    return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
  }
  std::string_view Text(int col) { return Text(col, sqlite3_column_type(st_, col)); }
  std::string_view Text(int col, int type) {
    const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(st_, col)
                                        : static_cast<const void*>(sqlite3_column_text(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
  }
  int64_t Int(int col) {
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(st_, col);
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(st_, col);
        if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
        ThrowScanError(col, cols_[col], std::to_string(d), "int64_t");
      }
      default:
        return ParseIntColumn(col, cols_[col], Text(col));
    }
  }
  double Float(int col) {
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return sqlite3_column_double(st_, col);
      default:
        return ParseFloatColumn(col, cols_[col], Text(col));
    }
  }
  bool Bool(int col) {
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(st_, col) != 0;
      case SQLITE_FLOAT:
        return sqlite3_column_double(st_, col) != 0;
      default: {
        std::string_view t = Text(col);
        if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
          return true;
        }
        if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
          return false;
        }
        ThrowScanError(col, cols_[col], t, "bool");
      }
    }
  }
  Time TimeValue(int col) {
    int type = sqlite3_column_type(st_, col);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) return ParseTimeColumn(cols_[col], Text(col));
    if (type == SQLITE_INTEGER) {
      throw base::Error("Unable to scan time: int64_t " +
                        std::to_string(sqlite3_column_int64(st_, col)));
    }
    throw base::Error("Unable to scan time: double " +
                      std::to_string(sqlite3_column_double(st_, col)));
  }
  Value Get(int col) override {
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_INTEGER:
        return Value(static_cast<int64_t>(sqlite3_column_int64(st_, col)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(st_, col));
      case SQLITE_TEXT:
        return Value(std::string(Text(col)));
      case SQLITE_BLOB:
        return Value(Bytes{std::string(Text(col))});
      default:
        return Value();
    }
  }
  void Close() override;
  // The transaction ends under the open result: a later Next fails rather
  // than report an end that the result never had.
  void Interrupt() {
    if (st_ != nullptr && (pending_ || hasRow_)) interrupted_ = true;
    Close();
  }

 private:
  SqliteConn* conn_;
  sqlite3* db_;
  sqlite3_stmt* st_;
  CacheEntry* cached_;
  bool hasRow_;
  bool pending_ = true;
  bool interrupted_ = false;
  std::vector<std::string> cols_;
  std::shared_ptr<void> keep_;
};

struct Settings {
  std::string path;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int busyTimeoutMs = 5000;
  std::optional<bool> foreignKeys;
  std::string journal;
  std::string synchronous;  // OFF, NORMAL, FULL or EXTRA; empty: SQLite's default
};

// Opens a connection with the settings; throws the driver's error.
sqlite3* OpenDb(const Settings& s) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(s.path.c_str(), &db, s.flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    DriverError e = SqliteError(db, rc);
    sqlite3_close_v2(db);
    throw e;
  }
  return db;
}

// Keeps the write-ahead log of one pool's database small.
//
// SQLite's own checkpoint runs in the committing connection, right after
// its commit, so every reader that began before that commit still reads
// frames of the log and holds the checkpoint short of its end. Under
// continuous writing with overlapping readers no checkpoint ever finishes,
// no writer finds the log fully copied with every reader off it, and the
// log is never started again: it grows with everything ever written.
//
// The keeper instead checkpoints from its own thread and connection after
// commits past kSoftPages, and retries every few milliseconds until the
// log is copied whole and cut back to nothing. These attempts never wait:
// a refused one still copies what the readers allow, so saves do not wait
// for the copy nor for readers. A log that grew past kHardPages all the
// same (a writer that never pauses) is reset with a short wait: new writes
// of the pool are held at their begin, the writer in its transaction ends,
// and readers still on the log get up to kHardWaitMs to finish.
class WalKeeper {
 public:
  static constexpr int kSoftPages = 1000;  // SQLite's default for its own
  static constexpr int kHardPages = 16 * kSoftPages;
  static constexpr int kHardWaitMs = 200;

  explicit WalKeeper(const Settings& s) : settings_(s) {}
  ~WalKeeper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  WalKeeper(const WalKeeper&) = delete;
  WalKeeper& operator=(const WalKeeper&) = delete;

  // Installed on every pooled connection: replaces SQLite's checkpoint in
  // the commit with a note to the keeper.
  void Watch(sqlite3* db) { sqlite3_wal_hook(db, &WalKeeper::OnCommit, this); }

  // Called before a write transaction begins: held while a reset past
  // kHardPages runs.
  void BeforeWrite() { std::lock_guard gate(gate_); }

 private:
  static int OnCommit(void* self, sqlite3*, const char*, int pages) {
    static_cast<WalKeeper*>(self)->Committed(pages);
    return SQLITE_OK;
  }

  void Committed(int pages) {
    if (pages < kSoftPages) return;
    std::lock_guard lock(mu_);
    pages_ = std::max(pages_, pages);
    if (stop_) return;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    } else {
      cv_.notify_one();
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    int refused = 0;
    while (true) {
      cv_.wait(lock, [this] { return stop_ || pages_ >= kSoftPages; });
      if (stop_) return;
      const int pages = pages_;
      lock.unlock();
      const int left = Checkpoint(pages >= kHardPages);
      lock.lock();
      if (left < kSoftPages) {
        // Reset here, or started again by a writer meanwhile; the next
        // commit past the threshold reports again.
        pages_ = 0;
        refused = 0;
      } else {
        // Readers that began before this attempt are gone soon, a writer
        // in its transaction is done in a moment. Each copy syncs the
        // files: the retries slow down while they keep being refused.
        const auto pause = std::chrono::milliseconds(10 << std::min(refused++, 4));
        cv_.wait_for(lock, pause, [this] { return stop_; });
      }
    }
  }

  // One attempt; gives the pages left in the log (0: cut back to nothing).
  // A failure other than a busy database counts as a busy one.
  int Checkpoint(bool hard) {
    if (db_ == nullptr && !Connect()) return kSoftPages;
    int logPages = 0;
    int copied = 0;
    // The copy first, which blocks nobody; then the reset, which needs the
    // write lock for a moment and the readers off the log.
    sqlite3_busy_timeout(db_, 0);
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return kSoftPages;
    if (logPages < kSoftPages) return logPages;
    if (hard) return HardReset() ? 0 : logPages;
    if (copied < logPages) return logPages;
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logPages, &copied);
    return rc == SQLITE_OK ? 0 : std::max(logPages, kSoftPages);
  }

  bool HardReset() {
    std::lock_guard gate(gate_);
    // Waits for the writer in its transaction as a writer would; none of
    // the pool begins after it while the gate is held.
    sqlite3_busy_timeout(db_, settings_.busyTimeoutMs);
    bool done =
        sqlite3_exec(db_, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!done && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (done) {
      sqlite3_busy_timeout(db_, kHardWaitMs);
      done = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                       nullptr) == SQLITE_OK;
    }
    sqlite3_busy_timeout(db_, 0);
    return done;
  }

  bool Connect() {
    try {
      db_ = OpenDb(settings_);
    } catch (const std::exception&) {
      return false;
    }
    // A connection knows its database's log only once it has read it.
    if (sqlite3_exec(db_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      sqlite3_close_v2(std::exchange(db_, nullptr));
      return false;
    }
    return true;
  }

  // Fixed after construction.
  const Settings settings_;
  // Used by the keeper's thread only.
  sqlite3* db_ = nullptr;
  // Held by a reset past kHardPages; writers pass it before they begin.
  std::mutex gate_;
  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  int pages_ = 0;  // the largest log reported since the last reset
  bool stop_ = false;
  std::thread thread_;
};

class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, std::shared_ptr<WalKeeper> keeper)
      : db_(db), keeper_(std::move(keeper)) {}
  ~SqliteConn() override {
    CloseReaders();
    for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
    sqlite3_close_v2(db_);
  }

  bool Healthy() override { return sqlite3_get_autocommit(db_) != 0 && readers_.empty() && !lazy_; }

  void Ping() override { Exec(Deadlines{}, "SELECT 1", {}); }

  ExecResult Exec(const Deadlines& d, std::string_view sql, const Args& args) override {
    ProgressGuard guard(db_, &d);
    ExecResult out;
    size_t next = 0;
    std::string_view rest = sql;
    while (!Blank(rest)) {
      Stmt s = Prepare(rest, sql);
      if (s.st == nullptr) break;  // only a comment was left
      BindAll(db_, s.st, args, next);
      int64_t before = sqlite3_total_changes64(db_);
      int rc;
      while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        DriverError e = SqliteError(db_, rc);
        Done(s);
        throw e;
      }
      if (sqlite3_total_changes64(db_) != before) out.rowsAffected += sqlite3_changes64(db_);
      Done(s);
    }
    if (next < args.size()) {
      throw base::Error("rowsmith: " + std::to_string(args.size() - next) +
                        " arguments left over after the statement");
    }
    out.lastInsertId = sqlite3_last_insert_rowid(db_);
    return out;
  }

  std::vector<int64_t> ExecBatch(const Deadlines& d, std::string_view sql,
                                 const std::vector<Args>& batch) override {
    ProgressGuard guard(db_, &d);
    // Outside a transaction the batch runs in one of its own, as one
    // batch does on PostgreSQL: all or nothing, and one sync to disk.
    bool own = sqlite3_get_autocommit(db_) != 0;
    if (own) Exec(Deadlines{}, "BEGIN IMMEDIATE", {});
    try {
      auto counts = RunBatch(sql, batch);
      if (own) Exec(Deadlines{}, "COMMIT", {});
      return counts;
    } catch (...) {
      if (own && sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
  }

  std::vector<int64_t> RunBatch(std::string_view sql, const std::vector<Args>& batch) {
    std::vector<int64_t> counts;
    counts.reserve(batch.size());
    std::string_view rest = sql;
    Stmt s = Prepare(rest, sql);
    if (s.st == nullptr) throw base::Error("rowsmith: empty statement");
    for (const auto& args : batch) {
      sqlite3_reset(s.st);
      sqlite3_clear_bindings(s.st);
      size_t next = 0;
      try {
        BindAll(db_, s.st, args, next);
      } catch (...) {
        Done(s);
        throw;
      }
      int64_t before = sqlite3_total_changes64(db_);
      int rc;
      while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        DriverError e = SqliteError(db_, rc);
        Done(s);
        throw e;
      }
      counts.push_back(sqlite3_total_changes64(db_) != before ? sqlite3_changes64(db_) : 0);
    }
    Done(s);
    return counts;
  }

  std::unique_ptr<RowReader> Query(const Deadlines& d, std::string_view sql, const Args& args, bool,
                                   std::shared_ptr<void> keep) override {
    ProgressGuard guard(db_, &d);
    size_t next = 0;
    std::string_view rest = sql;
    while (true) {
      Stmt s = Prepare(rest, sql);
      if (s.st == nullptr) throw base::Error("rowsmith: empty query");
      try {
        BindAll(db_, s.st, args, next);
      } catch (...) {
        Done(s);
        throw;
      }
      int rc = sqlite3_step(s.st);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        DriverError e = SqliteError(db_, rc);
        Done(s);
        throw e;
      }
      if (!Blank(rest)) {
        // Statements before the last one run for their effect only.
        while (rc == SQLITE_ROW) rc = sqlite3_step(s.st);
        Done(s);
        if (rc != SQLITE_DONE) throw SqliteError(db_, rc);
        continue;
      }
      auto r = std::make_unique<SqliteRows>(this, db_, s.st, s.cached, rc == SQLITE_ROW,
                                            std::move(keep));
      readers_.insert(r.get());
      return r;
    }
  }

  int64_t CopyIn(std::string_view, const std::vector<std::string>&, size_t,
                 const std::function<void(size_t, std::vector<Value>&)>&) override {
    throw DriverError("COPY is supported on PostgreSQL only", "0A000");
  }

  void Begin(const Deadlines& d, bool write, bool lazyCommit, bool /*perStatement*/) override {
    if (write && keeper_) keeper_->BeforeWrite();
    // In WAL mode NORMAL leaves the commit's sync to the next checkpoint or
    // to the next commit that syncs; the level only lowers, never raises.
    if (write && lazyCommit && syncLevel_ > kSyncNormal) {
      Exec(d, "PRAGMA synchronous = NORMAL", {});
      lazy_ = true;
    }
    try {
      Exec(d, write ? "BEGIN IMMEDIATE" : "BEGIN", {});
    } catch (...) {
      RestoreSync();
      throw;
    }
  }

  void Commit() override {
    struct Restore {
      SqliteConn* c;
      ~Restore() { c->RestoreSync(); }
    } restore{this};
    InterruptReaders();
    try {
      Exec(Deadlines{}, "COMMIT", {});
    } catch (...) {
      // A refused COMMIT (a deferred constraint) leaves the transaction
      // open: end it, so that the connection is clean again.
      if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void Rollback() override {
    struct Restore {
      SqliteConn* c;
      ~Restore() { c->RestoreSync(); }
    } restore{this};
    InterruptReaders();
    Exec(Deadlines{}, "ROLLBACK", {});
  }

  int MaxParams() override {
    return std::min(32766, sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  }

  void Apply(const Settings& s) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, s.busyTimeoutMs);
    if (s.foreignKeys) {
      Exec(Deadlines{}, *s.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF",
           {});
    }
    if (!s.journal.empty()) {
      std::string mode;
      for (char c : s.journal) {
        if (!std::isalpha(static_cast<unsigned char>(c))) {
          throw base::Error("rowsmith: invalid journal mode \"" + s.journal + "\"");
        }
        mode += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      Exec(Deadlines{}, "PRAGMA journal_mode = " + mode, {});
    }
    if (!s.synchronous.empty()) {
      Exec(Deadlines{}, "PRAGMA synchronous = " + s.synchronous, {});
    }
    // A log that was started again is cut back to this size.
    Exec(Deadlines{}, "PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit), {});
    // A write that touches more pages than the cache holds spills them into
    // the log before its commit and reads them back from there: with the
    // default of 2 MB, a save of many rows into large indexes does so all
    // the time. The pages are taken only as a transaction needs them.
    Exec(Deadlines{}, "PRAGMA cache_size = -" + std::to_string(kCacheKiB), {});
    if (keeper_) keeper_->Watch(db_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      syncLevel_ = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }

  // Back to the connection's own sync level after a lazy commit; a
  // connection that cannot return to it is not used again (Healthy).
  void RestoreSync() noexcept {
    if (!lazy_) return;
    const std::string sql = "PRAGMA synchronous = " + std::to_string(syncLevel_);
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) lazy_ = false;
  }

  void ReaderClosed(SqliteRows* r, sqlite3_stmt* st, CacheEntry* cached) {
    readers_.erase(r);
    Done(Stmt{st, cached});
  }

 private:
  struct Stmt {
    sqlite3_stmt* st = nullptr;
    CacheEntry* cached = nullptr;  // entries stay put in the map
  };
  static constexpr int kSyncNormal = 1;  // PRAGMA synchronous levels: 0 OFF ... 3 EXTRA
  // Room for the ordinary statements, and a room of their own for the
  // bulk inserts' texts (a dozen sizes per table, the largest some ten
  // thousand placeholders), which the many shapes of the ordinary
  // statements (a list of each length) would otherwise push out.
  static constexpr size_t kCacheSize = 256;
  static constexpr size_t kBulkCacheSize = 96;
  static bool BulkText(std::string_view whole) {
    return whole.size() >= 2048 && whole.starts_with("INSERT INTO ");
  }
  static constexpr size_t kCacheableLength = 256 << 10;
  static constexpr int64_t kJournalSizeLimit = 64 << 20;
  static constexpr int64_t kCacheKiB = 64 << 10;

  static bool Blank(std::string_view s) {
    for (char c : s) {
      if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') return false;
    }
    return true;
  }

  // Prepares the first statement of `rest` and advances it past that
  // statement. A whole single statement is taken from the cache.
  Stmt Prepare(std::string_view& rest, std::string_view whole) {
    // SQLite reads a statement only up to a NUL byte: refuse rather than cut.
    CheckNoNul(rest);
    if (whole.size() == rest.size() && whole.size() <= kCacheableLength) {
      std::string key(whole);
      auto it = cache_.find(key);
      if (it != cache_.end() && !it->second.inUse) {
        auto& lru = lru_[it->second.bulk];
        lru.splice(lru.begin(), lru, it->second.lru);
        it->second.inUse = true;
        rest = rest.substr(rest.size());
        return {it->second.st, &it->second};
      }
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()),
                                SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) throw SqliteError(db_, rc);
    std::string_view stmtText = rest.substr(0, tail - rest.data());
    rest = rest.substr(tail - rest.data());
    if (st == nullptr) return {};
    if (Blank(rest) && stmtText.size() == whole.size() && whole.size() <= kCacheableLength &&
        SeenBefore(whole) && !cache_.contains(std::string(whole))) {
      const bool bulk = BulkText(whole);
      if (lru_[bulk].size() >= (bulk ? kBulkCacheSize : kCacheSize)) Evict(bulk);
      lru_[bulk].emplace_front(whole);
      auto e =
          cache_.emplace(std::string(whole), CacheEntry{st, true, lru_[bulk].begin(), bulk}).first;
      return {st, &e->second};
    }
    return {st, nullptr};
  }

  // Whether the text was prepared before since the last clearing of the
  // sightings: a text is kept at its second use only, so that the
  // statements used once (a long list written out as literals, say) do
  // not push the repeated ones (the shapes of the bulk inserts) out of
  // the cache.
  bool SeenBefore(std::string_view whole) {
    const size_t h = std::hash<std::string_view>{}(whole);
    if (seen_.contains(h)) return true;
    if (seen_.size() >= kSightings) seen_.clear();
    seen_.insert(h);
    return false;
  }

  void Evict(bool bulk) {
    auto& lru = lru_[bulk];
    for (auto it = lru.rbegin(); it != lru.rend(); ++it) {
      auto e = cache_.find(*it);
      if (e != cache_.end() && !e->second.inUse) {
        sqlite3_finalize(e->second.st);
        lru.erase(std::next(it).base());
        cache_.erase(e);
        return;
      }
    }
  }

  void Done(const Stmt& s) {
    if (s.cached != nullptr) {
      sqlite3_reset(s.st);
      sqlite3_clear_bindings(s.st);
      s.cached->inUse = false;
    } else {
      sqlite3_finalize(s.st);
    }
  }

  void CloseReaders() {
    while (!readers_.empty()) (*readers_.begin())->Close();
  }
  void InterruptReaders() {
    while (!readers_.empty()) (*readers_.begin())->Interrupt();
  }

  sqlite3* db_;
  std::shared_ptr<WalKeeper> keeper_;  // outlives the connection's hook
  std::unordered_map<std::string, CacheEntry> cache_;
  static constexpr size_t kSightings = 4096;
  std::unordered_set<size_t> seen_;  // hashes of the texts prepared once
  std::array<std::list<std::string>, 2> lru_;  // ordinary, bulk
  std::set<SqliteRows*> readers_;
  int syncLevel_ = 2;  // the connection's own PRAGMA synchronous
  bool lazy_ = false;  // lowered for the open transaction's commit
};

SqliteRows::SqliteRows(SqliteConn* conn, sqlite3* db, sqlite3_stmt* st, CacheEntry* cached,
                       bool hasRow, std::shared_ptr<void> keep)
    : conn_(conn), db_(db), st_(st), cached_(cached), hasRow_(hasRow), keep_(std::move(keep)) {
  int n = sqlite3_column_count(st);
  cols_.reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    cols_.emplace_back(name ? name : "");
  }
}

void SqliteRows::Close() {
  if (st_ == nullptr) return;
  sqlite3_stmt* st = std::exchange(st_, nullptr);
  conn_->ReaderClosed(this, st, cached_);
  keep_.reset();
}

std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

Settings ParseDsn(const std::string& dsn) {
  Settings s;
  size_t q = dsn.find('?');
  std::string path = dsn.substr(0, q);
  std::string uriQuery;
  if (q != std::string::npos) {
    std::string_view params(dsn);
    params.remove_prefix(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      size_t eq = kv.find('=');
      std::string key = Decode(kv.substr(0, eq));
      std::string val = eq == std::string_view::npos ? "" : Decode(kv.substr(eq + 1));
      if (key == "_busy_timeout" || key == "_timeout") {
        int ms = 0;
        auto r = std::from_chars(val.data(), val.data() + val.size(), ms);
        if (r.ec != std::errc() || r.ptr != val.data() + val.size() || ms < 0) {
          throw base::Error("rowsmith: invalid _busy_timeout \"" + val + "\"");
        }
        s.busyTimeoutMs = ms;
      } else if (key == "_foreign_keys" || key == "_fk") {
        s.foreignKeys = val == "1" || val == "true" || val == "on" || val == "yes";
      } else if (key == "_journal" || key == "_journal_mode") {
        s.journal = val;
      } else if (key == "_synchronous" || key == "_sync") {
        std::string level;
        for (char c : val) level += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (level != "OFF" && level != "NORMAL" && level != "FULL" && level != "EXTRA" &&
            level != "0" && level != "1" && level != "2" && level != "3") {
          throw base::Error("rowsmith: invalid _synchronous \"" + val + "\"");
        }
        s.synchronous = level;
      } else if (key == "mode") {
        if (val == "ro") {
          s.flags = SQLITE_OPEN_READONLY;
        } else if (val == "rw") {
          s.flags = SQLITE_OPEN_READWRITE;
        } else if (val == "rwc") {
          s.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        } else if (val == "memory") {
          s.flags |= SQLITE_OPEN_MEMORY;
        }
      } else if (!key.empty() && key[0] != '_') {
        uriQuery += (uriQuery.empty() ? "?" : "&") + std::string(kv);
      }
    }
  }
  if (path.starts_with("file:")) {
    s.flags |= SQLITE_OPEN_URI;
    path += uriQuery;
  }
  s.path = path;
  return s;
}

class SqlitePool final : public Pool {
 public:
  explicit SqlitePool(const std::string& dsn)
      : settings_(ParseDsn(dsn)),
        keeper_((settings_.flags & (SQLITE_OPEN_MEMORY | SQLITE_OPEN_READONLY)) == 0
                    ? std::make_shared<WalKeeper>(settings_)
                    : nullptr) {
    if (keeper_) KeepWriter(std::chrono::milliseconds(settings_.busyTimeoutMs));
  }

 protected:
  [[noreturn]] void ThrowWriterBusy() const override { throw SqliteError(nullptr, SQLITE_BUSY); }

  std::unique_ptr<Conn> Connect() override {
    auto conn = std::make_unique<SqliteConn>(OpenDb(settings_), keeper_);
    conn->Apply(settings_);
    return conn;
  }

 private:
  Settings settings_;
  std::shared_ptr<WalKeeper> keeper_;
};

}  // namespace

std::shared_ptr<Pool> OpenSqlitePool(const std::string& dsn) {
  return std::make_shared<SqlitePool>(dsn);
}

}  // namespace rowsmith::internal

namespace rowsmith {
std::string_view SqliteBuild() { return "libsqlite3 " SQLITE_VERSION; }
}  // namespace rowsmith
