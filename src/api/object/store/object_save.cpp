#include "api/object/store/object_save.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "api/acl/right_store.h"
#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/terms.h"
#include "api/object/model/errors.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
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
#include "db/filequeue/filequeue.h"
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

// What one save writes, gathered before the first statement, and the steps
// that write it. Each step runs one concern; Save names it once where it
// calls it, so that a failure says which step failed.
struct SaveRun {
  SaveRun(database::Tx& t, ObjectList& l, const SaveContext& s)
      : tx(t), ctx(t.Ctx()), list(l), sc(s), progress(t) {}

  database::Tx& tx;
  const global::Context& ctx;
  ObjectList& list;
  const SaveContext& sc;
  const Progress progress;
  std::string instanceUuid;
  Time now{};
  bool skipTerms = false;

  queue::IndexQueuer queuer = queue::NewIndexQueuer();
  event::EventList deleteEvents;
  event::EventList events;

  // New rows, with their value rows in the same order.
  std::vector<Object*> fresh;
  std::vector<std::vector<std::shared_ptr<Value>>> rowsOf;
  int64_t valueCount = 0;

  // Identity: the sequences drawn from, object.id and value.id first.
  struct SeqKey {
    int64_t max = 0;
    std::vector<Object*> need;
  };
  std::map<std::string, SeqKey> seqs;
  std::vector<sequence::Take> takes;
  std::vector<int64_t> olderIds;
  // UUIDs made just now: no link can name them yet.
  std::set<std::string> madeUuids;
  // System object ids drawn just now: no stored row can name them yet.
  std::set<int64_t> drawnSids;

  // What the writing steps write.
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
};

// Rows already present: deletion marks and other in-place changes, each
// updated under its own id.
void updatePresentRows(SaveRun& run) {
  std::vector<int64_t> deletedSids;
  for (const auto& op : run.list) {
    Object& o = *op;
    if (o.Id == 0) {
      run.fresh.push_back(&o);
      continue;
    }
    if (o.DeletedAt) {
      run.deleteEvents.Add(NewEvent(event::OBJECT_DELETE, o, run.instanceUuid));
      deletedSids.push_back(o.SystemObjectId);
    } else {
      o.UpdatedAt = run.now;
    }
    base::WithContext("Error updating object " + std::to_string(o.Id),
                      [&] { run.tx.Update("object", o); });
    run.queuer.Add(o, "index");
  }
  if (deletedSids.empty()) return;
  base::WithContext("Error deleting unique object terms", [&] {
    ExecIds(run.tx, "DELETE FROM object_unique WHERE system_object_id IN ?", deletedSids);
  });
}

// The value rows come first, so that their ids are counted for the
// sequence step; they learn their object's id below.
void readValueRows(SaveRun& run) {
  run.rowsOf.resize(run.fresh.size());
  for (size_t i = 0; i < run.fresh.size(); ++i) {
    run.rowsOf[i] = run.fresh[i]->GetValues(run.ctx);
    run.valueCount += static_cast<int64_t>(run.rowsOf[i].size());
  }
}

// The numbers of all sequences the new rows draw from are taken in one
// step: on PostgreSQL each step is a commit of its own. Given numbers raise
// their sequence before new ones are drawn from it, so new numbers are
// always above those given in the same save.
void drawNumbers(SaveRun& run) {
  for (Object* op : run.fresh) {
    Object& o = *op;
    if (o.Version != 1) continue;
    SaveRun::SeqKey& table = run.seqs["object.table_id." + std::to_string(o.TableApiId)];
    if (o.ObjectId != 0) {
      table.max = std::max(table.max, o.ObjectId);
    } else {
      table.need.push_back(&o);
    }
    SaveRun::SeqKey& sys = run.seqs["object.system_object_id"];
    if (o.SystemObjectId != 0) {
      sys.max = std::max(sys.max, o.SystemObjectId);
    } else {
      sys.need.push_back(&o);
    }
  }
  run.takes.reserve(2 + run.seqs.size());
  run.takes.push_back({"object.id", static_cast<int64_t>(run.fresh.size()), 0, {}});
  run.takes.push_back({"value.id", run.valueCount, 0, {}});
  for (const auto& [name, key] : run.seqs) {
    if (key.max != 0 || !key.need.empty()) {
      run.takes.push_back({name, static_cast<int64_t>(key.need.size()), key.max, {}});
    }
  }
  sequence::GetNewIds(run.tx, run.takes);
}

