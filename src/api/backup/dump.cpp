// The dump of a backup: the whole database as SQL in the dialect of the
// format, written through gzip into a temporary file or replayed into a new
// SQLite file, then uploaded into the "backups" location.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "api/backup/backup.h"
#include "api/baseconfig/base_config.h"
#include "base/count_writer.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/db.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/setup/setup.h"
#include "http/client/httpclient.h"
#include "http/status.h"
#include "mime/mime.h"
#include "rowsmith/rows.h"
#include "rowsmith/rowsmith.h"
#include "storage/location.h"

namespace vyro::backup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A comment to any SQL reader, so it can stay in the compressed script. SqliteTarget runs what it
// has collected whenever a text handed to it ends with this marker.
constexpr std::string_view kFlush = "--flush\n";
// What the gzip target collects before it hands a piece to the compressor.
constexpr size_t kGzipChunk = size_t{1} << 20;
// The most rows of one INSERT replayed into the "sqlite3_db" file.
constexpr int64_t kSqliteStatementRows = 1000;

// Where the statements go.
class Target {
 public:
  virtual ~Target() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Close() = 0;
  // Closes what is open after a failure; never throws.
  virtual void Abort() noexcept = 0;
};

class GzipTarget final : public Target {
 public:
  // Takes over the descriptor: gzclose closes it later, and if gzdopen fails it is closed here.
  // The caller must not close it again.
  explicit GzipTarget(int fd) {
    gz_ = gzdopen(fd, "wb9");
    if (gz_ == nullptr) {
      ::close(fd);
      throw base::Error("backup: unable to start the compressor");
    }
    // zlib accepts a new buffer size only before the first write.
    gzbuffer(gz_, 256 << 10);
    buf_.reserve(kGzipChunk + (64 << 10));
  }
  ~GzipTarget() override { Abort(); }
  void Write(std::string_view text) override {
    buf_.append(text);
    if (buf_.size() >= kGzipChunk) drain();
  }
  // gz_ is cleared only after the last piece is written. If drain throws, Abort still finds the
  // handle and closes it; after that the handle is gone before gzclose, so the destructor can't
  // close it twice.
  void Close() override {
    drain();
    gzFile gz = gz_;
    gz_ = nullptr;
    if (gzclose(gz) != Z_OK) throw base::Error("backup: unable to close the compressed file");
  }
  void Abort() noexcept override {
    if (gz_ != nullptr) gzclose(gz_);
    gz_ = nullptr;
  }

 private:
  void drain() {
    if (buf_.empty()) return;
    // gzwrite returns the number of bytes taken, and 0 on an error, so every count other than the
    // full size is a failure. The count is an int, which limits one piece to less than 2 GiB.
    if (gzwrite(gz_, buf_.data(), static_cast<unsigned>(buf_.size())) !=
        static_cast<int>(buf_.size())) {
      int code = 0;
      throw base::Error(std::string("backup: unable to write the compressed file: ") +
                        gzerror(gz_, &code));
    }
    buf_.clear();
  }
  gzFile gz_ = nullptr;
  std::string buf_;
};

