#include "api/object/store/publish_read.h"

#include <chrono>
#include <memory>

#include "api/object/model/load_context.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/right/right.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/verrors/verrors.h"

namespace vyro::object {

PublishList ApiToObject(database::Tx& tx, const PublishApiList& api) {
  const global::Context& ctx = tx.Ctx();
  ObjectList objects;
  const PublishList list = base::WithContext("PublishApiList.ApiToObject failed", [&] {
    PublishList out;
    for (const auto& a : api) out.push_back(ApiToObject(a, &objects));
    return out;
  });

  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  PublishList stored;
  for (const auto& p : list) {
    if (p->Id == 0) {
      p->CreatedAt = now;
      continue;
    }
    auto s = std::make_shared<Publish>();
    s->Id = p->Id;
    stored.push_back(std::move(s));
  }
  if (!stored.empty()) {
    base::WithContext("PublishApiList.ApiToObject: Loading failed", [&] { Load(tx, stored); });
  }
  // A posted id names a stored record of the posted object, whose
  // creation time the update keeps.
  size_t next = 0;
  for (const auto& p : list) {
    if (p->Id == 0) continue;
    const Publish& s = *stored[next++];
    if (s.SystemObjectId == 0 || s.SystemObjectId != p->SystemObjectId) {
      throw base::Error(base::Sprintf("Publish: record %d does not belong to object %d", p->Id,
                                      p->SystemObjectId));
    }
    p->CreatedAt = s.CreatedAt;
  }

  LoadContext lc;
  lc.MaxDepth = 1;
  base::WithContext("Publish: Not all objects found.", [&] { Load(tx, objects, lc); });
  const user::Session* session = user::SessionFromContext(ctx);
  const user::User* u = session != nullptr ? session->User.get() : nullptr;
  for (const auto& p : list) {
    if (!p->ExactVersion) p->Version = p->Object->Version;
    if (p->Id == 0 || u == nullptr) continue;
    right::Check write;
    write.RightName = "write";
    const acl::Who who = u->Who();
    if (!HasRight(ctx, p->Object.get(), &who, write)) {
      throw verrors::ObjectInsufficientRights().Right("write").SystemObjectID(p->SystemObjectId);
    }
  }
  return list;
}

}  // namespace vyro::object
