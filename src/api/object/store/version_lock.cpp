/*
 * Collects the row ids of the paired stored versions, sorted and distinct, selects them in chunks
 * with the transaction's locking clause, and compares how many are still the latest with how many
 * were asked for. A shortfall is traced back to the first object in list order whose row is
 * missing from the result.
 */
#include "api/object/store/version_lock.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api/object/store/object_save.h"
#include "core/database/tx.h"
#include "core/verrors/verrors.h"

namespace vyro::object {

void LockCurrentVersions(database::Tx& tx, const ObjectList& list) {
  std::vector<int64_t> ids;
  for (const auto& o : list) {
    if (o != nullptr && o->CurrentObject != nullptr && o->CurrentObject->Id > 0) {
      ids.push_back(o->CurrentObject->Id);
    }
  }
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::string stmt =
      std::string(
          R"(SELECT "id" FROM "object" WHERE "id" IN ? AND "latest_version" ORDER BY "id")") +
      std::string(tx.ForUpdate());
  std::set<int64_t> latest;
  ForIdChunks(tx, ids, [&](const std::vector<int64_t>& part) {
    std::vector<int64_t> found;
    tx.Query(found, stmt, {part});
    latest.insert(found.begin(), found.end());
  });
  // The ids are distinct and the query returns no others, so equal sizes mean that no version was
  // replaced.
  if (latest.size() == ids.size()) return;
  for (const auto& o : list) {
    if (o == nullptr || o->CurrentObject == nullptr || o->CurrentObject->Id <= 0) continue;
    if (latest.contains(o->CurrentObject->Id)) continue;
    // If version 2 was replaced by 3, a save posted as version 3 fails with got 3, expected 4.
    const std::optional<int64_t> now = tx.Get<int64_t>(
        R"(SELECT COALESCE(MAX("version"), 0) FROM "object" WHERE "system_object_id" = ?)",
        {o->CurrentObject->SystemObjectId});
    throw verrors::VersionMismatch().Got(o->Version).Expected(now.value_or(0) + 1);
  }
}

}  // namespace vyro::object
