// Executions and record writes: insert, update, save, bulk insert and
// update, COPY.
#include <algorithm>

#include "rowsmith/internal.h"

namespace rowsmith {

using internal::ColumnValues;
using internal::logLine;

namespace {

std::string Cut(std::string_view stmt) {
  if (stmt.size() > 2000) return std::string(stmt.substr(0, 2000)) + "...";
  return std::string(stmt);
}

void CheckWritable(const DB& db, std::string_view stmt) {
  if (Internals::TxOf(db) && !Internals::WriteMode(db)) {
    throw base::Error("[" + db.String() +
                      "] Trying to write into read-only transaction: " + std::string(stmt));
  }
}

void DebugExecLine(const DB& db, std::string_view stmt, const Args& args) {
  if (db.Debug || db.DebugExec) {
    logLine(db, db.String() + " SQL: " + Cut(stmt) + "\nARGS:\n" + internal::argsToString(args));
  }
}

// Runs a statement that returns no rows. `rewrite`: placeholders still to
// be rewritten (only done when arguments are given). Expected rows -1
// returns the count; otherwise the count must match, and the last
// inserted id (where the database reports one) is returned.
int64_t execContext(const DB& db, const Context& ctx, int64_t expected, std::string_view stmt,
                    const Args& args, bool rewrite = true) {
  DebugExecLine(db, stmt, args);
  CheckWritable(db, stmt);
  internal::Rewritten rw;
  const std::string* sql;
  const Args* bound;
  std::string plain;
  if (rewrite && !args.empty()) {
    rw = internal::replaceArgs(db, stmt, args);
    sql = &rw.sql;
    bound = &rw.args;
  } else {
    plain = std::string(stmt);
    sql = &plain;
    bound = &args;
  }
  internal::ExecResult r;
  try {
    r = Internals::WithConn(
        db, ctx, [&](internal::Conn& c, const internal::Deadlines& d, std::shared_ptr<void>) {
          return c.Exec(d, *sql, *bound);
        });
  } catch (const std::exception& e) {
    throw internal::sqlError(db, e, *sql, *bound);
  }
  if (expected == -1) return r.rowsAffected;
  if (r.rowsAffected == expected) return db.SupportsLastInsertId ? r.lastInsertId : 0;
  throw ErrAffectedRowsDiffer();
}

// Runs fn; with Debug on, a failure is also logged.
template <class Fn>
auto Logged(const DB& db, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    if (db.Debug && !IsEmptyResult(e)) logLine(db, std::string("rowsmith error: ") + e.what());
    throw;
  }
}

ColumnValues ValuesOrWrap(const StructInfo& info, const void* rec, const char* context) {
  try {
    return internal::valuesFromStruct(info, rec);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, context);
  }
}

// The columns of all rows, in table order.
std::vector<const FieldInfo*> UnionColumns(const StructInfo& info,
                                           const std::vector<ColumnValues>& rows) {
  std::vector<bool> present(info.Fields().size());
  const FieldInfo* base = info.Fields().data();
  for (const auto& row : rows) {
    for (const auto& [f, v] : row) present[f - base] = true;
  }
  std::vector<const FieldInfo*> cols;
  for (size_t i = 0; i < present.size(); ++i) {
    if (present[i]) cols.push_back(&info.Fields()[i]);
  }
  return cols;
}

const Value* Lookup(const ColumnValues& row, const FieldInfo* f) {
  for (const auto& [g, v] : row) {
    if (g == f) return &v;
  }
  return nullptr;
}


// The rows of a bulk insert as the database receives them: a value for
// each of `cols` (the columns of all records), the null rule applied, and
// NULL where a record left a column out.
struct BulkRows {
  std::vector<const FieldInfo*> cols;
  std::vector<std::vector<Value>> rows;
};

// The rows of a bulk insert; none for an empty list. A single record is
// refused.
BulkRows BulkInsertRows(const Records& data) {
  if (data.Single()) throw base::Error("InsertBulk: Need Slice to insert bulk.");
  BulkRows out;
  if (data.Ptrs().empty()) return out;
  std::vector<ColumnValues> records;
  records.reserve(data.Ptrs().size());
  for (void* rec : data.Ptrs()) {
    records.push_back(ValuesOrWrap(data.Info(), rec, "rowsmith.InsertBulk error."));
  }
  out.cols = UnionColumns(data.Info(), records);
  out.rows.reserve(records.size());
  for (const ColumnValues& record : records) {
    std::vector<Value>& row = out.rows.emplace_back();
    row.reserve(out.cols.size());
    size_t next = 0;  // the record's values are in table order, as the columns are
    for (const FieldInfo* col : out.cols) {
      const Value* v = next < record.size() && record[next].first == col ? &record[next++].second
                                                                          : Lookup(record, col);
      if (v != nullptr) {
        row.push_back(internal::nullValue(*v, *col));
      } else {
        if (col->ptr && col->notNull) {
          throw base::Panic("Unable to store <nil> pointer in \"notnull\" field: " + col->name);
        }
        row.emplace_back();
      }
    }
  }
  return out;
}

int MaxParams(const DB& db) { return db.Driver == "postgres" ? 65535 : 32766; }

}  // namespace

