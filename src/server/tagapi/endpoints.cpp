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

// The answer made for one request cache generation, known by its tag list
// (kTagListKey). Every change of the tree raises the cache id after its
// commit, and a process rebuilds its generation when it reads a new id (its
// own change at once, another process's with the next refresh), so an
// answer loaded in a request of a generation holds that generation's tree
// or a newer one.
class KeptTree {
 public:
  std::shared_ptr<const TreeAnswer> Find(const std::shared_ptr<const TagList>& generation) {
    std::lock_guard lock(mu_);
    return Same(generation) ? answer_ : nullptr;
  }
  void Keep(const std::shared_ptr<const TagList>& generation,
            std::shared_ptr<const TreeAnswer> answer) {
    std::lock_guard lock(mu_);
    of_ = generation;
    answer_ = std::move(answer);
  }

 private:
  // Under mu_. By owner, so a new list at the address of a freed one is
  // still another.
  bool Same(const std::shared_ptr<const TagList>& generation) const {
    return !of_.expired() && !of_.owner_before(generation) && !generation.owner_before(of_);
  }

  std::mutex mu_;
  std::weak_ptr<const TagList> of_;  // guarded by mu_, like answer_
  std::shared_ptr<const TreeAnswer> answer_;
};

std::shared_ptr<const TreeAnswer> TreeAnswerOf(database::Tx& tx) {
  static KeptTree kept;
  const std::shared_ptr<const TagList> generation = tx.Ctx().FindShared(kTagListKey);
  if (generation != nullptr) {
    if (auto answer = kept.Find(generation)) return answer;
  }
  TagGroupList groups = LoadTagGroups(tx);
  // Only the normal form of the items matters here; faults are for saves.
  rightcheck::NormaliseTagList(tx.Ctx(), groups.TagList());
  auto answer = std::make_shared<TreeAnswer>();
  answer->value = json::Encode(ObjectToApi(groups));
  answer->text = json::Write(answer->value, json::WriteOptions{.EscapeHtml = false});
  if (generation != nullptr) kept.Keep(generation, answer);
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
