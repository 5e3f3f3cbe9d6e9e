// Loading and saving object types with what hangs off them, the cached
// list, the object counts and the collections touched by changed ACLs.
#include <map>
#include <set>

#include "api/acl/right_store.h"
#include "api/baseconfig/custom_data.h"
#include "api/objecttype/objecttype.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::objecttype {

namespace {

// Cuts the clock to whole microseconds, so 12:00:00.1234567 becomes 12:00:00.123456 and nothing
// finer reaches the rows stamped with it.
Time Now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// One row of the object count.
struct tableStat {
  int64_t TableApiID = 0;
  int64_t Count = 0;

  // Ties result columns to members by name; the column names given here have to match the aliases
  // in the ObjectStat query.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("TableApiID", &tableStat::TableApiID).Column("table_api_id"),
                            Field("Count", &tableStat::Count).Column("count"));
  }
};

using ById = std::map<int64_t, std::vector<Objecttype*>>;

// The entries of a row's object type id; a row nobody asked for is a
// programming fault.
const std::vector<Objecttype*>& EntriesOf(const ById& byId, std::optional<int64_t> id) {
  // A row with an empty id is treated like one with an unknown id: both yield end() and throw.
  auto it = id ? byId.find(*id) : byId.end();
  if (it == byId.end()) throw base::Panic("ObjecttypeList: DB returned unrequested objecttype id.");
  return it->second;
}

}  // namespace