void DB::Exec(const Context& ctx, std::string_view stmt, const Args& args) {
  Logged(*this, [&] {
    if (stmt.empty()) throw base::Error("Exec: Empty query");
    execContext(*this, ctx, -1, stmt, args);
  });
}

void DB::ExecExp(const Context& ctx, int64_t expected, std::string_view stmt, const Args& args) {
  Logged(*this, [&] {
    if (stmt.empty()) throw base::Error("Exec: Empty query");
    execContext(*this, ctx, expected, stmt, args);
  });
}

namespace {

int64_t insertStruct(DB& db, const Context& ctx, std::string_view table, const StructInfo& info,
                     const void* rec) {
  ColumnValues cv = internal::valuesFromStruct(info, rec);
  std::string sql = "INSERT INTO " + DB::Esc(table) + " (";
  std::string marks;
  Args args;
  args.reserve(cv.size());
  for (size_t i = 0; i < cv.size(); ++i) {
    if (i) {
      sql += ',';
      marks += ',';
    }
    sql += DB::Esc(cv[i].first->dbName);
    marks += static_cast<char>(db.PlaceholderValue);
    args.push_back(internal::nullValue(cv[i].second, *cv[i].first));
  }
  sql += ") VALUES(" + marks + ")";
  const FieldInfo* key = info.OnlyPrimaryKey();
  if (db.UseReturningForLastId && key != nullptr && key->access->IsSignedInt64()) {
    CheckWritable(db, sql);
    sql += " RETURNING " + DB::Esc(key->dbName);
    DebugExecLine(db, sql, args);
    int64_t id = 0;
    db.Query(ctx, id, sql, args);
    return id;
  }
  return execContext(db, ctx, 1, sql, args);
}

void updateStruct(DB& db, const Context& ctx, std::string_view table, const StructInfo& info,
                  const void* rec) {
  ColumnValues cv = internal::valuesFromStruct(info, rec);
  std::string set, where;
  Args args, keys;
  const char mark = static_cast<char>(db.PlaceholderValue);
  for (const auto& [f, v] : cv) {
    if (f->primaryKey) {
      Value nv = internal::nullValue(v, *f);
      if (nv.IsNull()) {
        throw base::Error("Unable to build UPDATE clause with <nil> key: " + f->dbName);
      }
      if (!where.empty()) where += " AND ";
      where += DB::Esc(f->dbName) + "=" + mark;
      keys.push_back(std::move(nv));
    } else {
      if (!set.empty()) set += ',';
      set += DB::Esc(f->dbName) + "=" + mark;
      args.push_back(internal::nullValue(v, *f));
    }
  }
  if (keys.empty()) throw base::Error("Unable to build UPDATE clause, at least one key needed.");
  for (auto& k : keys) args.push_back(std::move(k));
  std::string sql = "UPDATE " + DB::Esc(table) + " SET " + set + " WHERE " + where;
  execContext(db, ctx, 1, sql, args);
}

}  // namespace

void DB::Insert(const Context& ctx, std::string_view table, Records data) {
  Logged(*this, [&] {
    const StructInfo& info = data.Info();
    const FieldInfo* key = info.OnlyPrimaryKey();
    bool setKey = data.Writable() && key != nullptr && key->access->IsSignedInt64();
    for (void* rec : data.Ptrs()) {
      // A key the record brought along stays as it is: only a generated
      // one is written back (on SQLite the last inserted id is the rowid,
      // which is the key only for an INTEGER PRIMARY KEY column).
      bool generated = setKey && key->access->IsZero(rec);
      int64_t id = insertStruct(*this, ctx, table, info, rec);
      if (generated) key->access->SetInt64(rec, id);
    }
  });
}

void DB::Update(const Context& ctx, std::string_view table, Records data) {
  Logged(*this, [&] {
    for (void* rec : data.Ptrs()) updateStruct(*this, ctx, table, data.Info(), rec);
  });
}

void DB::Save(const Context& ctx, std::string_view table, Records data) {
  Logged(*this, [&] {
    const StructInfo& info = data.Info();
    const FieldInfo* key = info.OnlyPrimaryKey();
    for (void* rec : data.Ptrs()) {
      if (key == nullptr) throw base::Error("Save needs a struct with exactly one 'pk' field.");
      ColumnValues cv = internal::valuesFromStruct(info, rec);
      const Value* k = Lookup(cv, key);
      if (k == nullptr || k->IsZero()) {
        const FieldInfo* f = key;
        bool setKey = data.Writable() && f->access->IsSignedInt64();
        int64_t id = insertStruct(*this, ctx, table, info, rec);
        if (setKey) f->access->SetInt64(rec, id);
      } else {
        updateStruct(*this, ctx, table, info, rec);
      }
    }
  });
}

