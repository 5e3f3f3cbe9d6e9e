/*
 * Turns the rows of one data model version into a linked tree of tables, columns, masks and
 * fields, and writes such a tree back. Loading reads the rows up front, then joins them through
 * maps keyed by row id, in passes that build on one another. Saving stores the version row,
 * deletes rows that left the tree, reserves new ids, copies pointers back into id members and then
 * writes in bulk. The id snapshot storedIds_, taken after a load and after a save, tells the next
 * save what to delete. Tables and columns must have their ids before masks are saved, because mask
 * and field rows carry them.
 */
#include "api/datamodel/store.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "api/datamodel/stored.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/rowsmith.h"

namespace vyro::datamodel {

namespace {

// A record read from its row, made shared for the version's links.
template <class T>
std::shared_ptr<T> Shared(T& row) {
  // Leaves the row moved-from, so after this the callers work with the shared record and not with
  // the row vector.
  return std::make_shared<T>(std::move(row));
}

// ---- loading ----------------------------------------------------------------

template <class Row>
std::vector<Row> LoadRows(database::Tx& tx, const char* table, const char* order, int64_t dmId,
                          const char* failure) {
  // The table name and the version id are passed as arguments for @ and ?, while the order text
  // becomes part of the SQL and so brings its own quotes.
  std::vector<Row> rows;
  base::WithContext(failure, [&] {
    tx.Query(rows, std::string("SELECT * FROM @ WHERE \"datamodel_id\" = ? ORDER BY ") + order,
             {std::string(table), dmId});
  });
  return rows;
}

// Called just before a mask with an unknown table id aborts the load, so that the log shows which
// table ids the tree does hold.
void DumpTables(const Datamodel& dm) {
  std::string out = "Datamodel.Load: tables\n";
  for (const Table* t : dm.AllTables()) {
    out += base::Sprintf("  %d %q api-id: %d\n", t->Id, t->Name, t->ApiId);
  }
  global::G().Logger.Debug().Msg(out);
}

// Forgets every row id, keeping API ids and the links in memory, so that the
// next save stores the version as a complete set of new rows.
void MakeHeadCopy(Datamodel& dm) {
  dm.BasedOnVersion = dm.Version;
  // With id 0, saveModel inserts a new version row and leaves the committed one as it is.
  dm.Id = 0;
  dm.CommittedAt.reset();
  for (Table* t : dm.AllTables()) {
    t->Id = 0;
    // References to other rows are cleared too, since they name rows of the committed version.
    // Saving fills them again from the pointers, which stay valid in the copy.
    t->ColumnId.reset();
    t->DatamodelId = 0;
    for (const auto& c : t->Columns) {
      c->Id = 0;
      c->DatamodelId = 0;
      c->TableId = 0;
      c->OtherTableId.reset();
      c->OtherColumnId.reset();
    }
    for (Mask* m : t->AllMasks()) {
      m->Id = 0;
      m->DatamodelId = 0;
      m->TableId = 0;
      m->FieldId.reset();
      for (const auto& f : m->Fields) {
        f->Id = 0;
        f->DatamodelId = 0;
        f->MaskId = 0;
        f->ColumnId.reset();
        f->LinkMaskId.reset();
      }
    }
  }
}

// Ownership runs down the tree: the version owns its top-level tables, a table its columns and
// masks, a column its nested table, a mask its fields and a field its sub mask. Links upwards and
// sideways are plain pointers, so shared ownership forms no cycle.
std::shared_ptr<Datamodel> Load(database::Tx& tx, int64_t id) {
  const global::Context& ctx = tx.Ctx();
  // -1 is the lowest id with a meaning; -2, for example, is refused before a query runs.
  if (id < -1) throw base::Error(base::Sprintf("Datamodel.Load: No version has the id %d.", id));
  auto dm = std::make_shared<Datamodel>();

  // Rows of one version number: the newer row first, so that a HEAD saved
  // without raising the number is not mistaken for the committed row.
  std::optional<Datamodel> row;
  // With row 7 and row 9 both at version 3 and just row 7 committed, id -1 picks row 9 and id 0
  // picks row 7.
  if (id == -1) {
    row = tx.Get<Datamodel>(
        "SELECT * FROM \"datamodel\" ORDER BY \"version\" DESC, \"id\" DESC LIMIT 1");
  } else if (id == 0) {
    row = tx.Get<Datamodel>(
        "SELECT * FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL "
        "ORDER BY \"version\" DESC, \"id\" DESC LIMIT 1");
  } else {
    row = tx.Get<Datamodel>("SELECT * FROM \"datamodel\" WHERE \"id\" = ?", {id});
    // A row asked for by id has to exist. LoadByVersion recognises this exception and turns it
    // into its own "version not found".
    if (!row) throw rowsmith::ErrEmptyResult();
  }
  // Nothing is stored yet for HEAD or CURRENT. The empty version has no stored ids either, so its
  // first save deletes nothing.
  if (!row) return dm;
  *dm = std::move(*row);

  // The rows come sorted by position within their parent, so that plain appending in the passes
  // below rebuilds the order of tables, columns, masks and fields.
  auto tableRows =
      LoadRows<Table>(tx, "table", "\"position\"", dm->Id, "Datamodel.Load: Unable to load tables");
  auto columnRows = LoadRows<Column>(tx, "column", "\"table_id\", \"position\"", dm->Id,
                                     "Datamodel.Load: Unable to load columns");
  auto maskRows = LoadRows<Mask>(tx, "mask", "\"table_id\", \"position\"", dm->Id,
                                 "Datamodel.Load: Unable to load masks");
  auto fieldRows = LoadRows<Field>(tx, "field", "\"mask_id\", \"position\"", dm->Id,
                                   "Datamodel.Load: Unable to load fields");

  std::unordered_map<int64_t, std::shared_ptr<Table>> tables;
  std::unordered_map<int64_t, std::shared_ptr<Column>> columns;
  tables.reserve(tableRows.size());
  columns.reserve(columnRows.size());
  // Keeps the query order, which the hash map loses. Columns are appended to their tables from
  // this list.
  std::vector<std::shared_ptr<Column>> columnList;
  columnList.reserve(columnRows.size());
  for (auto& r : columnRows) {
    auto c = Shared(r);
    columns.emplace(c->Id, c);
    columnList.push_back(std::move(c));
  }
  std::vector<std::shared_ptr<Table>> tableList;
  tableList.reserve(tableRows.size());
  for (auto& r : tableRows) {
    auto t = Shared(r);
    tables.emplace(t->Id, t);
    tableList.push_back(t);
    // A table without an owning column is top-level. One with a column id is a nested table and
    // hangs on that column instead of in the version's table list.
    if (!t->ColumnId) {
      dm->Tables.push_back(t);
      continue;
    }
    auto owner = columns.find(*t->ColumnId);
    if (owner == columns.end()) continue;  // stays unattached
    // Three links tie a nested table to its column: the owning pointer, the plain pointer that
    // other code follows, and the way back from table to column.
    owner->second->ownedTable_ = t;
    owner->second->OtherTable = t.get();
    t->columnInNested_ = owner->second.get();
  }

  // Runs once every table is in the map, since a column may name a table from anywhere in the
  // list. The passes below look columns up by id inside their table and need this to be complete.
  for (const auto& c : columnList) {
    auto t = tables.find(c->TableId);
    if (t == tables.end()) {
      throw base::Error(base::Sprintf("Datamodel.Load: Table not found: %d", c->TableId));
    }
    c->table_ = t->second.get();
    t->second->Columns.push_back(c);
  }

  for (const auto& t : tableList) {
    // Keys are stored with column ids and get their pointers here. idx_ is the key's place in the
    // list, so the second key has 1. An id the table does not have leaves a null pointer, and Save
    // then keeps the stored id unchanged.
    for (size_t i = 0; i < t->UniqueKeys.size(); ++i) {
      TableUniqueKey& key = t->UniqueKeys[i];
      key.idx_ = static_cast<int64_t>(i);
      key.table_ = t.get();
      for (auto& kc : key.Columns) kc.Column = t->ColumnById(kc.ColumnID);
    }
  }

  for (const auto& c : columnList) {
    // Nested columns got their target while the tables were linked. The others resolve here, where
    // the target table already has its columns; an id that leads nowhere aborts the load.
    if (c->Type == "nested" || !c->OtherTableId) continue;
    auto target = tables.find(*c->OtherTableId);
    if (target == tables.end()) {
      throw base::Error(
          base::Sprintf("Datamodel.Load: OtherTableId not found: %d", *c->OtherTableId));
    }
    c->OtherTable = target->second.get();
    if (c->OtherColumnId) {
      c->OtherColumn = c->OtherTable->ColumnById(*c->OtherColumnId);
      if (c->OtherColumn == nullptr) {
        throw base::Error(
            base::Sprintf("Datamodel.Load: OtherColumnId not found: %d", *c->OtherColumnId));
      }
    }
  }

  // At this point tables, columns and their references are linked, but no mask is attached yet.
  dm->Enrich(ctx);

  // A mask can sit in a field and a field sits in a mask. To break the circle, fields are indexed
  // first, masks then find their holding field, and fields join their mask in a last pass.
  std::unordered_map<int64_t, std::shared_ptr<Field>> fields;
  fields.reserve(fieldRows.size());
  std::vector<std::shared_ptr<Field>> fieldList;
  fieldList.reserve(fieldRows.size());
  for (auto& r : fieldRows) {
    auto f = Shared(r);
    fields.emplace(f->Id, f);
    fieldList.push_back(std::move(f));
  }
  std::unordered_map<int64_t, Mask*> masks;
  masks.reserve(maskRows.size());
  for (auto& r : maskRows) {
    auto m = Shared(r);
    auto t = tables.find(m->TableId);
    if (t == tables.end()) {
      DumpTables(*dm);
      throw base::Error(
          base::Sprintf("Datamodel.Load: Table ID for mask not found: %d", m->TableId));
    }
    m->Table = t->second.get();
    // Fills in a default in memory; it reaches the row when the masks are next saved.
    if (m->PoolEditMode.empty() && m->Table->HasReverse()) {
      m->PoolEditMode = "reverse_pool_changed_never";
    }
    masks.emplace(m->Id, m.get());
    // Without a field id the mask belongs to the table's own list. With one it is a sub mask,
    // owned by the field that holds it.
    if (!m->FieldId) {
      t->second->Masks.push_back(m);
      continue;
    }
    auto holder = fields.find(*m->FieldId);
    if (holder != fields.end()) {
      holder->second->SubMask = m;
      m->ParentField = holder->second.get();
    }
  }
  for (const auto& f : fieldList) {
    auto m = masks.find(f->MaskId);
    if (m == masks.end()) continue;
    Mask& mask = *m->second;
    f->Mask = &mask;
    if (f->ColumnId) {
      auto c = columns.find(*f->ColumnId);
      // A column counts just when it belongs to the mask's own table. Otherwise the field stays
      // without a column, and the link and sort pass below skips it.
      if (c != columns.end() && c->second->table_ == mask.Table) f->Column = c->second.get();
    }
    mask.Fields.push_back(f);
  }

  // Parent masks are chosen once the masks are attached, because the parent may be a later mask of
  // the same table. "Same" is tested before "preferred", and the stored id is used when neither
  // flag is set.
  for (const auto& tp : dm->Tables) {
    Table& t = *tp;
    if (!t.AnyHierarchical()) continue;
    for (const auto& m : t.Masks) {
      if (m->ParentMaskSame) {
        m->ParentMask = m.get();
      } else if (m->ParentMaskPreferred) {
        Mask* preferred = nullptr;
        // Both a throw and a null result mean that there is no preferred mask, and both end in the
        // one error below that names the table.
        try {
          preferred = t.PreferredMask();
        } catch (const base::Error&) {
        }
        if (preferred == nullptr) {
          throw base::Error(
              base::Sprintf("Datamodel.Load: Unable to find preferred mask for table: %s", t.Name));
        }
        m->ParentMask = preferred;
      } else {
        m->ParentMask = t.MaskById(m->ParentMaskId);
        if (m->ParentMask == nullptr) {
          throw base::Error(base::Sprintf("Unable to find parent mask: %d. Table: %s Mask: %s",
                                          m->ParentMaskId, t.Name, m->String()));
        }
      }
    }
  }

  // Comes last because a link field may point to a mask of a table further down the list.
  for (const auto& tp : dm->Tables) {
    for (Mask* m : tp->AllMasks()) {
      for (const auto& f : m->Fields) {
        if (f->Splitter || f->Column == nullptr) continue;
        if (f->Column->Type == "link") {
          f->LinkMask = f->CompileLinkMask();
        } else if (f->Column->Type == "nested" && !f->NestedSort.empty()) {
          const Table* nested = f->Column->OtherTable;
          // Collects the sort entries that still apply. An entry is dropped when its API id no
          // longer names a column of the nested table, or when it sorts by pool name though the
          // table is not a pool: for a nested table "review" that is "review._pool.pool.name". API
          // ids survive the copying of a version, so the entries need no rewriting there.
          NestedSorts kept;
          for (NestedSort& s : f->NestedSort) {
            if (nested == nullptr) break;
            if (!nested->Pool && s.SubField == nested->Name + "._pool.pool.name") continue;
            s.Column = nested->ColumnByApiId(s.ApiId);
            if (s.Column != nullptr) kept.push_back(s);
          }
          f->NestedSort = std::move(kept);
          // Set from what was kept, so a field whose entries were all dropped does not mark the
          // table.
          if (!f->NestedSort.empty()) m->Table->HasNestedSort = true;
        }
      }
    }
  }

  // The copy has to be made before the ids are collected. Its row ids are then 0 and the snapshot
  // is empty, so the first save deletes nothing. In the reverse order that save would find the
  // committed version's ids missing from the tree and delete its rows.
  if (id == -1 && dm->CommittedAt) MakeHeadCopy(*dm);
  dm->storedIds_ = dm->CollectAllIds();
  return dm;
}

// ---- saving -----------------------------------------------------------------

std::vector<int64_t> Reserve(database::Tx& tx, std::string_view sequence, int64_t n,
                             const std::string& failure) {
  // Nothing to number, so the sequence is left alone. Otherwise one call fetches the ids for the
  // whole save.
  if (n == 0) return {};
  try {
    return sequence::GetNewIds(tx, sequence, n, 0);
  } catch (const std::exception& e) {
    throw base::Wrap(e, failure);
  }
}

// Takes the next reserved id for a record without one and marks it for
// insert.
template <class R>
void AssignId(R& rec, const std::vector<int64_t>& ids, size_t& next) {
  // With ids {41, 42}, the first new record gets 41 and the second 42, while records that have an
  // id take none. A third new record would make at() throw, so the count made beforehand must
  // match. Run this once per record and save: a second call would see the fresh id and mark the
  // record for update.
  if (rec.Id != 0) {
    rec.insert_ = false;
    return;
  }
  rec.Id = ids.at(next++);
  rec.insert_ = true;
}

void DeleteIds(database::Tx& tx, const char* table, const std::vector<int64_t>& ids,
               const char* failure) {
  // The failure text is a format whose %s takes the cause. An empty list sends no statement.
  if (ids.empty()) return;
  try {
    tx.Exec("DELETE FROM @ WHERE \"id\" IN ?", {std::string(table), ids});
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf(failure, e.what()));
  }
}

// System columns are not stored by Save. Counting, numbering and writing all skip them by this
// test and have to agree on it.
bool IsSystem(const Column& c) { return c.IsSystemColumn; }

}  // namespace

