#include "api/user/user_collections.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/user/user_store.h"
#include "base/error.h"
#include "base/with_context.h"

namespace vyro::user {

namespace {

std::mutex& DeleterMutex() {
  static std::mutex mu;
  return mu;
}
CollectionsByRefDeleter& Deleter() {
  static CollectionsByRefDeleter d;
  return d;
}

}  // namespace

void SetCollectionsByRefDeleter(CollectionsByRefDeleter deleter) {
  std::lock_guard lock(DeleterMutex());
  Deleter() = std::move(deleter);
}

void DeleteUserCollections(database::Tx& tx, const UserList& users) {
  CollectionsByRefDeleter deleter;
  {
    std::lock_guard lock(DeleterMutex());
    deleter = Deleter();
  }
  std::vector<std::string> refs;
  refs.reserve(users.size());
  for (const auto& u : users) refs.push_back(u->TopLevelCollectionRef());
  base::WithContext("Deleting user's collections failed", [&] {
    if (!deleter) throw base::Error("no collection store installed");
    deleter(tx, refs);
  });
}

}  // namespace vyro::user
