/*
 * Decides whether the session user may read, delete or save collections, and hands the new owner
 * down when a collection is moved. Each check first resolves the user into a caller, then asks it
 * about one collection after another; the first refusal is thrown and ends the check. Rights are
 * read from the compiled rows, so these must be up to date beforehand. The save check works in two
 * passes, first over the posted collections, then over the stored descendants of those that
 * changed owner.
 */
#include "api/collection/collection_rights.h"

#include <map>

#include "api/acl/errors.h"
#include "api/acl/right_check.h"
#include "api/collection/collection_api.h"
#include "api/collection/collection_store.h"
#include "api/user/session.h"
#include "base/error.h"

namespace vyro::collection {

namespace {

// The session user as the checks need it, worked out once per check. The user is held by reference
// and belongs to the session, so a caller must not outlive it.
struct caller {
  const user::User& user;
  acl::Who who;
  bool root;

  bool owns(const Collection& c) const { return c.Owner != nullptr && c.Owner->MatchesWho(who); }
  bool holds(const Collection& c, std::string_view name) const {
    right::Check check;
    check.RightName = std::string(name);
    // Narrows the compiled rows to those that apply to the user, then looks for the first one
    // granting the named right.
    return c.CompiledRightList.ReduceForWho(who).MatchesFirstRight(check) != nullptr;
  }
  // Root, the owner, or the right in the collection; else RightRequired.
  void need(const Collection& c, std::string_view name) const {
    if (root || owns(c) || holds(c, name)) return;
    throw acl::ErrRightRequired().Right(std::string(name));
  }
};

caller callerOf(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
  return caller{*s->User, s->User->Who(), s->User->IsSystemRoot()};
}

bool customRightsAllowed(const caller& c) {
  if (c.root) return true;
  try {
    // Turns the throwing right check into a yes or no; any failure counts as no.
    c.user.HasSystemRight(std::vector<std::string>{"system.allow_custom_in_right_with_preset"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void CheckCollectionBagReadRight(const global::Context& ctx, const CollectionList& list) {
  const caller c = callerOf(ctx);
  if (c.root) return;
  for (const auto& col : list) c.need(*col, "bag_read");
}

void CheckCollectionDeleteRight(const global::Context& ctx, const CollectionList& list) {
  const caller c = callerOf(ctx);
  const CollectionList below = GetChildrenRecursively(ctx, list.Ids());
  for (const CollectionList* part : {&list, &below}) {
    for (const auto& col : *part) {
      // Tested before the rights, so not even root or the owner gets past it, and one system
      // collection deep in the tree stops the whole delete.
      if (col->IsSystemCollection) throw acl::ErrSystemCollectionCannotBeDeleted();
      c.need(*col, "bag_delete");
    }
  }
}

CollectionList CheckCollectionSaveRight(const global::Context& ctx, const CollectionList& list) {
  const caller c = callerOf(ctx);
  std::map<int64_t, std::shared_ptr<Collection>> moved;
  for (const auto& col : list) {
    if (!col->IdParent || col->Parent == nullptr) throw acl::ErrCollectionNoParent();
    const Collection& parent = *col->Parent;
    // For an update the rights are asked of the stored state, so that rows posted with the change
    // cannot grant the right to make it.
    const Collection& own = col->CurrentCol != nullptr ? *col->CurrentCol : *col;
    const bool stored = col->CurrentCol != nullptr;
    const CollectionApi* api = col->CollectionApi.get();
    if (!stored) c.need(parent, "bag_create");
    if (stored) c.need(own, "bag_write");
    if (api != nullptr && api->WasSent("_private_acl")) c.need(own, "bag_acl");
    if (api != nullptr && api->WasSent("_acl")) {
      c.need(own, "bag_acl");
      if (!customRightsAllowed(c)) {
        for (const auto& row : col->RightList) {
          // Rows built on a preset pass without the system right; a row without one is a custom
          // right.
          if (!row->PresetId) {
            throw acl::ErrSystemRightRequired().Rights(
                "system.root, system.allow_custom_in_right_with_preset");
          }
        }
      }
    }
    // A move needs the right to create in the new parent and bag_acl on the collection, since the
    // rights it inherits change. The owner comparison further down is skipped, because the owner
    // is set to the new parent's here.
    if (stored && col->IdParent != col->CurrentCol->IdParent) {
      c.need(parent, "bag_create");
      c.need(own, "bag_acl");
      if (col->Owner != nullptr && col->Owner->Equals(parent.Owner.get())) continue;
      col->Owner = parent.Owner;
      moved[col->Id] = col;
      continue;
    }
    // Outside a move a collection has to keep the owner of its parent. A missing owner on either
    // side is refused as well.
    if (parent.Owner == nullptr || col->Owner == nullptr ||
        !parent.Owner->MatchesWho(*col->Owner)) {
      throw acl::ErrOwnerChangeNotPermitted();
    }
  }
  if (moved.empty()) return list;

  base::IntArr ids;
  for (const auto& [id, _] : moved) ids.push_back(id);
  CollectionList out = list;
  for (const auto& d : GetChildrenRecursively(ctx, ids)) {
    c.need(*d, "bag_acl");
    std::shared_ptr<const acl::Who> owner;
    for (const Collection* a : d->Path()) {
      if (auto it = moved.find(a->Id); it != moved.end()) {
        owner = it->second->Owner;
        break;
      }
    }
    // The descendants were searched from the moved ids, so one of those must be on the path; if
    // none is, the tree contradicts itself.
    if (owner == nullptr) throw base::Panic("Unable to update owner in collection tree");
    d->Owner = owner;
    // Descendants are saved as updates too, so their version rises by one like that of a posted
    // change.
    d->Version += 1;
    out.push_back(d);
  }
  return out;
}

void CheckCollection(const global::Context& ctx, Collection& c) {
  acl::CheckRightList(ctx, right::RightContext::kCollection, c.RightList);
}

void CheckCollections(const global::Context& ctx, const CollectionList& list) {
  acl::CheckEachRightList(ctx, right::RightContext::kCollection, list);
}

}  // namespace vyro::collection
