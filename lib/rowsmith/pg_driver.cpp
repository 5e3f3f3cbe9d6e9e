// The PostgreSQL driver on libpq. Every connection runs with
// standard_conforming_strings on, UTF-8 client encoding, ISO dates and hex
// bytea output, so that escaped literals and the text forms read back are
// what the library expects. Values are sent as text parameters (byte
// strings as binary ones) with types inferred by the server.
//
// A statement with arguments is prepared on its connection the second time
// it is sent there and runs prepared afterwards; texts sent once (long lists
// written as literals) cost no extra round trip. The cache is per
// connection, bounded, and goes with the connection when the pool drops it.
// A schema change made through any connection of the process drops every
// connection's prepared statements before their next use, so that a result
// whose columns changed is never asked of a statement prepared before.
//
// A transaction costs no round trip of its own: BEGIN goes out with the
// transaction's first statement (in one simple query, or ahead of it in
// one pipeline), a transaction that ran no statement sends nothing, and the
// COMMIT of a read-only one is sent without waiting; its answer is read
// before the connection's next statement. A read-only transaction of
// statements on their own (TxOptions::PerStatement) sends each with its own
// BEGIN and COMMIT in the one round trip, and nothing at its commit.
#include <poll.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <list>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include <libpq-fe.h>

#include "base/times.h"
#include "rowsmith/internal.h"
#include "rowsmith/pg_dsn.h"

namespace rowsmith::internal {

namespace {

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kJson = 114,
              kFloat4 = 700, kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184,
              kJsonb = 3802;

// Raised by every schema change sent or seen on a connection of this
// process; a connection whose statements are older drops them.
std::atomic<uint64_t> schemaEpoch{0};

// Command tags (and first words of statement texts) that change what a
// prepared statement resolves to or returns.
bool ChangesSchema(std::string_view tag) {
  for (std::string_view word : {"ALTER", "DROP", "CREATE"}) {
    if (tag.size() >= word.size() && std::equal(word.begin(), word.end(), tag.begin(),
                                                [](char a, char b) { return a == (b & ~0x20); })) {
      return true;
    }
  }
  return false;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The one translation of libpq failures: the primary message and the
// SQLSTATE (the detail is left out: it may quote row values).
DriverError PgError(const PGresult* res, PGconn* conn) {
  if (res != nullptr) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr) {
      std::string s = state ? state : "";
      return DriverError(std::string(primary) + (s.empty() ? "" : " (SQLSTATE " + s + ")"), s);
    }
    const char* msg = PQresultErrorMessage(res);
    if (msg != nullptr && *msg) return DriverError(Trim(msg), state ? state : "");
  }
  std::string msg = conn ? Trim(PQerrorMessage(conn)) : "PostgreSQL error";
  // Connection failures are SQLSTATE class 08.
  return DriverError(msg.empty() ? "PostgreSQL error" : msg, "08006");
}

struct Result {
  PGresult* r = nullptr;
  Result() = default;
  explicit Result(PGresult* p) : r(p) {}
  Result(Result&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      if (r) PQclear(r);
      r = std::exchange(o.r, nullptr);
    }
    return *this;
  }
  ~Result() {
    if (r) PQclear(r);
  }
  ExecStatusType Status() const { return PQresultStatus(r); }
};

// The parameters of one statement in libpq's form.
struct Params {
  std::string arena;
  std::vector<size_t> offsets;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  void Bind(const Args& args) {
    size_t n = args.size();
    offsets.assign(n, SIZE_MAX);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    arena.clear();
    for (size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      if (v.IsNull()) continue;
      size_t start = arena.size();
      switch (v.Type()) {
        case ValueType::Bool:
          arena += v.AsBool() ? "true" : "false";
          break;
        case ValueType::Text:
        case ValueType::Json:
          // A text parameter ends at its first NUL: refuse rather than cut.
          CheckNoNul(v.AsString());
          arena += v.AsString();
          break;
        case ValueType::Bytes:
          arena += v.AsString();
          formats[i] = 1;
          break;
        case ValueType::Time:
          arena += base::FormatRfc3339(v.AsTime());
          break;
        default:
          if (!AppendNumber(arena, v)) {
            throw base::Error("rowsmith: unsupported parameter type " + v.TypeName());
          }
      }
      lengths[i] = static_cast<int>(arena.size() - start);
      arena += '\0';
      offsets[i] = start;
    }
    values.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      if (offsets[i] != SIZE_MAX) values[i] = arena.data() + offsets[i];
    }
  }
};