// ---- version bookkeeping ----------------------------------------------------

DatamodelIds DatamodelIds::NotIn(const DatamodelIds& other) const {
  // Keeps the order of the first list and works one way: {3, 1, 2} without {1} gives {3, 2}, and
  // an id found just in the second list is ignored.
  auto minus = [](const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    std::unordered_set<int64_t> have(b.begin(), b.end());
    std::vector<int64_t> out;
    for (int64_t id : a) {
      if (!have.contains(id)) out.push_back(id);
    }
    return out;
  };
  return DatamodelIds{minus(table, other.table), minus(mask, other.mask), minus(field, other.field),
                      minus(column, other.column)};
}

// Records with row id 0 are left out. A table without an id is skipped together with its columns
// and masks, and a mask together with its fields.
DatamodelIds Datamodel::CollectAllIds() const {
  DatamodelIds ids;
  for (const Table* t : AllTables()) {
    if (t->Id == 0) continue;
    ids.table.push_back(t->Id);
    for (const auto& c : t->Columns) {
      if (c->Id > 0) ids.column.push_back(c->Id);
    }
    for (const Mask* m : t->AllMasks()) {
      if (m->Id == 0) continue;
      ids.mask.push_back(m->Id);
      for (const auto& f : m->Fields) {
        if (f->Id != 0) ids.field.push_back(f->Id);
      }
    }
  }
  return ids;
}

