// Benchmark support: the raw drivers of the two databases, and the capture
// of the rows that one save wrote (by row id above marks taken before it),
// so that a baseline can insert the same rows again with the bare driver:
// one COPY per table on PostgreSQL, multi-row INSERTs with bound values on
// SQLite, in one transaction per batch.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyro::bench {

// One captured cell: NULL, or its text with the SQLite storage class it had.
struct Cell {
  bool null = true;
  // RawPg::Query leaves this at SQLITE_NULL even for cells that hold text. Rows captured on
  // PostgreSQL must therefore go back through RawPg::Insert: RawSqlite::Insert picks its binding
  // by type and would write NULL for all of them.
  int type = SQLITE_NULL;
  std::string text;
};
struct Rows {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// A connection of the raw driver of one database.
class Raw {
 public:
  virtual ~Raw() = default;
  virtual void Exec(const std::string& sql) = 0;
  virtual Rows Query(const std::string& table, const std::string& sql) = 0;
  // INSERT INTO table (columns) VALUES (...), (...) with bound values, in
  // statements of at most maxParams values.
  virtual void Insert(const Rows& r) = 0;
  // After the removal of the baseline's rows: what keeps the next insert
  // from paying for the removed ones (PostgreSQL's dead index entries).
  virtual void Tidy() {}

 protected:
  // Builds the text alone; the caller binds the values. With pg the placeholders count on through
  // the rows, so two rows of three columns give ($1, $2, $3), ($4, $5, $6); otherwise each is a
  // plain ?, which SQLite numbers from 1 in the same order.
  static std::string Statement(const Rows& r, size_t from, size_t count, bool pg) {
    std::string sql = "INSERT INTO \"" + r.table + "\" (";
    for (size_t c = 0; c < r.columns.size(); ++c) {
      sql += (c ? ", \"" : "\"") + r.columns[c] + "\"";
    }
    sql += ") VALUES ";
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
      sql += i ? ", (" : "(";
      for (size_t c = 0; c < r.columns.size(); ++c) {
        sql += c ? ", " : "";
        sql += pg ? "$" + std::to_string(++n) : "?";
      }
      sql += ")";
    }
    (void)from;
    return sql;
  }
  // Rows that fit in one statement of at most 30000 bound values: 7 columns give 4285 rows, or
  // 29995 values. The inner max avoids a division by zero without columns, the outer one keeps the
  // loop in RawSqlite::Insert moving.
  static size_t PerStatement(const Rows& r) {
    return std::max<size_t>(1, 30000 / std::max<size_t>(1, r.columns.size()));
  }
};