int64_t Count(const PGresult* r) {
  const char* t = PQcmdTuples(const_cast<PGresult*>(r));
  if (t == nullptr || *t == 0) return 0;
  int64_t n = 0;
  std::from_chars(t, t + std::strlen(t), n);
  return n;
}

std::string DecodeHex(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (!s.starts_with("\\x")) return std::string(s);
  std::string out;
  out.reserve((s.size() - 2) / 2);
  for (size_t i = 2; i + 1 < s.size(); i += 2) {
    int a = hex(s[i]), b = hex(s[i + 1]);
    if (a < 0 || b < 0) throw base::Error("rowsmith: invalid bytea text");
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

class PgRows final : public RowReader {
 public:
  PgRows(PGconn* conn, Result first, bool streaming, bool pending, std::shared_ptr<void> keep,
         PgRows** slot = nullptr)
      : conn_(conn),
        res_(std::move(first)),
        streaming_(streaming),
        slot_(slot),
        keep_(std::move(keep)) {
    int n = PQnfields(res_.r);
    cols_.reserve(n);
    for (int i = 0; i < n; ++i) {
      cols_.emplace_back(PQfname(res_.r, i));
      types_.push_back(PQftype(res_.r, i));
    }
    nrows_ = PQntuples(res_.r);
    pending_ = pending;
    finished_ = !streaming || !pending;
    if (streaming_ && !pending_) Drain();
    if (slot_ != nullptr) *slot_ = this;
  }
  ~PgRows() override { Close(); }

  // Another statement needs the connection: what is left of the stream is
  // read and dropped, and a later Next fails rather than report an end
  // that the result never had.
  void Interrupt() {
    if (pending_ || !finished_) interrupted_ = true;
    Close();
  }

  // The connection went away: nothing more can be read.
  void Detach() {
    finished_ = true;
    pending_ = false;
    conn_ = nullptr;
    slot_ = nullptr;
  }

  bool Next() override {
    if (interrupted_) {
      throw base::Error(
          "rowsmith: rows cut short: another statement ran on their connection before they were "
          "read to the end");
    }
    if (!streaming_) return ++row_ < nrows_;
    if (pending_) {
      pending_ = false;
      row_ = 0;
      return nrows_ > 0;
    }
    if (finished_) return false;
    res_ = Result(PQgetResult(conn_));
    if (res_.r == nullptr) {
      finished_ = true;
      return false;
    }
    switch (res_.Status()) {
      case PGRES_SINGLE_TUPLE:
        row_ = 0;
        nrows_ = 1;
        return true;
      case PGRES_TUPLES_OK:
        nrows_ = 0;
        Drain();
        return false;
      default: {
        DriverError e = PgError(res_.r, conn_);
        nrows_ = 0;
        Drain();
        throw e;
      }
    }
  }
  const std::vector<std::string>& Columns() override { return cols_; }
  bool IsNull(int col) override { return PQgetisnull(res_.r, row_, col) != 0; }
  bool ReadText(int col, std::string_view& out) override {
    if (IsNull(col)) return false;
    out = Text(col);
    return true;
  }
  bool ReadInt(int col, int64_t& out) override {
    if (IsNull(col)) return false;
    out = Int(col);
    return true;
  }
  bool ReadFloat(int col, double& out) override {
    if (IsNull(col)) return false;
    out = Float(col);
    return true;
  }
  bool ReadBool(int col, bool& out) override {
    if (IsNull(col)) return false;
    out = Bool(col);
    return true;
  }
  bool ReadTime(int col, Time& out) override {
    if (IsNull(col)) return false;
    out = TimeValue(col);
    return true;
  }
  std::string_view Text(int col) {
    std::string_view raw(PQgetvalue(res_.r, row_, col), PQgetlength(res_.r, row_, col));
    if (types_[col] == kBytea) {
      scratch_ = DecodeHex(raw);
      return scratch_;
    }
    return raw;
  }
  int64_t Int(int col) { return ParseIntColumn(col, cols_[col], Raw(col)); }
  double Float(int col) { return ParseFloatColumn(col, cols_[col], Raw(col)); }
  bool Bool(int col) {
    std::string_view t = Raw(col);
    if (t == "t" || t == "true" || t == "1") return true;
    if (t == "f" || t == "false" || t == "0") return false;
    ThrowScanError(col, cols_[col], t, "bool");
  }
  Time TimeValue(int col) { return ParseTimeColumn(cols_[col], Raw(col)); }
  Value Get(int col) override {
    if (IsNull(col)) return Value();
    switch (types_[col]) {
      case kBool:
        return Value(Bool(col));
      case kInt2:
      case kInt4:
      case kInt8:
      case kOid:
        return Value(Int(col));
      case kFloat4:
      case kFloat8:
        return Value(Float(col));
      case kBytea:
        return Value(Bytes{std::string(Text(col))});
      case kDate:
      case kTimestamp:
      case kTimestampTz:
        return Value(TimeValue(col));
      case kJson:
      case kJsonb:
        return Value(record::RawJson{std::string(Raw(col))});
      default:
        return Value(std::string(Raw(col)));
    }
  }
  void Close() override {
    if (streaming_ && !finished_) Drain();
    if (slot_ != nullptr && *slot_ == this) *slot_ = nullptr;
    slot_ = nullptr;
    res_ = Result();
    keep_.reset();
  }

 private:
  std::string_view Raw(int col) {
    return std::string_view(PQgetvalue(res_.r, row_, col), PQgetlength(res_.r, row_, col));
  }
  // Reads what is left of a streamed result.
  void Drain() {
    finished_ = true;
    if (conn_ == nullptr) return;
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
  }

  PGconn* conn_;
  Result res_;
  bool streaming_;
  PgRows** slot_;
  bool pending_ = false;
  bool finished_ = true;
  bool interrupted_ = false;
  int row_ = -1;
  int nrows_ = 0;
  std::vector<std::string> cols_;
  std::vector<Oid> types_;
  std::string scratch_;
  std::shared_ptr<void> keep_;
};

void AppendCopyText(std::string& out, std::string_view s) {
  CheckNoNul(s);
  for (size_t at = s.find_first_of("\\\n\r\t"); at != std::string_view::npos;
       at = s.find_first_of("\\\n\r\t")) {
    out.append(s.data(), at);
    out += '\\';
    switch (s[at]) {
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += '\\';
    }
    s.remove_prefix(at + 1);
  }
  out.append(s);
}

void AppendCopyValue(std::string& out, const Value& v) {
  if (v.IsNull()) {
    out += "\\N";
    return;
  }
  switch (v.Type()) {
    case ValueType::Bool:
      out += v.AsBool() ? 't' : 'f';
      return;
    case ValueType::Text:
    case ValueType::Json:
      AppendCopyText(out, v.AsString());
      return;
    case ValueType::Bytes: {
      static const char* hex = "0123456789abcdef";
      out += "\\\\x";
      for (unsigned char c : v.AsString()) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return;
    }
    case ValueType::Time:
      out += base::FormatRfc3339(v.AsTime());
      return;
    default:
      if (!AppendNumber(out, v)) {
        throw base::Error("rowsmith: unsupported COPY value type " + v.TypeName());
      }
  }
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override {
    if (active_ != nullptr) active_->Detach();
    PQfinish(c_);
  }

  bool Healthy() override {
    return active_ == nullptr && begin_.empty() && PQstatus(c_) == CONNECTION_OK &&
           PQpipelineStatus(c_) == PQ_PIPELINE_OFF &&
           (commitSent_ || PQtransactionStatus(c_) == PQTRANS_IDLE);
  }

  void Ping() override {
    Settle();
    BeforeWait();
    Result r(PQexec(c_, ""));
    if (r.Status() != PGRES_EMPTY_QUERY && r.Status() != PGRES_COMMAND_OK) {
      throw PgError(r.r, c_);
    }
  }

  ExecResult Exec(const Deadlines& d, std::string_view sql, const Args& args) override {
    for (bool retry = true;; retry = false) {
      Sent sent = Send(d, sql, args);
      Wait(d);
      ExecResult out;
      std::optional<DriverError> err;
      TakeBegin(sent, err);
      while (PGresult* p = PQgetResult(c_)) {
        Result r(p);
        switch (r.Status()) {
          case PGRES_COMMAND_OK:
          case PGRES_TUPLES_OK:
            out.rowsAffected += Count(r.r);
            if (args.empty()) NoteCommand(r.r);
            break;
          case PGRES_EMPTY_QUERY:
            break;
          case PGRES_COPY_IN:
            PQputCopyEnd(c_, "rowsmith: COPY FROM STDIN is not supported here");
            break;
          case PGRES_COPY_OUT: {
            char* buf = nullptr;
            while (PQgetCopyData(c_, &buf, 0) > 0) PQfreemem(buf);
            break;
          }
          default:
            if (!err) err = PgError(r.r, c_);
        }
      }
      EndPipeline(sent, err);
      if (!err && PQstatus(c_) != CONNECTION_OK) err = PgError(nullptr, c_);
      if (err && Stale(*err, sent) && retry) continue;
      if (err) throw *err;
      Ended(sent);
      return out;
    }
  }

  std::vector<int64_t> ExecBatch(const Deadlines& d, std::string_view sql,
                                 const std::vector<Args>& batch) override {
    d.Check();
    CheckNoNul(sql);
    if (active_ != nullptr) active_->Interrupt();
    Settle();
    SendBegin(d);
    std::vector<int64_t> counts;
    counts.reserve(batch.size());
    // Results are read after each slice, so that neither side's socket
    // buffer fills while the other waits.
    constexpr size_t kSlice = 1000;
    std::string stmt(sql);
    // Every item repeats the statement: prepared before the first slice.
    Statement* prepared = Lookup(d, stmt, batch.size() > 1);
    std::optional<DriverError> err;
    for (size_t start = 0; start < batch.size() && !err; start += kSlice) {
      size_t end = std::min(batch.size(), start + kSlice);
      if (PQenterPipelineMode(c_) != 1) throw PgError(nullptr, c_);
      for (size_t i = start; i < end; ++i) {
        params_.Bind(batch[i]);
        const int n = static_cast<int>(batch[i].size());
        const int ok =
            prepared != nullptr
                ? PQsendQueryPrepared(c_, prepared->name.c_str(), n, params_.values.data(),
                                      params_.lengths.data(), params_.formats.data(), 0)
                : PQsendQueryParams(c_, stmt.c_str(), n, nullptr, params_.values.data(),
                                    params_.lengths.data(), params_.formats.data(), 0);
        if (ok != 1) {
          err = PgError(nullptr, c_);
          break;
        }
      }
      if (PQpipelineSync(c_) != 1 && !err) err = PgError(nullptr, c_);
      BeforeWait();
      int nulls = 0;
      while (true) {
        PGresult* p = PQgetResult(c_);
        if (p == nullptr) {
          if (PQstatus(c_) != CONNECTION_OK || ++nulls > static_cast<int>(end - start) + 2) {
            if (!err) err = PgError(nullptr, c_);
            break;
          }
          continue;
        }
        Result r(p);
        ExecStatusType st = r.Status();
        if (st == PGRES_PIPELINE_SYNC) break;
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
          counts.push_back(Count(r.r));
        } else {
          if (st != PGRES_PIPELINE_ABORTED && !err) err = PgError(r.r, c_);
          counts.push_back(-1);
        }
      }
      PQexitPipelineMode(c_);
    }
    if (err) {
      Stale(*err, Sent{prepared, false});
      throw *err;
    }
    return counts;
  }

  std::unique_ptr<RowReader> Query(const Deadlines& d, std::string_view sql, const Args& args,
                                   bool stream, std::shared_ptr<void> keep) override {
    // A stream reads its first result in single-row mode: its BEGIN goes
    // first, on its own.
    if (stream) {
      if (active_ != nullptr) active_->Interrupt();
      Settle();
      SendBegin(d);
    }
    for (bool retry = true;; retry = false) {
      Sent sent = Send(d, sql, args);
      if (stream) {
        PQsetSingleRowMode(c_);
        BeforeWait();
        Result first(PQgetResult(c_));
        if (first.r == nullptr) throw PgError(nullptr, c_);
        ExecStatusType st = first.Status();
        if (st == PGRES_SINGLE_TUPLE) {
          return std::make_unique<PgRows>(c_, std::move(first), true, true, std::move(keep),
                                          &active_);
        }
        if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
          return std::make_unique<PgRows>(c_, std::move(first), true, false, std::move(keep));
        }
        DriverError e = PgError(first.r, c_);
        while (PGresult* p = PQgetResult(c_)) PQclear(p);
        if (Stale(e, sent) && retry) continue;
        throw e;
      }
      Wait(d);
      Result last;
      std::optional<DriverError> err;
      TakeBegin(sent, err);
      while (PGresult* p = PQgetResult(c_)) {
        Result r(p);
        ExecStatusType st = r.Status();
        if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
          if (args.empty()) NoteCommand(r.r);
          if (last.r == nullptr || st == PGRES_TUPLES_OK) last = std::move(r);
        } else if (st != PGRES_EMPTY_QUERY && !err) {
          err = PgError(r.r, c_);
        }
      }
      EndPipeline(sent, err);
      if (err && Stale(*err, sent) && retry) continue;
      if (err) throw *err;
      if (last.r == nullptr) throw PgError(nullptr, c_);
      Ended(sent);
      return std::make_unique<PgRows>(nullptr, std::move(last), false, false, std::move(keep));
    }
  }

  int64_t CopyIn(std::string_view table, const std::vector<std::string>& columns, size_t rows,
                 const std::function<void(size_t, std::vector<Value>&)>& fill) override {
    std::string sql = "COPY " + DB::Esc(table) + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ',';
      sql += DB::Esc(columns[i]);
    }
    sql += ") FROM STDIN";
    if (active_ != nullptr) active_->Interrupt();
    Settle();
    SendBegin(Deadlines{});
    BeforeWait();
    Result start(PQexec(c_, sql.c_str()));
    if (start.Status() != PGRES_COPY_IN) throw PgError(start.r, c_);
    std::string buf;
    buf.reserve(1 << 17);
    try {
      std::vector<Value> row(columns.size());
      for (size_t n = 0; n < rows; ++n) {
        fill(n, row);
        for (size_t i = 0; i < row.size(); ++i) {
          if (i) buf += '\t';
          AppendCopyValue(buf, row[i]);
        }
        buf += '\n';
        if (buf.size() >= (1 << 16)) Put(buf);
      }
      if (!buf.empty()) Put(buf);
    } catch (const std::exception& e) {
      // Ending the COPY with an error makes the server discard every row.
      PQputCopyEnd(c_, "rowsmith: COPY aborted by the client");
      while (PGresult* p = PQgetResult(c_)) PQclear(p);
      throw;
    }
    if (PQputCopyEnd(c_, nullptr) != 1) throw PgError(nullptr, c_);
    std::optional<DriverError> err;
    int64_t copied = 0;
    while (PGresult* p = PQgetResult(c_)) {
      Result r(p);
      if (r.Status() == PGRES_COMMAND_OK) {
        copied += Count(r.r);
      } else if (!err) {
        err = PgError(r.r, c_);
      }
    }
    if (err) throw *err;
    return copied;
  }

  void Begin(const Deadlines& d, bool write, bool lazyCommit, bool perStatement) override {
    d.Check();
    if (active_ != nullptr) active_->Interrupt();
    Settle();
    write_ = write;
    lazy_ = write && lazyCommit;
    perStatement_ = !write && perStatement;
    begin_ = write ? "BEGIN" : "BEGIN READ ONLY";
  }

  void Commit() override {
    if (active_ != nullptr) active_->Interrupt();
    // No statement ran: the server never saw the transaction.
    if (!begin_.empty()) {
      begin_.clear();
      return;
    }
    Settle();
    // A read-only transaction that has not failed commits whatever
    // happens: its answer is not waited for.
    if (!write_ && PQtransactionStatus(c_) == PQTRANS_INTRANS) {
      if (PQsendQuery(c_, "COMMIT") != 1) throw PgError(nullptr, c_);
      commitSent_ = true;
      return;
    }
    BeforeWait();
    // The setting rides along with the COMMIT, in the same round trip; a
    // failed transaction gets the bare COMMIT, which reports its failure.
    const bool lazy = lazy_ && PQtransactionStatus(c_) == PQTRANS_INTRANS;
    Result r(PQexec(c_, lazy ? "SET LOCAL synchronous_commit = off; COMMIT" : "COMMIT"));
    if (r.Status() != PGRES_COMMAND_OK) throw PgError(r.r, c_);
    // COMMIT of a failed transaction answers "ROLLBACK": that is a failure.
    if (std::strcmp(PQcmdStatus(r.r), "COMMIT") != 0) {
      throw DriverError("Could not complete operation in a failed transaction (SQLSTATE 25P02)",
                        "25P02");
    }
  }

  void Rollback() override {
    if (active_ != nullptr) active_->Interrupt();
    if (!begin_.empty()) {
      begin_.clear();
      return;
    }
    Settle();
    BeforeWait();
    Result r(PQexec(c_, "ROLLBACK"));
    if (r.Status() != PGRES_COMMAND_OK) throw PgError(r.r, c_);
  }

  int MaxParams() override { return 65535; }

 private:
  // A statement text sent with arguments on this connection: seen once
  // (no name yet) or prepared under `name`.
  struct Statement {
    std::string name;
    std::list<const std::string*>::iterator lru;
  };
  // What Send sent: the prepared statement it ran, if any, and whether the
  // connection was outside a transaction then (so a resend is safe).
  struct Sent {
    Statement* prepared = nullptr;
    bool idle = false;
    bool begun = false;      // the transaction's BEGIN went ahead of it
    bool pipeline = false;   // the two went as one pipeline
    bool committed = false;  // and its COMMIT after it (perStatement_)
  };

  static constexpr size_t kStatements = 256;        // prepared, and as many seen once
  static constexpr size_t kCacheableLength = 8192;  // longer texts are never prepared

  Sent Send(const Deadlines& d, std::string_view sql, const Args& args) {
    // A streamed result still open on this connection is read to its end.
    if (active_ != nullptr) active_->Interrupt();
    Settle();
    // The statement text ends at a NUL byte: refuse rather than cut it.
    CheckNoNul(sql);
    Sent sent;
    sent.idle = begin_.empty() && PQtransactionStatus(c_) == PQTRANS_IDLE;
    int ok;
    if (args.empty()) {
      // Raised before the change can take its locks, so that no other
      // connection of the process runs an older statement into it.
      size_t word = sql.find_first_not_of(" \t\r\n(");
      if (word != std::string::npos && ChangesSchema(sql.substr(word))) {
        schemaEpoch.fetch_add(1);
      }
      std::string stmt;
      if (!begin_.empty()) {
        stmt = std::exchange(begin_, {});
        stmt += "; ";
        sent.begun = true;
      }
      stmt += sql;
      if (sent.begun && perStatement_) {
        // On a line of its own: a comment that ends the text ends there.
        stmt += "\n;COMMIT";
        sent.committed = true;
      }
      ok = PQsendQuery(c_, stmt.c_str());
    } else {
      if (args.size() > 65535) {
        throw base::Error("rowsmith: a statement may bind at most 65535 values");
      }
      std::string stmt(sql);
      sent.prepared = Lookup(d, stmt, false);
      params_.Bind(args);
      if (!begin_.empty()) {
        if (PQenterPipelineMode(c_) != 1) throw PgError(nullptr, c_);
        sent.begun = sent.pipeline = true;
        const std::string begin = std::exchange(begin_, {});
        ok = PQsendQueryParams(c_, begin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
      } else {
        ok = 1;
      }
      const int n = static_cast<int>(args.size());
      if (ok == 1) {
        ok = sent.prepared != nullptr
                 ? PQsendQueryPrepared(c_, sent.prepared->name.c_str(), n, params_.values.data(),
                                       params_.lengths.data(), params_.formats.data(), 0)
                 : PQsendQueryParams(c_, stmt.c_str(), n, nullptr, params_.values.data(),
                                     params_.lengths.data(), params_.formats.data(), 0);
      }
      if (ok == 1 && sent.begun && perStatement_) {
        ok = PQsendQueryParams(c_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
        sent.committed = true;
      }
      if (ok == 1 && sent.pipeline) ok = PQpipelineSync(c_);
      if (ok != 1 && sent.pipeline) {
        // Nothing or only part of it went out: the connection is not used
        // again (Healthy says no while the pipeline is open).
        throw PgError(nullptr, c_);
      }
    }
    if (ok != 1) throw PgError(nullptr, c_);
    return sent;
  }

  // The answer of the BEGIN that went ahead of the statement.
  void TakeBegin(const Sent& sent, std::optional<DriverError>& err) {
    if (!sent.begun) return;
    Result r(PQgetResult(c_));
    if (r.r == nullptr || r.Status() != PGRES_COMMAND_OK) err = PgError(r.r, c_);
    // In a pipeline each statement's results end with a null.
    if (sent.pipeline && r.r != nullptr) {
      while (PGresult* p = PQgetResult(c_)) PQclear(p);
    }
  }

  // After a statement that went with its own BEGIN and COMMIT and
  // succeeded: the next one begins anew.
  void Ended(const Sent& sent) {
    if (sent.committed && PQtransactionStatus(c_) == PQTRANS_IDLE) begin_ = "BEGIN READ ONLY";
  }

  // Reads the pipeline's end and leaves pipeline mode.
  void EndPipeline(const Sent& sent, std::optional<DriverError>& err) {
    if (!sent.pipeline) return;
    for (int nulls = 0; nulls < 4 && PQstatus(c_) == CONNECTION_OK;) {
      Result r(PQgetResult(c_));
      if (r.r == nullptr) {
        ++nulls;
        continue;
      }
      if (r.Status() == PGRES_PIPELINE_SYNC) break;
      if (r.Status() != PGRES_PIPELINE_ABORTED && r.Status() != PGRES_COMMAND_OK &&
          r.Status() != PGRES_TUPLES_OK && !err) {
        err = PgError(r.r, c_);
      }
    }
    if (PQexitPipelineMode(c_) != 1 && !err) err = PgError(nullptr, c_);
  }

  // Sends the transaction's BEGIN on its own, for the statements that do
  // not take it along.
  void SendBegin(const Deadlines& d) {
    if (begin_.empty()) return;
    const std::string begin = std::exchange(begin_, {});
    Exec(d, begin, {});
  }

  // Reads the answer of a COMMIT sent without waiting.
  void Settle() {
    if (!commitSent_) return;
    commitSent_ = false;
    if (PQconsumeInput(c_) == 1 && PQisBusy(c_)) BeforeWait();
    while (PGresult* p = PQgetResult(c_)) PQclear(p);
  }

  // The prepared statement for the text, preparing it when it was seen
  // before (or at once with `now`); nullptr while it is to run unnamed: the
  // first time, when it is too long, and inside a failed transaction (where
  // nothing runs anyway and a DEALLOCATE could not).
  Statement* Lookup(const Deadlines& d, const std::string& stmt, bool now) {
    if (stmt.size() > kCacheableLength || PQtransactionStatus(c_) == PQTRANS_INERROR) {
      return nullptr;
    }
    if (const uint64_t epoch = schemaEpoch.load(); epoch != epoch_) {
      epoch_ = epoch;
      if (!statements_.empty()) {
        deallocateAll_ = true;
        ForgetAll();
      }
    }
    if (deallocateAll_) {
      BeforeWait();
      Result r(PQexec(c_, "DEALLOCATE ALL"));
      if (r.Status() != PGRES_COMMAND_OK) throw PgError(r.r, c_);
      deallocateAll_ = false;
    }
    auto it = statements_.find(stmt);
    if (it == statements_.end()) {
      // Texts seen once cost the server nothing: the oldest simply goes.
      if (seen_.size() >= kStatements) {
        statements_.erase(*seen_.back());
        seen_.pop_back();
      }
      it = statements_.emplace(stmt, Statement{}).first;
      seen_.push_front(&it->first);
      it->second.lru = seen_.begin();
      if (!now) return nullptr;
    } else if (it->second.name.empty()) {
      seen_.splice(seen_.begin(), seen_, it->second.lru);
    } else {
      ready_.splice(ready_.begin(), ready_, it->second.lru);
    }
    Statement& s = it->second;
    if (s.name.empty()) {
      if (ready_.size() >= kStatements) Evict();
      std::string name = "rowsmith_" + std::to_string(++prepared_);
      if (PQsendPrepare(c_, name.c_str(), stmt.c_str(), 0, nullptr) != 1) {
        throw PgError(nullptr, c_);
      }
      Wait(d);
      std::optional<DriverError> err;
      while (PGresult* p = PQgetResult(c_)) {
        Result r(p);
        if (r.Status() != PGRES_COMMAND_OK && !err) err = PgError(r.r, c_);
      }
      if (err) throw *err;
      s.name = std::move(name);
      ready_.splice(ready_.begin(), seen_, s.lru);
    }
    return &s;
  }

  // Makes room for one prepared statement: the least recently used goes.
  void Evict() {
    auto it = statements_.find(*ready_.back());
    BeforeWait();
    Result r(PQexec(c_, ("DEALLOCATE " + it->second.name).c_str()));
    if (r.Status() != PGRES_COMMAND_OK) throw PgError(r.r, c_);
    ready_.pop_back();
    statements_.erase(it);
  }

  // After a failure of a prepared statement: one the server no longer has
  // (26000) or whose result columns changed under it (0A000, "cached plan
  // must not change result type") is forgotten and prepared afresh later.
  // True when the statement may simply be sent again: outside a
  // transaction nothing else was affected.
  bool Stale(const DriverError& err, const Sent& sent) {
    if (sent.prepared == nullptr) return false;
    const std::string& state = err.SqlState();
    if (state != "26000" && state != "0A000") return false;
    // Inside the now failed transaction no DEALLOCATE runs: every prepared
    // statement goes before the next one is prepared (those the server
    // still has too, so none stays behind unnamed in the cache).
    deallocateAll_ = true;
    ForgetAll();
    return sent.idle;
  }

  // A schema change or a discard on this connection: what was prepared may
  // no longer fit or exist, so it all goes (on every connection of the
  // process, for a schema change).
  void NoteCommand(const PGresult* r) {
    std::string_view tag = PQcmdStatus(const_cast<PGresult*>(r));
    if (ChangesSchema(tag)) {
      schemaEpoch.fetch_add(1);
    } else if (tag == "DISCARD ALL" || tag == "DEALLOCATE ALL") {
      ForgetAll();
      deallocateAll_ = false;
    } else if (tag == "DEALLOCATE") {
      // One of them went: the others are dropped too, so that none stays
      // on the server without an entry here.
      ForgetAll();
      deallocateAll_ = true;
    }
  }

  void ForgetAll() {
    statements_.clear();
    seen_.clear();
    ready_.clear();
  }

  // Waits for the answer; a context that ends first cancels the statement.
  void Wait(const Deadlines& d) {
    BeforeWait();
    if (!d.CanEnd()) return;
    PGcancel* cancel = PQgetCancel(c_);
    std::atomic<bool> sent{false};
    std::function<void()> doCancel = [&] {
      if (!sent.exchange(true) && cancel != nullptr) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
      }
    };
    {
      std::optional<std::stop_callback<std::function<void()>>> a, b;
      if (d.stmt && d.stmt->Stop.stop_possible()) a.emplace(d.stmt->Stop, doCancel);
      if (d.tx && d.tx->Stop.stop_possible()) b.emplace(d.tx->Stop, doCancel);
      auto deadline = d.Earliest();
      while (PQisBusy(c_)) {
        int timeout = -1;
        if (deadline && !sent) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - std::chrono::steady_clock::now())
                          .count();
          if (left <= 0) {
            doCancel();
          } else {
            timeout = static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
          }
        }
        pollfd p{PQsocket(c_), POLLIN, 0};
        poll(&p, 1, timeout);
        if (PQconsumeInput(c_) != 1) break;
      }
    }
    PQfreeCancel(cancel);
  }

  void Put(std::string& buf) {
    if (PQputCopyData(c_, buf.data(), static_cast<int>(buf.size())) != 1) {
      throw PgError(nullptr, c_);
    }
    buf.clear();
  }

  PGconn* c_;
  Params params_;
  PgRows* active_ = nullptr;  // the open streamed result, if any
  std::unordered_map<std::string, Statement> statements_;
  // Keys of statements_, most recently used first: seen once, and prepared.
  std::list<const std::string*> seen_, ready_;
  uint64_t prepared_ = 0;                // names given on this connection
  uint64_t epoch_ = schemaEpoch.load();  // the schema its statements were prepared in
  bool deallocateAll_ = false;           // prepared statements to drop on the server first
  std::string begin_;                    // the BEGIN still to send with the first statement
  bool write_ = false;                   // the transaction begun last writes
  bool perStatement_ = false;            // and is read-only, each statement on its own
  bool lazy_ = false;                    // and commits without waiting for the disk
  bool commitSent_ = false;              // a COMMIT's answer is still to read
};

class PgPool final : public Pool {
 public:
  explicit PgPool(std::string dsn) : dsn_(std::move(dsn)) {}

 protected:
  std::unique_ptr<Conn> Connect() override {
    PGconn* c = PQconnectdb(dsn_.c_str());
    if (c == nullptr) throw DriverError("out of memory", "53200");
    auto conn = std::make_unique<PgConn>(c);
    if (PQstatus(c) != CONNECTION_OK) throw PgError(nullptr, c);
    if (PQsetClientEncoding(c, "UTF8") != 0) throw PgError(nullptr, c);
    BeforeWait();
    Result r(PQexec(c,
                    "SET standard_conforming_strings = on; SET datestyle = 'ISO, YMD'; "
                    "SET bytea_output = 'hex'"));
    if (r.Status() != PGRES_COMMAND_OK) throw PgError(r.r, c);
    return conn;
  }

 private:
  std::string dsn_;
};

}  // namespace

std::shared_ptr<Pool> OpenPgPool(const std::string& dsn) {
  return std::make_shared<PgPool>(WithConnectTimeout(dsn));
}

}  // namespace rowsmith::internal
