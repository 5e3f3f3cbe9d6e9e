/*
 * Serves the HTTP routes for reading, listing, saving and deleting groups. Each handler checks the
 * caller first, works on a GroupList inside one database transaction and writes the list as JSON
 * after the transaction has ended. Rights are judged on loaded groups, so CompileRights has to run
 * between loading and the read, list or delete check. The routes are announced by a static
 * initializer, which hands RegisterGroupRoutes to the server's route registry.
 */
#include "api/group/endpoints/endpoints.h"

#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/errors.h"
#include "api/group/group.h"
#include "api/group/group_api.h"
#include "api/rightcheck/errors.h"
#include "api/rightcheck/rightcheck.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::group::endpoints {
namespace {

// 64 MiB, or 67108864 bytes; the shift starts from size_t so that it is not done in int.
constexpr size_t kMaxGroupsBody = size_t{64} << 20;
constexpr int64_t kDefaultLimit = 1000;

int64_t idOf(const http::Request& req) {
  const std::string_view text = req.Var("id");
  int64_t id = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  // The route pattern admits only digits, so what fails here is a number too large for int64_t,
  // such as 9223372036854775808. That is why the message speaks of the range.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
    throw base::Error("strconv.ParseInt: parsing \"" + std::string(text) +
                      "\": value out of range");
  }
  return id;
}

// A query number above 0, else the default (negative values included).
int64_t positiveOr(const base::UrlValues& query, std::string_view name, int64_t def) {
  const int64_t v = base::GetInt(base::FirstValue(query, name), def);
  return v > 0 ? v : def;
}

void groupGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  const int64_t id = idOf(req);
  // A group the caller may not read answers as one that does not exist.
  auto hidden = [id] {
    return answer::ErrResourceNotFound().Resource("group " + std::to_string(id));
  };
  GroupList groups;
  try {
    groups = database::ExecReadTX(ctx, [id](database::Tx& tx) {
      GroupList list{std::make_shared<Group>()};
      list[0]->Id = id;
      LoadContext withAcl;
      // The rights rows are needed for CompileRights and the read check after the transaction.
      withAcl.RightList = true;
      list.Load(tx, withAcl);
      return list;
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Tied to the wording of the error GroupList::Load throws when a row is missing. Changing that
    // text would turn the not-found answer into a general error.
    if (std::string_view(e.what()).find("Not all groups found") != std::string_view::npos) {
      throw hidden();
    }
    throw;
  }
  const std::optional<Requester> r = rightcheck::GroupRequester(ctx);
  // A null requester is passed on when the context yields none.
  CompileRights(groups, r ? &*r : nullptr);
  try {
    rightcheck::CheckGroupReadRight(ctx, groups);
  } catch (const rightcheck::ErrRightRequiredError&) {
    throw hidden();
  }
  s.writeJSON(w, req, ObjectToApi(groups));
}

void groupListGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  int64_t offset = positiveOr(query, "offset", 0);
  const int64_t limit = positiveOr(query, "limit", kDefaultLimit);
  std::vector<std::string> types;
  const std::string_view typeText = base::FirstValue(query, "type");
  // Splits at commas and keeps empty parts: "a,b" gives "a" and "b", "a," gives "a" and "". An
  // empty parameter gives no parts and so no type filter.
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
    // Rights are applied after the query, so a page may keep fewer groups than it loaded. Pages
    // are read until enough are kept or a short page shows the end. With limit 100, pages keeping
    // 40 and 80 groups give 120, which is cut to 100 below. The offset counts rows before the
    // rights filter, not groups the caller can see.
    while (true) {
      LoadContext page;
      page.RightList = true;
      // "1=1" keeps the clause valid without a type filter, as Load puts WHERE in front of it. The
      // arguments must follow the order of the question marks: types, limit, offset.
      page.Where =
          (types.empty() ? "1=1" : "type IN ?") + std::string(" ORDER by id LIMIT ? OFFSET ?");
      if (!types.empty()) page.WhereArgs.push_back(types);
      page.WhereArgs.push_back(limit);
      page.WhereArgs.push_back(offset);
      // A new list for each page, because Load refuses a Where clause on a list that already has
      // entries.
      GroupList loaded;
      loaded.Load(tx, page);
      CompileRights(loaded, r ? &*r : nullptr);
      for (auto& g : FilterRight(loaded, r ? &*r : nullptr, check)) kept.push_back(std::move(g));
      if (static_cast<int64_t>(kept.size()) >= limit ||
          static_cast<int64_t>(loaded.size()) < limit) {
        break;
      }
      offset += limit;
    }
    if (static_cast<int64_t>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
    return kept;
  });
  s.writeJSON(w, req, ObjectToApi(out));
}

void groupPOST(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.group"});
  GroupApiList posted;
  // Parsed before the transaction starts, so a malformed body never reaches the database.
  json::Decode(json::ParseStrict(req.ReadBody(kMaxGroupsBody)), posted);
  const std::optional<Requester> r = rightcheck::GroupRequester(ctx);
  GroupList saved = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    GroupList groups = ApiToObject(tx, posted, r ? &*r : nullptr);
    // Both checks stand before Save; a throw from either leaves the groups unwritten.
    rightcheck::CheckGroupList(tx.Ctx(), groups);
    rightcheck::CheckGroupSaveRight(tx.Ctx(), groups);
    groups.Save(tx);
    return groups;
  });
  // Set after the transaction, since Save raises the cache id only after the commit.
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, ObjectToApi(saved));
}

void groupDELETE(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.group"});
  const int64_t id = base::GetInt(req.Var("id"), 0);
  const std::optional<Requester> r = rightcheck::GroupRequester(ctx);
  GroupList deleted = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    GroupList list{LoadGroupById(tx, id)};
    // System groups are refused whatever rights the caller holds on them.
    if (list[0]->Type == "system") throw acl::ErrDeleteSystemGroup();
    CompileRights(list, r ? &*r : nullptr);
    rightcheck::CheckGroupDeleteRight(tx.Ctx(), list);
    list.Delete(tx);
    // The answer shows the groups as they were loaded before the deletion.
    return list;
  });
  s.writeJSON(w, req, ObjectToApi(deleted));
}

// The constant exists for its initializer, which registers the routes when the program's static
// objects are set up.
const bool kRegistered = [] {
  apiserver::RegisterRoutes(8, RegisterGroupRoutes);
  return true;
}();

}  // namespace

void RegisterGroupRoutes(apiserver::Server& s, http::Router& router) {
  // The handlers are plain functions; the returned closure adds the server by reference, so the
  // server must outlive the router.
  auto bind = [&s](void (*h)(apiserver::Server&, http::Request&, http::ResponseWriter&)) {
    return [&s, h](http::Request& req, http::ResponseWriter& w) { h(s, req, w); };
  };
  // Creating and updating share a handler: Save tells them apart by each group's Version.
  router.Handle("POST,PUT", "/group", bind(groupPOST));
  router.Get("/group/{id:[1-9][0-9]*}", bind(groupGET));
  router.Delete("/group/{id:[1-9][0-9]*}", bind(groupDELETE));
  router.Get("/group", bind(groupListGET));
}

}  // namespace vyro::group::endpoints