// Replays the script into an SQLite file: the statements between two flush
// markers run as one batch. The script's own BEGIN and COMMIT become the
// target's write transaction (a connection of the pool with an open
// transaction would not be used again), and foreign keys are off from the
// open on, as the script's PRAGMA asks.
class SqliteTarget final : public Target {
 public:
  SqliteTarget(const global::Context& ctx, Backup& b, const std::string& path)
      : ctx_(ctx), backup_(b) {
    db_ = rowsmith::Open("sqlite3", path + "?_journal=wal&_foreign_keys=0");
    db_->Pool().SetMaxOpenConns(1);
  }
  ~SqliteTarget() override { Abort(); }
  void Write(std::string_view text) override {
    // The comparison is with the whole text, so Dump must hand over BEGIN and COMMIT in writes of
    // their own, in exactly this form. Joined with other statements they would reach SQLite as
    // plain SQL.
    if (text == "BEGIN;\n--flush\n") {
      exec();
      tx_ = db_->Begin(rowsmith::Context{});
      return;
    }
    if (text == "COMMIT;\n--flush\n") {
      exec();
      auto tx = std::move(tx_);
      tx->Commit();
      return;
    }
    buf_.append(text);
    // Only the end of the text counts. A marker in the middle does not split the batch, and a text
    // without one waits in buf_ for the next.
    if (text.size() >= kFlush.size() && text.ends_with(kFlush)) exec();
  }
  // Closing the last connection moves the write-ahead log into the main file. Dump measures and
  // uploads that one file, so it has to close the target first.
  void Close() override {
    auto db = std::move(db_);
    if (db) db->Close();
  }
  // Rolls back before it closes, each in its own try, so that a failed rollback doesn't keep the
  // file open. A second call, as from the destructor, finds both handles empty and does nothing.
  void Abort() noexcept override {
    try {
      if (tx_) tx_->Rollback();
    } catch (...) {
    }
    tx_.reset();
    try {
      if (db_) db_->Close();
    } catch (...) {
    }
    db_.reset();
  }

 private:
  // Runs the batch in the open transaction, or directly on the database before BEGIN and after
  // COMMIT. A failure goes into the server log and the backup's log and is rethrown, which ends
  // the run; a Panic passes unlogged because Backup::start records it with its stack.
  void exec() {
    if (buf_.empty()) return;
    try {
      (tx_ ? tx_ : db_)->Exec(rowsmith::Context{}, buf_);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx_).Error().Err(e).Msg("unable to write sqlite db");
      backup_.addLog(ctx_, base::Sprintf("unable to write sqlite db: %q", std::string(e.what())));
      throw;
    }
    buf_.clear();
  }
  global::Context ctx_;
  Backup& backup_;
  std::shared_ptr<rowsmith::DB> db_;
  std::shared_ptr<rowsmith::DB> tx_;
  std::string buf_;
};

// A new file "backup<random digits>" in the temporary directory.
std::pair<std::string, int> CreateTempFile() {
  std::string dir = global::G().Config.Vyro.TempDir;
  if (dir.empty()) dir = fs::temp_directory_path().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "backup";
    for (int i = 0; i < 10; ++i) name += static_cast<char>('0' + base::FastRand64() % 10);
    const std::string path = (fs::path(dir) / name).string();
    // O_EXCL makes creation fail if the name is taken, so an existing file is not overwritten.
    // Only that case draws a new name; other errors, such as a missing directory, end the search
    // at once. Path and descriptor then belong to the caller.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {path, fd};
    if (errno != EEXIST) {
      throw base::Error(base::Sprintf("backup: unable to create a file in %q: %s", dir,
                                      std::string(std::strerror(errno))));
    }
  }
  throw base::Error("backup: unable to create a temporary file");
}

// Doubling the quote is the only change. Backslashes stay as they are, which PostgreSQL reads
// literally while standard_conforming_strings is on, its default.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// A text literal whose carriage returns are spliced in as characters: the
// command-line clients read a script by lines and drop a carriage return
// before a line feed, which would change a text that holds "\r\n".
void AppendText(std::string& out, std::string_view text, database::Dialect dialect) {
  size_t cr = text.find('\r');
  if (cr == std::string_view::npos) {
    AppendQuoted(out, text);
    return;
  }
  const std::string_view splice =
      dialect == database::Dialect::kPostgres ? "||chr(13)||" : "||char(13)||";
  out += '(';
  // Each round writes the text before the next carriage return and one splice; the last round
  // finds none and takes the rest, which may be empty. For PostgreSQL, "x", a return and "y"
  // become ('x'||chr(13)||'y').
  for (;;) {
    AppendQuoted(out, text.substr(0, cr));
    if (cr == std::string_view::npos) break;
    out += splice;
    text.remove_prefix(cr + 1);
    cr = text.find('\r');
  }
  out += ')';
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

}  // namespace

