// Benchmark support: the reads of a baseline over the bare drivers. Each
// statement's rows are copied out cell by cell (NULL or text), as a loader
// must at least do, and the rows are counted.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vyro::bench {

using Cells = std::vector<std::vector<std::optional<std::string>>>;

// Holds one connection from construction to destruction. A failed connect surfaces in Read, where
// the first PQexec then gives no tuples result.
struct BarePg {
  PGconn* conn;
  explicit BarePg(const std::string& dsn) : conn(PQconnectdb(dsn.c_str())) {}
  ~BarePg() { PQfinish(conn); }
  size_t Read(const std::vector<std::string>& stmts) {
    size_t rows = 0;
    for (const std::string& s : stmts) {
      PGresult* r = PQexec(conn, s.c_str());
      // Only a statement with a result set passes. A SELECT that finds nothing still has one and
      // adds 0 rows.
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "bare pg: %s\n", PQerrorMessage(conn));
        std::exit(1);
      }
      Cells cells(PQntuples(r));
      for (int i = 0; i < PQntuples(r); ++i) {
        for (int c = 0; c < PQnfields(r); ++c) {
          if (PQgetisnull(r, i, c)) {
            cells[i].emplace_back();
          } else {
            // PQgetvalue points into r, which PQclear frees, so the bytes are copied out first.
            cells[i].emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
          }
        }
      }
      rows += cells.size();
      PQclear(r);
    }
    return rows;
  }
};

struct BareSqlite {
  sqlite3* db = nullptr;
  explicit BareSqlite(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~BareSqlite() { sqlite3_close(db); }
  size_t Read(const std::vector<std::string>& stmts) {
    size_t rows = 0;
    for (const std::string& s : stmts) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, s.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bare sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
      }
      // Filled afresh for each statement; only its row count outlives the loop body.
      Cells cells;
      const int n = sqlite3_column_count(st);
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto& row = cells.emplace_back();
        for (int c = 0; c < n; ++c) {
          // The type is asked before the text is fetched, because sqlite3_column_text may convert
          // the value and the type is undefined after that.
          if (sqlite3_column_type(st, c) == SQLITE_NULL) {
            row.emplace_back();
          } else {
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                         sqlite3_column_bytes(st, c)));
          }
        }
      }
      // Finalized before the next statement is prepared; sqlite3_close refuses to close a
      // connection that still has open statements.
      sqlite3_finalize(st);
      rows += cells.size();
    }
    return rows;
  }
};

}  // namespace vyro::bench
