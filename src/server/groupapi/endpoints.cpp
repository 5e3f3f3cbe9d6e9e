/*
 * Answers the group routes: reading one group, listing the readable ones, saving posted ones and
 * deleting one. Each handler checks the caller first, does its database work in a single
 * transaction and writes the reply after that has ended. Loaded groups pass through CompileRights
 * with the requester before their rights are filtered or checked, so that order has to stay.
 * Failures are thrown, not returned, and one thrown inside a write transaction keeps its changes
 * from being stored.
 */
#include "server/groupapi/endpoints.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/errors.h"
#include "api/group/group.h"
#include "api/group/group_api.h"
#include "api/rightcheck/rightcheck.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::groupapi {
// The handlers speak the group package's own types.
using namespace group;
namespace {

// 64 MiB, the limit handed to DecodeBody for a posted list.
constexpr size_t kMaxGroupsBody = size_t{64} << 20;
constexpr int64_t kDefaultLimit = 1000;

// A query number above 0, else the default (negative values included).
int64_t positiveOr(const base::UrlValues& query, std::string_view name, int64_t def) {
  const int64_t v = base::GetInt(base::FirstValue(query, name), def);
  return v > 0 ? v : def;
}

void groupGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const int64_t id = answer::PathId(req, "id");
  // A group the caller may not read answers as one that does not exist.
  auto hidden = [id] {
    return answer::ErrResourceNotFound().Resource("group " + std::to_string(id));
  };
  GroupList groups;
  try {
    // The list starts with one group that has only its id, and Load fills in the rest.
    groups = database::ExecReadTX(ctx, [id](database::Tx& tx) {
      GroupList list{std::make_shared<Group>()};
      list[0]->Id = id;
      LoadContext withAcl;
      withAcl.RightList = true;
      list.Load(tx.Ctx(), withAcl);
      return list;
    });
  } catch (const base::Panic&) {
    // Comes before the general handler, so a panic passes on unchanged and its text is never
    // searched.
    throw;
  } catch (const std::exception& e) {
    // A missing group is recognized by the message alone, so this text has to match the one Load
    // throws.
    if (std::string_view(e.what()).find("Not all groups found") != std::string_view::npos) {
      throw hidden();
    }
    throw;
  }
  const std::optional<Requester> r = rightcheck::GroupRequester(ctx);
  CompileRights(groups, r ? &*r : nullptr);
  try {
    rightcheck::CheckGroupReadRight(ctx, groups);
  } catch (const acl::ErrRightRequiredError&) {
    throw hidden();
  }
  answer::Reply(ctx, w, req, ObjectToApi(groups));
}

void groupListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  int64_t offset = positiveOr(query, "offset", 0);
  const int64_t limit = positiveOr(query, "limit", kDefaultLimit);
  std::vector<std::string> types;
  const std::string_view typeText = base::FirstValue(query, "type");
  // Splits at commas: "a,b" gives "a" and "b", and "a," gives "a" and an empty type. min turns a
  // failed find into the text's length, which ends the loop after the last piece.
  for (size_t at = 0; !typeText.empty() && at <= typeText.size();) {
    const size_t comma = std::min(typeText.find(',', at), typeText.size());
    types.emplace_back(typeText.substr(at, comma - at));
    at = comma + 1;
  }
  const std::optional<Requester> r = rightcheck::GroupRequester(ctx);
  right::Check check;
  check.RightName = "bag_read";
  GroupList out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    GroupList kept;
    // Pages are cut before the rights are applied, so one page may yield too few groups and the
    // next is read. With limit 2 and groups 1 and 2 unreadable, the first page keeps none and the
    // second, 3 and 4, fills the answer. A page shorter than the limit is the last.
    while (true) {
      LoadContext page;
      page.RightList = true;
      page.Where =
          (types.empty() ? "1=1" : "type IN ?") + std::string(" ORDER by id LIMIT ? OFFSET ?");
      // The arguments have to follow the order of the placeholders: types, limit, offset.
      if (!types.empty()) page.WhereArgs.push_back(types);
      page.WhereArgs.push_back(limit);
      page.WhereArgs.push_back(offset);
      GroupList loaded;
      loaded.Load(tx.Ctx(), page);
      CompileRights(loaded, r ? &*r : nullptr);
      for (auto& g : FilterRight(loaded, r ? &*r : nullptr, check)) kept.push_back(std::move(g));
      if (static_cast<int64_t>(kept.size()) >= limit ||
          static_cast<int64_t>(loaded.size()) < limit) {
        break;
      }
      offset += limit;
    }
    // With limit 3, pages that keep 2 and then 3 groups make 5, which is cut to 3.
    if (static_cast<int64_t>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
    return kept;
  });
  answer::Reply(ctx, w, req, ObjectToApi(out));
}

void groupPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.group"});
  GroupApiList posted = answer::DecodeBody<GroupApiList>(req, kMaxGroupsBody);
  const std::optional<Requester> r = rightcheck::GroupRequester(ctx);
  GroupList saved = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    GroupList groups = ApiToObject(tx.Ctx(), posted, r ? &*r : nullptr);
    // Both checks precede Save, so a refused list writes nothing.
    rightcheck::CheckGroupList(tx.Ctx(), groups);
    rightcheck::CheckGroupSaveRight(tx.Ctx(), groups);
    groups.Save(tx.Ctx());
    return groups;
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, ObjectToApi(saved));
}

void groupDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.group"});
  const int64_t id = answer::PathId(req, "id");
  const std::optional<Requester> r = rightcheck::GroupRequester(ctx);
  GroupList deleted = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    // Loaded before the deletion because its type decides whether it may go, and because the reply
    // shows the deleted group.
    GroupList list{LoadGroupById(tx.Ctx(), id)};
    if (list[0]->Type == "system") throw acl::ErrDeleteSystemGroup();
    CompileRights(list, r ? &*r : nullptr);
    rightcheck::CheckGroupDeleteRight(tx.Ctx(), list);
    list.Delete(tx.Ctx());
    return list;
  });
  answer::Reply(ctx, w, req, ObjectToApi(deleted));
}

}  // namespace

void RegisterGroupRoutes(http::Router& router) {
  router.Handle("POST,PUT", "/group", answer::Bind(groupPOST));
  // The pattern takes only numbers without a leading zero, so "/group/0" and "/group/abc" do not
  // match.
  router.Get("/group/{id:[1-9][0-9]*}", answer::Bind(groupGET));
  router.Delete("/group/{id:[1-9][0-9]*}", answer::Bind(groupDELETE));
  router.Get("/group", answer::Bind(groupListGET));
}

}  // namespace vyro::groupapi
