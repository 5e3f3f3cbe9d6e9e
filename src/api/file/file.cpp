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

  std::map<int64_t, std::vector<baseconfig::File*>> byUser;
  user::UserList users;
  for (const auto& f : *files) {
    if (!f->Loaded || !f->UploadUserId) continue;
    byUser[*f->UploadUserId].push_back(f.get());
    auto u = std::make_shared<user::User>();
    u->Id = *f->UploadUserId;
    users.push_back(std::move(u));
  }
  if (users.empty()) return;
  users.Load(tx, user::LoadContext{});
  for (const auto& u : users) {
    for (baseconfig::File* f : byUser[u->Id]) f->UploadWhoApi = user::WhoUserApi(*u);
  }
}

std::shared_ptr<baseconfig::File> LoadByIdContext(database::Tx& tx, int64_t id,
                                                  const baseconfig::FileLoadContext& options) {
  auto f = std::make_shared<baseconfig::File>();
  f->Id = id;
  baseconfig::FileList one{f};
  LoadList(tx, &one, options);
  return f;
}

}  // namespace vyro::file
