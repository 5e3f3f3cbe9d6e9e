#include "api/collection/contents/validity.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/json.hpp>

#include "api/collection/collection_store.h"
#include "api/collection/contents/caller.h"
#include "api/collection/contents/splice.h"
#include "api/collection/members.h"
#include "api/object/load_context.h"
#include "api/object/object.h"
#include "api/object/object_load.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/text.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"
#include "db/queue/queue.h"

namespace vyro::collection::contents {

namespace {

constexpr size_t kCollectionBatch = 100;
constexpr int64_t kMemberPage = 1000;

user::PrefLang sessionLangs(const global::Context& ctx) {
  return user::PrefLangOf(ctx, user::SessionFromContext(ctx));
}

std::string displaynameOf(const global::Context& ctx, const collection::Collection& c) {
  return c.Displayname.Best(sessionLangs(ctx).Frontend);
}

// The requested items of a collection's ACL: per row and right name a copy
// of the row's item, grantable.
std::vector<acl::RightItemApi> requestedItems(const collection::Collection& c) {
  std::vector<acl::RightItemApi> out;
  for (const auto& row : c.CompiledRightList) {
    const acl::AclItemRights& rights = row->GetRights();
    for (std::string_view name : kGrantRights) {
      const acl::RightItemApi* item = rights.Find(name);
      if (item == nullptr) continue;
      acl::RightItemApi req = *item;
      req.Grantable = true;
      req.RightName = std::string(name);
      req.RightMatched.reset();
      out.push_back(std::move(req));
    }
  }
  return out;
}

struct failure {
  const CollectionObject* row = nullptr;
  std::string right;
};

// The rows that fail, each once; stops after the first with stopAtFirst.
std::vector<failure> failingRows(const CollectionObjects& co, const GrantOwner& owner,
                                 const std::vector<acl::RightItemApi>& requested,
                                 bool stopAtFirst) {
  std::vector<failure> out;
  if (owner.Root || requested.empty()) return out;
  for (const auto& row : co.Objects) {
    const object::Object* x = row->Object.get();
    if (x == nullptr || x->Context().deferred) continue;
    if (x->Owner != nullptr && x->Owner->MatchesWho(owner.Who)) continue;
    const acl::RightList held = x->CompiledRightList.ReduceForWho(owner.Who);
    for (const acl::RightItemApi& req : requested) {
      if (held.Matches(req)) continue;
      out.push_back({row.get(), req.RightName});
      break;
    }
    if (stopAtFirst && !out.empty()) break;
  }
  return out;
}

verrors::CollectionObjectInsufficientRightsError insufficient(const global::Context& ctx,
                                                              const collection::Collection& c,
                                                              const GrantOwner& owner,
                                                              const failure& f) {
  return verrors::CollectionObjectInsufficientRights()
      .Displayname(displaynameOf(ctx, c))
      .Owner(owner.Displayname)
      .Right(f.right)
      .SystemObjectID(f.row->Object != nullptr ? f.row->Object->SystemObjectId : 0);
}

verrors::Response202 oneTask(verrors::Task task) {
  verrors::Response202 r;
  r.Tasks.push_back(std::move(task));
  return r;
}

verrors::Response202 refusedCollection(const global::Context& ctx, const collection::Collection& c,
                                       const GrantOwner& owner, const failure& f) {
  const user::PrefLang langs = sessionLangs(ctx);
  verrors::Task t;
  t.Title = langs.Loca("collection.InvalidConfirmTitle");
  t.Msg = langs.Loca("collection.InvalidConfirmMsg",
                     {{"Owner", boost::json::value(owner.Displayname)},
                      {"SystemObjectID", boost::json::value(f.row->Object->SystemObjectId)},
                      {"Collection", boost::json::value(c.Displayname.Best(langs.Frontend))},
                      {"Right", boost::json::value(f.right)}});
  t.Buttons.push_back({langs.Loca("collection.InvalidBtn"), "allow_invalid_acl", "true"});
  return oneTask(std::move(t));
}

verrors::Response202 timeLimitPassed(const global::Context& ctx, std::chrono::nanoseconds limit) {
  const user::PrefLang langs = sessionLangs(ctx);
  verrors::Task t;
  t.Title = langs.Loca("collection.InvalidTimeoutTitle");
  t.Msg = langs.Loca("collection.InvalidTimeoutMsg",
                     {{"Duration", boost::json::value(base::DurationString(limit))}});
  t.Buttons.push_back(
      {langs.Loca("collection.InvalidTimeoutBtn"), "background_invalid_acl", "true"});
  return oneTask(std::move(t));
}

verrors::Response202 policyQuestion(const global::Context& ctx, int64_t objectCount,
                                    int64_t collectionCount, bool setInvalidAllowed) {
  const user::PrefLang langs = sessionLangs(ctx);
  const std::map<std::string, boost::json::value, std::less<>> params = {
      {"objectCount", boost::json::value(objectCount)},
      {"collectionCount", boost::json::value(collectionCount)}};
  verrors::TaskField field;
  field.Type = "options";
  field.Name = "collection_policy";
  field.Options.push_back({langs.Loca("object.Save.Policy.Remove", params), "remove", false});
  if (setInvalidAllowed) {
    field.Options.push_back(
        {langs.Loca("object.Save.Policy.SetInvalid", params), "setinvalid", false});
  }
  verrors::Task t;
  t.Title = langs.Loca("object.Save.InvalidCollectionTitle");
  t.Msg = langs.Loca("object.Save.InvalidCollectionMsg", params);
  t.Form.push_back(std::move(field));
  t.Buttons.push_back(
      {langs.Loca("object.Save.InvalidCollectionBtn"), "confirm_collection_policy", "true"});
  return oneTask(std::move(t));
}

bool mayEditAcl(const global::Context& ctx, const collection::Collection& c) {
  const user::User* u = SessionUser(ctx);
  return u != nullptr && c.HasBagAcl(*u);
}

// The collections of the ids that exist, loaded.
collection::CollectionList loadExisting(database::Tx& tx, const std::vector<int64_t>& ids) {
  collection::CollectionList list;
  if (ids.empty()) return list;
  collection::LoadContext lc;
  lc.Where = "a.id IN ?";
  lc.WhereArgs = {ids};
  list.Load(tx, lc);
  return list;
}

// The owners of the collections, each loaded once with its groups.
std::map<int64_t, std::optional<GrantOwner>> loadOwners(database::Tx& tx,
                                                        const collection::CollectionList& cols) {
  std::set<int64_t> userIds;
  for (const auto& c : cols) {
    if (c->OwnerUserId) userIds.insert(*c->OwnerUserId);
  }
  std::map<int64_t, std::optional<GrantOwner>> byCollection;
  std::unordered_map<int64_t, GrantOwner> byUser;
  if (!userIds.empty()) {
    user::UserList users =
        user::LoadUsersByIds(tx, std::vector<int64_t>(userIds.begin(), userIds.end()));
    for (const auto& u : users) {
      u->CompiledGroupList = u->compileGroupListInContext(tx.Ctx(), true);
      byUser[u->Id] = GrantOwner{u->Who(), u->IsSystemRoot(), u->CompileDisplayname()};
    }
  }
  for (const auto& c : cols) {
    std::optional<GrantOwner>& o = byCollection[c->Id];
    if (!c->OwnerUserId) continue;
    if (auto it = byUser.find(*c->OwnerUserId); it != byUser.end()) o = it->second;
  }
  return byCollection;
}

void appendUnique(std::vector<int64_t>& out, std::set<int64_t>& seen, int64_t id) {
  if (seen.insert(id).second) out.push_back(id);
}

struct checked {
  std::shared_ptr<collection::Collection> col;
  std::optional<GrantOwner> owner;
  std::vector<acl::RightItemApi> requested;
  bool valid = true;
};

void checkBatch(database::Tx& tx, const std::vector<int64_t>& batch, bool refuseInvalid) {
  const global::Context& ctx = tx.Ctx();
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : batch) appendUnique(ids, seen, id);
  for (int64_t id : collection::FindChildIds(tx, batch)) appendUnique(ids, seen, id);

