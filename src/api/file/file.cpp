/*
 * Loads file rows, gathers the distinct uploader ids of those that loaded, fetches these users in
 * one list load and copies each user's API form back to the files naming it; a single id takes the
 * same path as a list of one.
 */
#include "api/file/file.h"

#include <map>
#include <vector>

#include "api/user/user_store.h"
#include "api/user/who_user.h"
#include "base/error.h"
#include "core/database/tx.h"

namespace vyro::file {

void LoadList(database::Tx& tx, baseconfig::FileList* files,
              const baseconfig::FileLoadContext& options) {
  if (files == nullptr) throw base::Panic("LoadFileList fl must not be <nil>");
  baseconfig::LoadRows(tx, *files, options);

  // Raw pointers are enough here, since the caller's list owns the records throughout. Files by
  // users 21, 22 and 21 give two keys and two user records.
  std::map<int64_t, std::vector<baseconfig::File*>> byUser;
  user::UserList users;
  for (const auto& f : *files) {
    if (!f->Loaded || !f->UploadUserId) continue;
    auto& holders = byUser[*f->UploadUserId];
    // One user record per id: the users of many files are few.
    if (holders.empty()) {
      auto u = std::make_shared<user::User>();
      u->Id = *f->UploadUserId;
      users.push_back(std::move(u));
    }
    holders.push_back(f.get());
  }
  if (users.empty()) return;
  users.Load(tx, user::LoadContext{});
  for (const auto& u : users) {
    const boost::json::value api = user::WhoUserApi(*u);
    for (baseconfig::File* f : byUser[u->Id]) f->UploadWhoApi = api;
  }
}

std::shared_ptr<baseconfig::File> LoadByIdContext(database::Tx& tx, int64_t id,
                                                  const baseconfig::FileLoadContext& options) {
  auto f = std::make_shared<baseconfig::File>();
  f->Id = id;
  // The list shares the pointer, so the load fills the record returned.
  baseconfig::FileList one{f};
  LoadList(tx, &one, options);
  return f;
}

}  // namespace vyro::file