class RawPg : public Raw {
 public:
  explicit RawPg(const std::string& dsn) : c_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) {
      throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(c_));
    }
  }
  ~RawPg() override { PQfinish(c_); }
  void Tidy() override {
    // PostgreSQL refuses VACUUM inside a transaction block, so Tidy has to be called after the
    // transaction that removed the rows has ended.
    Exec("VACUUM object, object_tag, value, object_term, index_queue, event");
  }
  // PQexec takes several statements separated by semicolons, such as Capture::cleanup, and check
  // frees the result.
  void Exec(const std::string& sql) override { check(PQexec(c_, sql.c_str()), sql); }
  Rows Query(const std::string& table, const std::string& sql) override {
    PGresult* res = PQexec(c_, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) check(res, sql);
    Rows out;
    out.table = table;
    for (int c = 0; c < PQnfields(res); ++c) out.columns.push_back(PQfname(res, c));
    out.rows.reserve(PQntuples(res));
    for (int i = 0; i < PQntuples(res); ++i) {
      std::vector<Cell> row;
      row.reserve(PQnfields(res));
      for (int c = 0; c < PQnfields(res); ++c) {
        Cell cell;
        cell.null = PQgetisnull(res, i, c) != 0;
        if (!cell.null) cell.text.assign(PQgetvalue(res, i, c), PQgetlength(res, i, c));
        row.push_back(std::move(cell));
      }
      out.rows.push_back(std::move(row));
    }
    PQclear(res);
    return out;
  }
  // One COPY per table, as the save's bulk writes on PostgreSQL.
  void Insert(const Rows& r) override {
    if (r.rows.empty()) return;
    std::string sql = "COPY \"" + r.table + "\" (";
    for (size_t c = 0; c < r.columns.size(); ++c) {
      sql += (c ? ", \"" : "\"") + r.columns[c] + "\"";
    }
    sql += ") FROM STDIN";
    PGresult* start = PQexec(c_, sql.c_str());
    if (PQresultStatus(start) != PGRES_COPY_IN) {
      const std::string err = PQresultErrorMessage(start);
      PQclear(start);
      throw std::runtime_error("libpq: " + sql + ": " + err);
    }
    PQclear(start);
    // COPY's text format: a tab between columns, a newline after each row, and \N for NULL. Tabs
    // and line breaks inside a cell are escaped, or they would end the column or the row early.
    std::string buf;
    for (const auto& row : r.rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) buf += '\t';
        if (row[c].null) {
          buf += "\\N";
          continue;
        }
        for (char ch : row[c].text) {
          switch (ch) {
            // The backslash itself must be doubled: otherwise a cell holding the two characters \N
            // would be stored as NULL.
            case '\\':
              buf += "\\\\";
              break;
            case '\t':
              buf += "\\t";
              break;
            case '\n':
              buf += "\\n";
              break;
            case '\r':
              buf += "\\r";
              break;
            default:
              buf += ch;
          }
        }
      }
      buf += '\n';
    }
    PQputCopyData(c_, buf.data(), static_cast<int>(buf.size()));
    PQputCopyEnd(c_, nullptr);
    // The outcome of the COPY, such as a broken constraint, is known only now. Reading until null
    // also makes the connection ready for the next command.
    for (PGresult* res = PQgetResult(c_); res != nullptr; res = PQgetResult(c_))
      check(res, r.table);
  }

 private:
  // Takes over res and frees it in every case. The message belongs to the result, so it is copied
  // before PQclear. Results with rows pass too, so Exec may run a SELECT, whose rows are dropped.
  void check(PGresult* res, const std::string& what) {
    const ExecStatusType st = PQresultStatus(res);
    std::string err = PQresultErrorMessage(res);
    PQclear(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      throw std::runtime_error("libpq: " + what.substr(0, 80) + ": " + err);
    }
  }
  PGconn* c_;
};

