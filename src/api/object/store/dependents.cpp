/*
 * Finds the objects affected by a change through the values of value_latest and queues them for
 * indexing. Small helpers run one SQL constant piece by piece over the ids and merge the results
 * into an ordered list without duplicates. FindSystemObjectIdsToIndex chains them, each search
 * starting from what earlier ones found, so the order of its steps matters. IndexDependentObjects
 * passes that result on to the queue. The link columns to follow come from the data model in the
 * transaction's context, the hierarchical tables from the database.
 */
#include "api/object/store/dependents.h"

#include <memory>
#include <set>
#include <string>

#include "api/datamodel/datamodel.h"
#include "api/object/model/object.h"
#include "api/object/model/publish.h"
#include "api/object/store/object_save.h"
#include "base/intarr.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "record/record.h"

namespace vyro::object {

namespace {

struct LinkerRow {
  int64_t SystemObjectId = 0;
  int64_t Version = 0;
  int64_t TableApiId = 0;

  // The column names here have to match those kForwardLinkers selects, so change both together.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("SystemObjectId", &LinkerRow::SystemObjectId).Column("system_object_id"),
        Field("Version", &LinkerRow::Version).Column("version"),
        Field("TableApiId", &LinkerRow::TableApiId).Column("table_api_id"));
  }
};

// Type 7 is ID_PARENT, type 3 LINKED.
constexpr const char* kImmediateChildren =
    "SELECT DISTINCT system_object_id FROM value_latest WHERE type = 7 AND "
    "linked_version IS NOT NULL AND linked_system_object_id IN ?";
// UNION rather than UNION ALL drops rows already in the tree, which is what ends the recursion on
// a cycle. With 3 below 2 and 4 below 3, starting at 2 gives 3 and 4; a starting id appears only
// if it is itself below one of the starting ids.
constexpr const char* kDescendants =
    "WITH RECURSIVE tree(sid) AS (SELECT system_object_id FROM value_latest WHERE type = 7 AND "
    "linked_version IS NOT NULL AND linked_system_object_id IN ? UNION SELECT "
    "v.system_object_id FROM value_latest v JOIN tree t ON v.linked_system_object_id = t.sid "
    "WHERE v.type = 7 AND v.linked_version IS NOT NULL) SELECT sid FROM tree";
constexpr const char* kForwardLinkers =
    "SELECT DISTINCT system_object_id, version, table_api_id FROM value_latest WHERE type = 3 "
    "AND linked_version IS NOT NULL AND linked_system_object_id IN ? AND column_api_id IN ?";

// DISTINCT or UNION in stmt only covers one piece of ids. A child found from two pieces is dropped
// by the Int64Unique, which spans all of them. The stmt must have exactly one placeholder, the id
// list.
std::vector<int64_t> childIds(database::Tx& tx, std::span<const int64_t> ids, const char* stmt) {
  base::Int64Unique out;
  if (ids.empty()) return {};
  base::WithContext("Finding children failed", [&] {
    ForIdChunks(tx, ids, [&](const std::vector<int64_t>& part) {
      std::vector<int64_t> found;
      tx.Query(found, stmt, {part});
      out.Add(found);
    });
  });
  return out.Ids;
}

// Starting at the objects holding a parent value (type 7) of a
// hierarchical table or a link in a reverse-editable column, the objects
// they point to, and on from those: ancestors and reverse-link targets.
constexpr const char* kLinkedReverse =
    "WITH RECURSIVE walk(sid) AS (SELECT linked_system_object_id FROM value_latest WHERE "
    "linked_version IS NOT NULL AND system_object_id IN ? AND ((type = 7 AND table_api_id IN ?) "
    "OR column_api_id IN ?) UNION SELECT v.linked_system_object_id FROM value_latest v JOIN walk "
    "w ON v.system_object_id = w.sid WHERE v.linked_version IS NOT NULL AND ((v.type = 7 AND "
    "v.table_api_id IN ?) OR v.column_api_id IN ?)) SELECT sid FROM walk";
// The objects linking to the given ones through any column, and those
// linking to a found one through a column of a standard display.
constexpr const char* kLinking =
    "WITH RECURSIVE walk(sid) AS (SELECT system_object_id FROM value_latest WHERE "
    "linked_version IS NOT NULL AND column_api_id IS NOT NULL AND linked_system_object_id IN ? "
    "UNION SELECT v.system_object_id FROM value_latest v JOIN walk w ON "
    "v.linked_system_object_id = w.sid WHERE v.linked_version IS NOT NULL AND v.column_api_id "
    "IN ?) SELECT sid FROM walk";