void Datamodel::DeleteObsoleteTables(database::Tx& tx) {
  // With tables 1, 2 and 3 in the snapshot and 1 and 3 in the tree, row 2 goes. The snapshot
  // itself stays unchanged until SaveMasks ends, so that the masks of a table removed here still
  // count as obsolete there.
  const DatamodelIds obsolete = storedIds_.NotIn(CollectAllIds());
  // Tables first: a nested table row refers to its owning column row.
  DeleteIds(tx, "table", obsolete.table, "Datamodel.Save: Error deleting obsolete tables: %s");
  DeleteIds(tx, "column", obsolete.column, "Datamodel.Save: Error deleting obsolete columns: %s");
}

void Datamodel::DeleteObsoleteMasks(database::Tx& tx) {
  // Fields of a dropped mask left the tree with it, so they appear in the obsolete list
  // themselves.
  const DatamodelIds obsolete = storedIds_.NotIn(CollectAllIds());
  DeleteIds(tx, "mask", obsolete.mask, "Datamodel.Save: Error deleting obsolete masks: %s");
  DeleteIds(tx, "field", obsolete.field, "Datamodel.Save: Error deleting obsolete fieldss: %s");
}

// ---- saving -----------------------------------------------------------------

void Datamodel::saveModel(database::Tx& tx) {
  // One clock reading serves both times, so a new row starts with equal created and updated
  // values.
  const auto now = std::chrono::system_clock::now();
  if (Id == 0) CreatedAt = now;
  UpdatedAt = now;
  try {
    // Save comes through here twice, once directly and once through SaveMasks. The first call
    // gives a new version its id, so the second one updates.
    if (Id == 0) {
      tx.Insert("datamodel", *this);
    } else {
      tx.Update("datamodel", *this);
    }
  } catch (const base::Panic&) {
    // Passed on unchanged, so that a panic does not become an ordinary error in the handler below.
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Datamodel.saveModel: %s", e.what()));
  }
}

