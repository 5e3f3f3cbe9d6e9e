// Reading 100,000 rows of a 10-column record, rowsmith against bare libpq
// and bare sqlite3 loops over the same rows; bulk insert of the same 100,000
// rows, rowsmith's InsertBulk (a COPY on PostgreSQL) against a bare libpq
// COPY that formats the records itself into the same 64 KiB chunks.
// PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without it
// only SQLite runs. Each comparison alternates ours and the baseline and
// prints the medians and our share of the baseline's throughput.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "paired.h"
#include "rowsmith/rowsmith.h"

namespace rowsmith_bench {

// One Env holds the rows in memory and in a bench table on each database. The read cases load that
// table back into Row values, and the insert cases fill bench_in from the same rows. main has to
// set the global env before it builds BarePg or BareSqlite, because their constructors take the
// connection string and the file path from it. The read functions abort on any count other than
// kRows, so a failed or short read can't pass for a fast one.
constexpr int kRows = 100000;

// The members stand in the column order of kTable. The bare readers fetch SELECT * by column
// index, so a column moved or added here has to change there and in Copy's list too.
struct Row {
  int64_t id = 0;
  int64_t a = 0;
  int64_t b = 0;
  double c = 0;
  double d = 0;
  std::string e;
  std::string f;
  std::string g;
  bool h = false;
  int64_t i = 0;
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("id", &Row::id).Column("id,pk"), record::Field("a", &Row::a).Column("a"),
        record::Field("b", &Row::b).Column("b"), record::Field("c", &Row::c).Column("c"),
        record::Field("d", &Row::d).Column("d"), record::Field("e", &Row::e).Column("e"),
        record::Field("f", &Row::f).Column("f"), record::Field("g", &Row::g).Column("g"),
        record::Field("h", &Row::h).Column("h"), record::Field("i", &Row::i).Column("i"));
  }
};

// The rows depend on k alone, so every run uses the same data. For k = 3: id 4, a 9, b -3, c 0.75,
// d 0.25, g "23757", h true, i 3145728.
std::vector<Row> MakeRows() {
  std::vector<Row> rows(kRows);
  for (int k = 0; k < kRows; ++k) {
    auto& r = rows[k];
    r.id = k + 1;
    r.a = k * 3;
    r.b = -k;
    r.c = k * 0.25;
    r.d = 1.0 / (k + 1);
    r.e = "name " + std::to_string(k);
    r.f = "some longer text value for column f " + std::to_string(k % 97);
    // The largest product, 99999 * 7919 = 791,892,081, still fits an int; a much larger kRows
    // would overflow it.
    r.g = std::to_string(k * 7919);
    r.h = k % 2;
    // Widened before the shift, since a 32-bit int would overflow from k = 2048 on.
    r.i = int64_t(k) << 20;
  }
  return rows;
}

const char* kTable =
    "CREATE TABLE bench (id BIGINT PRIMARY KEY, a BIGINT, b BIGINT, c DOUBLE PRECISION, "
    "d DOUBLE PRECISION, e TEXT, f TEXT, g TEXT, h BOOLEAN, i BIGINT)";

// Owns the databases and the temporary folder. pg and admin stay null without a PostgreSQL data
// source, and main tests pg before it adds those cases.
struct Env {
  std::shared_ptr<rowsmith::DB> admin, pg, sqlite;
  std::string pgName, pgDsn, sqlitePath;
  std::filesystem::path dir;
  std::vector<Row> rows = MakeRows();

  Env() {
    // The process id in the folder and database names keeps concurrent runs apart.
    dir = std::filesystem::temp_directory_path() / ("rowsmith_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    sqlitePath = (dir / "bench.db").string();
    sqlite = rowsmith::Open("sqlite3", sqlitePath + "?_journal=wal");
    sqlite->Exec(rowsmith::Context{}, kTable);
    sqlite->InsertBulk(rowsmith::Context{}, "bench", rows);
    if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn && *dsn) {
      admin = rowsmith::Open("postgres", dsn);
      pgName = "rowsmith_bench_" + std::to_string(getpid());
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(pgName));
      // Relies on the key=value form of the connection string, where libpq lets a later dbname
      // replace an earlier one.
      pgDsn = std::string(dsn) + " dbname=" + pgName;
      pg = rowsmith::Open("postgres", pgDsn);
      pg->Exec(rowsmith::Context{}, kTable);
      pg->InsertBulkCopyIn(rowsmith::Context{}, "bench", rows);
      // LIKE alone copies no indexes, so bench_in has no primary key and neither insert side pays
      // for index upkeep.
      pg->Exec(rowsmith::Context{}, "CREATE TABLE bench_in (LIKE bench)");
    }
    sqlite->Exec(rowsmith::Context{}, "CREATE TABLE bench_in AS SELECT * FROM bench WHERE 0");
  }
  // PostgreSQL can't drop the database a session is connected to, so the drop goes through admin
  // after pg is closed; FORCE ends sessions that are still open. The folder goes last, once the
  // SQLite file is closed.
  ~Env() {
    sqlite->Close();
    if (pg) {
      pg->Close();
      admin->Exec(rowsmith::Context{},
                  "DROP DATABASE " + rowsmith::DB::Esc(pgName) + " WITH (FORCE)");
      admin->Close();
    }
    std::filesystem::remove_all(dir);
  }
};

