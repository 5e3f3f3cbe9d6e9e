/*
 * Finds dependents by running fixed SQL statements on value_latest, one piece of the id list at a
 * time, and merging the rows in memory. The two child searches share one helper and differ in the
 * statement alone; the link search first takes the columns to look in from the data model in the
 * transaction's context. DISTINCT and UNION work within a single statement, so a row found by two
 * pieces comes back twice, and the merge has to drop duplicates again.
 */
#include "api/object/dependents.h"

#include <memory>
#include <set>
#include <string>

#include "api/datamodel/datamodel.h"
#include "api/object/object.h"
#include "api/object/object_save.h"
#include "base/intarr.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "record/record.h"

namespace vyro::object {

namespace {

struct LinkerRow {
  int64_t SystemObjectId = 0;
  int64_t Version = 0;
  int64_t TableApiId = 0;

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
// UNION rather than UNION ALL drops ids the recursion already holds, so it ends even when parent
// links form a ring. With 1 below 2 and 2 below 1, a search from 1 finds 2 and then 1 itself.
constexpr const char* kDescendants =
    "WITH RECURSIVE tree(sid) AS (SELECT system_object_id FROM value_latest WHERE type = 7 AND "
    "linked_version IS NOT NULL AND linked_system_object_id IN ? UNION SELECT "
    "v.system_object_id FROM value_latest v JOIN tree t ON v.linked_system_object_id = t.sid "
    "WHERE v.type = 7 AND v.linked_version IS NOT NULL) SELECT sid FROM tree";
constexpr const char* kForwardLinkers =
    "SELECT DISTINCT system_object_id, version, table_api_id FROM value_latest WHERE type = 3 "
    "AND linked_version IS NOT NULL AND linked_system_object_id IN ? AND column_api_id IN ?";

// The statement must have one list placeholder and return a single id column.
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

// The plain link columns of the model's masks, by API id.
std::vector<int64_t> plainLinkColumns(const datamodel::Datamodel& dm) {
  std::set<int64_t> seen;
  std::vector<int64_t> out;
  for (const auto& table : dm.Tables) {
    for (const datamodel::Mask* mask : table->AllMasks()) {
      for (const auto& f : mask->Fields) {
        const datamodel::Column* c = f->Column;
        // The null test has to stand before the first use of c.
        if (f->Splitter || c == nullptr || c->Type != "link" || c->ReverseEdit) continue;
        if (seen.insert(c->ApiId).second) out.push_back(c->ApiId);
      }
    }
  }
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
  const std::vector<int64_t> columns = plainLinkColumns(tx.Ctx().Get(datamodel::kHeadKey));
  if (columns.empty()) return out;
  // Keyed by object and version, so two versions of one object would both stay.
  std::set<std::pair<int64_t, int64_t>> seen;
  base::WithContext("Unable to find linked object ids", [&] {
    // The column ids are bound again with each piece, so their number goes into the last argument.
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

}  // namespace vyro::object