// Fills the entries in place; the caller sets just ApiId and the pointers stay the same. The
// object type rows come first, because that pass empties the dependent lists which the later
// queries append to. An exception on the way leaves the entries partly filled.
void ObjecttypeList::Load(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  if (empty()) return;
  ById byId;
  for (std::size_t i = 0; i < size(); ++i) {
    Objecttype& ot = *(*this)[i];
    if (ot.ApiId == 0) {
      throw base::Error(base::Sprintf("Unable to load objecttype #%d with ID 0.", i));
    }
    // The same id may stand in the list more than once. For ids 5, 7, 5 the map has two keys, and
    // key 5 leads to two entries that are both filled from one row.
    byId[ot.ApiId].push_back(&ot);
  }
  // Taken from the map keys, so the queries get every id once, in ascending order.
  std::vector<int64_t> ids;
  ids.reserve(byId.size());
  for (const auto& [id, entries] : byId) ids.push_back(id);

  std::vector<Objecttype> rows;
  acl::RightListMap acls;
  base::WithContext("ObjecttypeList.Load", [&] {
    tx.Query(rows, "SELECT * FROM objecttype WHERE id IN ?", {ids});
    acls = acl::byTypeId(tx, acl::kTargetObjecttype, ids);
  });

  // Each entry stores this shared pointer beside the raw Table pointer looked up in it, so the
  // table's model is held for as long as the entry keeps it. With no current model, the first row
  // ends in the panic below.
  const std::shared_ptr<datamodel::Datamodel> model = ctx.FindShared(datamodel::kCurrentKey);
  std::map<int64_t, std::shared_ptr<mapping::Mapping>> mappings;
  // Gives one Mapping object per id, however many entries or roles name it. At this point it
  // carries nothing but its Id; the contents arrive through the same shared pointer when toLoad is
  // loaded near the end.
  auto mappingOf = [&](const std::optional<int64_t>& id) -> std::shared_ptr<mapping::Mapping> {
    if (!id) return nullptr;
    // A reference into the map: operator[] creates a null slot for a new id, and the assignment
    // below fills that slot.
    auto& m = mappings[*id];
    if (m == nullptr) {
      m = std::make_shared<mapping::Mapping>();
      m->Id = *id;
    }
    return m;
  };
  baseconfig::FileList files;
  // Counts entries, not rows, so that duplicates come out right. For ids 5, 7, 5 row 5 adds two
  // and row 7 adds one, which equals size(); if row 7 is missing, 2 < 3 raises the error after the
  // loop.
  std::size_t filled = 0;
  for (const Objecttype& row : rows) {
    auto it = byId.find(row.ApiId);
    if (it == byId.end()) throw base::Panic("ObjecttypeList: DB returned unrequested id.");
    const datamodel::Table* table = model != nullptr ? model->TableByApiId(row.ApiId) : nullptr;
    if (table == nullptr) {
      throw base::Panic(
          base::Sprintf("ObjecttypeList: Datamodel did not find TableByApiId: %d", row.ApiId));
    }
    baseconfig::FileList rowFiles;
    if (row.CustomData) {
      try {
        rowFiles = baseconfig::CustomData(*row.CustomData).Files();
      } catch (const base::Panic&) {
        // This handler has to stand before the general one, which could otherwise swallow a
        // programming fault. Any other failure leaves the row without files, while CustomData
        // itself is still copied.
        throw;
      } catch (const std::exception&) {
        // Unreadable references are shown as they are stored.
      }
    }
    // Gathered over all rows so that a single call at the end can load the files of the whole
    // list.
    files.insert(files.end(), rowFiles.begin(), rowFiles.end());
    for (Objecttype* ot : it->second) {
      ot->CreatedAt = row.CreatedAt;
      ot->UpdatedAt = row.UpdatedAt;
      ot->Version = row.Version;
      ot->Description = row.Description;
      ot->ShowInCollections = row.ShowInCollections;
      ot->ShowInFacetGrouping = row.ShowInFacetGrouping;
      ot->ShowInMainMenuWithIcon = row.ShowInMainMenuWithIcon;
      ot->PrivateTransitions = row.PrivateTransitions;
      ot->ExportAssetFilenames = row.ExportAssetFilenames;
      ot->PrivateTags = row.PrivateTags;
      ot->CustomData = row.CustomData;
      ot->MappingDcExportID = row.MappingDcExportID;
      ot->MappingImageExportID = row.MappingImageExportID;
      ot->MappingImageImportID = row.MappingImageImportID;
      ot->MappingDcExport = mappingOf(row.MappingDcExportID);
      ot->MappingImageExport = mappingOf(row.MappingImageExportID);
      ot->MappingImageImport = mappingOf(row.MappingImageImportID);
      ot->model = model;
      ot->Table = table;
      ot->RightList = acls.Get(row.ApiId);
      // The loops further down append to these lists; without the reset, loading the same entry
      // twice would double its transitions, tags, masks and filters.
      ot->Transitions.clear();
      ot->Tags.clear();
      ot->StandardMasks.clear();
      ot->Tagfilters.clear();
      ot->Columnfilters = columnfilter::ColumnfilterList();
      ot->customDataFiles = rowFiles;
      ++filled;
    }
  }
  // Checked before the dependent queries, so a missing object type is reported first.
  if (filled < size()) throw base::Error("ObjecttypeList.Load: Not all objecttypes found in DB");

  transition::TransitionList transitions;
  base::WithContext("ObjecttypeList.Load: Problem loading transitions", [&] {
    transitions = transition::LoadTransitionsWhere(tx, "WHERE objecttype_id IN ?", {ids});
  });
  for (const auto& t : transitions) {
    for (Objecttype* ot : EntriesOf(byId, t->ObjecttypeId)) ot->Transitions.push_back(t);
  }

  privatetag::TagList tags;
  base::WithContext("ObjecttypeList.Load: Problem loading tags",
                    [&] { tags = privatetag::load(tx, "objecttype_id", "objecttype_tag", ids); });
  for (const auto& t : tags) {
    for (Objecttype* ot : EntriesOf(byId, t->ObjecttypeId)) ot->Tags.push_back(t);
  }

  std::vector<ObjecttypeStandardMask> masks;
  base::WithContext("ObjecttypeList.Load: Problem loading standard masks", [&] {
    // The order by position matters: rows are appended as they arrive, and Save numbers the masks
    // by their place in the vector.
    tx.Query(masks,
             "SELECT * FROM objecttype_standard_mask WHERE objecttype_id IN ? ORDER BY "
             "objecttype_id, position",
             {ids});
  });
  for (const ObjecttypeStandardMask& m : masks) {
    for (Objecttype* ot : EntriesOf(byId, m.ObjecttypeId)) ot->StandardMasks.push_back(m);
  }

  std::vector<tagfilter::Tagfilter> filters;
  base::WithContext("ObjecttypeList.Load: Problem loading tagfilters", [&] {
    tx.Query(filters, "SELECT * FROM objecttype_tagfilter WHERE objecttype_id IN ?", {ids});
  });
  for (tagfilter::Tagfilter& f : filters) {
    // Moved to the heap once, so entries with the same id share one filter object. The element
    // left in filters is spent, which is why the id is read from row.
    auto row = std::make_shared<tagfilter::Tagfilter>(std::move(f));
    for (Objecttype* ot : EntriesOf(byId, row->ObjecttypeId)) ot->Tagfilters.push_back(row);
  }

  columnfilter::ColumnfilterList columnfilters;
  base::WithContext("ObjecttypeList.Load: Problem loading columnfilters",
                    [&] { columnfilters = columnfilter::LoadByObjecttypeId(tx, ids); });
  for (const auto& f : columnfilters) {
    for (Objecttype* ot : EntriesOf(byId, f->ObjecttypeId)) {
      ot->Columnfilters.push_back(f);
      // The entry's own list also needs the model of the loaded list. An entry without any column
      // filter keeps the fresh list it got in the first pass.
      ot->Columnfilters.model = columnfilters.model;
    }
  }

  // The map holds each mapping once, so one that serves as both export and import mapping is
  // loaded a single time.
  mapping::MappingList toLoad;
  for (const auto& [id, m] : mappings) toLoad.push_back(m);
  base::WithContext("Mapping load failed", [&] { toLoad.Load(tx); });
  base::WithContext("Loading files failed", [&] {
    baseconfig::Load(tx, files, baseconfig::FileLoadContext{.Children = true});
  });

  // Comes last, when right lists, tags, transitions and filters of all entries are in place.
  CompileRights(ctx);
}