Env* env;

// Text that is no number, or one out of range, leaves the result at 0.
int64_t Int(const char* s, int n) {
  int64_t v = 0;
  std::from_chars(s, s + n, v);
  return v;
}

double Float(const char* s, int n) {
  double v = 0;
  std::from_chars(s, s + n, v);
  return v;
}

void ReadRowsmithPg() {
  std::vector<Row> out;
  env->pg->Query(rowsmith::Context{}, out, "SELECT * FROM bench");
  benchmark::DoNotOptimize(out.data());
  if (out.size() != kRows) std::abort();
}

// Connects once in the constructor, so the calls to Read and Copy don't include the connection
// set-up.
struct BarePg {
  PGconn* c = nullptr;
  BarePg() {
    c = PQconnectdb(env->pgDsn.c_str());
    if (PQstatus(c) != CONNECTION_OK) std::abort();
  }
  ~BarePg() { PQfinish(c); }

  void Read() {
    // The final 0 asks for results as text, which is why get parses each value. A failed query
    // gives no tuples and is caught by the count check below.
    PGresult* r = PQexecParams(c, "SELECT * FROM bench", 0, nullptr, nullptr, nullptr, nullptr, 0);
    int n = PQntuples(r);
    std::vector<Row> out;
    for (int k = 0; k < n; ++k) {
      Row row;
      auto get = [&](int col, auto& field) {
        // A null keeps the member's default from Row.
        if (PQgetisnull(r, k, col)) return;
        const char* v = PQgetvalue(r, k, col);
        int len = PQgetlength(r, k, col);
        using F = std::decay_t<decltype(field)>;
        // The type of the member picks the conversion at compile time. Without the bool case a 't'
        // would go to Int, which finds no digits and returns 0, so every flag would read false.
        if constexpr (std::is_same_v<F, std::string>) {
          field.assign(v, len);
        } else if constexpr (std::is_same_v<F, bool>) {
          field = v[0] == 't';
        } else if constexpr (std::is_same_v<F, double>) {
          field = Float(v, len);
        } else {
          field = Int(v, len);
        }
      };
      get(0, row.id), get(1, row.a), get(2, row.b), get(3, row.c), get(4, row.d);
      get(5, row.e), get(6, row.f), get(7, row.g), get(8, row.h), get(9, row.i);
      out.push_back(std::move(row));
    }
    // The value pointers reach into r, so it is cleared only after the strings have been copied.
    PQclear(r);
    benchmark::DoNotOptimize(out.data());
    if (out.size() != kRows) std::abort();
  }