  const collection::CollectionList cols = loadExisting(tx, ids);
  if (cols.empty()) return;
  const auto owners = loadOwners(tx, cols);
  std::map<int64_t, checked> state;
  std::vector<int64_t> examined;  // collections that can become invalid at all
  for (const auto& c : cols) {
    checked& s = state[c->Id];
    s.col = c;
    s.owner = owners.at(c->Id);
    if (s.owner && !s.owner->Root) s.requested = requestedItems(*c);
    if (!s.requested.empty()) examined.push_back(c->Id);
  }

  // The objects of a page are named by the page's range of member rows, so
  // that no statement carries a thousand ids. PostgreSQL takes the members
  // as an array: as a semi-join it would scan the whole object table.
  // SQLite must read the members by their id range, not by the collections'
  // index ("+" keeps it off that): by the index every page would step over
  // every member of every examined collection.
  const bool pg = tx.Dialect() == database::Dialect::kPostgres;
  object::LoadContext lc;
  lc.MaxDepth = 1;
  lc.RightsOnly = true;
  if (pg) {
    lc.Where =
        R"("latest_version" = TRUE AND "system_object_id" = ANY (ARRAY(SELECT "system_object_id" )"
        R"(FROM "collection_object" WHERE "collection_id" IN ? AND "id" > ? AND "id" <= ?)))";
  } else {
    lc.Where =
        R"("latest_version" = TRUE AND "system_object_id" IN (SELECT "system_object_id" FROM )"
        R"("collection_object" WHERE +"collection_id" IN ? AND "id" > ? AND "id" <= ?))";
  }
  const std::string pageQuery =
      std::string(R"(SELECT "id", "collection_id", "system_object_id" FROM "collection_object" )") +
      (pg ? R"(WHERE "collection_id" IN ?)" : R"(WHERE +"collection_id" IN ?)") +
      R"( AND "id" > ? ORDER BY "id" ASC LIMIT ?)";
  int64_t lastId = 0;
  while (!examined.empty()) {
    if (ctx.Done()) throw base::Error("collection check: time limit passed");
    // Only what decides the check: the member and its collection.
    std::vector<CollectionObject> rows;
    rows.reserve(kMemberPage);
    tx.Query(rows, pageQuery, {examined, lastId, kMemberPage});
    if (rows.empty()) break;
    const int64_t after = lastId;
    lastId = rows.back().Id;

    object::ObjectList load;
    lc.WhereArgs = {examined, after, lastId};
    object::Load(ctx, load, lc);
    std::unordered_map<int64_t, std::shared_ptr<object::Object>> bySysId;
    for (const auto& o : load) bySysId.emplace(o->SystemObjectId, o);

    std::map<int64_t, CollectionObjects> groups;
    for (CollectionObject& r : rows) {
      if (!r.SystemObjectId) continue;
      auto row = std::make_shared<CollectionObject>(std::move(r));
      // A member whose object is gone grants nothing and fails nothing.
      if (auto it = bySysId.find(*row->SystemObjectId); it != bySysId.end()) {
        row->Object = it->second;
      }
      CollectionObjects& g = groups[row->CollectionId];
      g.Collection = state.at(row->CollectionId).col;
      g.Objects.push_back(std::move(row));
    }

    for (auto& [colId, g] : groups) {
      checked& s = state.at(colId);
      const std::vector<failure> failed = failingRows(g, *s.owner, s.requested, true);
      if (failed.empty()) continue;
      if (refuseInvalid) {
        if (mayEditAcl(ctx, *s.col)) throw refusedCollection(ctx, *s.col, *s.owner, failed[0]);
        throw insufficient(ctx, *s.col, *s.owner, failed[0]);
      }
      s.valid = false;
    }
    std::erase_if(examined, [&](int64_t id) { return !state.at(id).valid; });
  }