// Goes up one level only, unlike the recursive statements above.
constexpr const char* kParents =
    "SELECT DISTINCT linked_system_object_id FROM value_latest WHERE type = 7 AND "
    "linked_version IS NOT NULL AND system_object_id IN ?";
constexpr const char* kHierarchicalTables =
    "SELECT DISTINCT api_id FROM \"table\" WHERE hierarchical OR polyhierarchical";

// A HEAD model in the context wins over the CURRENT one. Callers return on empty ids before coming
// here, so an empty search works with a context that has no model.
const datamodel::Datamodel& ModelOf(const database::Tx& tx) {
  if (const auto* head = tx.Ctx().Find(datamodel::kHeadKey)) return *head;
  return tx.Ctx().Get(datamodel::kCurrentKey);
}

// The API ids, first seen first, of the link columns whose ReverseEdit is
// `reverse`, from the fields of every mask of the model (splitters skipped).
std::vector<int64_t> linkColApiIds(const datamodel::Datamodel& dm, bool reverse) {
  // The set only answers whether an id was seen; the vector keeps the order. A column shown by
  // fields of several masks is thus listed once.
  std::set<int64_t> seen;
  std::vector<int64_t> out;
  for (const auto& table : dm.Tables) {
    for (const datamodel::Mask* mask : table->AllMasks()) {
      for (const auto& f : mask->Fields) {
        const datamodel::Column* c = f->Column;
        if (f->Splitter || c == nullptr || c->Type != "link" || c->ReverseEdit != reverse) {
          continue;
        }
        if (seen.insert(c->ApiId).second) out.push_back(c->ApiId);
      }
    }
  }
  return out;
}

// The ids found by stmt for the ids (the first argument) and the other
// lists; distinct, first found first.
std::vector<int64_t> walk(database::Tx& tx, std::span<const int64_t> ids, const char* stmt,
                          const rowsmith::Args& more) {
  base::Int64Unique out;
  if (ids.empty()) return {};
  // The other lists are bound again with every piece, so their sizes are taken off the room left
  // for ids. Two tables and three columns, each passed twice, reserve 8 + 2 + 3 + 2 + 3 = 18.
  size_t reserved = 8;
  for (const auto& a : more) {
    if (a.Type() == rowsmith::ValueType::List) reserved += a.AsList().size();
  }
  ForIdChunks(
      tx, ids,
      [&](const std::vector<int64_t>& part) {
        // The piece of ids goes first, so the first placeholder of stmt must be the id list and
        // the rest must follow the order of more.
        rowsmith::Args args{part};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<int64_t> found;
        tx.Query(found, stmt, args);
        out.Add(found);
      },
      reserved);
  return out.Ids;
}

std::vector<int64_t> findParentIds(database::Tx& tx, std::span<const int64_t> ids) {
  return base::WithContext("Finding parent failed", [&] { return walk(tx, ids, kParents, {}); });
}

std::vector<int64_t> findLinkedIds(database::Tx& tx, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  std::vector<int64_t> standard = ModelOf(tx).GetStandardColApiIds();
  // Keeps the IN list from being empty when the model has no standard link columns; the first step
  // of kLinking still has to run then.
  standard.push_back(-1);
  return base::WithContext("Unable to find linked object ids",
                           [&] { return walk(tx, ids, kLinking, {standard}); });
}

std::vector<int64_t> findLinkedReverseIds(database::Tx& tx, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  std::vector<int64_t> columns = linkColApiIds(ModelOf(tx), true);
  std::vector<int64_t> tables;
  tx.Query(tables, kHierarchicalTables);
  // With neither kind of link to follow the walk could find nothing. If just one list is empty, it
  // gets a filler below so that the other can still be searched.
  if (columns.empty() && tables.empty()) return {};
  if (columns.empty()) columns.push_back(-1);
  if (tables.empty()) tables.push_back(-1);
  return base::WithContext("Unable to find linked object ids", [&] {
    // The lists appear twice because kLinkedReverse tests them in its starting part and again in
    // its recursive part.
    return walk(tx, ids, kLinkedReverse, {tables, columns, tables, columns});
  });
}