// Replaces each entry with the state of the cached object type of the same id; ApiId is all the
// caller has to set. The assignment covers the whole object, so unsaved changes in the entry are
// lost. If one id fails, the entries before it have already been replaced.
void ObjecttypeList::LoadFromCache(const global::Context& ctx) {
  const ObjecttypeList* cached = ctx.Find(kObjecttypeListKey);
  for (const auto& ot : *this) {
    if (ot->ApiId <= 0) throw base::Panic("GetById needs id > 0.");
    // With no cached list at all, the lookup ends in the same error as an unknown id.
    std::shared_ptr<Objecttype> found = cached != nullptr ? cached->ByApiId(ot->ApiId) : nullptr;
    if (found == nullptr) {
      throw base::Error(
          base::Sprintf("Objecttype.LoadFromCache: Objecttype %d not found.", ot->ApiId));
    }
    *ot = *found;
  }
}

// Works in two steps: the loop updates the object type rows and gathers all dependents, stamping
// them with owner id and position; the statements after it then replace the dependents for all
// types together. The entries themselves change too (UpdatedAt, owner ids, transition positions).
// An id should occur once per list, since right lists are keyed by id while tags and masks are
// appended per entry.
void ObjecttypeList::Save(database::Tx& tx) {
  // Nothing to store; the dependent rows of no object type stay as they are.
  if (empty()) return;
  const Time now = Now();
  acl::RightListMap acls;
  transition::TransitionList transitions;
  // Starts with -1, which never equals a kept id because just ids above 0 are added, so the NOT IN
  // list is never empty. Transitions with ids 4, 0 and 9 give {-1, 4, 9}: stored rows 4 and 9
  // survive, and the one with id 0 counts as new.
  std::vector<int64_t> keptTransitions{-1};
  std::vector<privatetag::Tag*> tags;
  std::vector<ObjecttypeStandardMask> masks;
  std::vector<tagfilter::Tagfilter*> filters;
  columnfilter::ColumnfilterList columnfilters;
  baseconfig::SystemFiles systemFiles;
  std::vector<int64_t> ids;
  for (const auto& ot : *this) {
    if (ot->ApiId == 0) throw base::Panic("Unable to store objecttype with no id.");
    ids.push_back(ot->ApiId);
    acls[ot->ApiId] = ot->RightList;
    ot->UpdatedAt = now;
    base::WithContext("ObjecttypeList.Update", [&] { tx.Update("objecttype", *ot); });
    for (std::size_t i = 0; i < ot->Transitions.size(); ++i) {
      const auto& t = ot->Transitions[i];
      // The place in the vector is the stored order, counted from 0; positions set by the caller
      // are overwritten.
      t->Position = static_cast<int64_t>(i);
      t->ObjecttypeId = ot->ApiId;
      // The transition is stored as the object type's own, so a pool id it may carry is dropped.
      // Tags get the same treatment with 0.
      t->PoolId.reset();
      if (t->Id > 0) keptTransitions.push_back(t->Id);
      transitions.push_back(t);
    }
    for (const auto& t : ot->Tags) {
      t->ObjecttypeId = ot->ApiId;
      t->PoolId = 0;
      // A borrowed pointer; the entry keeps the tag alive until the insert below.
      tags.push_back(t.get());
    }
    for (std::size_t i = 0; i < ot->StandardMasks.size(); ++i) {
      // Builds fresh rows and takes just the mask id from the entry. Masks with positions 3, 7 and
      // 9 are stored as 0, 1 and 2, while the entry's own copies keep their old numbers.
      masks.push_back(ObjecttypeStandardMask{.ObjecttypeId = ot->ApiId,
                                             .MaskApiId = ot->StandardMasks[i].MaskApiId,
                                             .Position = static_cast<int64_t>(i)});
    }
    for (const auto& f : ot->Tagfilters) {
      f->ObjecttypeId = ot->ApiId;
      filters.push_back(f.get());
    }
    ot->Columnfilters.SetObjecttypeId(ot->ApiId);
    columnfilters.insert(columnfilters.end(), ot->Columnfilters.begin(), ot->Columnfilters.end());
    for (const auto& f : ot->customDataFiles) {
      if (f != nullptr) {
        // One row per file reference links the file to this object type; null references are left
        // out.
        baseconfig::SystemFile row;
        row.FileID = f->Id;
        row.ObjecttypeID = ot->ApiId;
        systemFiles.push_back(std::move(row));
      }
    }
  }

  base::WithContext("ObjecttypeList.Save: Update ACL", [&] { acls.SaveForObjecttype(tx); });
  // Delete comes before insert, or the new rows would go as well. The delete runs over ids rather
  // than the gathered masks, so a type whose last mask was removed is cleared too. Tags,
  // tagfilters and system files follow the same pattern.
  base::WithContext("ObjecttypeList.Save: Delete Standard Masks", [&] {
    tx.Exec("DELETE FROM objecttype_standard_mask WHERE objecttype_id IN ?", {ids});
  });
  base::WithContext("ObjecttypeList.Save: INSERT Standard Masks",
                    [&] { tx.InsertBulk("objecttype_standard_mask", masks); });
  base::WithContext("ObjecttypeList.Save: Delete Tags",
                    [&] { tx.Exec("DELETE FROM objecttype_tag WHERE objecttype_id IN ?", {ids}); });
  base::WithContext("ObjecttypeList.Save: INSERT Tags",
                    [&] { tx.InsertBulk("objecttype_tag", tags); });
  base::WithContext("ObjecttypeList.Save: Transitions", [&] {
    // Unlike masks and tags, transitions that already have an id keep their row; just those no
    // longer in the lists are deleted.
    tx.Exec("DELETE FROM transition WHERE objecttype_id IN ? AND id NOT IN ?",
            {ids, keptTransitions});
    if (!transitions.empty()) transitions.Save(tx);
  });
  // The ids are passed along with the filters because a type with an empty filter list shows up
  // nowhere else.
  base::WithContext("ObjecttypeList.Save: Columnfilters", [&] { columnfilters.Update(tx, ids); });
  base::WithContext("ObjecttypeList.save: Delete tagfilters failed", [&] {
    tx.Exec("DELETE FROM objecttype_tagfilter WHERE objecttype_id IN ?", {ids});
  });
  base::WithContext("ObjecttypeList.save: Insert tagfilters failed",
                    [&] { tx.InsertBulk("objecttype_tagfilter", filters); });
  base::WithContext("ObjecttypeList.save: Delete system_file failed",
                    [&] { tx.Exec("DELETE FROM system_file WHERE objecttype_id IN ?", {ids}); });
  base::WithContext("ObjecttypeList.save: Insert system_file failed",
                    [&] { systemFiles.Insert(tx); });
  // Handed to the transaction as a hook for after the commit instead of being called here. An
  // empty list has returned long before and registers nothing.
  tx.AfterCommit(&systemconfig::IncCacheID);
}