  std::vector<int64_t> nowInvalid, nowValid;
  for (const auto& c : cols) {
    const checked& s = state.at(c->Id);
    if (!s.valid && !c->InvalidAcl) nowInvalid.push_back(c->Id);
    if (s.valid && c->InvalidAcl) nowValid.push_back(c->Id);
  }
  base::WithContext("collection update", [&] {
    if (!nowInvalid.empty()) {
      tx.Exec(R"(UPDATE "collection" SET "invalid_acl" = TRUE WHERE "id" IN ?)", {nowInvalid});
    }
    if (!nowValid.empty()) {
      tx.Exec(R"(UPDATE "collection" SET "invalid_acl" = FALSE WHERE "id" IN ?)", {nowValid});
    }
  });
  base::WithContext("collection unable to queue", [&] {
    queue::IndexQueuer jobs = queue::NewIndexQueuer();
    jobs.AddIDs("collection", nowInvalid, "index");
    jobs.AddIDs("collection", nowValid, "index");
    jobs.Save(tx);
  });
}

}  // namespace

bool QueryTrue(const base::UrlValues& query, std::string_view name) {
  const std::string v = base::AsciiLower(base::FirstValue(query, name));
  return v == "1" || v == "yes" || v == "true";
}

std::pair<std::vector<int64_t>, bool> ColIdsValidityProxy::ChangedCollectionIDs(
    database::Tx& tx, const base::UrlValues& query) const {
  if (QueryTrue(query, "allow_invalid_acl")) {
    for (const auto& c : list_) {
      if (!mayEditAcl(tx.Ctx(), *c)) {
        throw verrors::UrlParameterNotSupported().Param("allow_invalid_acl");
      }
    }
  }
  return {list_.Ids().Items(), false};
}

