/*
 * Stores, loads and deletes publication records and queues their objects for reindexing. Save and
 * Delete change the rows first and then pass the records' system object ids to
 * IndexSystemObjectIds, all in the caller's transaction, so the change and its queue rows are
 * committed or rolled back together. Load fills records in place by id, and PublishLoadById builds
 * on it for a single record.
 */
#include "api/object/model/publish.h"

#include <unordered_map>

#include "base/error.h"
#include "base/intarr.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/verrors.h"
#include "db/sequence/sequence.h"

namespace vyro::object {

std::vector<int64_t> Ids(const PublishList& list) {
  std::vector<int64_t> ids;
  ids.reserve(list.size());
  for (const auto& p : list) ids.push_back(p->Id);
  return ids;
}

std::vector<int64_t> SystemObjectIds(const PublishList& list) {
  std::vector<int64_t> ids;
  ids.reserve(list.size());
  for (const auto& p : list) ids.push_back(p->SystemObjectId);
  return ids;
}

void IndexSystemObjectIds(database::Tx& tx, const std::vector<int64_t>& systemObjectIds) {
  if (systemObjectIds.empty()) return;
  try {
    // The rows are selected from "object", so an id without a latest row queues nothing, and an id
    // repeated in the list is matched once.
    tx.Exec(
        "INSERT INTO \"index_queue\" (\"type\", \"object_id\", \"action\") SELECT 'object', id, "
        "'index' FROM \"object\" WHERE system_object_id IN ? AND latest_version",
        {systemObjectIds});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "IndexSystemObjectIds failed");
  }
  global::Log(tx.Ctx()).Trace().Msgf("IndexSystemObjectIds: %s",
                                     "[" + base::IntArr(systemObjectIds).Join(" ") + "]");
}

void Load(database::Tx& tx, const PublishList& list) {
  if (list.empty()) return;
  // Several records may carry the same id; each of them is completed from the one row.
  std::unordered_map<int64_t, std::vector<Publish*>> byId;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->Id == 0) {
      throw base::Error("PublishList.Load: record #" + std::to_string(i) + " has no id");
    }
    byId[list[i]->Id].push_back(list[i].get());
  }
  std::vector<Publish> rows;
  try {
    tx.Query(rows, "SELECT * FROM \"object_publish\" WHERE id IN ?", {Ids(list)});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PublishList.Load failed");
  }
  for (const Publish& row : rows) {
    for (Publish* p : byId[row.Id]) {
      *p = row;
      // This has to follow the copy of the row, which replaces the whole record and with it any
      // earlier Object. Version is set just for an exact publication; otherwise the reference
      // stands for the latest version.
      auto o = std::make_shared<object::Object>();
      o->SystemObjectId = row.SystemObjectId;
      if (row.ExactVersion) o->Version = row.Version;
      p->Object = std::move(o);
    }
  }
}

std::shared_ptr<Publish> PublishLoadById(database::Tx& tx, int64_t id) {
  auto p = std::make_shared<Publish>();
  p->Id = id;
  try {
    Load(tx, {p});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "publish.LoadById loading failed");
  }
  // Load sets Object for every row it finds, so null here means there was no row. Id 0 does not
  // get this far: Load rejects it as "record #0 has no id", which is thrown wrapped.
  if (p->Object == nullptr) throw verrors::ObjectNotFound().Object("publish:" + std::to_string(id));
  return p;
}

void Save(database::Tx& tx, const PublishList& list) {
  int64_t count = 0, highest = 0;
  // The count must equal the number of records with id 0, since the loop below takes one drawn id
  // for each of them.
  for (const auto& p : list) sequence::IncNewAndMax(*p, count, highest);
  std::vector<int64_t> ids;
  try {
    ids = sequence::GetNewIds(tx, "publish.id", count, 0);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PublishList.Save[SEQ] failed");
  }
  std::vector<Publish*> inserts;
  size_t next = 0;
  for (const auto& p : list) {
    if (p->Id != 0) {
      try {
        tx.Update("object_publish", *p);
      } catch (const std::exception& e) {
        throw base::Wrap(e, "PublishList.Save failed");
      }
      continue;
    }
    // With record ids 0, 7, 0 and drawn ids 41, 42, the first record gets 41, 7 is updated and the
    // last gets 42.
    p->Id = ids[next++];
    inserts.push_back(p.get());
  }
  if (!inserts.empty()) {
    try {
      tx.InsertBulk("object_publish", inserts);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "PublishList.InsertBulk");
    }
  }
  try {
    IndexSystemObjectIds(tx, SystemObjectIds(list));
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Publish index error");
  }
}

void Delete(database::Tx& tx, const PublishList& list) {
  if (list.empty()) return;
  try {
    tx.Exec("DELETE FROM \"object_publish\" WHERE id IN ?", {Ids(list)});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Publish delete error");
  }
  try {
    // The object ids come from the records in memory, not from the deleted rows, so SystemObjectId
    // must be filled in by the caller; a record with just its Id would be deleted without its
    // object being queued.
    IndexSystemObjectIds(tx, SystemObjectIds(list));
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Publish index error");
  }
}

}  // namespace vyro::object