void AppendLiteral(std::string& out, const rowsmith::Value& v, database::Dialect dialect,
                   bool boolColumn) {
  using rowsmith::ValueType;
  const bool pg = dialect == database::Dialect::kPostgres;
  if (v.IsNull()) {
    out += "NULL";
    return;
  }
  switch (v.Type()) {
    case ValueType::Bool:
      out += v.AsBool() ? "TRUE" : "FALSE";
      return;
    case ValueType::Int8:
    case ValueType::Int16:
    case ValueType::Int32:
    case ValueType::Int64:
    case ValueType::Uint8:
    case ValueType::Uint16:
    case ValueType::Uint32:
    case ValueType::Uint64: {
      const int64_t i = v.AsInt();
      // Booleans of an SQLite source arrive as integers, and PostgreSQL takes no integer literal
      // for a BOOLEAN column. Numbers other than 0 and 1 are written unchanged.
      if (boolColumn && (i == 0 || i == 1)) {
        out += i != 0 ? "TRUE" : "FALSE";
        return;
      }
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
      return;
    }
    case ValueType::Float32:
    case ValueType::Float64: {
      const double f = v.AsFloat();
      // PostgreSQL has quoted names for these values. SQLite has no NaN and stores NULL for it,
      // and it reads a number too large for a double, such as 9e999, as infinity.
      if (std::isnan(f)) {
        out += pg ? "'NaN'" : "NULL";
      } else if (std::isinf(f)) {
        if (pg) {
          out += f > 0 ? "'Infinity'" : "'-Infinity'";
        } else {
          out += f > 0 ? "9e999" : "-9e999";
        }
      } else {
        // The shortest text that reads back as the same double.
        char buf[32];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
      }
      return;
    }
    case ValueType::Text:
    case ValueType::Json:
      AppendText(out, v.AsString(), dialect);
      return;
    case ValueType::Bytes:
      if (pg) {
        out += "'\\x";
        AppendHex(out, v.AsString());
        out += '\'';
      } else {
        out += "X'";
        AppendHex(out, v.AsString());
        out += '\'';
      }
      return;
    case ValueType::Time:
      AppendQuoted(out, base::FormatRfc3339(v.AsTime()));
      return;
    default:
      throw base::Error(base::Sprintf("Unsupported type in database %s", v.TypeName()));
  }
}

namespace {

struct ColumnType {
  std::string Name;
  std::string Type;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Name", &ColumnType::Name).Column("name"),
                            Field("Type", &ColumnType::Type).Column("type"));
  }
};

