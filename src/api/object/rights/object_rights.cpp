/*
 * Gathers the ACL rows that reach an object and answers questions about rights from them.
 * CompileRightList returns the rows but does not store them; the checks read o.CompiledRightList,
 * so a caller has to put the result there before asking. Each check tries root first, then
 * ownership, then the rows reduced to the principal. CheckLoadRights and FilterReadRight share one
 * test per object, so what one refuses the other drops.
 */
#include "api/object/rights/object_rights.h"

#include <algorithm>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/produce_config.h"
#include "api/bestmask/bestmask.h"
#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "api/group/group.h"
#include "api/object/model/object_tags.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"

namespace vyro::object {

namespace {
namespace rights_ {

constexpr std::string_view kSystemAllGroup = "system::all";

// The names an owner holds without any row. CompileGeneratedRights states the same split the other
// way round, by excluding "change_owner" and "unlink", so a change here needs one there.
bool ownerRight(std::string_view name) {
  return name == "acl" || name == "read" || name == "write" || name == "delete";
}

// Null both without a session and with a session that has no user. The pointer is borrowed from
// the session and must not outlive it.
const user::User* sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s == nullptr ? nullptr : s->User.get();
}

// A user principal is root by the session user's merged rights when it is
// that user, else by a root group among its compiled groups (the rights of
// other users' own records are not at hand); a group principal by its
// group's rights.
bool isRoot(const global::Context& ctx, const acl::Who& who) {
  if (who.UserId) {
    const user::User* u = sessionUser(ctx);
    // A match on the id settles the question even when the answer is no: the groups below are not
    // looked at for the session user.
    if (u != nullptr && u->Id == *who.UserId) return u->IsSystemRoot();
  }
  const group::SharedGroups* groups = ctx.Find(group::kGroupListKey);
  if (groups == nullptr) return false;
  for (const auto& g : *groups) {
    // The group id takes precedence. A principal with GroupId 9 looks only at group 9, while user
    // 11 with the groups {9} reaches it through membership; a principal with neither id matches no
    // group.
    const bool relevant =
        who.GroupId ? g->Id == *who.GroupId : who.UserId && who.UserGroupIds.Contains(g->Id);
    if (relevant && g->SystemRights.has("system.root")) return true;
  }
  return false;
}

bool owns(const Object& o, const acl::Who& who) {
  return o.Owner != nullptr && o.Owner->MatchesWho(who);
}

// HasRight with the principal's root known.
bool hasRight(const Object& o, const acl::Who& who, bool root, const right::Check& check) {
  if (root) return true;
  // An owner asking for "unlink" is not refused here but goes on to the rows, where one may still
  // grant it.
  if (ownerRight(check.RightName) && owns(o, who)) return true;
  return o.CompiledRightList.ReduceForWho(who).MatchesFirstRight(check) != nullptr;
}

// The session user, whether root, of the load checks; none without one.
struct Loader {
  acl::Who who;
  bool root = false;
};

std::optional<Loader> loader(const global::Context& ctx) {
  const user::User* u = sessionUser(ctx);
  if (u == nullptr) return std::nullopt;
  // Root is worked out once per list here, not once per object.
  return Loader{u->Who(), u->IsSystemRoot()};
}

// The first right of the load checks the loader lacks on o, or none.
std::optional<std::string_view> missingLoadRight(const Object& o, const std::optional<Loader>& l,
                                                 const datamodel::Mask* mask) {
  // Without a session user the answer is "read" for whatever object is asked about. An empty list
  // asks about none, so CheckLoadRights passes it even then.
  if (!l) return "read";
  right::Check read;
  read.RightName = "read";
  read.ObjecttypeId = o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
  if (!hasRight(o, l->who, l->root, read)) return "read";
  // The mask comes after "read", so an object lacking both is reported for "read". Ownership does
  // not cover "mask": an owner without a row for it passes the first check and fails this one.
  if (mask != nullptr) {
    right::Check m;
    m.RightName = "mask";
    m.MaskApiId = mask->ApiId;
    if (!hasRight(o, l->who, l->root, m)) return "mask";
  }
  return std::nullopt;
}

}  // namespace rights_
}  // namespace