std::optional<GrantOwner> LoadGrantOwner(database::Tx& tx, const collection::Collection& c) {
  collection::CollectionList one;
  one.push_back(std::make_shared<collection::Collection>(c));
  return loadOwners(tx, one).at(c.Id);
}

CollectionObjectList CheckObjectListRights(const global::Context& ctx, const CollectionObjects& co,
                                           const std::optional<GrantOwner>& owner,
                                           bool stopAtFirst) {
  CollectionObjectList out;
  if (!owner) return out;
  const std::vector<failure> failed =
      failingRows(co, *owner, requestedItems(*co.Collection), stopAtFirst);
  if (stopAtFirst && !failed.empty()) throw insufficient(ctx, *co.Collection, *owner, failed[0]);
  for (const failure& f : failed) {
    for (const auto& row : co.Objects) {
      if (row.get() == f.row) out.push_back(row);
    }
  }
  return out;
}

void CheckCollectionObjectsGrantRights(database::Tx& tx, std::span<const int64_t> ids,
                                       bool refuseInvalid) {
  for (size_t at = 0; at < ids.size(); at += kCollectionBatch) {
    const size_t end = std::min(ids.size(), at + kCollectionBatch);
    checkBatch(tx, std::vector<int64_t>(ids.begin() + at, ids.begin() + end), refuseInvalid);
  }
}

void CheckCollectionValidity(database::Tx& tx, const RightLister& lister,
                             const base::UrlValues& query) {
  const auto [ids, timeLimited] = lister.ChangedCollectionIDs(tx, query);
  if (ids.empty()) return;
  if (QueryTrue(query, "background_invalid_acl")) {
    collection::QueueCollectionAclChecks(tx, ids);
    return;
  }
  const bool refuse = !QueryTrue(query, "allow_invalid_acl");
  if (!timeLimited) {
    CheckCollectionObjectsGrantRights(tx, ids, refuse);
    return;
  }
  std::chrono::nanoseconds limit = kDefaultCheckTimeLimit;
  if (query.contains("background_invalid_acl_timelimit")) {
    limit = base::ParseDuration(base::FirstValue(query, "background_invalid_acl_timelimit"));
  }
  auto [limited, cancel] =
      tx.Ctx().WithTimeout(std::chrono::duration_cast<global::Context::Clock::duration>(limit));
  database::Tx sub = tx.For(limited);
  try {
    CheckCollectionObjectsGrantRights(sub, ids, refuse);
  } catch (const base::Panic&) {
    cancel();
    throw;
  } catch (...) {
    const bool passed = limited.Done();
    cancel();
    if (passed) throw timeLimitPassed(tx.Ctx(), limit);
    throw;
  }
  const bool passed = limited.Done();
  cancel();
  if (passed) throw timeLimitPassed(tx.Ctx(), limit);
}