  void Exec(const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
      std::abort();
    }
    PQclear(r);
  }

  // The rows in COPY's text form, flushed every 64 KiB as rowsmith does.
  void Copy() {
    // InsertBulk also runs in a transaction of its own, so both sides include a commit.
    Exec("BEGIN");
    PGresult* r = PQexec(c, "COPY bench_in (id,a,b,c,d,e,f,g,h,i) FROM STDIN");
    if (PQresultStatus(r) != PGRES_COPY_IN) std::abort();
    PQclear(r);
    std::string buf;
    // Twice the flush size: the check comes after a whole row, so the buffer runs past 64 KiB by
    // up to one row.
    buf.reserve(1 << 17);
    // Enough for both uses: an int64_t takes at most 20 characters and the shortest form of a
    // double at most 24.
    char num[32];
    auto integer = [&](int64_t v) {
      auto [end, ec] = std::to_chars(num, num + sizeof num, v);
      buf.append(num, end);
    };
    auto real = [&](double v) {
      auto [end, ec] = std::to_chars(num, num + sizeof num, v);
      buf.append(num, end);
    };
    auto text = [&](std::string_view v) {
      // A raw tab would end the field and a raw newline the row, so a tab goes out as a backslash
      // and the letter t. The generated rows hold none of these characters, so here the loop costs
      // one scan per text.
      for (size_t at; (at = v.find_first_of("\\\n\r\t")) != std::string_view::npos;) {
        buf.append(v.substr(0, at));
        buf += '\\';
        buf += v[at] == '\n' ? 'n' : v[at] == '\r' ? 'r' : v[at] == '\t' ? 't' : '\\';
        v.remove_prefix(at + 1);
      }
      buf.append(v);
    };
    for (const Row& row : env->rows) {
      integer(row.id), buf += '\t', integer(row.a), buf += '\t', integer(row.b), buf += '\t';
      real(row.c), buf += '\t', real(row.d), buf += '\t';
      text(row.e), buf += '\t', text(row.f), buf += '\t', text(row.g), buf += '\t';
      buf += row.h ? 't' : 'f', buf += '\t', integer(row.i), buf += '\n';
      if (buf.size() >= (1 << 16)) {
        if (PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1) std::abort();
        buf.clear();
      }
    }
    if (!buf.empty() && PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1) {
      std::abort();
    }
    if (PQputCopyEnd(c, nullptr) != 1) std::abort();
    // The server's verdict on the COPY arrives only here. Results must then be read until null
    // before the connection takes the COMMIT.
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
    PQclear(r);
    while ((r = PQgetResult(c)) != nullptr) PQclear(r);
    Exec("COMMIT");
  }
};

void ReadRowsmithSqlite() {
  std::vector<Row> out;
  env->sqlite->Query(rowsmith::Context{}, out, "SELECT * FROM bench");
  benchmark::DoNotOptimize(out.data());
  if (out.size() != kRows) std::abort();
}

// Prepares the statement once and reuses it for each Read. NOMUTEX drops SQLite's lock on the
// connection, so only one thread at a time may use it.
struct BareSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  BareSqlite() {
    sqlite3_open_v2(env->sqlitePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM bench", -1, &st, nullptr);
  }
  ~BareSqlite() {
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }

  void Read() {
    std::vector<Row> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      auto text = [&](int col, std::string& s) {
        // SQLite's text pointer lasts only until the next step, so the bytes are copied.
        s.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                 sqlite3_column_bytes(st, col));
      };
      row.id = sqlite3_column_int64(st, 0);
      row.a = sqlite3_column_int64(st, 1);
      row.b = sqlite3_column_int64(st, 2);
      row.c = sqlite3_column_double(st, 3);
      row.d = sqlite3_column_double(st, 4);
      text(5, row.e);
      text(6, row.f);
      text(7, row.g);
      row.h = sqlite3_column_int64(st, 8) != 0;
      row.i = sqlite3_column_int64(st, 9);
      out.push_back(std::move(row));
    }
    // Rewinds the statement for the next Read and ends its read transaction.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(out.data());
    if (out.size() != kRows) std::abort();
  }
};

// Empties the target table: neither run pays for the other's rows.
void Empty(rowsmith::DB& db) {
  // SQLite has no TRUNCATE statement, hence the DELETE there.
  db.Exec(rowsmith::Context{},
          db.Driver == "postgres" ? "TRUNCATE bench_in" : "DELETE FROM bench_in");
}

void InsertBulk(rowsmith::DB& db) {
  auto tx = db.Begin(rowsmith::Context{});
  tx->InsertBulk(rowsmith::Context{}, "bench_in", env->rows);
  tx->Commit();
}

}  // namespace rowsmith_bench

int main(int argc, char** argv) {
  using namespace rowsmith_bench;
  benchmark::Initialize(&argc, argv);
  // Declared before the bare connections, so it is destroyed after them and they are closed by the
  // time the database and folder are removed.
  Env e;
  env = &e;
  vyro::bench::Paired paired;
  std::unique_ptr<BarePg> barePg;
  if (e.pg) {
    barePg = std::make_unique<BarePg>();
    paired.Add("read/pg/100,000 rows", kRows, "row", 0.85, ReadRowsmithPg,
               [&barePg] { barePg->Read(); });
    paired.Add(
        "insert/pg/100,000 rows (InsertBulk, COPY)", kRows, "row", 0.6, [&e] { InsertBulk(*e.pg); },
        [&barePg] { barePg->Copy(); }, [&e] { Empty(*e.pg); });
  }
  BareSqlite bareSqlite;
  paired.Add("read/sqlite/100,000 rows", kRows, "row", 0.9, ReadRowsmithSqlite,
             [&bareSqlite] { bareSqlite.Read(); });
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
