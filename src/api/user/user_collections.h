// user collections: deleting the top-level collections of users before they
// are archived or deleted.
//
// Contract: runs on the caller's write transaction. The collection store
// sits above this package and installs the deleter once at start-up,
// before requests run.
#pragma once

#include <functional>
#include <span>
#include <string>

namespace vyro::database {
class Tx;
}
namespace vyro::user {

class UserList;

// Deletes the collections of the references with their sub-collections; a
// reference without collection is skipped.
using CollectionsByRefDeleter =
    std::function<void(database::Tx& tx, std::span<const std::string> references)>;
void SetCollectionsByRefDeleter(CollectionsByRefDeleter deleter);

// Deletes the users' top-level collections (TopLevelCollectionRef) in one
// call; a user without one is skipped. Throws "Deleting user's collections
// failed: <cause>", also when no deleter is installed.
void DeleteUserCollections(database::Tx& tx, const UserList& users);

}  // namespace vyro::user