void CheckObjectsInCollections(database::Tx& tx, const object::ObjectList& objects,
                               const base::UrlValues& query) {
  const global::Context& ctx = tx.Ctx();
  std::unordered_map<int64_t, std::vector<std::shared_ptr<object::Object>>> bySysId;
  std::vector<int64_t> sysIds;
  for (const auto& o : objects) {
    if (o->SystemObjectId <= 0) continue;
    auto& v = bySysId[o->SystemObjectId];
    if (v.empty()) sysIds.push_back(o->SystemObjectId);
    v.push_back(o);
  }
  if (sysIds.empty()) return;
  struct membership {
    int64_t CollectionId = 0;
    int64_t SystemObjectId = 0;
    static constexpr auto Fields() {
      using record::Field;
      return record::Describe(
          Field("CollectionId", &membership::CollectionId).Column("collection_id"),
          Field("SystemObjectId", &membership::SystemObjectId).Column("system_object_id"));
    }
  };
  std::vector<membership> pairs;
  tx.Query(pairs,
           R"(SELECT "collection_id", "system_object_id" FROM "collection_object" )"
           R"(WHERE "system_object_id" IN ? ORDER BY "collection_id", "id")",
           {sysIds});
  if (pairs.empty()) return;
  std::vector<int64_t> colIds;
  std::set<int64_t> seen;
  for (const membership& p : pairs) appendUnique(colIds, seen, p.CollectionId);
  const collection::CollectionList cols = loadExisting(tx, colIds);
  const auto owners = loadOwners(tx, cols);

  std::vector<CollectionObjects> affected;
  int64_t objectCount = 0;
  bool setInvalidAllowed = true;
  for (int64_t colId : colIds) {
    const std::shared_ptr<collection::Collection> c = cols.GetById(colId);
    if (c == nullptr) continue;
    CollectionObjects co;
    co.Collection = c;
    for (const membership& p : pairs) {
      if (p.CollectionId != c->Id) continue;
      for (const auto& o : bySysId.at(p.SystemObjectId)) {
        auto row = std::make_shared<CollectionObject>();
        row->CollectionId = c->Id;
        row->SystemObjectId = o->SystemObjectId;
        row->Object = o;
        co.Objects.push_back(std::move(row));
        break;  // one row per member
      }
    }
    CollectionObjectList failing = CheckObjectListRights(ctx, co, owners.at(c->Id), false);
    if (failing.empty()) continue;
    objectCount += static_cast<int64_t>(failing.size());
    setInvalidAllowed = setInvalidAllowed && mayEditAcl(ctx, *c);
    co.Objects = std::move(failing);
    affected.push_back(std::move(co));
  }

  if (!affected.empty()) {
    const std::string_view policy = base::FirstValue(query, "collection_policy");
    if (policy == "remove") {
      const Caller caller = CallerOf(ctx);
      for (CollectionObjects& co : affected) {
        const collection::Collection& c = *co.Collection;
        // The removal takes members out of collections that may be other
        // users': it needs the right to do so.
        if (!caller.root && !caller.Covered(c) && !caller.Holds(c, "unlink") &&
            !caller.Holds(c, "bag_write")) {
          throw verrors::CollectionInsufficientRights()
              .Displayname(displaynameOf(ctx, c))
              .Right("unlink");
        }
        Remove(tx, co, true);
      }
    } else if (policy == "setinvalid") {
      if (!setInvalidAllowed) {
        throw verrors::UrlParameterNotSupported().Param("collection_policy=setinvalid");
      }
    } else {
      throw policyQuestion(ctx, objectCount, static_cast<int64_t>(affected.size()),
                           setInvalidAllowed);
    }
  }
  CheckCollectionObjectsGrantRights(tx, colIds, false);
}

}  // namespace vyro::collection::contents
