/*
 * Keeps the stored object counts of collections in step with their member rows and queues the
 * index jobs that follow from a change. The rows are changed by SQL without loading member
 * objects. Jobs are gathered in an IndexQueuer and reach the queue only with Save, on the same
 * transaction as the change itself.
 */
#include "api/collection/members.h"

#include <map>
#include <vector>

#include "api/collection/collection.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "db/queue/queue.h"
#include "record/record.h"

namespace vyro::collection {

namespace {

struct memberRef {
  int64_t Id = 0;
  int64_t CollectionId = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Id", &memberRef::Id).Column("id"),
        Field("CollectionId", &memberRef::CollectionId).Column("collection_id"));
  }
};

}  // namespace

void RemoveObjectsFromCollections(database::Tx& tx, std::span<const int64_t> systemObjectIds) {
  if (systemObjectIds.empty()) return;
  const std::vector<int64_t> sysIds(systemObjectIds.begin(), systemObjectIds.end());
  // Read before the delete, because afterwards nothing would tell which collections lost how many
  // members.
  std::vector<memberRef> rows;
  base::WithContext("Unable to load collection objects", [&] {
    tx.Query(
        rows,
        R"(SELECT "id", "collection_id" FROM "collection_object" WHERE "system_object_id" IN ?)",
        {sysIds});
  });
  if (rows.empty()) return;
  // Rows (1, 10), (2, 10) and (3, 11), given as id and collection, make 10 -> 2 and 11 -> 1. The
  // map also makes each collection appear once in colIds.
  std::map<int64_t, int64_t> perCollection;
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const memberRef& r : rows) {
    ids.push_back(r.Id);
    ++perCollection[r.CollectionId];
  }
  // Deletes by the row ids just read, so the rows removed are the ones counted.
  base::WithContext("Unable to delete objects from collections",
                    [&] { tx.Exec(R"(DELETE FROM "collection_object" WHERE "id" IN ?)", {ids}); });
  queue::IndexQueuer jobs = queue::NewIndexQueuer();
  std::vector<int64_t> colIds;
  base::WithContext("Unable to update collections for object count", [&] {
    for (const auto& [colId, n] : perCollection) {
      // Subtracts inside the statement, since the collection is not loaded and its current count
      // is unknown here.
      tx.Exec(R"(UPDATE "collection" SET "object_count" = "object_count" - ? WHERE "id" = ?)",
              {n, colId});
      colIds.push_back(colId);
    }
  });
  jobs.AddIDs("collection", colIds, "index");
  // Taking members out can only make an invalid collection valid again.
  std::vector<int64_t> invalid;
  base::WithContext("Unable to load collection objects", [&] {
    tx.Query(invalid, R"(SELECT "id" FROM "collection" WHERE "id" IN ? AND "invalid_acl")",
             {colIds});
  });
  jobs.AddIDs("system", invalid, "collection_acl_check");
  jobs.Save(tx);
}

void UpdateCollectionCount(database::Tx& tx, Collection& c, int64_t delta) {
  if (delta == 0) return;
  c.ObjectCount += delta;
  // The cast hands over just the row part of the collection, the part that maps to the table.
  tx.Update("collection", static_cast<const CollectionRow&>(c));
  queue::IndexQueuer jobs = queue::NewIndexQueuer();
  jobs.Add(c, "index");
  jobs.Save(tx);
}

void QueueCollectionAclChecks(database::Tx& tx, std::span<const int64_t> collectionIds) {
  if (collectionIds.empty()) return;
  queue::IndexQueuer jobs = queue::NewIndexQueuer();
  jobs.AddIDs("system", std::vector<int64_t>(collectionIds.begin(), collectionIds.end()),
              "collection_acl_check");
  jobs.Save(tx);
}

}  // namespace vyro::collection