// Reads the ids first and lets Load fill entries that carry nothing else. As Load works in place,
// the result stays ordered by id; an empty table gives an empty list.
ObjecttypeList LoadAll(database::Tx& tx) {
  std::vector<int64_t> ids;
  tx.Query(ids, "SELECT id FROM objecttype ORDER BY id");
  ObjecttypeList list;
  list.reserve(ids.size());
  for (int64_t id : ids) {
    auto ot = std::make_shared<Objecttype>();
    ot->ApiId = id;
    list.push_back(std::move(ot));
  }
  list.Load(tx);
  return list;
}

std::shared_ptr<Objecttype> LoadObjecttypeById(database::Tx& tx, int64_t id) {
  auto ot = std::make_shared<Objecttype>();
  ot->ApiId = id;
  // The list shares the pointer with ot, so loading the list fills the object that is returned.
  ObjecttypeList list{ot};
  try {
    list.Load(tx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("objecttype.LoadById: Error loading: %s", e.what()));
  }
  return ot;
}

// The name is resolved in the current data model; the database is then asked by id.
std::shared_ptr<Objecttype> LoadObjecttypeByName(database::Tx& tx, std::string_view name) {
  const global::Context& ctx = tx.Ctx();
  const datamodel::Table* table = ctx.Get(datamodel::kCurrentKey).TableByName(name);
  return LoadObjecttypeById(tx, table->ApiId);
}