// Keeps duplicates, which the searches drop from their results anyway.
std::vector<int64_t> Concat(std::initializer_list<const std::vector<int64_t>*> lists) {
  std::vector<int64_t> out;
  for (const auto* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

}  // namespace

std::vector<int64_t> FindImmediateChildIds(database::Tx& tx, std::span<const int64_t> ids) {
  return childIds(tx, ids, kImmediateChildren);
}

std::vector<int64_t> FindChildIds(database::Tx& tx, std::span<const int64_t> ids) {
  return childIds(tx, ids, kDescendants);
}

ObjectList FindLinkedForwardObjects(database::Tx& tx, std::span<const int64_t> ids) {
  ObjectList out;
  if (ids.empty()) return out;
  const std::vector<int64_t> columns = linkColApiIds(ModelOf(tx), false);
  if (columns.empty()) return out;
  // Shared by all pieces: an object linking to ids in two different pieces comes back from both
  // queries but is added once per version.
  std::set<std::pair<int64_t, int64_t>> seen;
  base::WithContext("Unable to find linked object ids", [&] {
    ForIdChunks(
        tx, ids,
        [&](const std::vector<int64_t>& part) {
          std::vector<LinkerRow> rows;
          tx.Query(rows, kForwardLinkers, {part, columns});
          for (const LinkerRow& r : rows) {
            if (!seen.insert({r.SystemObjectId, r.Version}).second) continue;
            auto o = std::make_shared<Object>();
            o->SystemObjectId = r.SystemObjectId;
            o->Version = r.Version;
            o->TableApiId = r.TableApiId;
            out.push_back(std::move(o));
          }
        },
        8 + columns.size());
  });
  return out;
}

// Example: place 3 moved from 1 to 2, with 4 below it. Then s is {3}, p {2, 1} and c {4}; r climbs
// from 4 and 3 to {3, 2}, l stays empty, q is {2} and d {3, 4}. The result starts with 2, 1 and
// also holds 3 and 4.
std::vector<int64_t> FindSystemObjectIdsToIndex(database::Tx& tx, const ObjectList& list,
                                                bool descendants) {
  if (list.empty()) return {};
  std::vector<int64_t> s, p;
  // The parents of an object and of the version it replaces: the one of a
  // hierarchical table, every one of a polyhierarchical table.
  const auto parentsOf = [&p](const Object& o) {
    // Parents without a positive id are skipped.
    if (o.Parent != nullptr && o.Parent->SystemObjectId > 0) p.push_back(o.Parent->SystemObjectId);
    for (const auto& pp : o.PolyParents) {
      if (pp != nullptr && pp->SystemObjectId > 0) p.push_back(pp->SystemObjectId);
    }
  };
  for (const auto& o : list) {
    s.push_back(o->SystemObjectId);
    parentsOf(*o);
    // The old parents must come from CurrentObject: the searches read only the latest values,
    // which may already name the new parent.
    if (o->CurrentObject != nullptr) parentsOf(*o->CurrentObject);
  }
  const std::vector<int64_t> c = FindChildIds(tx, s);
  // The descendants are starting points too, since objects linked to them can also show changed
  // data. Here and below s only feeds the searches and is not added to the result itself.
  const std::vector<int64_t> r = findLinkedReverseIds(tx, Concat({&c, &s}));
  const std::vector<int64_t> l = findLinkedIds(tx, Concat({&c, &s, &r}));
  const std::vector<int64_t> q = findParentIds(tx, Concat({&l, &r}));
  std::vector<int64_t> d;
  if (descendants) d = FindChildIds(tx, Concat({&l, &r, &q, &p}));
  base::Int64Unique out;
  // This order decides the order of the result, as the first occurrence stays. c is added
  // separately because d is empty without descendants, and otherwise covers only what lies below
  // l, r, q and p.
  for (const auto& set : {p, l, r, q, d, c}) out.Add(set);
  return out.Ids;
}

void IndexDependentObjects(database::Tx& tx, const ObjectList& list) {
  std::vector<int64_t> ids;
  try {
    ids = FindSystemObjectIdsToIndex(tx, list, true);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "failed to index dependent objects");
  }
  base::WithContext("failed to update db to index dependent objects", [&] {
    // All ids are collected before the first piece is queued, so a failed search leaves nothing
    // queued by this call.
    ForIdChunks(tx, ids, [&](const std::vector<int64_t>& part) { IndexSystemObjectIds(tx, part); });
  });
  if (!ids.empty()) {
    global::Log(tx.Ctx()).Trace().Msgf("Index %d dependent objects.", ids.size());
  }
}

}  // namespace vyro::object
