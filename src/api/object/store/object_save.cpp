#include "api/object/store/object_save.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "api/acl/right_store.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/terms.h"
#include "api/object/model/errors.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/publish.h"
#include "api/object/store/dependents.h"
#include "api/object/store/unique.h"
#include "api/object/store/value_rows.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "crypto/uuid.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::object {

void ForIdChunks(database::Tx& tx, std::span<const int64_t> ids,
                 const std::function<void(const std::vector<int64_t>&)>& fn, size_t reserved) {
  const size_t limit = tx.Dialect() == database::Dialect::kPostgres ? 65535 : 32766;
  const size_t per = limit > reserved ? limit - reserved : 1;
  for (size_t at = 0; at < ids.size(); at += per) {
    const size_t end = std::min(ids.size(), at + per);
    fn(std::vector<int64_t>(ids.begin() + static_cast<ptrdiff_t>(at),
                            ids.begin() + static_cast<ptrdiff_t>(end)));
  }
}

namespace {

using Clock = std::chrono::system_clock;

// Progress of a long save in the debug log: the step and the time since
// the start.
class Progress {
 public:
  explicit Progress(const database::Tx& tx) : tx_(tx), start_(Clock::now()) {}
  void Mark(const std::string& what) const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    tx_.Log().Debug().Msgf("ObjectList.Save: %s after %d ms", what, static_cast<int64_t>(ms));
  }

 private:
  const database::Tx& tx_;
  Clock::time_point start_;
};

std::shared_ptr<event::Event> NewEvent(event::EventType type, const Object& o,
                                       const std::string& instanceUuid) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Objecttype = o.ObjecttypeName();
  ev->ObjectDbId = o.Id;
  ev->ObjectId = o.ObjectId;
  ev->ObjectVersion = o.Version;
  ev->GlobalObjectId = std::to_string(o.SystemObjectId) + "@" + instanceUuid;
  ev->Schema = "USER";
  return ev;
}

// Follows the newer-version links of o and calls fn for each newer version.
template <class Fn>
void ForNewer(Object& o, Fn&& fn) {
  for (Object* n = o.context_.samePayloadNewerVersion; n != nullptr;
       n = n->context_.samePayloadNewerVersion) {
    fn(*n);
  }
}

const datamodel::Table* TableOf(const Object& o) {
  return o.Objecttype != nullptr ? o.Objecttype->Table : nullptr;
}

// Ids of a list as one list parameter, chunked.
void ExecIds(database::Tx& tx, std::string_view stmt, const std::vector<int64_t>& ids,
             const rowsmith::Args& before = {}) {
  ForIdChunks(tx, ids, [&](const std::vector<int64_t>& part) {
    rowsmith::Args args = before;
    args.push_back(part);
    tx.Exec(stmt, args);
  });
}

// Links saved earlier by UUID alone (system id 0, no version, the UUID in
// "text") take the numbers of the latest row with that UUID.
void ResolveUuidLinks(database::Tx& tx, const std::vector<std::string>& uuids) {
  const bool pg = tx.Dialect() == database::Dialect::kPostgres;
  const size_t per = (pg ? 65535 : 32766) - 8;
  for (size_t at = 0; at < uuids.size(); at += per) {
    const std::vector<std::string> part(
        uuids.begin() + static_cast<ptrdiff_t>(at),
        uuids.begin() + static_cast<ptrdiff_t>(std::min(uuids.size(), at + per)));
    if (pg) {
      tx.Exec(
          "UPDATE \"value\" v SET linked_version = o.version, linked_system_object_id = "
          "o.system_object_id, text = NULL FROM \"object\" o WHERE v.type IN (3, 7) AND "
          "v.linked_version IS NULL AND v.linked_system_object_id = 0 AND v.text = o.uuid AND "
          "o.latest_version AND o.uuid IN ?",
          {part});
    } else {
      // SET expressions see the row as it was, so "text" still names the UUID.
      tx.Exec(
          "UPDATE \"value\" SET linked_version = (SELECT o.version FROM \"object\" o WHERE "
          "o.uuid = \"value\".text AND o.latest_version), linked_system_object_id = (SELECT "
          "o.system_object_id FROM \"object\" o WHERE o.uuid = \"value\".text AND "
          "o.latest_version), text = NULL WHERE type IN (3, 7) AND linked_version IS NULL AND "
          "linked_system_object_id = 0 AND text IN ?",
          {part});
    }
  }
}

}  // namespace