// Returns one line per object type, count first: a row with id 7 and count 12 gives "12 " and the
// table's localized name, or "12 objecttype:7" if no table is found. The condition is placed in
// the query as SQL text and must not be empty; values belong in args. The query sets no order for
// the lines.
std::vector<std::string> ObjectStat(database::Tx& tx, std::string_view condition,
                                    const rowsmith::Args& args) {
  const global::Context& ctx = tx.Ctx();
  std::vector<tableStat> rows;
  // The parentheses around the condition keep an OR inside it from bypassing the tests for latest
  // version and deletion.
  tx.Query(
      rows,
      "SELECT \"table_api_id\", COUNT(*) AS \"count\" FROM \"object\" WHERE \"latest_version\" "
      "AND \"deleted_at\" IS NULL AND (" +
          std::string(condition) + ") GROUP BY \"table_api_id\"",
      args);
  // Returns before the session is looked up, so an empty result needs no user languages.
  if (rows.empty()) return {};
  const std::vector<loca::LanguageTag> langs =
      user::PrefLangOf(ctx, user::SessionFromContext(ctx)).Frontend;
  const ObjecttypeList* cached = ctx.Find(kObjecttypeListKey);
  const datamodel::Datamodel* model = ctx.Find(datamodel::kCurrentKey);
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const tableStat& r : rows) {
    const datamodel::Table* table = nullptr;
    if (cached != nullptr && r.TableApiID > 0) {
      if (auto ot = cached->ByApiId(r.TableApiID)) table = ot->Table;
    }
    // A list older than the objects counted: the committed data model may
    // know the table, else the id stands for it.
    if (table == nullptr && model != nullptr) table = model->TableByApiId(r.TableApiID);
    const std::string name = table != nullptr ? table->CompileNameLocalized().Best(langs)
                                              : base::Sprintf("objecttype:%d", r.TableApiID);
    out.push_back(base::Sprintf("%d %s", r.Count, name));
  }
  return out;
}

// Compares each entry's right list with that of currentOt, the state it is measured against, and
// finds the collections holding live objects of the types that differ. Entries without currentOt
// have nothing to compare with and are skipped.
ChangedCollections ObjecttypeList::ChangedCollectionIDs(database::Tx& tx) const {
  std::vector<int64_t> changed;
  for (const auto& ot : *this) {
    if (ot == nullptr || ot->currentOt == nullptr) continue;
    if (!ot->currentOt->RightList.Diff(ot->RightList).IsSame()) changed.push_back(ot->ApiId);
  }
  if (changed.empty()) return {};
  ChangedCollections out;
  tx.Query(out.Ids,
           "SELECT DISTINCT co.\"collection_id\" FROM \"collection_object\" co "
           "JOIN \"object\" o ON o.\"system_object_id\" = co.\"system_object_id\" "
           "WHERE o.\"table_api_id\" IN ? AND o.\"latest_version\" AND "
           "o.\"deleted_at\" IS NULL",
           {changed});
  // Set even when the query finds no collection: Ids may be empty although rights did change.
  out.Changed = true;
  return out;
}

}  // namespace vyro::objecttype
