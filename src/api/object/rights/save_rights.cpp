#include "api/object/rights/save_rights.h"

#include <string>
#include <string_view>

#include "api/acl/errors.h"
#include "api/datamodel/datamodel.h"
#include "api/object/rights/object_rights.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"

namespace vyro::object {

namespace {
namespace save_rights_ {

// The saving user as each step needs it.
struct Saver {
  const global::Context& ctx;
  const user::User& user;
  acl::Who who;
};

[[noreturn]] void refuse(const Object& o, std::string_view right) {
  throw verrors::ObjectInsufficientRights()
      .Right(std::string(right))
      .SystemObjectID(o.SystemObjectId);
}

int64_t objecttypeId(const Object& o) {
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
  if (!has(s, stored == nullptr ? o : *stored, c)) refuse(o, c.RightName);
}

void owner(const Saver& s, const Object& o) {
  const Object* stored = o.CurrentObject.get();
  bool needed = false;
  if (stored == nullptr) {
    needed = o.Owner != nullptr && !o.Owner->MatchesWho(s.who);
  } else if (o.Owner == nullptr || stored->Owner == nullptr) {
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
  if (o.CurrentObject == nullptr || !o.RightListSent) return;
  if (!has(s, *o.CurrentObject, check("acl"))) refuse(o, "acl");
}

// In the order they run; the file rights of the values join at the end
// once files are part of objects.
using Step = void (*)(const Saver&, const Object&);
constexpr Step kSteps[] = {creator, createOrWrite, owner, poolMove, aclChange};

}  // namespace save_rights_
}  // namespace

void CheckSaveRights(const global::Context& ctx, const ObjectList& list) {
  const user::Session* session = user::SessionFromContext(ctx);
  if (session == nullptr || session->User == nullptr) throw acl::ErrAuthSessRequired();
  const save_rights_::Saver saver{ctx, *session->User, session->User->Who()};
  for (const auto& o : list) {
    for (save_rights_::Step step : save_rights_::kSteps) step(saver, *o);
  }
}

}  // namespace vyro::object