class RawSqlite : public Raw {
 public:
  explicit RawSqlite(const std::string& file) {
    // Without SQLITE_OPEN_CREATE a wrong path is an error instead of a new empty database.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite3: cannot open " + file);
    }
    sqlite3_busy_timeout(db_, 10000);
    // SQLite's foreign key setting belongs to the connection, so it is made here for each one.
    Exec("PRAGMA foreign_keys = ON");
  }
  ~RawSqlite() override { sqlite3_close_v2(db_); }
  void Exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err != nullptr ? err : "";
      sqlite3_free(err);
      throw std::runtime_error("sqlite3: " + sql.substr(0, 80) + ": " + e);
    }
  }
  Rows Query(const std::string& table, const std::string& sql) override {
    sqlite3_stmt* st = prepare(sql);
    Rows out;
    out.table = table;
    for (int c = 0; c < sqlite3_column_count(st); ++c)
      out.columns.push_back(sqlite3_column_name(st, c));
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Cell> row;
      row.reserve(out.columns.size());
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        Cell cell;
        // Read before sqlite3_column_text, which may convert the value and leave its type
        // undefined. The byte count is asked for after the text, so that it counts the converted
        // form.
        cell.type = sqlite3_column_type(st, c);
        cell.null = cell.type == SQLITE_NULL;
        if (!cell.null) {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          cell.text.assign(t, sqlite3_column_bytes(st, c));
        }
        row.push_back(std::move(cell));
      }
      out.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  void Insert(const Rows& r) override {
    const size_t per = PerStatement(r);
    for (size_t from = 0; from < r.rows.size(); from += per) {
      // The last statement may be shorter: 10000 rows at 4285 each go in as 4285, 4285 and 1430.
      const size_t count = std::min(per, r.rows.size() - from);
      sqlite3_stmt* st = prepare(Statement(r, from, count, false));
      int n = 0;
      for (size_t i = from; i < from + count; ++i) {
        for (const Cell& cell : r.rows[i]) {
          ++n;
          // Numbers are turned back from text and bound under their captured class, so that the
          // baseline writes integers and floats as the save did and not strings to be converted.
          switch (cell.type) {
            case SQLITE_INTEGER:
              sqlite3_bind_int64(st, n, std::stoll(cell.text));
              break;
            case SQLITE_FLOAT:
              sqlite3_bind_double(st, n, std::stod(cell.text));
              break;
            case SQLITE_NULL:
              sqlite3_bind_null(st, n);
              break;
            default:
              // SQLITE_STATIC makes SQLite use the cell's bytes without a copy; r keeps them alive
              // until the statement is finalized below.
              sqlite3_bind_text(st, n, cell.text.data(), static_cast<int>(cell.text.size()),
                                SQLITE_STATIC);
          }
        }
      }
      const int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE)
        throw std::runtime_error(std::string("sqlite3: ") + sqlite3_errmsg(db_));
    }
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite3: ") + sqlite3_errmsg(db_));
    }
    return st;
  }
  sqlite3* db_ = nullptr;
};

// The tables a save of new objects writes, with the rows of a capture: by
// row id above the marks taken before it, object tags by object row.
inline const char* kIdTables[] = {"object", "value", "object_term", "index_queue", "event"};

struct Capture {
  std::vector<Rows> tables;  // insert order
  std::string cleanup;       // removes them again
};

// The marks have to be taken by Marks before the save. Every row above them is captured, whoever
// wrote it, so nothing else may write to these tables in between. A table missing from marks makes
// at() throw.
inline Capture CaptureSave(Raw& raw, const std::map<std::string, int64_t>& marks) {
  Capture cap;
  std::string objectIds;
  for (const char* t : kIdTables) {
    Rows r = raw.Query(t, "SELECT * FROM \"" + std::string(t) + "\" WHERE id > " +
                              std::to_string(marks.at(t)) + " ORDER BY id");
    cap.tables.push_back(std::move(r));
  }
  const int64_t objectMark = marks.at("object");
  // Tags go in at position 1, right behind the objects they refer to: object, object_tag, value,
  // object_term, index_queue, event.
  cap.tables.insert(cap.tables.begin() + 1,
                    raw.Query("object_tag", "SELECT * FROM object_tag WHERE object_id > " +
                                                std::to_string(objectMark)));
  cap.cleanup = "DELETE FROM object_tag WHERE object_id > " + std::to_string(objectMark) + ";";
  // Deletes from event back to object, so that rows referring to an object are gone before it. The
  // index is signed because the loop ends at -1.
  for (int i = static_cast<int>(std::size(kIdTables)) - 1; i >= 0; --i) {
    cap.cleanup += "DELETE FROM \"" + std::string(kIdTables[i]) + "\" WHERE id > " +
                   std::to_string(marks.at(kIdTables[i])) + ";";
  }
  return cap;
}

inline std::map<std::string, int64_t> Marks(Raw& raw) {
  std::map<std::string, int64_t> out;
  for (const char* t : kIdTables) {
    // COALESCE gives 0 for an empty table, where MAX alone would give NULL and std::stoll would
    // throw on the empty text.
    Rows r = raw.Query(t, "SELECT COALESCE(MAX(id), 0) FROM \"" + std::string(t) + "\"");
    out[t] = std::stoll(r.rows.at(0).at(0).text);
  }
  return out;
}

}  // namespace vyro::bench
