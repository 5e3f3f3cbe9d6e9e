// DELETE of a file: the entry leaves its files value, the object gets a new
// version or, without a preferred file left, is marked deleted.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "api/acl/errors.h"
#include "api/collection/members.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/object/model/value.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_save.h"
#include "api/object/store/unique.h"
#include "api/objecttype/objecttype.h"
#include "api/right/right.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "api/webdav/errors.h"
#include "api/webdav/lock.h"
#include "api/webdav/resource.h"
#include "api/webdav/write.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::webdav {
namespace {

// The requester's right on the listed object, whose rights the listing
// compiled for the requester.
void RequireListedRight(const global::Context& ctx, const object::Object& o,
                        const std::string& right) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrRightRequired().Right(right);
  const acl::Who who = s->User->Who();
  right::Check check;
  check.RightName = right;
  if (!object::HasRight(ctx, &o, &who, check)) throw acl::ErrRightRequired().Right(right);
}

// The listed object that holds the file; the listing shows it through the
// requester's mask, the delete walks all of its fields.
std::shared_ptr<object::Object> ListedObject(const Resource& r) {
  const object::Object* wanted = r.objFile ? r.objFile->Object : nullptr;
  if (wanted != nullptr && r.objects != nullptr) {
    for (const auto& o : *r.objects) {
      if (o.get() != wanted) continue;
      if (o->Objecttype != nullptr && o->Objecttype->Table != nullptr) {
        o->SetMask(&o->Objecttype->Table->AllFieldsMask());
      }
      return o;
    }
  }
  throw base::Error("Unable to find the object of " + r.String());
}

// The object whose record holds the files value: the listed object, or one
// of its reverse-nested objects.
std::shared_ptr<object::Object> ValueHolder(const std::shared_ptr<object::Object>& top,
                                            object::ObjectList& reverse, object::Object* inner) {
  if (inner == nullptr || inner == top.get()) return top;
  for (const auto& o : reverse) {
    if (o.get() == inner) return o;
  }
  throw base::Error("Unable to find the object holding the file of " + top->String());
}

bool HasPreferredFile(object::Object& o) {
  // One level of linked objects, as loaded by the listing.
  vcontext::Output linked;
  linked.Values = true;
  linked.LinkedObjectOutput = std::make_shared<vcontext::Output>();
  return !object::FilesWithLinked(o, linked).Preferred().empty();
}

}  // namespace

void Delete(database::Tx& tx, const Resource& r, std::string_view token, LockHold& hold) {
  if (!r.Exists()) throw ErrNotExist();
  // The lock as it is under the database lock: one a LOCK stored since r
  // was resolved holds as well.
  hold.Take(tx.Ctx());
  const std::optional<Lock> lock = FindLock(tx, r.href);
  if (lock && !lock->MatchToken(token)) throw ErrResourceLocked();
  const collection::Collection& c = *r.LastCollection();
  std::shared_ptr<user::User> owner =
      c.OwnerUser != nullptr ? std::make_shared<user::User>(*c.OwnerUser) : nullptr;
  database::Tx ownerTx = owner != nullptr ? tx.For(user::SessionWithUser(tx.Ctx(), owner)) : tx;
  if (r.IsDir()) throw base::Error("Unable to delete directories");

  // The file's value knows its object before a walk of another mask
  // rewrites the contexts.
  object::Value* files = r.objFile ? r.objFile->Value : nullptr;
  if (files == nullptr) throw base::Error("Unable to find the files value of " + r.String());
  object::Object* inner = files->Context().Object;
  const std::shared_ptr<object::Object> top = ListedObject(r);
  RequireListedRight(tx.Ctx(), *top, "write");
  object::ObjectList reverse = top->ReverseObjects();
  const std::shared_ptr<object::Object> holder = ValueHolder(top, reverse, inner);

  // The entry at the file's position; the others keep their order.
  object::ValueFiles kept;
  bool found = false;
  for (const auto& f : files->Files) {
    if (!found && f == r.objFile->ValueFile) {
      found = true;
      continue;
    }
    kept.push_back(f);
  }
  if (!found) throw base::Error("Unable to find the file entry of " + r.String());
  files->Files = std::move(kept);
  top->SaveAsNewVersion();
  if (holder != top) holder->SaveAsNewVersion();

  object::ObjectList save{top};
  if (holder != top) save.push_back(holder);
  if (!HasPreferredFile(*top)) {
    RequireListedRight(tx.Ctx(), *top, "delete");
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const user::Session* s = user::SessionFromContext(ownerTx.Ctx());
    const std::shared_ptr<const acl::Who> by =
        s != nullptr && s->User != nullptr ? std::make_shared<acl::Who>(s->User->Who()) : nullptr;
    object::ObjectList gone{top};
    for (const auto& o : reverse) gone.push_back(o);
    for (const auto& o : gone) {
      o->DeletedAt = now;
      o->DeleteUser = by;
      o->DeleteUserId = by != nullptr ? by->UserId : std::nullopt;
    }
    collection::RemoveObjectsFromCollections(ownerTx, object::SystemObjectIds(gone));
    save = object::ObjectList{};
    for (const auto& o : gone) save.AppendUnique(o);
  }
  object::SaveContext sc;
  sc.SkipConstraints = true;
  object::Save(ownerTx, save, sc);
  // The unique rows follow the saved versions, a deleted object keeps none.
  object::ConstraintCheck(ownerTx, object::SystemObjectIds(save));
  if (lock) lock->Delete(tx);
}

}  // namespace vyro::webdav
