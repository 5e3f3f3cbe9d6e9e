/*
 * Turns the posted list into silence or an exception: checkSaveRights takes the user from the
 * session, packs it into a Saver and runs the functions of kSteps over one object after the other.
 * A step returns when it has no objection and throws otherwise, so no results are collected. The
 * steps compare the posted object with CurrentObject, and a null CurrentObject is what marks an
 * object as new. Which of the two is handed to HasRight matters, because a right may hold on one
 * and not on the other.
 */
#include "api/object/rights/save_rights.h"

#include <string>
#include <string_view>

#include "api/acl/errors.h"
#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/object_files.h"
#include "api/object/model/value.h"
#include "api/object/rights/file_rights.h"
#include "api/object/rights/object_rights.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"

namespace vyro::object {

namespace {
namespace save_rights_ {

// The saving user as each step needs it; the transaction the download
// rights of linked files are read in (none: no file can be linked).
struct Saver {
  // ctx and user are borrowed, so a Saver must not outlive the checkSaveRights call that builds
  // it.
  const global::Context& ctx;
  const user::User& user;
  acl::Who who;
  database::Tx* tx = nullptr;
};

[[noreturn]] void refuse(const Object& o, std::string_view right) {
  throw verrors::ObjectInsufficientRights()
      .Right(std::string(right))
      .SystemObjectID(o.SystemObjectId);
}

int64_t objecttypeId(const Object& o) {
  // The mask's table wins over the object's own type; TableApiId is the last resort when neither
  // is at hand.
  if (const datamodel::Mask* m = o.Mask(); m != nullptr && m->Table != nullptr) {
    return m->Table->ApiId;
  }
  return o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
}

right::Check check(std::string_view name) {
  right::Check c;
  c.RightName = std::string(name);
  return c;
}

bool has(const Saver& s, const Object& on, const right::Check& c) {
  return HasRight(s.ctx, &on, &s.who, c);
}

void creator(const Saver& s, const Object& o) {
  if (o.CreateUser != nullptr && !s.user.IsSystemRoot()) {
    refuse(o, "system.root for _create_user");
  }
}

void createOrWrite(const Saver& s, const Object& o) {
  const Object* stored = o.CurrentObject.get();
  right::Check c = check(stored == nullptr ? "create" : "write");
  c.ObjecttypeId = objecttypeId(o);
  // A new object can only be judged by its posted self. For a stored one the stored version
  // decides, so rights that would come with the posted pool or owner do not count for "write".
  if (!has(s, stored == nullptr ? o : *stored, c)) refuse(o, c.RightName);
}

void owner(const Saver& s, const Object& o) {
  const Object* stored = o.CurrentObject.get();
  bool needed = false;
  if (stored == nullptr) {
    needed = o.Owner != nullptr && !o.Owner->MatchesWho(s.who);
  } else if (o.Owner == nullptr || stored->Owner == nullptr) {
    // At least one owner is null here, so the pointers differ exactly when one side has an owner
    // and the other has none; two null owners need no right.
    needed = o.Owner != stored->Owner;
  } else {
    needed = !o.Owner->Equals(stored->Owner.get());
  }
  if (!needed) return;
  right::Check c = check("change_owner");
  c.ObjecttypeId = objecttypeId(o);
  if (!has(s, o, c)) refuse(o, "change_owner");
}

void poolMove(const Saver& s, const Object& o) {
  if (o.Pool == nullptr) return;
  // The root of the pool tree holds no objects, not even root's.
  if (!o.Pool->IdParent) refuse(o, "link");
  const Object* stored = o.CurrentObject.get();
  const pool::Pool* old = stored != nullptr ? stored->Pool.get() : nullptr;
  // Moving from pool 10 to 11 asks for "link" on 11 and "unlink" on 10. A stored version without a
  // pool leaves old null, which is not a move and asks for neither.
  const bool moved = old != nullptr && old->Id != o.Pool->Id;
  if (stored == nullptr || moved) {
    right::Check link = check("link");
    link.PoolId = o.Pool->Id;
    if (!has(s, o, link)) refuse(o, "link");
  }
  if (moved) {
    right::Check unlink = check("unlink");
    unlink.PoolId = old->Id;
    if (!has(s, *stored, unlink)) refuse(o, "unlink");
  }
}

void aclChange(const Saver& s, const Object& o) {
  // New objects return here, so an ACL posted with them needs no "acl".
  if (o.CurrentObject == nullptr || !o.RightListSent) return;
  if (!has(s, *o.CurrentObject, check("acl"))) refuse(o, "acl");
}

// Whether the saver may download the file; a failure denies.
bool mayDownload(const Saver& s, const baseconfig::File& f) {
  if (s.tx == nullptr) return false;
  // Panic has its own handler ahead of the general one, so that it reaches the caller instead of
  // counting as a denial.
  try {
    return AccessFile(*s.tx, f, FileVersionText(f));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Per column with new or removed files: removing needs "asset_upload" with
// update and remove; a new file must be an original (a produced original
// comes with its ancestors in the same value), downloadable by the saver,
// and within the saver's "asset_upload" for its size and class.
void files(const Saver& s, const Object& o) {
  Object& posted = const_cast<Object&>(o);
  const FilesByColumnApiId now = FilesByColumnApiId::Of(&posted);
  const FilesByColumnApiId before = FilesByColumnApiId::Of(o.CurrentObject.get());
  for (const auto& [column, diff] : before.Diff(now)) {
    if (diff.New.empty() && diff.Removed.empty()) continue;
    const auto old = before.Columns.find(column);
    for (int64_t id : diff.Removed) {
      // The removed file is gone from the posted value, so its class is looked up in the stored
      // one.
      const FileCol* fc = old != before.Columns.end() ? old->second.ById(id) : nullptr;
      right::Check c = check("asset_upload");
      c.ColumnApiId = column;
      if (fc != nullptr && fc->File != nullptr) c.Class = fc->File->Class;
      c.AllowUpdateAndRemove = true;
      if (!has(s, o, c)) refuse(o, "asset_upload");
    }
    const auto posted = now.Columns.find(column);
    for (int64_t id : diff.New) {
      const FileCol* fc = posted != now.Columns.end() ? posted->second.ById(id) : nullptr;
      if (fc == nullptr || fc->File == nullptr) continue;
      const baseconfig::File& f = *fc->File;
      if (!f.VersionName.empty() && (f.Parent || f.IdParent)) {
        refuse(o, "<link version not allowed>");
      }
      // The walk follows Parent to the top: with file 30 made from 20 and 20 from 10, both 20 and
      // 10 have to be among the files of the same value.
      for (const baseconfig::File* p = f.Parent.get(); p != nullptr; p = p->Parent.get()) {
        if (fc->Value == nullptr || fc->Value->Files.ById(p->Id) == nullptr) {
          throw acl::ErrProducedVersionOrphan().Name(f.Filename);
        }
      }
      if (!mayDownload(s, f)) refuse(o, base::Sprintf("%s file: %d", "asset_download", f.Id));
      right::Check c = check("asset_upload");
      c.ColumnApiId = column;
      c.Size = f.Filesize;
      c.Class = f.Class;
      if (!has(s, o, c)) refuse(o, "asset_upload");
    }
  }
}

// In the order they run.
using Step = void (*)(const Saver&, const Object&);
// The order decides which right a refusal names: with a posted creator and a missing "create", the
// creator is reported.
constexpr Step kSteps[] = {creator, createOrWrite, owner, poolMove, aclChange, files};

}  // namespace save_rights_

}  // namespace

namespace {

void checkSaveRights(const global::Context& ctx, const ObjectList& list, database::Tx* tx) {
  const user::Session* session = user::SessionFromContext(ctx);
  // This comes ahead of the loop, so even an empty list throws without a session user.
  if (session == nullptr || session->User == nullptr) throw acl::ErrAuthSessRequired();
  const save_rights_::Saver saver{ctx, *session->User, session->User->Who(), tx};
  for (const auto& o : list) {
    for (save_rights_::Step step : save_rights_::kSteps) step(saver, *o);
  }
}

}  // namespace

void CheckSaveRights(database::Tx& tx, const ObjectList& list) {
  checkSaveRights(tx.Ctx(), list, &tx);
}

void CheckSaveRights(const global::Context& ctx, const ObjectList& list) {
  checkSaveRights(ctx, list, nullptr);
}

}  // namespace vyro::object
