// Executions and record writes: insert, update, save, bulk insert and
// update, COPY.
#include <algorithm>
#include <bit>

#include "rowsmith/internal.h"

namespace rowsmith {

using internal::ColumnValues;
using internal::logLine;

namespace {

std::string Cut(std::string_view stmt) {
  if (stmt.size() <= 2000) return std::string(stmt);
  std::string cut;
  cut.reserve(2003);
  cut.append(stmt.substr(0, 2000)).append("...");
  return cut;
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

// Runs fn; a failure other than a programming fault is wrapped with the
// context.
template <class Fn>
auto OrWrap(const char* context, Fn&& fn) {
  try {
    return fn();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, context);
  }
}

ColumnValues ValuesOrWrap(const StructInfo& info, const void* rec, const char* context) {
  return OrWrap(context, [&] { return internal::valuesFromStruct(info, rec); });
}

const Value* Lookup(const ColumnValues& row, const FieldInfo* f) {
  for (const auto& [g, v] : row) {
    if (g == f) return &v;
  }
  return nullptr;
}

constexpr const char* kBulkInsertError = "rowsmith.InsertBulk error.";

// The columns of a bulk insert, in table order: every writable one that
// not all records leave out (a zero omitempty value). A single record is
// refused.
std::vector<const FieldInfo*> BulkColumns(const Records& data) {
  if (data.Single()) throw base::Error("InsertBulk: Need Slice to insert bulk.");
  std::vector<const FieldInfo*> cols;
  for (const FieldInfo& f : data.Info().Fields()) {
    if (f.readOnly) continue;
    bool present = !f.omitEmpty;
    for (size_t i = 0; !present && i < data.Ptrs().size(); ++i) {
      present = !OrWrap(kBulkInsertError, [&] {
                   return internal::fieldValue(f, data.Ptrs()[i]);
                 }).IsZero();
    }
    if (present) cols.push_back(&f);
  }
  return cols;
}

// The value of a column of a bulk row: NULL where the record leaves the
// column out, else the null rule's value.
Value BulkValue(const FieldInfo& f, const void* rec) {
  Value v = OrWrap(kBulkInsertError, [&] { return internal::fieldValue(f, rec); });
  if (!v.IsZero()) return v;
  if (f.omitEmpty) {
    if (f.ptr && f.notNull) {
      throw base::Panic("Unable to store <nil> pointer in \"notnull\" field: " + f.name);
    }
    return Value();
  }
  return internal::nullValue(v, f);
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

// The COPY of a bulk insert, in the handle's transaction or as one
// statement. The rows are formatted as they are sent.
void CopyRows(DB& db, const Context& ctx, std::string_view table, const Records& data,
              const std::vector<const FieldInfo*>& cols) {
  const std::string stmt = "COPY " + DB::Esc(table) + " FROM STDIN";
  DebugExecLine(db, stmt, {});
  CheckWritable(db, stmt);
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (const FieldInfo* f : cols) names.push_back(f->dbName);
  const auto& recs = data.Ptrs();
  auto fill = [&](size_t i, std::vector<Value>& row) {
    for (size_t c = 0; c < cols.size(); ++c) row[c] = BulkValue(*cols[c], recs[i]);
  };
  int64_t copied = 0;
  try {
    copied = Internals::WithConn(
        db, ctx, [&](internal::Conn& c, const internal::Deadlines&, std::shared_ptr<void>) {
          return c.CopyIn(table, names, recs.size(), fill);
        });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw internal::sqlError(db, e, stmt, {});
  }
  if (copied != static_cast<int64_t>(recs.size())) throw ErrAffectedRowsDiffer();
}

}  // namespace

void DB::InsertBulk(const Context& ctx, std::string_view table, Records data) {
  Logged(*this, [&] {
    const std::vector<const FieldInfo*> cols = BulkColumns(data);
    const auto& recs = data.Ptrs();
    if (recs.empty()) return;
    // No key comes back: PostgreSQL takes the rows as one COPY.
    if (Driver == "postgres") {
      CopyRows(*this, ctx, table, data, cols);
      return;
    }
    std::string head = "INSERT INTO " + Esc(table) + " (";
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) head += ',';
      head += Esc(cols[i]->dbName);
    }
    head += ") VALUES \n";
    // Statements of a power of two rows each, as many as the database's
    // parameter limit allows, then the rest in falling powers of two: a
    // table sees at most a dozen statement texts whatever the row counts,
    // so the connection's statement cache keeps them prepared instead of
    // parsing each save's long statements anew.
    // At most kBulkRows rows per statement: a prepared statement holds
    // memory per placeholder, and each connection keeps its shapes.
    constexpr size_t kBulkRows = 512;
    const size_t perChunk = std::min(
        kBulkRows,
        std::bit_floor(std::max<size_t>(1, MaxParams(*this) / std::max<size_t>(1, cols.size()))));
    for (size_t start = 0, end; start < recs.size(); start = end) {
      end = start + std::min(perChunk, std::bit_floor(recs.size() - start));
      std::string sql = head;
      Args args;
      args.reserve((end - start) * cols.size());
      for (size_t r = start; r < end; ++r) {
        if (r > start) sql += ',';
        sql += '(';
        for (size_t c = 0; c < cols.size(); ++c) {
          if (c) sql += ',';
          args.push_back(BulkValue(*cols[c], recs[r]));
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
    const std::vector<const FieldInfo*> cols = BulkColumns(data);
    if (data.Ptrs().empty()) return;
    CopyRows(*this, ctx, table, data, cols);
  });
}

}  // namespace rowsmith