void Datamodel::Save(database::Tx& tx) {
  // The version row goes first because table and column rows carry its id.
  saveModel(tx);
  try {
    DeleteObsoleteTables(tx);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("Datamodel.Save: Error deleting obsolete: %s", e.Message()));
  }

  const std::vector<Table*> all = AllTables();
  // These counts must follow the same conditions as the numbering loop below, or the reserved ids
  // run out.
  int64_t newTables = 0, newColumns = 0;
  for (const Table* t : all) {
    if (t->Id == 0) ++newTables;
    for (const auto& c : t->Columns) {
      if (!IsSystem(*c) && c->Id == 0) ++newColumns;
    }
  }
  const auto tableIds = Reserve(tx, "table.id", newTables, "Datamodel.Save[SEQ] failed");
  const auto columnIds = Reserve(tx, "col.id", newColumns, "Datamodel.Save[SEQ] failed");

  size_t nextTable = 0, nextColumn = 0;
  for (Table* t : all) {
    t->DatamodelId = Id;
    AssignId(*t, tableIds, nextTable);
    for (const auto& c : t->Columns) {
      if (IsSystem(*c)) continue;
      c->DatamodelId = Id;
      c->TableId = t->Id;
      AssignId(*c, columnIds, nextColumn);
      // The nested table may stand before or after this column's table in the list. Its row is not
      // written until the numbering is done, so either order works.
      if (c->IsNested() && c->OtherTable != nullptr) c->OtherTable->ColumnId = c->Id;
    }
  }

  // The rows are written from the records after this loop has set their
  // ids.
  std::vector<Table*> tableUpdate, tableInsert;
  std::vector<Column*> columnUpdate, columnInsert;
  for (Table* t : all) {
    (t->insert_ ? tableInsert : tableUpdate).push_back(t);
    for (auto& key : t->UniqueKeys) {
      for (auto& kc : key.Columns) {
        // The pointer decides and the stored id follows it, since a new column had no id until
        // now.
        if (kc.Column != nullptr) kc.ColumnID = kc.Column->Id;
      }
    }
    for (const auto& c : t->Columns) {
      if (IsSystem(*c)) continue;
      // Targets can be new tables or columns too, which is why these ids are copied in a second
      // loop.
      if (c->OtherTable != nullptr) c->OtherTableId = c->OtherTable->Id;
      if (c->OtherTable != nullptr && c->OtherColumn != nullptr) {
        c->OtherColumnId = c->OtherColumn->Id;
      }
      (c->insert_ ? columnInsert : columnUpdate).push_back(c.get());
    }
  }

  auto run = [](const char* what, auto&& fn) { base::WithContext(what, [&] { fn(); }); };
  if (!tableUpdate.empty()) {
    run("Datamodel.Save: update tables failed", [&] { tx.UpdateBulk("table", tableUpdate); });
  }
  if (!columnUpdate.empty()) {
    run("Datamodel.Save: update columns failed", [&] { tx.UpdateBulk("column", columnUpdate); });
  }
  if (!tableInsert.empty()) {
    run("Datamodel.Save: insert tables failed", [&] { tx.InsertBulk("table", tableInsert); });
  }
  if (!columnInsert.empty()) {
    run("Datamodel.Save: insert columns failed", [&] { tx.InsertBulk("column", columnInsert); });
  }

  // Masks come last, as they take the table and column ids assigned above. This call also renews
  // the id snapshot and arranges the cache reload.
  base::WithContext("Datamodel.Save: masks failed", [&] { SaveMasks(tx); });
}

