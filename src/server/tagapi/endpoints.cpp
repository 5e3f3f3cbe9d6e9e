#include "server/tagapi/endpoints.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/value.hpp>

#include "api/rightcheck/rightcheck.h"
#include "api/tag/tag.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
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

// The tag tree as tagsGET answers it: the same for every caller.
struct TreeAnswer {
  boost::json::value value;
  std::string text;  // compact, without HTML escapes
};

// The answer made for one stored cache id of one database. Every change of
// the tree raises the stored id after its commit, so an answer made in a
// transaction that read the id before the tree stays right for as long as
// that id is stored; a process that shares the database sees another's
// change by the id it reads.
class KeptTree {
 public:
  std::shared_ptr<const TreeAnswer> Find(int64_t cacheID) {
    std::lock_guard lock(mu_);
    return cacheID == cacheID_ && Same() ? answer_ : nullptr;
  }
  void Keep(int64_t cacheID, std::shared_ptr<const TreeAnswer> answer) {
    std::lock_guard lock(mu_);
    db_ = global::G().DB;
    cacheID_ = cacheID;
    answer_ = std::move(answer);
  }

 private:
  // Under mu_. By owner: a database opened anew (a purge starts its cache
  // id from the beginning) is another, also at the address of the old one.
  bool Same() const {
    const auto& db = global::G().DB;
    return !db_.expired() && !db_.owner_before(db) && !db.owner_before(db_);
  }

  std::mutex mu_;
  std::weak_ptr<const void> db_;  // guarded by mu_, like the two below
  int64_t cacheID_ = 0;
  std::shared_ptr<const TreeAnswer> answer_;
};

std::shared_ptr<const TreeAnswer> TreeAnswerOf(database::Tx& tx) {
  static KeptTree kept;
  // Read before the tree: a change committed after this read raises the id
  // after the tree read here.
  const int64_t cacheID = systemconfig::GetCacheIDWithTX(tx);
  if (auto answer = kept.Find(cacheID)) return answer;
  TagGroupList groups = LoadTagGroups(tx);
  // Only the normal form of the items matters here; faults are for saves.
  rightcheck::NormaliseTagList(tx.Ctx(), groups.TagList());
  auto answer = std::make_shared<TreeAnswer>();
  answer->value = json::Encode(ObjectToApi(groups));
  answer->text = json::Write(answer->value, json::WriteOptions{.EscapeHtml = false});
  // The normal form follows the right catalogue of the request's cache
  // generation: only an answer made with the catalogue of the stored id is
  // kept.
  const systemconfig::Config* generation = tx.Ctx().Find(systemconfig::kSystemConfigKey);
  if (cacheID > 0 && generation != nullptr && generation->CacheID == cacheID) {
    kept.Keep(cacheID, answer);
  }
  return answer;
}

void tagsGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const std::shared_ptr<const TreeAnswer> answer =
      database::ExecReadTX(ctx, [](database::Tx& tx) { return TreeAnswerOf(tx); });
  if (answer::Pretty(req)) {
    answer::Reply(ctx, w, req, answer->value);
  } else {
    answer::ReplyText(ctx, w, answer->text);
  }
}

void tagsPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.tagmanager"});
  TagGroupApiList posted = answer::DecodeBody<TagGroupApiList>(req, kMaxTagsBody);
  TagGroupApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    TagGroupList groups = ApiToObject(tx, posted);
    rightcheck::CheckTagList(tx.Ctx(), groups.TagList());
    groups.Update(tx);
    return ObjectToApi(LoadTagGroups(tx));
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
