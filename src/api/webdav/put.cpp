// PUT: the body stored as the folder owner's file and linked to the
// objects of the upload decision; the removal of a file from its object;
// the metadata task of new objects.
#include <chrono>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "api/acl/errors.h"
#include "api/baseconfig/file.h"
#include "api/collection/collection.h"
#include "api/collection/contents/create.h"
#include "api/collection/create_object.h"
#include "api/collection/members.h"
#include "api/datamodel/datamodel.h"
#include "api/file/file.h"
#include "api/file/upload/upload.h"
#include "api/mapping/mapping.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/merge.h"
#include "api/object/model/object_files.h"
#include "api/object/model/value.h"
#include "api/object/rights/file_rights.h"
#include "api/object/rights/object_rights.h"
#include "api/object/rights/save_rights.h"
#include "api/object/store/from_metadata.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/right/right.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "api/webdav/errors.h"
#include "api/webdav/resource.h"
#include "api/webdav/upload.h"
#include "api/webdav/write.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/logging/log.h"
#include "core/tasks/tasks.h"

namespace vyro::webdav {
namespace {

using object::Object;
using object::ObjectList;

// The folder owner's session; a folder owned by a group has no owner user
// and is written as the requester alone.
global::Context OwnerContext(const global::Context& ctx, const collection::Collection& c) {
  if (c.OwnerUser == nullptr) return ctx;
  // The session gets its own copy of the user, so it does not depend on the collection staying
  // alive.
  return user::SessionWithUser(ctx, std::make_shared<user::User>(*c.OwnerUser));
}

const user::User& Requester(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
  return *s->User;
}

// The requester's right on the object (its stored state when it has one).
void RequireObjectRight(const global::Context& ctx, const Object& o, const char* right) {
  const acl::Who who = Requester(ctx).Who();
  right::Check check;
  check.RightName = right;
  // Judging the stored state keeps the pending changes from influencing the check that decides
  // whether they may be made.
  const Object* stored = o.CurrentObject != nullptr ? o.CurrentObject.get() : &o;
  if (!object::HasRight(ctx, stored, &who, check)) {
    throw acl::ErrRightRequired().Right(std::string(right));
  }
}

// The requester's upload items; none for an unlimited requester. A
// requester without any throws RightRequired "asset_upload".
acl::UploadRight RequesterUploadRight(const global::Context& ctx) {
  return database::ExecReadTX(ctx, [&](database::Tx& tx) -> acl::UploadRight {
    const acl::MatchedItems items = object::UserUploadRight(tx, Requester(ctx));
    // An empty match is not a refusal here, because a requester without the right has already left
    // through an exception. It is passed on as nullopt, meaning no limits.
    if (items.empty()) return std::nullopt;
    return std::vector<std::shared_ptr<const acl::RightItemApi>>(items.begin(), items.end());
  });
}

using Clock = std::chrono::system_clock;

const collection::Collection& Folder(const Resource& r) {
  // The path is empty when its root collection is missing or unreadable to the requester; both are
  // reported alike as not existing.
  if (r.colPath.empty()) throw ErrNotExist();
  return *r.LastCollection();
}

}  // namespace

// ---- linking

object::ObjectList linkToObject(database::Tx& tx, const global::Context& req,
                                const global::Context& bg, const Resource& r,
                                const std::shared_ptr<baseconfig::File>& file) {
  // 1.
  tx.Log().Trace().Msgf("webdav: linkToObject: %s", file->String());
  // 2.
  uploadInfo info = compileUploadInfo(tx, r);
  // 3.
  if (info.objectList.empty()) throw base::Error("Unable to link without object");
  // 4.
  info.valueFile->File = file;
  // The upload decision is compiled from the resource without knowing the file, so the file is
  // filled in here. Pointer and id are set together so that both name the same file.
  info.valueFile->Id = file->Id;
  // 5.
  std::shared_ptr<Object> top;
  int topCount = 0;
  for (const auto& o : info.objectList) {
    // Objects added on behalf of a parent do not count. One object with two auto-added ones gives
    // a count of 1 and passes; two objects without such a parent give 2 and throw, as does a count
    // of 0.
    if (o->Context().autoAddedParent != nullptr) continue;
    ++topCount;
    top = o;
  }
  if (topCount != 1) {
    throw base::Error("Unable to update/insert objects, with more than one top level object.");
  }
  // The requester's part: the folder's "create_in_collection" for a new
  // object, "write" on every object that changes.
  const collection::Collection& folder = Folder(r);
  // Put opens tx under the owner's session, so the save below is not judged by the requester's
  // rights. They are checked here for the whole list, auto-added objects included, before anything
  // is written.
  for (const auto& o : info.objectList) {
    if (o->CurrentObject != nullptr) {
      RequireObjectRight(req, *o, "write");
    } else if (!HasBagRight(folder, "create_in_collection")) {
      throw acl::ErrRightRequired().Right("create_in_collection");
    }
  }
  // 6.
  try {
    collection::contents::CreateInCollection(
        tx, info.objectList, folder.Id, false, true,
        [](database::Tx& t, const ObjectList& objects) { object::CheckSaveRights(t, objects); });
  } catch (const base::Panic&) {
    // Handlers are tried in order, so this one stands first to let a Panic through unchanged
    // instead of having it wrapped as an ordinary error.
    throw;
  } catch (const std::exception& e) {
    throw base::Error(std::string("CreateInCollection failed: ") + e.what());
  }
  // 7. Once the objects are committed.
  if (top->Version <= 1 &&
      (info.createObject->Mapping != nullptr || info.createObject->MappingStandard)) {
    // The task can outlive the resource that folder refers to, so it holds shared pointers and its
    // own copy of the owner user, not references into r.
    auto task = std::make_shared<MetadataTask>();
    task->top = top;
    task->createObject = info.createObject;
    task->file = file;
    task->collectionOwner = folder.Owner;
    task->owner =
        folder.OwnerUser != nullptr ? std::make_shared<user::User>(*folder.OwnerUser) : nullptr;
    task->mapper = PutMetadataMapper();
    task->wait = PutMetadataWait();
    // The background context is used because the work may still be waiting for the file after the
    // request has ended.
    const global::Context taskCtx = bg;
    // The task reloads the top object in transactions of its own, which can see it only after this
    // one has committed.
    tx.AfterCommit([task, taskCtx] {
      tasks::Go(taskCtx, "webdav metadata",
                [task, taskCtx](std::stop_token stop) { task->Run(taskCtx, stop); });
    });
  }
  // 8.
  return info.objectList;
}

// ---- PUT

object::ObjectList Put(const global::Context& req, const global::Context& bg, const Resource& r,
                       fileupload::Stream& body, std::string_view token) {
  // Runs on success and on failure. An exception from Close is dropped so that it neither replaces
  // the error being rethrown nor turns a finished upload into a failed one.
  const auto close = [&] {
    try {
      body.Close();
    } catch (const std::exception&) {
    }
  };
  ObjectList saved;
  try {
    // Everything that refuses the name comes before the body is stored.
    if (r.IsDir()) throw base::Error("Resource exists");
    // This tests the lock found when the request was resolved, to refuse early. The test is
    // repeated inside the write transaction on the target as it is then.
    if (r.lock && !r.lock->MatchToken(token)) throw ErrResourceLocked();
    const collection::Collection& folder = Folder(r);
    // The empty test has to come first, since front() is undefined on an empty string. A name such
    // as ".hidden" is refused.
    if (!r.displayname.empty() && r.displayname.front() == '.') throw ErrDotFilenameNotAllowed();
    const global::Context owner = OwnerContext(req, folder);

    acl::UploadParams p;
    p.ProduceVersions = true;
    p.Filename = r.displayname;
    // The upload itself runs under the owner's session, so the requester's own upload items are
    // handed over explicitly.
    p.UploadRight = RequesterUploadRight(req);
    p.Priority = filequeue::kPrioritySynchronous;
    // The body is stored before the write transaction opens, so a slow transfer does not keep that
    // transaction open.
    const std::shared_ptr<baseconfig::File> file = fileupload::NewUpload(owner, body, std::move(p));

    // The name as it is now: a file stored under it since the request
    // began is replaced as well, and a failure keeps the one there.
    LockHold hold;
    // hold is declared outside the callback and therefore lives until the transaction has ended.
    database::ExecWriteTX(owner, [&](database::Tx& tx) {
      // Resolving and deleting go through the requester's view, while linking writes through tx as
      // the owner.
      database::Tx asRequester = tx.For(req);
      Resource target = NewResourceFromPath(asRequester, r.href, Reading::kWrite);
      if (target.IsFile()) {
        Delete(asRequester, target, token, hold);
        // The old target still describes the deleted file, so the path is resolved again. If the
        // name is still taken after that, the next check throws.
        target = NewResourceFromPath(asRequester, r.href, Reading::kWrite);
      }
      if (target.Exists()) throw base::Error("Resource exists");
      // Locks are looked up by href, so a name that has no resource yet can carry one too.
      if (target.lock && !target.lock->MatchToken(token)) throw ErrResourceLocked();
      // For a new name the resolution may have listed just the files of that name. Comparing
      // siblings needs the complete listing, so it is loaded here.
      if (ComparesSiblings(tx, target)) target.loadChildren(asRequester, Reading::kWrite);
      saved = linkToObject(tx, req, bg, target, file);
    });
  } catch (...) {
    close();
    throw;
  }
  close();
  return saved;
}

// ---- metadata

MetadataMapper& PutMetadataMapper() {
  // The mapper is handed out by reference, so assigning to the result replaces this default.
  // linkToObject reads it when it sets up a task.
  static MetadataMapper mapper = [](database::Tx& tx, baseconfig::File& file,
                                    const mapping::Mapping& m, const datamodel::Mask& mask) {
    return object::ObjectFromMetadata(tx, file, m, mask);
  };
  return mapper;
}

MetadataWait& PutMetadataWait() {
  static MetadataWait wait;
  return wait;
}

void MetadataTask::Run(const global::Context& bg, std::stop_token stop) const {
  try {
    // The upload is already committed when this runs, so a failure is logged and costs the
    // metadata, not the stored file or its objects.
    RunSteps(bg, stop);
  } catch (const std::exception& e) {
    global::Log(bg).Error().Msgf("Unable to map metadata from file: %s", std::string(e.what()));
  } catch (...) {
    global::Log(bg).Error().Msg("Unable to map metadata from file: unknown failure");
  }
}

void MetadataTask::RunSteps(const global::Context& bg, std::stop_token stop) const {
  // 1.
  if (top == nullptr || top->Version > 1 || createObject == nullptr ||
      createObject->Mask == nullptr) {
    return;
  }
  // 2.
  std::shared_ptr<const mapping::Mapping> m = createObject->Mapping;
  // A mapping set explicitly wins; the standard one is compiled only in its absence. With neither,
  // the task ends without writing.
  if (m == nullptr && createObject->MappingStandard) m = top->CompileMappingImageImport();
  if (m == nullptr) return;
  // The writes are the owner's, as the upload was.
  const global::Context ctx = owner != nullptr ? user::SessionWithUser(bg, owner) : bg;

  // 3.
  std::shared_ptr<baseconfig::File> f = file;
  // Polls until the file reaches a final status or the rounds run out; 10 rounds of 2 seconds wait
  // about 20 seconds. The mapping goes ahead in each of these cases, also after "error" or with
  // the file still in progress.
  for (int round = 0; round < wait.rounds; ++round) {
    if (f->Status == "done" || f->Status == "error") break;
    // A stop request is noticed between sleeps, so it can take one interval to act. Leaving here
    // writes no metadata.
    if (stop.stop_requested()) return;
    std::this_thread::sleep_for(wait.interval);
    // Each round opens a new read transaction, so that it can see a status committed since the
    // last one.
    f = database::ExecReadTX(ctx,
                             [&](database::Tx& tx) { return file::LoadByIdContext(tx, file->Id); });
  }

  // 4.
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    ObjectList reloaded;
    std::shared_ptr<Object> loadable = top->LoadableCopy();
    if (loadable == nullptr) throw base::Error("the new object cannot be loaded");
    reloaded.push_back(loadable);
    // With its values: the next version holds them all, the uploaded
    // file among them.
    object::LoadContext lc;
    lc.MaxDepth = 1;
    lc.Values = true;
    lc.Mask = createObject->Mask;
    object::Load(tx, reloaded, lc);
    // The object may have been removed while the task waited. Throwing leaves the transaction
    // without writes and ends in the log entry of Run.
    if (reloaded.empty()) throw base::Error("the new object is gone");
    const std::shared_ptr<Object> o = reloaded[0];

    const std::shared_ptr<Object> meta = mapper(tx, *f, *m, *createObject->Mask);
    if (meta == nullptr) return;
    ObjectList created;
    std::map<std::string, std::shared_ptr<Object>> byContent;
    for (object::Value* v : object::LinkedObjectValues(*meta)) {
      const std::shared_ptr<Object> linked = v->LinkedObject;
      // Linked objects that the mapper did not mark as created stay linked as they are; the steps
      // below prepare new ones for their first save.
      if (linked == nullptr || !linked->MappedMetadataCreated) continue;
      linked->Version = 1;
      linked->Owner = collectionOwner;
      const datamodel::Table* table =
          linked->Objecttype != nullptr ? linked->Objecttype->Table : nullptr;
      if (table != nullptr && table->Pool) {
        // PoolID is the default, and an entry for the linking field overrides it. With PoolID 5
        // and an entry of 9 for one field, that field's object goes to pool 9 and the others to 5.
        // With neither, the pool is left alone.
        std::optional<int64_t> poolId = createObject->PoolID;
        const datamodel::Field* field = v->context_.Field;
        if (field != nullptr) {
          const auto it =
              createObject->LinkedObjectPoolIDs.find(field->FullApiNameWithoutTableName());
          if (it != createObject->LinkedObjectPoolIDs.end()) poolId = it->second;
        }
        if (poolId) {
          pool::PoolList pools;
          auto p = std::make_shared<pool::Pool>();
          p->Id = *poolId;
          pools.push_back(p);
          pool::LoadFromCache(tx.Ctx(), pools);
          linked->Pool = pools[0];
        }
      }
      const std::string content = object::CompileUniqueString(tx.Ctx(), *linked);
      // Linked objects with equal content are saved once. If two values both link a new "sea", the
      // first object is kept and the second value is pointed at it, which avoids a duplicate.
      const auto [it, fresh] = byContent.emplace(content, linked);
      if (!fresh) {
        v->LinkedObject = it->second;
        continue;
      }
      linked->CreateUser = o->CreateUser;
      linked->CreateUserId = o->CreateUserId;
      created.push_back(linked);
    }
    // The linked objects are saved before the object that refers to them. Both saves share this
    // transaction, so a failure in the second does not leave the first behind.
    if (!created.empty()) object::Save(tx, created, object::SaveContext{false, true});
    object::MergeRecord(tx.Ctx(), *meta, *o);
    o->SaveAsNewVersion();
    // The merge combines the record of o with the mapped values in meta, so the new version takes
    // its record from there.
    o->Record = meta->Record;
    ObjectList one{o};
    object::Save(tx, one, object::SaveContext{false, true});
  });
}

}  // namespace vyro::webdav
