#include "server/tagapi/endpoints.h"

#include <cstddef>
#include <memory>
#include <string>

#include "api/rightcheck/rightcheck.h"
#include "api/tag/tag.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::tagapi {
// The handlers speak the tag package's own types.
using namespace tag;
namespace {

// A tag tree is small; anything beyond this is not one.
constexpr size_t kMaxTagsBody = size_t{64} << 20;

void tagsGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  TagGroupApiList out = database::ExecReadTX(ctx, [](database::Tx& tx) {
    TagGroupList groups = LoadTagGroups(tx.Ctx());
    // Only the normal form of the items matters here; faults are for saves.
    rightcheck::NormaliseTagList(tx.Ctx(), groups.TagList());
    return ObjectToApi(groups);
  });
  answer::Reply(ctx, w, req, out);
}

void tagsPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.tagmanager"});
  TagGroupApiList posted = answer::DecodeBody<TagGroupApiList>(req, kMaxTagsBody);
  TagGroupApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    TagGroupList groups = ApiToObject(tx.Ctx(), posted);
    rightcheck::CheckTagList(tx.Ctx(), groups.TagList());
    groups.Update(tx.Ctx());
    return ObjectToApi(LoadTagGroups(tx.Ctx()));
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, out);
}

}  // namespace

void RegisterTagRoutes(http::Router& router) {
  router.Get("/tags", answer::Bind(tagsGET));
  router.Post("/tags", answer::Bind(tagsPOST));
}

}  // namespace vyro::tagapi