namespace {

// Points into the tree without owning anything, so the tree must not change between collecting and
// writing.
struct MaskRows {
  std::vector<Mask*> update, insert;
  std::vector<Field*> fieldUpdate, fieldInsert;
};

// Walks depth-first, with the two counters shared by all levels. Take mask ids 10 and 11, field
// ids 50 to 52, and a mask of two fields whose first holds a sub mask with one field: the mask
// gets 10, its first field 50, the sub mask 11, the sub mask's field 51 and the second field 52.
void AssignMaskIds(Mask& m, const std::vector<int64_t>& maskIds, size_t& nextMask,
                   const std::vector<int64_t>& fieldIds, size_t& nextField) {
  AssignId(m, maskIds, nextMask);
  for (const auto& f : m.Fields) {
    f->DatamodelId = m.DatamodelId;
    f->MaskId = m.Id;
    if (!f->Splitter && f->Column != nullptr) f->ColumnId = f->Column->Id;
    AssignId(*f, fieldIds, nextField);
    if (f->SubMask) {
      Mask& sub = *f->SubMask;
      sub.DatamodelId = m.DatamodelId;
      sub.TableId = sub.Table != nullptr ? sub.Table->Id : 0;
      // Has to follow the numbering of the field, or the sub mask of a new field would store 0.
      sub.FieldId = f->Id;
      AssignMaskIds(sub, maskIds, nextMask, fieldIds, nextField);
    }
  }
}

// A separate walk after the numbering, because a parent or link mask may come later in the tree
// and would still have id 0 during the first walk.
void CollectMaskRows(Mask& m, MaskRows& rows) {
  if (m.Table != nullptr && m.Table->AnyHierarchical() && m.ParentMask != nullptr) {
    m.ParentMaskId = m.ParentMask->Id;
  }
  (m.insert_ ? rows.insert : rows.update).push_back(&m);
  for (const auto& f : m.Fields) {
    if (!f->Splitter && f->Column != nullptr && f->Column->Type == "link") {
      // The preferred mask is stored by its word alone. Another link needs a mask with a row id;
      // one still at 0 was not reached by the numbering. The two error branches differ just in
      // whether there is an old id to show.
      if (f->LinkMaskString == "PREFERRED") {
        f->LinkMaskId.reset();
      } else if (f->LinkMask != nullptr && f->LinkMask->Id != 0) {
        f->LinkMaskId = f->LinkMask->Id;
      } else if (f->LinkMaskId) {
        throw base::Error(base::Sprintf(
            "Datamodel.SaveMask: Error update field: %q, LinkMask has no Id or is not set: %v. "
            "LinkMaskId: %d. LinkMaskString: %q",
            f->FullApiName(), String(f->LinkMask), *f->LinkMaskId, f->LinkMaskString));
      } else {
        throw base::Error(base::Sprintf(
            "Datamodel.SaveMask: Error update field: %q, LinkMask has no Id or is not set: %v. "
            "LinkMaskId: <nil>. LinkMaskString: %q",
            f->FullApiName(), String(f->LinkMask), f->LinkMaskString));
      }
    }
    (f->insert_ ? rows.fieldInsert : rows.fieldUpdate).push_back(f.get());
    if (f->SubMask) CollectMaskRows(*f->SubMask, rows);
  }
}

}  // namespace