namespace {

// The COPY of bulk rows, in the handle's transaction or as one statement.
void CopyRows(DB& db, const Context& ctx, std::string_view table, const BulkRows& bulk) {
  const std::string stmt = "COPY " + DB::Esc(table) + " FROM STDIN";
  DebugExecLine(db, stmt, {});
  CheckWritable(db, stmt);
  std::vector<std::string> names;
  names.reserve(bulk.cols.size());
  for (const FieldInfo* f : bulk.cols) names.push_back(f->dbName);
  int64_t copied = 0;
  try {
    copied = Internals::WithConn(
        db, ctx, [&](internal::Conn& c, const internal::Deadlines&, std::shared_ptr<void>) {
          return c.CopyIn(table, names, bulk.rows);
        });
  } catch (const std::exception& e) {
    throw internal::sqlError(db, e, stmt, {});
  }
  if (copied != static_cast<int64_t>(bulk.rows.size())) throw ErrAffectedRowsDiffer();
}

}  // namespace

void DB::InsertBulk(const Context& ctx, std::string_view table, Records data) {
  Logged(*this, [&] {
    BulkRows bulk = BulkInsertRows(data);
    if (bulk.rows.empty()) return;
    // No key comes back: PostgreSQL takes the rows as one COPY.
    if (Driver == "postgres") {
      CopyRows(*this, ctx, table, bulk);
      return;
    }
    const auto& cols = bulk.cols;
    std::string head = "INSERT INTO " + Esc(table) + " (";
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) head += ',';
      head += Esc(cols[i]->dbName);
    }
    head += ") VALUES \n";
    // As many rows per statement as the database's parameter limit allows.
    size_t perChunk = std::max<size_t>(1, MaxParams(*this) / std::max<size_t>(1, cols.size()));
    for (size_t start = 0; start < bulk.rows.size(); start += perChunk) {
      size_t end = std::min(bulk.rows.size(), start + perChunk);
      std::string sql = head;
      Args args;
      args.reserve((end - start) * cols.size());
      for (size_t r = start; r < end; ++r) {
        if (r > start) sql += ',';
        sql += '(';
        for (size_t c = 0; c < cols.size(); ++c) {
          if (c) sql += ',';
          args.push_back(std::move(bulk.rows[r][c]));
          internal::appendPlaceholder(*this, sql, args.size());
        }
        sql += ")\n";
      }
      try {
        execContext(*this, ctx, static_cast<int64_t>(end - start), sql, args, false);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw internal::sqlError(*this, e, sql, {});
      }
    }
  });
}

void DB::UpdateBulk(const Context& ctx, std::string_view table, Records data) {
  Logged(*this, [&] {
    if (data.Single()) throw base::Error("UpdateBulk: Need Slice to update bulk.");
    if (data.Ptrs().empty()) return;
    const StructInfo& info = data.Info();
    // Consecutive records with the same columns share one statement.
    struct Batch {
      std::string sql;
      std::vector<Args> args;
    };
    std::vector<Batch> batches;
    for (void* rec : data.Ptrs()) {
      ColumnValues cv = ValuesOrWrap(info, rec, "rowsmith.UpdateBulk error.");
      std::string set, where;
      Args args, keys;
      size_t n = 0;
      for (const auto& [f, v] : cv) {
        if (f->primaryKey) continue;
        if (!set.empty()) set += ',';
        set += Esc(f->dbName) + "=";
        args.push_back(internal::nullValue(v, *f));
        internal::appendPlaceholder(*this, set, ++n);
      }
      for (const auto& [f, v] : cv) {
        if (!f->primaryKey) continue;
        Value nv = internal::nullValue(v, *f);
        if (nv.IsNull()) {
          throw base::Error("Unable to build UPDATE clause with <nil> primary key: " + f->dbName);
        }
        if (!where.empty()) where += " AND ";
        where += Esc(f->dbName) + "=";
        args.push_back(std::move(nv));
        internal::appendPlaceholder(*this, where, ++n);
      }
      std::string sql = "UPDATE " + Esc(table) + " SET " + set + " WHERE " + where;
      // Never more bound values in one batch than one statement may have.
      size_t perBatch = std::max<size_t>(1, MaxParams(*this) / std::max<size_t>(1, n));
      if (batches.empty() || batches.back().sql != sql || batches.back().args.size() >= perBatch) {
        batches.push_back(Batch{std::move(sql), {}});
      }
      batches.back().args.push_back(std::move(args));
    }
    for (const auto& b : batches) {
      DebugExecLine(*this, b.sql, b.args.empty() ? Args{} : b.args.front());
      CheckWritable(*this, b.sql);
      try {
        std::vector<int64_t> counts = Internals::WithConn(
            *this, ctx,
            [&](internal::Conn& c, const internal::Deadlines& d, std::shared_ptr<void>) {
              return c.ExecBatch(d, b.sql, b.args);
            });
        // Each record must have changed exactly its one row.
        for (int64_t n : counts) {
          if (n != 1) throw ErrAffectedRowsDiffer();
        }
      } catch (const std::exception& e) {
        throw internal::sqlError(*this, e, b.sql, {});
      }
    }
  });
}

void DB::InsertBulkCopyIn(const Context& ctx, std::string_view table, Records data) {
  Logged(*this, [&] {
    BulkRows bulk = BulkInsertRows(data);
    if (bulk.rows.empty()) return;
    CopyRows(*this, ctx, table, bulk);
  });
}

}  // namespace rowsmith