acl::RightList CompileObjectRightList(const Object& o) {
  // The tags are those of o for the whole path, so a parent's row is filtered by the tags of the
  // object and not by the parent's.
  const std::vector<int64_t> tagIds = TagIds(o.Tags);
  std::vector<const Object*> path;
  for (const Object* p : o.Path()) path.push_back(p);
  path.push_back(&o);
  acl::RightList out;
  for (const Object* p : path) {
    // The removal has to come before the append, or a private ACL would drop its own rows too.
    // With parent rows 30 (sticky) and 31 and own row 41, a private object ends with 30 and 41, an
    // open one with 30, 31 and 41.
    if (p->PrivateAcl) out.EraseIf([](const auto& r) { return !r->Sticky; });
    out.AppendWithTagfilter(p->RightList, tagIds);
  }
  return out;
}

std::vector<std::string> UnmanagedAssetVersions(const global::Context& ctx) {
  std::vector<std::string> out;
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->ProduceConfigCompiled) return out;
  for (const auto& [name, cls] : bc->ProduceConfigCompiled->Classes) {
    for (const auto& v : cls.Versions) {
      if (v.Rightsmanagement) continue;
      std::string dotted = name + "." + v.Name;
      // A version listed once per group of source extensions counts once.
      if (std::find(out.begin(), out.end(), dotted) == out.end()) out.push_back(std::move(dotted));
    }
  }
  return out;
}

std::shared_ptr<acl::Right> AssetRightForVersions(const global::Context& ctx,
                                                  std::span<const std::string> versions) {
  if (versions.empty()) return nullptr;
  const group::SharedGroups* groups = ctx.Find(group::kGroupListKey);
  if (groups == nullptr) return nullptr;
  const auto g = std::find_if(groups->begin(), groups->end(), [](const auto& g) {
    return g->Reference && *g->Reference == rights_::kSystemAllGroup;
  });
  if (g == groups->end()) return nullptr;
  // Builds a new item on each call, so the two rights of the row do not share one.
  auto item = [&] {
    auto i = std::make_shared<acl::RightItemApi>();
    i->ColumnApiIds = base::IntArr{};
    i->Versions = std::vector<std::string>(versions.begin(), versions.end());
    return i;
  };
  auto r = std::make_shared<acl::Right>();
  r->Active = true;
  r->Who = acl::Who::NewWhoFromId(std::nullopt, (*g)->Id);
  r->Rights = acl::AclItemRights{{"asset_show", item()}, {"asset_download", item()}};
  return r;
}

acl::RightList CompileRightList(const global::Context& ctx, const Object& o) {
  const std::vector<int64_t> tagIds = TagIds(o.Tags);
  acl::RightList out;
  // A tag's row with a tag filter of its own grants only on objects whose
  // tags pass it, as the search's read filter judges it.
  for (const auto& t : o.Tags) {
    if (t->tag == nullptr) continue;
    out.AppendWithTagfilter(t->tag->RightList, tagIds);
  }
  // The pool's rows replace those of the object type; the two are never combined here.
  if (o.Pool != nullptr) {
    out.AppendWithTagfilter(o.Pool->CompiledRightList, tagIds);
  } else if (o.Objecttype != nullptr) {
    out.AppendWithTagfilter(o.Objecttype->CompiledRightList, tagIds);
  } else {
    throw base::Panic("Objecttype is <nil> in object.");
  }
  if (o.Collections != nullptr) {
    for (const auto& c : *o.Collections) {
      // The rows of a collection are taken as they are, without the tag filter applied to tag,
      // pool and object type rows.
      if (c->InvalidAcl) continue;
      for (const auto& r : c->CompiledRightList) out.push_back(r);
    }
  }
  for (const auto& r : CompileObjectRightList(o)) out.push_back(r);
  // A null result, for no versions or no such group, adds nothing, so no null row gets into the
  // list.
  if (auto asset = AssetRightForVersions(ctx, UnmanagedAssetVersions(ctx))) {
    out.push_back(std::move(asset));
  }
  return out;
}