// Can also be called without Save, but then tables and columns must already have row ids: it
// copies those and does not reserve them.
void Datamodel::SaveMasks(database::Tx& tx) {
  saveModel(tx);
  try {
    DeleteObsoleteMasks(tx);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("Datamodel.Save: Error deleting obsolete: %s", e.Message()));
  }

  int64_t newMasks = 0, newFields = 0;
  for (const auto& t : Tables) {
    for (const Mask* m : t->AllMasks()) {
      if (m->Id == 0) ++newMasks;
      for (const auto& f : m->Fields) {
        if (f->Id == 0) ++newFields;
      }
    }
  }
  const auto maskIds = Reserve(tx, "mask.id", newMasks, "Datamodel.SaveMasks[SEQ mask.id] failed");
  const auto fieldIds =
      Reserve(tx, "field.id", newFields, "Datamodel.SaveMasks[SEQ field.id] failed");

  size_t nextMask = 0, nextField = 0;
  for (const auto& t : Tables) {
    for (size_t i = 0; i < t->Masks.size(); ++i) {
      Mask& m = *t->Masks[i];
      // Top-level masks take their position from their place in the list. Fields and sub masks
      // keep the position they have.
      m.Position = static_cast<int64_t>(i);
      m.TableId = t->Id;
      m.DatamodelId = Id;
      AssignMaskIds(m, maskIds, nextMask, fieldIds, nextField);
    }
  }

  MaskRows rows;
  for (const auto& t : Tables) {
    for (const auto& m : t->Masks) {
      try {
        CollectMaskRows(*m, rows);
      } catch (const base::Error& e) {
        throw base::Wrap(e, "Datamodel.SaveMasks: Unable to save mask");
      }
    }
  }

  auto run = [](const char* what, auto&& fn) { base::WithContext(what, [&] { fn(); }); };
  if (!rows.update.empty()) {
    run("Datamodel.Save: update masks failed", [&] { tx.UpdateBulk("mask", rows.update); });
  }
  if (!rows.fieldUpdate.empty()) {
    run("Datamodel.Save: update fields failed", [&] { tx.UpdateBulk("field", rows.fieldUpdate); });
  }
  if (!rows.insert.empty()) {
    run("Datamodel.Save: insert masks failed", [&] { tx.InsertBulk("mask", rows.insert); });
  }
  if (!rows.fieldInsert.empty()) {
    run("Datamodel.Save: insert fields failed", [&] { tx.InsertBulk("field", rows.fieldInsert); });
  }

  // The snapshot now holds the ids just assigned, so that a further save of the same object can
  // delete them once they leave the tree.
  storedIds_ = CollectAllIds();
  // Every server process reloads HEAD and CURRENT once this is committed.
  tx.AfterCommit([] { systemconfig::IncCacheID(); });
}