// Identity: row ids, UUIDs, users, times, pool and owner of the new rows,
// then the drawn object and system object ids. A row the save cannot write
// throws its typed error unwrapped.
void assignIdentity(SaveRun& run) {
  const std::vector<int64_t>& ids = run.takes.front().Ids;
  const user::Session* session = user::SessionFromContext(run.ctx);
  const std::optional<int64_t> sessionUser =
      session != nullptr && session->UserId > 0 ? std::optional(session->UserId) : std::nullopt;
  for (size_t i = 0; i < run.fresh.size(); ++i) {
    Object& o = *run.fresh[i];
    if (o.Version != 1) {
      if (o.CurrentObject == nullptr) {
        throw base::Error("Object with version " + std::to_string(o.Version) +
                          " has no current object");
      }
      if (o.CurrentObject->Id >= 1) {
        run.olderIds.push_back(o.CurrentObject->Id);
      } else if (o.CurrentObject->context_.samePayloadNewerVersion == nullptr) {
        throw base::Error("Object with version " + std::to_string(o.Version) + " has no Id set");
      }
    }
    o.Id = ids[i];
    if (o.Uuid.empty()) {
      o.Uuid = crypto::NewUUID();
      run.madeUuids.insert(o.Uuid);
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
      o.CreatedAt = run.now;
    } else {
      o.UpdatedAt = run.now;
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
  for (size_t t = 2; t < run.takes.size(); ++t) {
    const std::string& name = run.takes[t].Name;
    const std::vector<int64_t>& numbers = run.takes[t].Ids;
    const std::vector<Object*>& need = run.seqs.at(name).need;
    const bool sys = name == "object.system_object_id";
    if (sys) run.drawnSids.insert(numbers.begin(), numbers.end());
    for (size_t k = 0; k < need.size(); ++k) {
      Object& o = *need[k];
      auto set = [&](Object& x) { (sys ? x.SystemObjectId : x.ObjectId) = numbers[k]; };
      set(o);
      ForNewer(o, set);
    }
  }
}

// Gathers what the writing steps write: events and index rows, values,
// terms, uniques, custom data, ACL rows and tags of the new rows.
void collectRows(SaveRun& run) {
  for (size_t i = 0; i < run.fresh.size(); ++i) {
    Object& o = *run.fresh[i];
    run.events.Add(NewEvent(o.Version == 1 ? event::OBJECT_INSERT : event::OBJECT_UPDATE, o,
                            run.instanceUuid));
    run.queuer.Add(o, "index");
    const std::vector<std::shared_ptr<Value>>& rows = run.rowsOf[i];
    // Links to objects of this save see their numbers only now.
    for (const auto& v : rows) {
      v->ObjectId = o.Id;
      v->SyncLinked();
    }
    if (o.LatestVersion) {
      if (!run.skipTerms) run.terms.AddObject(o, rows);
      ObjectUniques own = ObjectUniquesOf(run.ctx, o, run.sc);
      run.uniques.insert(run.uniques.end(), own.begin(), own.end());
      if (o.CurrentObject != nullptr) {
        for (int64_t sid : OtherUniqueKeyViolatingSystemIds(o.CurrentObject->SystemTags)) {
          run.otherViolating.push_back(sid);
        }
      }
    }
    for (const auto& v : rows) {
      if (v->Type == datamodel::types::ValueType::kCustom) run.custom.Add(v);
    }
    run.values.insert(run.values.end(), rows.begin(), rows.end());
    run.sids.push_back(o.SystemObjectId);
    if (!run.drawnSids.contains(o.SystemObjectId)) run.storedSids.push_back(o.SystemObjectId);
    if (!run.madeUuids.contains(o.Uuid)) run.uuids.push_back(o.Uuid);
    // The row id is new, so no stored right names it: an empty list has
    // nothing to replace.
    if (!o.RightList.empty()) run.rights[o.Id] = o.RightList;
    for (const auto& t : o.Tags) {
      t->ObjectId = o.Id;
      run.tags.push_back(t.get());
    }
  }
  run.progress.Mark("prep objects");
}

// The versions the new rows replace lose their latest mark.
void retireOlderVersions(SaveRun& run) {
  ExecIds(run.tx, "UPDATE \"object\" SET updated_at = ?, latest_version = FALSE WHERE id IN ?",
          run.olderIds, {run.now});
  run.progress.Mark(std::to_string(run.olderIds.size()) + " UPDATE objects");
}

void insertObjects(SaveRun& run) {
  std::vector<Object*> rowsOut(run.fresh.begin(), run.fresh.end());
  run.tx.InsertBulk("object", rowsOut);
  run.progress.Mark(std::to_string(run.fresh.size()) + " INSERT objects");
}

void insertValues(SaveRun& run) {
  InsertValueRows(run.tx, run.values, run.takes[1].Ids);
  run.progress.Mark(std::to_string(run.values.size()) + " values");
}

// The stored rows that the replaced versions' system ids hold in table.
void deleteStored(SaveRun& run, std::string_view stmt) { ExecIds(run.tx, stmt, run.storedSids); }

// The unique key violations of the other objects whose keys the replaced
// versions held: their system tags are found again and saved, and they are
// queued whatever SkipIndex says, since their tags changed.
void recheckOtherViolations(SaveRun& run) {
  base::WithContext("Unable to delete existing object_system_tag", [&] {
    ExecIds(run.tx, "DELETE FROM object_system_tag WHERE system_tag = 1 AND system_object_id IN ?",
            run.otherViolating);
  });
  std::vector<int64_t> both = run.sids;
  both.insert(both.end(), run.otherViolating.begin(), run.otherViolating.end());
  const SystemTags found = base::WithContext("Unable to load unique key violations",
                                             [&] { return LoadUniqueKeyViolations(run.tx, both); });
  base::WithContext("Unable to save unique key violations", [&] { object::Save(run.tx, found); });
  ForIdChunks(run.tx, run.otherViolating,
              [&](const std::vector<int64_t>& part) { IndexSystemObjectIds(run.tx, part); });
}

// Links saved with a version to come or by UUID alone take their numbers.
void resolveLinks(SaveRun& run) {
  ExecIds(run.tx,
          "UPDATE \"value\" SET linked_version = 1 WHERE linked_version IS NULL AND "
          "linked_system_object_id IN ?",
          run.sids);
  run.progress.Mark("sids updated");
  ResolveUuidLinks(run.tx, run.uuids);
  run.progress.Mark("uuids updated");
}

// The end of the save, run only when every step before succeeded: the
// index rows of the saved objects and their dependents, then the events.
void queueAndEvents(SaveRun& run) {
  if (!run.sc.SkipIndex) {
    // The objects whose documents show the saved ones are found over the
    // values just written.
    base::WithContext("Indexing dependent objects failed",
                      [&] { IndexDependentObjects(run.tx, run.list); });
    run.queuer.Save(run.tx);
  }
  // Every holder of a file that produces versions has its versions made
  // again for it: one "sync" row per object and file, also without index.
  filequeue::FileQueues files;
  for (const auto& o : run.list) {
    if (o == nullptr) continue;
    for (const ObjectFile& f : Files(*o)) {
      if (f.File != nullptr && f.File->ProduceVersions) {
        files.AddIDs({f.File->Id}, "sync", filequeue::kPriorityNormal);
      }
    }
  }
  files.Save(run.tx);
  event::EventList all;
  all.Reserve(run.deleteEvents.Size() + run.events.Size());
  for (const auto& ev : run.deleteEvents) all.Add(ev);
  for (const auto& ev : run.events) all.Add(ev);
  base::WithContext("ObjectList.Save[Events]", [&] { all.Save(run.tx); });
}

}  // namespace

void Save(database::Tx& tx, ObjectList& list, const SaveContext& sc) {
  SaveRun run(tx, list, sc);
  const auto* sysConf = run.ctx.Find(systemconfig::kSystemConfigKey);
  run.instanceUuid = sysConf != nullptr ? sysConf->UUID : "";
  run.now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  run.skipTerms = global::G().Config.Vyro.Debug.SkipTerms;

  updatePresentRows(run);
  if (run.fresh.empty()) {
    queueAndEvents(run);
    return;
  }
  base::WithContext("ObjectList.Save[VALUES]", [&] { readValueRows(run); });
  base::WithContext("Failed to get new object sequence", [&] { drawNumbers(run); });
  assignIdentity(run);
  collectRows(run);

  base::WithContext("Unable to sync custom data", [&] { run.custom.Sync(tx); });
  if (!run.olderIds.empty()) {
    base::WithContext("ObjectList.Save[UPDATE]", [&] { retireOlderVersions(run); });
  }
  base::WithContext("ObjectList.Save[INSERT-objects]", [&] { insertObjects(run); });
  base::WithContext("ObjectList.Save[INSERT-values]", [&] { insertValues(run); });
  if (!run.skipTerms) {
    base::WithContext("Sync: Unable to delete existing object_term", [&] {
      deleteStored(run, "DELETE FROM object_term WHERE system_object_id IN ?");
    });
    // The term rows join the save's own index rows: one write for both.
    base::WithContext("Unable to sync terms", [&] { run.terms.Sync(tx, sc, &run.queuer); });
  }
  if (!sc.SkipConstraints) {
    CheckUnique(tx, run.uniques);
    base::WithContext("Unable to delete existing object_unique", [&] {
      deleteStored(run, "DELETE FROM object_unique WHERE system_object_id IN ?");
    });
    InsertUniques(tx, run.uniques, true);
  }
  base::WithContext("ObjectList.Save[INSERT-tags]", [&] { tx.InsertBulk("object_tag", run.tags); });
  base::WithContext("Unable to delete existing object_system_tag", [&] {
    deleteStored(run, "DELETE FROM object_system_tag WHERE system_object_id IN ?");
  });
  if (!run.otherViolating.empty()) recheckOtherViolations(run);
  base::WithContext("ObjectList.Save[Insert ACL]",
                    [&] { run.rights.saveType(tx, acl::kTargetObject); });
  base::WithContext("ObjectList.Save[UPDATE-linked]", [&] { resolveLinks(run); });
  queueAndEvents(run);
}

}  // namespace vyro::object
