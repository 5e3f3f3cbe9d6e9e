// MKCOL and MOVE: folders are sub-collections, created below the containing
// collection and renamed within their parent.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/acl/errors.h"
#include "api/collection/collection.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/webdav/errors.h"
#include "api/webdav/resource.h"
#include "api/webdav/write.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/logging/log.h"

namespace vyro::webdav {
namespace {

void RequireBagRight(const collection::Collection& c, const std::string& right) {
  if (!HasBagRight(c, right)) throw acl::ErrRightRequired().Right(right);
}

// The first database language of the user, of the requester without one.
std::string FirstDatabaseLanguage(const global::Context& ctx, const user::User* u) {
  // Mkcol passes the parent's owner, which may be null; Move always passes null and so gets the
  // requester's language.
  if (u == nullptr) {
    const user::Session* s = user::SessionFromContext(ctx);
    if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
    u = s->User.get();
  }
  const std::vector<std::string> langs = u->CompileDatabaseLanguages(ctx);
  // front() needs at least one element, so an empty list ends here as an error.
  if (langs.empty()) throw base::Error("No database language for user " + u->String());
  return langs.front();
}

}  // namespace

void Mkcol(database::Tx& tx, const Resource& r, std::string_view name) {
  // An empty path has no collection to create in; this comes before parent is dereferenced.
  if (r.colPath.empty()) throw ErrNotExist();
  const std::shared_ptr<collection::Collection> parent = r.LastCollection();
  RequireBagRight(*parent, "bag_create");
  auto c = std::make_shared<collection::Collection>();
  c->Parent = parent;
  c->IdParent = parent->Id;
  // The new folder takes its owner from the parent, not from the requester, who only needs the
  // right "bag_create" there.
  c->Owner = parent->Owner;
  c->OwnerUser = parent->OwnerUser;
  c->Version = 1;
  c->ChildrenAllowed = true;
  c->ObjectsAllowed = true;
  c->Type = "workfolder";
  // The name is stored under a single language, the first one of the parent's owner.
  c->Displayname = loca::LocaValue{
      {FirstDatabaseLanguage(tx.Ctx(), parent->OwnerUser.get()), std::string(name)}};
  collection::CollectionList list{c};
  try {
    list.Save(tx);
  } catch (const base::Panic&) {
    // Handlers are tried in order, so this one stands first: a Panic passes on without the log
    // entry that other exceptions get below.
    throw;
  } catch (const std::exception& e) {
    tx.Log().Error().Err(e).Msg("Mkdir: Save collection failed");
    throw;
  }
}

void Move(database::Tx& tx, const Resource& source, const Resource& destination) {
  // Only a folder can be moved, and an existing destination is refused, so a move never replaces
  // anything.
  if (!source.IsDir() || destination.Exists()) throw ErrNotExist();
  const std::shared_ptr<collection::Collection> folder = source.LastCollection();
  const std::shared_ptr<collection::Collection> into = destination.LastCollection();
  // Both paths must share the direct parent: with the folder's IdParent at 7, a destination whose
  // last collection has Id 7 passes and one with Id 8 gets ErrNotExist. The move is thus purely a
  // rename.
  if (folder == nullptr || into == nullptr || !folder->IdParent || *folder->IdParent != into->Id) {
    throw ErrNotExist();
  }
  RequireBagRight(*folder, "bag_write");
  folder->Displayname.Set(FirstDatabaseLanguage(tx.Ctx(), nullptr), destination.displayname);
  // A folder made by Mkcol starts at version 1, so its first rename saves it as 2.
  folder->Version++;
  collection::CollectionList list{folder};
  list.Save(tx);
}

}  // namespace vyro::webdav
