// collection storage: collections loaded from table "collection" with
// everything a caller works with (children flag, create-object settings,
// owners, parents up to the root, ACL rows and compiled rights, pin flags,
// WebDAV address), saved with their settings and ACL rows, deleted with
// their sub-trees; the index-queue rows of every change; the index
// documents; the navigation loads of the tree (children, descendants,
// names); the top-level collections of users and the users that posted
// ACL rows name inline.
//
// Contract: everything runs on the caller's transaction (the Tx);
// saves and deletes need the request's write transaction and leave commit
// and rollback to its owner (CreateColIndexJobs opens a read transaction
// of its own). Row locks (ForUpdate) are taken on PostgreSQL only.
// Failures are thrown as base::Error with the wrapping texts given at each
// member, typed errors (verrors) where named.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/collection/collection.h"
#include "api/user/user_store.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}
namespace vyro::collection {

// One collection; verrors ObjectNotFound "collection:<id>" when missing.
std::shared_ptr<Collection> LoadById(database::Tx& tx, int64_t id, const LoadContext& lc = {});
// The collection of that reference; LookupNotFound when none has it.
std::shared_ptr<Collection> LoadByRef(database::Tx& tx, std::string_view reference);

// The ids of all descendants of the collections (not the collections
// themselves); no ids: none, no query. Throws "Finding children failed:
// ...".
base::IntArr FindChildIds(database::Tx& tx, std::span<const int64_t> ids);
// All descendants, loaded. Throws "Unable to load child cols: ...".
CollectionList GetChildrenRecursively(database::Tx& tx, std::span<const int64_t> ids);
// The direct children of the collection, loaded.
CollectionList LoadChildren(database::Tx& tx, const Collection& c);
// The direct child whose best display name in the session's data
// languages is the name (exactly); null when none (WebDAV's "not found").
std::shared_ptr<Collection> FindByName(database::Tx& tx, const Collection& c,
                                       std::string_view name);

// The (unsaved) top-level collection of the user.
std::shared_ptr<Collection> NewTopLevelCollection(const global::Context& ctx, const user::User& u);
// Creates and saves the missing top-level collections of the users below
// the root collection ("system:root"). Throws
// "UserList.InsertCollection[loadRoot]: ...", "UserList.Load: ...",
// "UserList.InsertCollections: ...".
void SyncTopLevelUserCollections(database::Tx& tx, const user::UserList& users);
// Installs the deleter of user::DeleteUserCollections: LoadByRef of each
// reference (a LookupNotFound skips it), then one Delete of those found.
// Call once at start-up, before requests run.
void InstallUserCollectionsDeleter();
// Saves the users without id that name a user type (ACL principals given
// inline), owned by the session user, sends their account mails and gives
// them top-level collections. Without a session user nothing happens.
void CreateAdhocUsers(database::Tx& tx, user::UserList& users);

// The search-index document of a collection.
boost::json::value IndexDocument(const Collection& c);
// In a read transaction of its own, loads the collections of the ids and
// hands each document (collection id and version, JSON text) to add, in
// load order.
void CreateColIndexJobs(
    const global::Context& ctx, std::span<const int64_t> ids,
    const std::function<void(int64_t id, int64_t version, std::string json)>& add);

}  // namespace vyro::collection