void Save(database::Tx& tx, ObjectList& list, const SaveContext& sc) {
  const global::Context& ctx = tx.Ctx();
  const auto* sysConf = ctx.Find(systemconfig::kSystemConfigKey);
  const std::string instanceUuid = sysConf != nullptr ? sysConf->UUID : "";
  const Time now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const bool skipTerms = global::G().Config.Vyro.Debug.SkipTerms;
  const Progress progress(tx);

  queue::IndexQueuer queuer = queue::NewIndexQueuer();
  event::EventList deleteEvents;
  event::EventList events;

  // Rows already present: deletion marks and other in-place changes.
  std::vector<int64_t> deletedSids;
  std::vector<Object*> fresh;
  for (const auto& op : list) {
    Object& o = *op;
    if (o.Id == 0) {
      fresh.push_back(&o);
      continue;
    }
    if (o.DeletedAt) {
      deleteEvents.Add(NewEvent(event::OBJECT_DELETE, o, instanceUuid));
      deletedSids.push_back(o.SystemObjectId);
    } else {
      o.UpdatedAt = now;
    }
    try {
      tx.Update("object", o);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Error updating object " + std::to_string(o.Id));
    }
    queuer.Add(o, "index");
  }
  if (!deletedSids.empty()) {
    try {
      ExecIds(tx, "DELETE FROM object_unique WHERE system_object_id IN ?", deletedSids);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Error deleting unique object terms");
    }
  }

  // The end-of-save step, run only when every step below succeeded.
  auto finish = [&] {
    if (!sc.SkipIndex) {
      // The objects whose documents show the saved ones are found over the
      // values just written.
      base::WithContext("Indexing dependent objects failed",
                        [&] { IndexDependentObjects(tx, list); });
      queuer.Save(tx);
    }
    event::EventList all;
    all.Reserve(deleteEvents.Size() + events.Size());
    for (const auto& ev : deleteEvents) all.Add(ev);
    for (const auto& ev : events) all.Add(ev);
    try {
      all.Save(tx);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "ObjectList.Save[Events]");
    }
  };
  if (fresh.empty()) {
    finish();
    return;
  }

  // The value rows come first, so that their ids are counted for the
  // sequence step; they learn their object's id below.
  std::vector<std::vector<std::shared_ptr<Value>>> rowsOf(fresh.size());
  int64_t valueCount = 0;
  for (size_t i = 0; i < fresh.size(); ++i) {
    try {
      rowsOf[i] = fresh[i]->GetValues(ctx);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "ObjectList.Save[VALUES]");
    }
    valueCount += static_cast<int64_t>(rowsOf[i].size());
  }

  // Identity. The numbers of all sequences the new rows draw from are
  // taken in one step: on PostgreSQL each step is a commit of its own.
  struct SeqKey {
    int64_t max = 0;
    std::vector<Object*> need;
  };
  std::map<std::string, SeqKey> seqs;
  for (Object* op : fresh) {
    Object& o = *op;
    if (o.Version != 1) continue;
    SeqKey& table = seqs["object.table_id." + std::to_string(o.TableApiId)];
    if (o.ObjectId != 0) {
      table.max = std::max(table.max, o.ObjectId);
    } else {
      table.need.push_back(&o);
    }
    SeqKey& sys = seqs["object.system_object_id"];
    if (o.SystemObjectId != 0) {
      sys.max = std::max(sys.max, o.SystemObjectId);
    } else {
      sys.need.push_back(&o);
    }
  }
  // Given numbers raise their sequence before new ones are drawn from it,
  // so new numbers are always above those given in the same save.
  std::vector<sequence::Take> takes;
  takes.reserve(2 + seqs.size());
  takes.push_back({"object.id", static_cast<int64_t>(fresh.size()), 0, {}});
  takes.push_back({"value.id", valueCount, 0, {}});
  for (const auto& [name, key] : seqs) {
    if (key.max != 0 || !key.need.empty()) {
      takes.push_back({name, static_cast<int64_t>(key.need.size()), key.max, {}});
    }
  }
  try {
    sequence::GetNewIds(tx, takes);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Failed to get new object sequence");
  }
  const std::vector<int64_t>& ids = takes.front().Ids;
  const user::Session* session = user::SessionFromContext(ctx);
  const std::optional<int64_t> sessionUser =
      session != nullptr && session->UserId > 0 ? std::optional(session->UserId) : std::nullopt;

  std::vector<int64_t> olderIds;
  // UUIDs made just now: no link can name them yet.
  std::set<std::string> madeUuids;
  for (size_t i = 0; i < fresh.size(); ++i) {
    Object& o = *fresh[i];
    if (o.Version != 1) {
      if (o.CurrentObject == nullptr) {
        throw base::Error("Object with version " + std::to_string(o.Version) +
                          " has no current object");
      }
      if (o.CurrentObject->Id >= 1) {
        olderIds.push_back(o.CurrentObject->Id);
      } else if (o.CurrentObject->context_.samePayloadNewerVersion == nullptr) {
        throw base::Error("Object with version " + std::to_string(o.Version) + " has no Id set");
      }
    }
    o.Id = ids[i];
    if (o.Uuid.empty()) {
      o.Uuid = crypto::NewUUID();
      madeUuids.insert(o.Uuid);
      ForNewer(o, [&](Object& n) { n.Uuid = o.Uuid; });
    }
    o.LatestVersion = o.context_.samePayloadNewerVersion == nullptr;
    if (o.CreateUser != nullptr) {
      o.CreateUserId = o.CreateUser->UserId;
    } else if (sessionUser) {
      o.CreateUserId = sessionUser;
    }
    // A version the system writes for a request names the acting user.
    if (sessionUser) o.UpdateUserId = sessionUser;
    if (o.CreatedAt == Time{}) {
      o.CreatedAt = now;
    } else {
      o.UpdatedAt = now;
    }
    const datamodel::Table* table = TableOf(o);
    const bool poolManaged = table != nullptr && table->Pool;
    if (o.Pool != nullptr) {
      if (!poolManaged) throw ErrObjecttypeHasNoPoolManagement().Objecttype(o.ObjecttypeName());
      o.PoolId = o.Pool->Id;
    } else {
      if (poolManaged) throw ErrObjecttypeHasPoolManagement().Objecttype(o.ObjecttypeName());
      o.PoolId.reset();
    }
    if (o.Owner == nullptr) throw ErrObjectNeedsOwner().Object(o.StringShort());
    o.OwnerUserId = o.Owner->UserId;
    o.OwnerGroupId = o.Owner->GroupId;
  }
  // System object ids drawn just now: no stored row can name them yet.
  std::set<int64_t> drawnSids;
  for (size_t t = 2; t < takes.size(); ++t) {
    const std::string& name = takes[t].Name;
    const std::vector<int64_t>& numbers = takes[t].Ids;
    const std::vector<Object*>& need = seqs.at(name).need;
    const bool sys = name == "object.system_object_id";
    if (sys) drawnSids.insert(numbers.begin(), numbers.end());
    for (size_t k = 0; k < need.size(); ++k) {
      Object& o = *need[k];
      auto set = [&](Object& x) { (sys ? x.SystemObjectId : x.ObjectId) = numbers[k]; };
      set(o);
      ForNewer(o, set);
    }
  }

  // Collection.
  std::vector<std::shared_ptr<Value>> values;
  std::vector<int64_t> sids;
  // The system ids that stored term, unique and system tag rows may name.
  std::vector<int64_t> storedSids;
  std::vector<std::string> uuids;
  ObjectTerms terms;
  ObjectUniques uniques;
  std::vector<int64_t> otherViolating;
  CustomValueMap custom;
  acl::RightListMap rights;
  std::vector<ObjectTag*> tags;
  for (size_t i = 0; i < fresh.size(); ++i) {
    Object& o = *fresh[i];
    events.Add(
        NewEvent(o.Version == 1 ? event::OBJECT_INSERT : event::OBJECT_UPDATE, o, instanceUuid));
    queuer.Add(o, "index");
    const std::vector<std::shared_ptr<Value>>& rows = rowsOf[i];
    // Links to objects of this save see their numbers only now.
    for (const auto& v : rows) {
      v->ObjectId = o.Id;
      v->SyncLinked();
    }
    if (o.LatestVersion) {
      if (!skipTerms) terms.AddObject(o, rows);
      ObjectUniques own = ObjectUniquesOf(ctx, o, sc);
      uniques.insert(uniques.end(), own.begin(), own.end());
      if (o.CurrentObject != nullptr) {
        for (int64_t sid : OtherUniqueKeyViolatingSystemIds(o.CurrentObject->SystemTags)) {
          otherViolating.push_back(sid);
        }
      }
    }
    for (const auto& v : rows) {
      if (v->Type == datamodel::types::ValueType::kCustom) custom.Add(v);
    }
    values.insert(values.end(), rows.begin(), rows.end());
    sids.push_back(o.SystemObjectId);
    if (!drawnSids.contains(o.SystemObjectId)) storedSids.push_back(o.SystemObjectId);
    if (!madeUuids.contains(o.Uuid)) uuids.push_back(o.Uuid);
    // The row id is new, so no stored right names it: an empty list has
    // nothing to replace.
    if (!o.RightList.empty()) rights[o.Id] = o.RightList;
    for (const auto& t : o.Tags) {
      t->ObjectId = o.Id;
      tags.push_back(t.get());
    }
  }
  progress.Mark("prep objects");

  // Writing.
  try {
    custom.Sync(tx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to sync custom data");
  }
  if (!olderIds.empty()) {
    try {
      ExecIds(tx, "UPDATE \"object\" SET updated_at = ?, latest_version = FALSE WHERE id IN ?",
              olderIds, {now});
    } catch (const std::exception& e) {
      throw base::Wrap(e, "ObjectList.Save[UPDATE]");
    }
    progress.Mark(std::to_string(olderIds.size()) + " UPDATE objects");
  }
  try {
    std::vector<Object*> rowsOut(fresh.begin(), fresh.end());
    tx.InsertBulk("object", rowsOut);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjectList.Save[INSERT-objects]");
  }
  progress.Mark(std::to_string(fresh.size()) + " INSERT objects");
  try {
    InsertValueRows(tx, values, takes[1].Ids);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjectList.Save[INSERT-values]");
  }
  progress.Mark(std::to_string(values.size()) + " values");

  if (!skipTerms) {
    try {
      ExecIds(tx, "DELETE FROM object_term WHERE system_object_id IN ?", storedSids);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Sync: Unable to delete existing object_term");
    }
    try {
      // The term rows join the save's own index rows: one write for both.
      terms.Sync(tx, sc, &queuer);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to sync terms");
    }
  }

  if (!sc.SkipConstraints) {
    CheckUnique(tx, uniques);
    try {
      ExecIds(tx, "DELETE FROM object_unique WHERE system_object_id IN ?", storedSids);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to delete existing object_unique");
    }
    InsertUniques(tx, uniques, true);
  }
  try {
    tx.InsertBulk("object_tag", tags);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjectList.Save[INSERT-tags]");
  }
  try {
    ExecIds(tx, "DELETE FROM object_system_tag WHERE system_object_id IN ?", storedSids);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to delete existing object_system_tag");
  }
  if (!otherViolating.empty()) {
    try {
      ExecIds(tx, "DELETE FROM object_system_tag WHERE system_tag = 1 AND system_object_id IN ?",
              otherViolating);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to delete existing object_system_tag");
    }
    std::vector<int64_t> both = sids;
    both.insert(both.end(), otherViolating.begin(), otherViolating.end());
    SystemTags found;
    try {
      found = LoadUniqueKeyViolations(tx, both);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to load unique key violations");
    }
    try {
      object::Save(tx, found);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to save unique key violations");
    }
    // Queued whatever SkipIndex says: their tags changed.
    ForIdChunks(tx, otherViolating,
                [&](const std::vector<int64_t>& part) { IndexSystemObjectIds(tx, part); });
  }
  try {
    rights.saveType(tx, acl::kTargetObject);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjectList.Save[Insert ACL]");
  }
  try {
    ExecIds(tx,
            "UPDATE \"value\" SET linked_version = 1 WHERE linked_version IS NULL AND "
            "linked_system_object_id IN ?",
            sids);
    progress.Mark("sids updated");
    ResolveUuidLinks(tx, uuids);
    progress.Mark("uuids updated");
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjectList.Save[UPDATE-linked]");
  }
  finish();
}

}  // namespace vyro::object