// The run of one backup.
class Dump {
 public:
  Dump(const global::Context& ctx, Backup& b) : ctx_(ctx), b_(b) {
    // The format "postgres" writes PostgreSQL; both SQLite formats SQLite.
    dialect_ = database::DialectOf(b.Opts.Format).value_or(database::Dialect::kSqlite);
    dialectName_ = dialect_ == database::Dialect::kPostgres ? "postgres" : "sqlite3";
  }
  // Cleans up after a failure at any step. The target is aborted first, so that the file is closed
  // before it is removed. The removals use the error_code form because an exception leaving a
  // destructor during unwinding would end the process.
  ~Dump() {
    if (target_) target_->Abort();
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
      // The SQLite target's side files, if it left any.
      fs::remove(path_ + "-wal", ec);
      fs::remove(path_ + "-shm", ec);
    }
  }

  // Writes the script in a fixed order: header, BEGIN, schema, rows, COMMIT. Then it closes the
  // target, measures the file, uploads it and removes it. Any exception leaves the rest undone and
  // the destructor removes the file; Backup::start turns the exception into the status "error".
  void Run() {
    std::tie(path_, fd_) = CreateTempFile();
    if (b_.Opts.Format == "sqlite3_db") {
      ::close(fd_);
      fd_ = -1;
      b_.addLog(ctx_, base::Sprintf("backup: writing sqlite3 db to temp file %q", path_));
      target_ = std::make_unique<SqliteTarget>(ctx_, b_, path_);
      replayed_ = true;
    } else {
      b_.addLog(ctx_, base::Sprintf("backup: writing to temp file %q", path_));
      const int fd = fd_;
      // Given up before the target is built, because GzipTarget closes the descriptor even when
      // its constructor throws. The destructor would otherwise close it a second time.
      fd_ = -1;
      target_ = std::make_unique<GzipTarget>(fd);
    }
    b_.addLog(ctx_, "Starting database dump");
    write(
        base::Sprintf("-- Backup generated on %s\n",
                      base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(Clock::now()))));
    if (dialect_ == database::Dialect::kSqlite) write("PRAGMA foreign_keys = OFF;\n");
    write("BEGIN;\n--flush\n");
    write(setup::ParseSQL(ctx_, dialectName_, "resources/initdb.sql"));
    write(kFlush);
    // Moves the check of deferrable foreign keys to COMMIT, so rows may refer to others that come
    // later in the script. The setting ends with the transaction and therefore has to follow
    // BEGIN.
    if (dialect_ == database::Dialect::kPostgres) write("SET CONSTRAINTS ALL DEFERRED;\n--flush\n");

    database::ExecReadTX(
        ctx_,
        [&](database::Tx& tx) {
          if (dialect_ == database::Dialect::kPostgres && tx.Dialect() == dialect_) {
            // The first statement of the transaction, so that every table
            // is read from its one snapshot. A read, not a write, for the
            // handle's read-only guard.
            rowsmith::Rows none;
            tx.Query(none, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
            none.Close();
          }
          dumpTables(tx);
        },
        rowsmith::TxOptions{.ReadOnly = true});
    write("COMMIT;\n--flush\n");
    // Moved into a local first: if Close throws, the local's destructor releases the target, and
    // the destructor of Dump has nothing left to abort.
    auto target = std::move(target_);
    target->Close();

    // Only valid after Close, since compressed data or the SQLite log may not be in the file
    // before.
    b_.Stats.Filesize = static_cast<int64_t>(fs::file_size(path_));
    copyToStorage();
    fs::remove(path_);
    b_.addLog(ctx_, base::Sprintf("backup: removed temp file %q", path_));
    // Tells the destructor that nothing is left to remove.
    path_.clear();
    b_.FinishedAt = Clock::now();
    b_.addLog(ctx_, base::Sprintf("Database dump done. Format %q Elapsed: %s", dialectName_,
                                  base::DurationString(*b_.FinishedAt - b_.CreatedAt)));
  }

 private:
  void write(std::string_view text) { target_->Write(text); }

  // Dumps the tables in the order of BackupTables. A table the source database lacks is noted in
  // the backup's log and skipped, so it doesn't fail the run; an error inside a table gets the
  // table's name as context.
  void dumpTables(database::Tx& tx) {
    for (const BackupTable& t : BackupTables()) {
      if (!database::TableExists(tx, t.TableName)) {
        b_.addLog(ctx_, base::Sprintf("Skipping %q: not in schema", std::string(t.TableName)));
        continue;
      }
      base::WithContext(base::Sprintf("Dumping table %q failed", std::string(t.TableName)),
                        [&] { dumpTable(tx, t); });
    }
    // Rows inserted with explicit ids don't move a sequence. With a highest id of 41 the script
    // sets 42, and the next id drawn is 43. An empty table counts as 0 and gives 1, the lowest
    // value a default sequence accepts.
    if (dialect_ == database::Dialect::kPostgres) {
      for (const BackupTable& t : BackupTables()) {
        if (!t.SerialID || !database::TableExists(tx, t.TableName)) continue;
        const int64_t highest = base::WithContext(
            base::Sprintf("Getting MAX(id) on %q failed", std::string(t.TableName)), [&] {
              return tx
                  .Get<int64_t>("SELECT id FROM @ ORDER BY id DESC LIMIT 1",
                                {std::string(t.TableName)})
                  .value_or(0);
            });
        write(base::Sprintf("SELECT setval('%s', %d);\n", std::string(t.TableName) + "_id_seq",
                            highest + 1));
      }
    }
    write("DELETE FROM \"baseconfig\" WHERE scope='system' AND name='purge';\n");
  }

  // The columns declared BOOLEAN of an SQLite table, which SQLite hands out
  // as integers.
  std::vector<bool> boolColumns(database::Tx& tx, std::string_view table,
                                const std::vector<std::string>& columns) {
    std::vector<bool> out(columns.size(), false);
    // Asks for the dialect of the database being read, not of the script being written; the two
    // can differ.
    if (tx.Dialect() != database::Dialect::kSqlite) return out;
    std::vector<ColumnType> types;
    tx.Query(types, R"(SELECT "name", "type" FROM pragma_table_info(?))", {std::string(table)});
    for (size_t i = 0; i < columns.size(); ++i) {
      for (const ColumnType& c : types) {
        if (c.Name == columns[i]) {
          out[i] = base::AsciiLower(c.Type) == "boolean";
          break;
        }
      }
    }
    return out;
  }

  // Reads a paged table by key, not by offset: each query starts above the last key seen. With a
  // page size of 10,000, a table of 25,000 rows takes three queries, and one of 20,000 also takes
  // three, as only a page that isn't full ends the loop. Key values must be unique, since rows
  // sharing the last key of a page would be passed over.
  void dumpTable(database::Tx& tx, const BackupTable& t) {
    const std::string name(t.TableName);
    std::optional<int64_t> lastKey;
    int64_t total = 0;
    std::vector<bool> bools;
    bool typesRead = false;
    std::string out;
    for (;;) {
      std::string q = base::Sprintf("SELECT * FROM %q", name);
      if (!t.KeyColumn.empty()) {
        if (lastKey) {
          q += base::Sprintf(" WHERE %q > %d", std::string(t.KeyColumn), *lastKey);
        }
        q += base::Sprintf(" ORDER BY %q LIMIT %d", std::string(t.KeyColumn), t.PageSize);
      }
      // Every page's query becomes a log line, so someone polling the backup sees how far a large
      // table has come.
      b_.addLog(ctx_, q);
      rowsmith::Rows rows;
      tx.Query(rows, q);
      const std::vector<std::string> columns = rows.Columns();
      if (!typesRead) {
        bools = boolColumns(tx, name, columns);
        typesRead = true;
      }
      // Stays -1 for a table without a key column, and lastKey is then never set.
      int keyCol = -1;
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == t.KeyColumn) keyCol = static_cast<int>(i);
      }
      int64_t pageRows = 0, stmtRows = 0;
      out.clear();
      while (rows.Next()) {
        // Checked when a further row has arrived, not after the thousandth: 2,500 rows give
        // statements of 1,000, 1,000 and 500, and exactly 1,000 rows leave no INSERT without
        // values behind.
        if (stmtRows == kSqliteStatementRows && replayed_) {
          // SQLite parses a statement whole: a page of 250,000 rows as one
          // INSERT would take gigabytes. The file gets the same rows.
          out += ";\n--flush\n";
          write(out);
          out.clear();
          stmtRows = 0;
        }
        if (stmtRows == 0) {
          out += "INSERT INTO ";
          out += base::Sprintf("%q", name);
          out += " (";
          for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += ',';
            out += base::Sprintf("%q", columns[i]);
          }
          out += ") VALUES\n";
        } else {
          out += ",\n";
        }
        out += "  (";
        for (size_t i = 0; i < columns.size(); ++i) {
          if (i > 0) out += ',';
          const rowsmith::Value v = rows.Reader().Get(static_cast<int>(i));
          AppendLiteral(out, v, dialect_, bools[i]);
          if (static_cast<int>(i) == keyCol && !v.IsNull()) lastKey = v.AsInt();
        }
        out += ')';
        ++pageRows;
        ++stmtRows;
        // Keeps memory bounded by handing over about 1 MiB at a time, in the middle of a
        // statement. The piece ends with the closing parenthesis of a row, so SqliteTarget doesn't
        // take it for the end of a batch, whatever the row's text holds.
        if (out.size() >= (size_t{1} << 20)) {
          write(out);
          out.clear();
        }
      }
      rows.Close();
      total += pageRows;
      base::PrintMem({"backup", name});
      // The row count decides, not whether out is empty: right after a 1 MiB piece out is empty
      // although the statement still needs its end. A page without rows has opened no INSERT and
      // writes nothing.
      if (pageRows > 0) {
        out += ";\n--flush\n";
        write(out);
        out.clear();
      }
      // A table without a page size was read whole by its single query.
      if (t.PageSize <= 0 || pageRows != t.PageSize) break;
    }
    b_.addLog(ctx_, base::Sprintf("Dumped %q with %d rows.", name, total));
  }

  void copyToStorage() {
    const baseconfig::BaseConfig& bc = ctx_.Get(baseconfig::kBaseConfigKey);
    auto [location, key] = bc.NewLocationKey(ctx_, "backups", 0);
    // Key and location are set before the upload, so the record that start saves after a failed
    // upload names them too.
    b_.LocationKey = key;
    b_.LocationID = location->ID;
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw base::Error(base::Sprintf("backup: unable to open %q", path_));
    const int64_t size = static_cast<int64_t>(fs::file_size(path_));
    if (size == 0) throw base::Error("File has length 0, unable to copy");
    if (location->Kind == "file") {
      // The signed URLs of a local directory name a backend route that this
      // build does not serve: the file goes in through the location itself.
      location->Put(ctx_, key, in, nullptr);
      b_.addLog(ctx_, base::Sprintf("%q copied to %q: %s", path_, location->Name, key));
      return;
    }
    const std::string url = location->PutURL(ctx_, key, std::chrono::hours(24));
    mime::MimeDetection sniffed = mime::MimeTypeReader(in);
    http::client::Request req;
    req.Method = "PUT";
    req.Url = url;
    req.BodySize = size;
    req.Headers.push_back({"Content-Length", std::to_string(size)});
    if (!sniffed.MimeType.empty()) req.Headers.push_back({"Content-Type", sniffed.MimeType});
    // The request announces the size of the whole file, so this stream has to deliver it from the
    // first byte, including what the type detection has read. It is captured by reference and must
    // live until Do returns.
    std::istream& body = *sniffed.Replay;
    req.BodyReader = [&body](char* buf, size_t n) -> size_t {
      body.read(buf, static_cast<std::streamsize>(n));
      return static_cast<size_t>(body.gcount());
    };
    http::client::Options o;
    o.Timeout = std::chrono::milliseconds(0);
    const http::client::Response r = http::client::Client(o).Do(req);
    // Exactly 200 counts as stored. Another answer, for example 403, fails the backup with the
    // text "403 Forbidden".
    if (r.Status != 200) {
      throw base::Error(std::to_string(r.Status) + " " + std::string(http::StatusText(r.Status)));
    }
    b_.addLog(ctx_, base::Sprintf("%q copied to %q: %s", path_, location->Name, key));
  }

  const global::Context& ctx_;
  Backup& b_;
  database::Dialect dialect_;
  std::string dialectName_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<Target> target_;
  bool replayed_ = false;  // the "sqlite3_db" target
};

}  // namespace

// Runs the dump and turns each outcome into a stored record. Dump lives inside the try block, so
// its temporary file is gone before a failure is logged. The record is saved on both paths, and an
// exception from save itself is not caught here but reaches the caller.
std::optional<std::string> Backup::start(const global::Context& ctx) {
  std::optional<std::string> failure;
  try {
    Dump d(ctx, *this);
    d.Run();
  } catch (const base::Panic& e) {
    base::WriteRecoverLog(base::RecoverLevel::kError, std::string("Panic: ") + e.what(),
                          base::StackTrace());
    failure = std::string("Panic: ") + e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    Status = std::string(kStatusError);
    addLog(ctx, "Error:" + *failure);
    // Run sets the finish time once the upload is through; an earlier failure gets the present
    // time here, so every stored result has one.
    if (!FinishedAt) FinishedAt = Clock::now();
  } else {
    Status = std::string(kStatusDone);
  }
  save(ctx);
  return failure;
}

}  // namespace vyro::backup
