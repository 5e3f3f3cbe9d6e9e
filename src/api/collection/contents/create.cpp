/*
 * Saves posted objects and makes them members of a collection, or appends objects that were saved
 * before. CreateInCollection loads the collection for update, settles which right the user needs,
 * sets the owners, saves the objects and appends those that are not members yet. That order
 * matters, because the member rows take their system object ids and versions from the objects
 * after the save. Both public functions end in append, which runs Splice and then the validity
 * check, and they differ in whether Splice still asks for "link". A throw at a late step leaves
 * earlier writes to the caller's rollback.
 */
#include "api/collection/contents/create.h"

#include <set>

#include "api/collection/collection_store.h"
#include "api/collection/contents/caller.h"
#include "api/collection/contents/splice.h"
#include "api/collection/contents/validity.h"
#include "api/object/model/object.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_save.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"

namespace vyro::collection::contents {

namespace {

// The display name of a principal that a posted object names as owner.
std::string ownerName(database::Tx& tx, const acl::Who& who) {
  // A group, a user id of 0 or below and a user that can't be loaded fall through to the plain
  // text form, so the error message has a name to show in each case.
  if (who.UserId && *who.UserId > 0) {
    const user::UserList users = user::LoadUsersByIds(tx, std::vector<int64_t>{*who.UserId});
    if (!users.empty()) return users.front()->CompileDisplayname();
  }
  return who.String();
}

void append(database::Tx& tx, std::shared_ptr<collection::Collection> c,
            const object::ObjectList& objects, bool linkChecked) {
  if (objects.empty()) return;
  CollectionObjects co;
  co.Collection = std::move(c);
  for (size_t i = 0; i < objects.size(); ++i) {
    auto row = std::make_shared<CollectionObject>();
    row->CollectionId = co.Collection->Id;
    row->SystemObjectId = objects[i]->SystemObjectId;
    row->Version = objects[i]->Version;
    // This number is provisional: Splice replaces it with its own base plus i. With 7 as the
    // highest stored position, three rows get 8, 9 and 10.
    row->Position = static_cast<int64_t>(i);
    row->Object = objects[i];
    co.Objects.push_back(std::move(row));
  }
  try {
    Splice(tx, co, -1, 0, linkChecked);
    // Without query values no flag can postpone or relax the check, so a collection that became
    // invalid throws here.
    const ColIdsValidityProxy proxy(collection::CollectionList{co.Collection});
    CheckCollectionValidity(tx, proxy, base::UrlValues{});
  } catch (const base::Panic&) {
    // Panics and confirmation answers have to be caught ahead of std::exception, since the wrap
    // below would hide the type by which callers recognise them.
    throw;
  } catch (const verrors::Response202&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PushObjects failed");
  }
}

}  // namespace

void SaveCollectionObjects(database::Tx& tx, std::shared_ptr<collection::Collection> c,
                           const object::ObjectList& objects) {
  append(tx, std::move(c), objects, false);
}

void CreateInCollection(database::Tx& tx, object::ObjectList& objects, int64_t collectionId,
                        bool skipIndex, bool skipConstraints, const SaveRightsCheck& checkSave) {
  const global::Context& ctx = tx.Ctx();
  const Caller caller = CallerOf(ctx);
  const user::PrefLang langs = user::PrefLangOf(ctx, user::SessionFromContext(ctx));

  std::shared_ptr<collection::Collection> c;
  try {
    collection::LoadContext lc;
    lc.ForUpdate = true;
    c = collection::LoadById(tx, collectionId, lc);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Collection not found: %d: Error: %s", collectionId, e.what()));
  }
  // This test stands after the load, so a missing collection is reported even when there is
  // nothing to save.
  if (objects.empty()) return;

  // The rights check and the append use this subset, while the save below gets the full list.
  const object::ObjectList linking = object::Delivered(objects);
  if (!caller.root) {
    std::string need = "link";
    try {
      checkSave(tx, linking);
    } catch (const verrors::ObjectInsufficientRightsError&) {
      need = "create_in_collection";
    }
    // The owner holds every right of its collection.
    if (!caller.Covered(*c) && !caller.Holds(*c, need)) {
      throw verrors::CollectionInsufficientRights()
          .Displayname(c->Displayname.Best(langs.Frontend))
          .Right(need);
    }
  }

  for (const auto& o : objects) {
    // An object at version 2 or higher is a change to an existing one: it keeps its owner and may
    // name one.
    if (o->Version > 1) continue;
    if (o->Owner != nullptr && (o->Owner->UserId || o->Owner->GroupId)) {
      throw base::Error(base::Sprintf("Unable to set owner %q in create_in_collection",
                                      ownerName(tx, *o->Owner)));
    }
    o->Owner = c->Owner;
  }

  object::Save(tx, objects, object::SaveContext{skipIndex, skipConstraints});

  // Members already in the collection stay where they are.
  std::vector<int64_t> sysIds{-1};
  // The list starts with -1, so the IN condition has a value even when nothing is to be linked.
  for (const auto& o : linking) sysIds.push_back(o->SystemObjectId);
  std::vector<int64_t> members;
  tx.Query(members,
           R"(SELECT "system_object_id" FROM "collection_object" )"
           R"(WHERE "collection_id" = ? AND "system_object_id" IN ?)",
           {c->Id, sysIds});
  const std::set<int64_t> already(members.begin(), members.end());
  object::ObjectList add;
  for (const auto& o : linking) {
    // Splice deletes and inserts again a member that its rows name, so passing one on would move
    // it to the end.
    if (!already.contains(o->SystemObjectId)) add.push_back(o);
  }
  // The collection right checked above admits the new members.
  append(tx, c, add, true);
}

}  // namespace vyro::collection::contents