// ---- loads ------------------------------------------------------------------

std::shared_ptr<Datamodel> LoadById(database::Tx& tx, int64_t id) { return Load(tx, id); }

// Rewraps base::Error; other exception types pass through as they are.
std::shared_ptr<Datamodel> LoadDatamodelHead(database::Tx& tx) {
  try {
    return LoadById(tx, -1);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("LoadDatamodelHead: Error: %s", e.Message()));
  }
}

std::shared_ptr<Datamodel> LoadDatamodelCurrent(database::Tx& tx) {
  try {
    return LoadById(tx, 0);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("LoadDatamodelCurrent: Error: %s", e.Message()));
  }
}

std::shared_ptr<Datamodel> LoadByVersion(database::Tx& tx, std::string_view version) {
  const global::Context& ctx = tx.Ctx();
  // A context without the cached versions is a programming fault.
  auto cached = [&](const global::Key<Datamodel>& key) {
    // Hands out the cached object itself, not a copy, so the caller shares it with the context.
    auto dm = ctx.FindShared(key);
    if (!dm) ctx.Get(key);  // throws base::Panic naming the key
    return dm;
  };
  if (version == "HEAD") return cached(kHeadKey);
  if (version == "CURRENT") return cached(kCurrentKey);
  // Text that is no number reads as 0. Refusing 0 and below keeps "-1" and "0" from reaching Load,
  // where they would mean HEAD and CURRENT and go round the cached versions.
  const int64_t id = base::GetInt(version, 0);
  if (id <= 0) throw ErrDatamodelVersionNotFound().Version(std::string(version));
  try {
    return LoadById(tx, id);
  } catch (const std::exception& e) {
    // Just the missing row turns into "version not found"; another failure keeps its type and
    // text.
    if (rowsmith::IsEmptyResult(e)) {
      throw ErrDatamodelVersionNotFound().Version(std::string(version));
    }
    throw;
  }
}

}  // namespace vyro::datamodel