bool HasRight(const global::Context& ctx, const Object* o, const acl::Who* who,
              const right::Check& check) {
  // The object is checked first, so a null object throws even when the principal is null as well.
  if (o == nullptr) throw base::Panic("Object.HasRight: <nil> object.");
  if (who == nullptr) return false;
  return rights_::hasRight(*o, *who, rights_::isRoot(ctx, *who), check);
}

void CheckLoadRights(const global::Context& ctx, const ObjectList& list,
                     const datamodel::Mask* mask) {
  const std::optional<rights_::Loader> l = rights_::loader(ctx);
  for (const auto& o : list) {
    if (auto missing = rights_::missingLoadRight(*o, l, mask)) {
      throw verrors::ObjectInsufficientRights()
          .Right(std::string(*missing))
          .SystemObjectID(o->SystemObjectId);
    }
  }
}

ObjectList FilterReadRight(const global::Context& ctx, const ObjectList& list,
                           const datamodel::Mask* mask) {
  const std::optional<rights_::Loader> l = rights_::loader(ctx);
  ObjectList out;
  for (const auto& o : list) {
    if (!rights_::missingLoadRight(*o, l, mask)) out.push_back(o);
  }
  return out;
}

std::optional<acl::AclItemRights> CompileGeneratedRights(const global::Context& ctx,
                                                         const Object& o) {
  const user::User* u = rights_::sessionUser(ctx);
  // No value means there is nobody to ask for; a user without any right gets an empty map instead.
  if (u == nullptr) return std::nullopt;
  acl::AclItemRights out;
  if (u->IsSystemRoot()) {
    for (std::string_view name : kGeneratedRightNames) {
      out.emplace(std::string(name), std::make_shared<acl::RightItemApi>());
    }
    return out;
  }
  const acl::Who who = u->Who();
  const bool owner = rights_::owns(o, who);
  // Reduced once for all the names, as the principal stays the same through the loop.
  const acl::RightList mine = o.CompiledRightList.ReduceForWho(who);
  for (std::string_view name : kGeneratedRightNames) {
    // The owner gets a new empty item even where a row grants the same name, so the row's
    // parameters do not show up for owners.
    if (owner && name != "change_owner" && name != "unlink") {
      out.emplace(std::string(name), std::make_shared<acl::RightItemApi>());
      continue;
    }
    right::Check check;
    check.RightName = std::string(name);
    check.ObjecttypeId = o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
    // The map shares the item with the row that grants it, including parameters such as Grantable.
    // The item may come from a higher right: a "write" row can answer "read".
    if (auto item = mine.MatchesFirstRight(check)) out.emplace(std::string(name), std::move(item));
  }
  return out;
}

const datamodel::Mask* BestMask(const Object& o, const bestmask::BestMaskFilter& filters) {
  const int64_t tableApiId = o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
  std::optional<std::vector<int64_t>> tagIds;
  for (const auto& f : filters) {
    const datamodel::Mask* m = f->Mask;
    if (m == nullptr || m->Table == nullptr || m->Table->ApiId != tableApiId) continue;
    if (!f->BestMask) continue;
    if (m->Table->Pool) {
      // An object whose pool is not loaded is judged by its PoolId, or by 0 without one. A filter
      // that names no pool never passes for a table that keeps pools.
      const int64_t poolId = o.Pool != nullptr ? o.Pool->Id : o.PoolId.value_or(0);
      if (f->Pool == nullptr || f->Pool->Id != poolId) continue;
    }
    if (m->Table->Tags) {
      // Collected at most once, by the first filter that needs the tags.
      if (!tagIds) tagIds = TagIds(o.Tags);
      if (!f->TagfilterInclude.Matches(*tagIds)) continue;
      const bool excluded = std::any_of(f->TagfilterExcludes.begin(), f->TagfilterExcludes.end(),
                                        [&](const auto& ex) { return ex.Matches(*tagIds); });
      if (excluded) continue;
    }
    // The mask is borrowed from the filter's data model, not owned by the caller.
    return m;
  }
  return nullptr;
}

}  // namespace vyro::object
