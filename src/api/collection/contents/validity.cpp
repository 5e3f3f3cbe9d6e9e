/*
 * Decides whether the owner of a collection may grant, on its member objects, the rights that the
 * collection's ACL hands out, and keeps the "invalid_acl" flag in line with the answer. Stored
 * members are read page by page through MemberRights and judged in checkBatch, while objects in
 * memory are judged row by row through failingRows; both ask firstUngrantable. Query values decide
 * whether a failure is refused, recorded, queued for later or put to the user as a confirmation
 * task. CheckObjectsInCollections starts with the objects in memory and ends in the stored check,
 * so the flag is written in checkBatch alone.
 */
#include "api/collection/contents/validity.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include <boost/json.hpp>

#include "api/collection/collection_store.h"
#include "api/collection/contents/caller.h"
#include "api/collection/contents/splice.h"
#include "api/collection/members.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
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

// Limits the collections handed to one checkBatch call. Their children come on top of this number.
constexpr size_t kCollectionBatch = 100;
// Rows per page. The time limit is looked at once per page, so a larger page also means a later
// stop.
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
  // An empty result means that the ACL hands out none of the examined rights, and the callers then
  // treat the collection as unable to fail.
  std::vector<acl::RightItemApi> out;
  for (const auto& row : c.CompiledRightList) {
    const acl::AclItemRights& rights = row->GetRights();
    for (std::string_view name : kGrantRights) {
      const acl::RightItemApi* item = rights.Find(name);
      if (item == nullptr) continue;
      acl::RightItemApi req = *item;
      // The question is whether the owner may pass the right on, which is more than holding it, so
      // the copy asks for a grantable right whatever the row itself says.
      req.Grantable = true;
      req.RightName = std::string(name);
      req.RightMatched.reset();
      out.push_back(std::move(req));
    }
  }
  return out;
}

// One member that fails. The paged check has no CollectionObject and leaves row null, so there the
// system object id alone identifies the member.
struct failure {
  const CollectionObject* row = nullptr;
  std::string right;
  int64_t systemObjectId = 0;
};

// The first requested right that the owner may not grant on the loaded
// object x, or none.
const acl::RightItemApi* firstUngrantable(const object::Object& x, const GrantOwner& owner,
                                          const std::vector<acl::RightItemApi>& requested) {
  // Whoever owns the object may grant anything on it, so its ACL isn't looked at.
  if (x.Owner != nullptr && x.Owner->MatchesWho(owner.Who)) return nullptr;
  // The object's ACL is reduced to the owner once, and each requested item is then matched against
  // that smaller list.
  const acl::RightList held = x.CompiledRightList.ReduceForWho(owner.Who);
  for (const acl::RightItemApi& req : requested) {
    // The result points into the requested vector and is valid as long as that vector is
    // unchanged.
    if (!held.Matches(req)) return &req;
  }
  return nullptr;
}

// The rows that fail, each once; stops after the first with stopAtFirst.
std::vector<failure> failingRows(const CollectionObjects& co, const GrantOwner& owner,
                                 const std::vector<acl::RightItemApi>& requested,
                                 bool stopAtFirst) {
  std::vector<failure> out;
  // A root owner may grant everything, and a collection without requested rights asks for nothing.
  if (owner.Root || requested.empty()) return out;
  for (const auto& row : co.Objects) {
    const object::Object* x = row->Object.get();
    // A foreign row has no object, and a deferred one is left out too; neither counts as a
    // failure.
    if (x == nullptr || x->Context().deferred) continue;
    if (const acl::RightItemApi* req = firstUngrantable(*x, owner, requested)) {
      out.push_back({row.get(), req->RightName, x->SystemObjectId});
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
      .SystemObjectID(f.systemObjectId);
}

verrors::Response202 oneTask(verrors::Task task) {
  verrors::Response202 r;
  r.Tasks.push_back(std::move(task));
  return r;
}

// The answer for a user who may edit the collection's ACL. Its button carries the name and value
// that ChangedCollectionIDs and CheckCollectionValidity read, so confirming makes the check record
// the invalid state instead of refusing it.
verrors::Response202 refusedCollection(const global::Context& ctx, const collection::Collection& c,
                                       const GrantOwner& owner, const failure& f) {
  const user::PrefLang langs = sessionLangs(ctx);
  verrors::Task t;
  t.Title = langs.Loca("collection.InvalidConfirmTitle");
  t.Msg = langs.Loca("collection.InvalidConfirmMsg",
                     {{"Owner", boost::json::value(owner.Displayname)},
                      {"SystemObjectID", boost::json::value(f.systemObjectId)},
                      {"Collection", boost::json::value(c.Displayname.Best(langs.Frontend))},
                      {"Right", boost::json::value(f.right)}});
  t.Buttons.push_back({langs.Loca("collection.InvalidBtn"), "allow_invalid_acl", "true"});
  return oneTask(std::move(t));
}

// The button carries the flag that makes CheckCollectionValidity queue the check rather than run
// it.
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

// The option values "remove" and "setinvalid" and the field name are the ones
// CheckObjectsInCollections compares, so they must change together. The second option is offered
// when the user may edit the ACL of all affected collections.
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

// Without a session user the answer is false rather than an error.
bool mayEditAcl(const global::Context& ctx, const collection::Collection& c) {
  const user::User* u = SessionUser(ctx);
  return u != nullptr && c.HasBagAcl(*u);
}

// The collections of the ids that exist, loaded.
collection::CollectionList loadExisting(database::Tx& tx, const std::vector<int64_t>& ids) {
  collection::CollectionList list;
  // Ids without a collection are simply absent from the result, so callers must not expect one
  // entry per id.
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
  // The set merges shared owners: a hundred collections of one user load a single user.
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
    // The index operator creates an entry for each collection, an empty one when there is no owner
    // or the owner can't be loaded. That is why callers can use at() with any loaded collection's
    // id.
    std::optional<GrantOwner>& o = byCollection[c->Id];
    if (!c->OwnerUserId) continue;
    if (auto it = byUser.find(*c->OwnerUserId); it != byUser.end()) o = it->second;
  }
  return byCollection;
}

// Keeps the order of first appearance. The vector and the set have to be used as a pair, since the
// set alone decides what is new.
void appendUnique(std::vector<int64_t>& out, std::set<int64_t>& seen, int64_t id) {
  if (seen.insert(id).second) out.push_back(id);
}

// The members of the examined collections, page by page, with what the
// grant check asks of each: the compiled ACL and the owner of its object.
// That depends only on the object's type, pool, owner, private-ACL flag,
// tags and its own ACL rows, which repeat across many objects (rows copied
// from the same presets and defaults): the member rows are read together
// with those columns, the ACL rows and tags of a page in one statement
// each, and only the first object of each distinct combination (its
// signature) is loaded and compiled by the object loader. Members of one
// signature share that object, so a check asks its questions once per
// signature.
class MemberRights {
 public:
  // One member row of a page. Rows that need no check are returned as well, so that the last RowId
  // is the right place to continue from.
  struct Member {
    int64_t RowId = 0;
    int64_t CollectionId = 0;
    int64_t SystemObjectId = 0;
    // A value of -1 marks a member whose rights aren't asked; real signatures count up from 0.
    int64_t Signature = 0;
    // The loaded object of the signature; none for a foreign member, one
    // whose object is gone and one whose object's owner covers the
    // collection's owner (they fail nothing).
    std::shared_ptr<const object::Object> Object;
  };

  // owners: the owner of each collection whose members are asked for.
  MemberRights(database::Tx& tx, std::unordered_map<int64_t, acl::Who> owners)
      : tx_(tx), pg_(tx.Dialect() == database::Dialect::kPostgres), owners_(std::move(owners)) {}

  // The next page of members of the collections after the row id, in row
  // id order.
  std::vector<Member> Page(const std::vector<int64_t>& collections, int64_t after);

 private:
  // A member joined with the latest version of its object. The fields from ObjectRowId on are
  // empty when no object matched.
  struct memberRow {
    int64_t Id = 0;
    int64_t CollectionId = 0;
    std::optional<int64_t> SystemObjectId, ObjectRowId, TableApiId, PoolId, OwnerUserId,
        OwnerGroupId;
    std::optional<bool> PrivateAcl;
    static constexpr auto Fields() {
      using record::Field;
      using R = memberRow;
      return record::Describe(
          Field("Id", &R::Id).Column("id"),
          Field("CollectionId", &R::CollectionId).Column("collection_id"),
          Field("SystemObjectId", &R::SystemObjectId).Column("system_object_id"),
          Field("ObjectRowId", &R::ObjectRowId).Column("object_row_id"),
          Field("TableApiId", &R::TableApiId).Column("table_api_id"),
          Field("PoolId", &R::PoolId).Column("pool_id"),
          Field("OwnerUserId", &R::OwnerUserId).Column("owner_user_id"),
          Field("OwnerGroupId", &R::OwnerGroupId).Column("owner_group_id"),
          Field("PrivateAcl", &R::PrivateAcl).Column("private_acl"));
    }
  };
  // What of an object's own ACL row its compiled ACL reads.
  struct aclRow {
    // The row id of the object's latest version, not its system object id. The tags below use the
    // same id.
    int64_t ObjectId = 0;
    int64_t Id = 0;
    int64_t Position = 0;
    std::optional<int64_t> WhoUserId, WhoGroupId, PresetId;
    bool Sticky = false, Active = false;
    std::optional<std::string> Rights;
    // Is 1 when the ACL row has at least one tag filter and 0 otherwise.
    int64_t Filtered = 0;
    static constexpr auto Fields() {
      using record::Field;
      using R = aclRow;
      return record::Describe(Field("ObjectId", &R::ObjectId).Column("object_id"),
                              Field("Id", &R::Id).Column("id"),
                              Field("Position", &R::Position).Column("position"),
                              Field("WhoUserId", &R::WhoUserId).Column("who_user_id"),
                              Field("WhoGroupId", &R::WhoGroupId).Column("who_group_id"),
                              Field("PresetId", &R::PresetId).Column("preset_id"),
                              Field("Sticky", &R::Sticky).Column("sticky"),
                              Field("Active", &R::Active).Column("active"),
                              Field("Rights", &R::Rights).Column("rights"),
                              Field("Filtered", &R::Filtered).Column("filtered"));
    }
  };
  struct tagRow {
    int64_t ObjectId = 0;
    int64_t TagId = 0;
    static constexpr auto Fields() {
      using record::Field;
      return record::Describe(Field("ObjectId", &tagRow::ObjectId).Column("object_id"),
                              Field("TagId", &tagRow::TagId).Column("tag_id"));
    }
  };

  // Signatures and loaded objects kept at most, so that a check over many
  // distinct objects holds no more than this many of them.
  static constexpr size_t kMaxSignatures = 4096;

  // Adds the objects to out under their row ids. An id the loader returns nothing for stays
  // absent.
  void loadObjects(const std::vector<int64_t>& rowIds,
                   std::unordered_map<int64_t, std::shared_ptr<const object::Object>>& out);

  database::Tx& tx_;
  const bool pg_;
  // Filled with the owners of the examined collections. For a collection missing here the owner
  // shortcut can't apply, so its members' rights are read.
  const std::unordered_map<int64_t, acl::Who> owners_;
  // Signature text to its number; numbers are never reused, so verdicts
  // kept by number stay right after the cache was emptied.
  std::unordered_map<std::string, int64_t> signatures_;
  // Signature number to the one object that stands for it; members share the pointer.
  std::unordered_map<int64_t, std::shared_ptr<const object::Object>> objects_;
  std::unordered_map<std::string, int64_t> texts_;  // ACL item texts, numbered
  int64_t next_ = 0;
};

void MemberRights::loadObjects(
    const std::vector<int64_t>& rowIds,
    std::unordered_map<int64_t, std::shared_ptr<const object::Object>>& out) {
  object::LoadContext lc;
  lc.MaxDepth = 1;
  lc.RightsOnly = true;
  // The condition is a literal of each dialect; the ids go as one array.
  if (pg_) {
    lc.Where = R"("id" = ANY (?::bigint[]))";
  } else {
    lc.Where = R"("id" IN (SELECT value FROM json_each(?)))";
  }
  lc.WhereArgs = {database::IdsParamOf(tx_.Dialect(), rowIds).Arg};
  object::ObjectList load;
  object::Load(tx_, load, lc);
  for (const auto& o : load) out.emplace(o->Id, o);
}

// Reads the member rows, sorts out those that need no check, fetches ACL rows and tags for the
// others, turns these into a key per object, loads one object per new key and hands it to the
// members. An empty result means that no rows are left after the given id, which checkBatch takes
// as the end.
std::vector<MemberRights::Member> MemberRights::Page(const std::vector<int64_t>& collections,
                                                     int64_t after) {
  // SQLite must read the members by their id range, not by the
  // collections' index ("+" keeps it off that): by the index every page
  // would step over every member of every examined collection. The
  // collections go as one array value, so that the statement is the same
  // for any number of them (PostgreSQL plans it once).
  const database::IdsParam cols = database::IdsParamOf(tx_.Dialect(), collections);
  std::vector<memberRow> rows;
  rows.reserve(kMemberPage);
  // Paging continues after a row id instead of using an offset. The caller can therefore drop
  // collections between two pages without shifting the rows that remain.
  tx_.Query(rows,
            std::string(R"(SELECT co."id", co."collection_id", co."system_object_id", )"
                        R"(o."id" AS "object_row_id", o."table_api_id", o."pool_id", )"
                        R"(o."owner_user_id", o."owner_group_id", o."private_acl" )"
                        R"(FROM "collection_object" co LEFT JOIN "object" o ON )"
                        R"(o."system_object_id" = co."system_object_id" AND )"
                        R"(o."latest_version" = TRUE WHERE )") +
                (pg_ ? R"(co."collection_id" )" : R"(+co."collection_id" )") +
                std::string(cols.In) + R"( AND co."id" > ? ORDER BY co."id" ASC LIMIT ?)",
            {cols.Arg, after, kMemberPage});
  std::vector<Member> out;
  if (rows.empty()) return out;
  // A member whose object's owner covers the collection's owner passes
  // whatever its rights: its object's rights are neither read nor asked.
  std::vector<bool> asked(rows.size(), false);
  std::vector<int64_t> objectIds;
  for (size_t i = 0; i < rows.size(); ++i) {
    const memberRow& r = rows[i];
    // A foreign member or one whose object is gone has no ACL to read and is left unasked.
    if (!r.ObjectRowId) continue;
    const auto owner = owners_.find(r.CollectionId);
    const std::shared_ptr<acl::Who> of = acl::Who::NewWhoFromId(r.OwnerUserId, r.OwnerGroupId);
    if (owner != owners_.end() && of != nullptr && of->MatchesWho(owner->second)) continue;
    asked[i] = true;
    objectIds.push_back(*r.ObjectRowId);
  }
  std::vector<aclRow> acl;
  std::vector<tagRow> tags;
  // Both statements are skipped when no member on the page needs a check.
  if (!objectIds.empty()) {
    const database::IdsParam idsParam = database::IdsParamOf(tx_.Dialect(), objectIds);
    const std::string in(idsParam.In);
    const std::string& ids = idsParam.Arg;
    tx_.Query(acl,
              R"(SELECT r."object_id", r."id", r."position", r."who_user_id", r."who_group_id", )"
              R"(r."preset_id", )"
              R"(r."sticky", r."active", r."rights", CASE WHEN EXISTS (SELECT 1 FROM )"
              R"("right_tagfilter" t WHERE t."right_id" = r."id") THEN 1 ELSE 0 END AS )"
              R"("filtered" FROM "right" r WHERE r."object_id" IS NOT NULL AND r."object_id" )" +
                  in,
              {ids});
    // In position order per object, sorted here: the index gives the rows
    // by object alone, and the statement's own sort cost more than this.
    std::sort(acl.begin(), acl.end(), [](const aclRow& a, const aclRow& b) {
      // The id settles equal positions. Without it, two objects with the same rows could list them
      // in different orders and end up with different keys.
      return std::tie(a.ObjectId, a.Position, a.Id) < std::tie(b.ObjectId, b.Position, b.Id);
    });
    // The order by object is what lets the loops below describe an object's tags as one range, and
    // the order by tag makes equal tag sets give equal keys.
    tx_.Query(tags,
              R"(SELECT "object_id", "tag_id" FROM "object_tag" WHERE "object_id" )" + in +
                  R"( ORDER BY "object_id", "tag_id")",
              {ids});
  }
  // The caches are emptied here, before any key of the page is built. They have to go together:
  // keys contain text numbers, so restarting the numbering while old signatures stay could make
  // two different ACLs look alike. As a page can add up to 1000 signatures before the next test,
  // the map may reach 5096.
  if (signatures_.size() > kMaxSignatures) {
    signatures_.clear();
    objects_.clear();
    texts_.clear();
  }
  // The signature of each object row: its rows of each kind, grouped by
  // object id (both lists are ordered by it).
  std::unordered_map<int64_t, std::pair<size_t, size_t>> aclOf, tagsOf;
  // Each range is half open. If rows 0 to 2 belong to object 7, its entry starts as 0, 0 and grows
  // to 0, 3.
  for (size_t i = 0; i < acl.size(); ++i) {
    auto [it, fresh] = aclOf.try_emplace(acl[i].ObjectId, i, i);
    it->second.second = i + 1;
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    auto [it, fresh] = tagsOf.try_emplace(tags[i].ObjectId, i, i);
    it->second.second = i + 1;
  }
  std::string key;
  // Writes a sign for set or empty and then the eight bytes of the number. A missing value thus
  // differs from 0, and the fixed width of nine bytes keeps neighbouring values from running into
  // each other. The key stays in memory, so the byte order doesn't matter.
  const auto put = [&key](std::optional<int64_t> v) {
    key += v ? '+' : '-';
    const int64_t n = v.value_or(0);
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
  };
  // Neighbouring members mostly repeat the text and the signature before
  // them: those are compared before they are looked up.
  const std::string* lastText = nullptr;
  int64_t lastTextNumber = 0;
  std::string lastKey;
  int64_t lastSignature = -1;
  // One object row per signature that is new on this page, loaded together after the loop.
  std::vector<int64_t> toLoad;
  std::vector<std::pair<int64_t, int64_t>> firstOf;  // signature, object row id
  out.reserve(rows.size());
  for (size_t at = 0; at < rows.size(); ++at) {
    const memberRow& r = rows[at];
    Member m;
    m.RowId = r.Id;
    m.CollectionId = r.CollectionId;
    m.SystemObjectId = r.SystemObjectId.value_or(0);
    if (!asked[at]) {
      m.Signature = -1;
      out.push_back(std::move(m));
      continue;
    }
    key.clear();
    // Everything that can change an object's compiled rights has to go into the key. Anything left
    // out would let objects with different rights share one verdict.
    put(r.TableApiId), put(r.PoolId), put(r.OwnerUserId), put(r.OwnerGroupId);
    // An empty flag counts as false, so both give the same key.
    put(r.PrivateAcl.value_or(false) ? 1 : 0);
    if (auto it = tagsOf.find(*r.ObjectRowId); it != tagsOf.end()) {
      for (size_t i = it->second.first; i < it->second.second; ++i) put(tags[i].TagId);
    }
    // Ends the tag list, whose length varies. An ACL row is written as six values, so without the
    // mark six tags could read like one ACL row.
    key += '|';
    if (auto it = aclOf.find(*r.ObjectRowId); it != aclOf.end()) {
      for (size_t i = it->second.first; i < it->second.second; ++i) {
        const aclRow& a = acl[i];
        put(a.WhoUserId), put(a.WhoGroupId), put(a.PresetId);
        // Packs both flags into one number: sticky gives 2, active gives 1, and both give 3.
        put((a.Sticky ? 2 : 0) + (a.Active ? 1 : 0));
        std::optional<int64_t> text;
        if (a.Rights) {
          if (lastText == nullptr || *lastText != *a.Rights) {
            // A new text gets the number of texts known so far, so the first is 0 and the next is
            // 1. The key holds this number in place of the whole text.
            auto it = texts_.try_emplace(*a.Rights, int64_t(texts_.size())).first;
            lastText = &it->first, lastTextNumber = it->second;
          }
          text = lastTextNumber;
        }
        // An ACL row without a rights text is written as empty, which differs from text number 0.
        put(text);
        // A row with a tag filter is its own: filters are not compared.
        put(a.Filtered != 0 ? std::optional<int64_t>(a.Id) : std::nullopt);
      }
    }
    if (lastSignature < 0 || key != lastKey) {
      // Offers the next free number; it is used up only when the key is new.
      auto [sig, fresh] = signatures_.try_emplace(key, next_);
      if (fresh) {
        ++next_;
        toLoad.push_back(*r.ObjectRowId);
        // The first object seen with a signature represents it, and the pair links the number to
        // the row that will be loaded.
        firstOf.emplace_back(sig->second, *r.ObjectRowId);
      }
      // Text and number are remembered together, so that the next member with the same key needs
      // no lookup.
      lastKey = key, lastSignature = sig->second;
    }
    m.Signature = lastSignature;
    out.push_back(std::move(m));
  }
  if (!toLoad.empty()) {
    std::unordered_map<int64_t, std::shared_ptr<const object::Object>> loaded;
    loadObjects(toLoad, loaded);
    for (const auto& [signature, rowId] : firstOf) {
      if (auto it = loaded.find(rowId); it != loaded.end()) objects_[signature] = it->second;
    }
  }
  // Objects are attached in a second pass, because a signature found early in the page gets its
  // object only after the load. Members of signatures from earlier pages take theirs from the
  // cache.
  for (Member& m : out) {
    if (m.Signature < 0) continue;
    if (auto it = objects_.find(m.Signature); it != objects_.end()) m.Object = it->second;
  }
  return out;
}

// The state of one collection during a batch. valid starts true and is only ever set to false;
// requested stays empty when there is no owner or the owner is root.
struct checked {
  std::shared_ptr<collection::Collection> col;
  std::optional<GrantOwner> owner;
  std::vector<acl::RightItemApi> requested;
  bool valid = true;
  // Per rights signature of a member: the first right the owner may not
  // grant, or none.
  std::unordered_map<int64_t, std::optional<std::string>> verdicts;
};

// Checks the collections of a batch and their children in one pass over the member rows. With
// refuseInvalid the first failure throws and no flag is written; otherwise the flags that changed
// are stored and those collections queued for the index.
void checkBatch(database::Tx& tx, const std::vector<int64_t>& batch, bool refuseInvalid) {
  const global::Context& ctx = tx.Ctx();
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : batch) appendUnique(ids, seen, id);
  // A child may be part of the batch itself. For a batch of 5 and 6 with 6 a child of 5, the list
  // stays 5, 6.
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
    // Collections left out here keep valid at true. If such a collection still carries the flag,
    // for example because its owner is now root, the flag is cleared below.
    if (!s.requested.empty()) examined.push_back(c->Id);
  }

  std::unordered_map<int64_t, acl::Who> ownerOf;
  // Reading the owner is fine without a test, since requested is filled only for a collection that
  // has one.
  for (int64_t id : examined) ownerOf.emplace(id, state.at(id).owner->Who);
  MemberRights rights(tx, std::move(ownerOf));
  int64_t lastId = 0;
  // Ends when the members run out or when the last examined collection has failed.
  while (!examined.empty()) {
    // This error is a plain one; CheckCollectionValidity turns it into the confirmation answer
    // when its own limit has passed.
    if (ctx.Done()) throw base::Error("collection check: time limit passed");
    const std::vector<MemberRights::Member> page = rights.Page(examined, lastId);
    if (page.empty()) break;
    // The next page starts after the last row of this one, whether or not that row was checked.
    lastId = page.back().RowId;
    // The first failing member of each collection in the page, in row order.
    std::map<int64_t, failure> failed;
    for (const MemberRights::Member& m : page) {
      checked& s = state.at(m.CollectionId);
      // One failure settles a collection, so its later members on the page aren't asked. A member
      // without an object has nothing to fail.
      if (!s.valid || failed.contains(m.CollectionId) || m.Object == nullptr) continue;
      // Verdicts are kept per collection, because owner and requested rights differ between
      // collections even where members share a signature. A thousand members with three signatures
      // cost three comparisons.
      auto [it, fresh] = s.verdicts.try_emplace(m.Signature);
      if (fresh) {
        const acl::RightItemApi* req = firstUngrantable(*m.Object, *s.owner, s.requested);
        if (req != nullptr) it->second = req->RightName;
      }
      if (it->second)
        failed.emplace(m.CollectionId, failure{nullptr, *it->second, m.SystemObjectId});
    }
    // The map is ordered by id, so if several collections fail on one page, the refusal names the
    // one with the lowest id.
    for (auto& [colId, f] : failed) {
      checked& s = state.at(colId);
      if (refuseInvalid) {
        // A user who may edit the ACL gets a question that can be confirmed; anyone else gets a
        // plain error for the same failure.
        if (mayEditAcl(ctx, *s.col)) throw refusedCollection(ctx, *s.col, *s.owner, f);
        throw insufficient(ctx, *s.col, *s.owner, f);
      }
      s.valid = false;
    }
    // Failed collections leave the list, so the following pages no longer read their members.
    std::erase_if(examined, [&](int64_t id) { return !state.at(id).valid; });
  }

  std::vector<int64_t> nowInvalid, nowValid;
  for (const auto& c : cols) {
    const checked& s = state.at(c->Id);
    // Flags are compared with the stored state, and a collection whose state stays the same is
    // neither updated nor queued.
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
    // The index jobs are saved through the same transaction as the flags, so they are undone with
    // them.
    queue::IndexQueuer jobs = queue::NewIndexQueuer();
    jobs.AddIDs("collection", nowInvalid, "index");
    jobs.AddIDs("collection", nowValid, "index");
    jobs.Save(tx);
  });
}

}  // namespace

// Accepts 1, yes and true in any letter case. Other values, such as "on", count as false.
bool QueryTrue(const base::UrlValues& query, std::string_view name) {
  const std::string v = base::AsciiLower(base::FirstValue(query, name));
  return v == "1" || v == "yes" || v == "true";
}

std::pair<std::vector<int64_t>, bool> ColIdsValidityProxy::ChangedCollectionIDs(
    database::Tx& tx, const base::UrlValues& query) const {
  // The right is tested before any check runs, because the flag later makes checkBatch record
  // failures instead of refusing them. One collection whose ACL the user may not edit is enough to
  // reject the parameter.
  if (QueryTrue(query, "allow_invalid_acl")) {
    for (const auto& c : list_) {
      if (!mayEditAcl(tx.Ctx(), *c)) {
        throw verrors::UrlParameterNotSupported().Param("allow_invalid_acl");
      }
    }
  }
  // The false says that this check runs without a time limit.
  return {list_.Ids().Items(), false};
}

// Wraps a copy of the collection in a list of one, so that the same loader serves a single
// collection and a batch. The result is empty when there is no owner user or it can't be loaded.
std::optional<GrantOwner> LoadGrantOwner(database::Tx& tx, const collection::Collection& c) {
  collection::CollectionList one;
  one.push_back(std::make_shared<collection::Collection>(c));
  return loadOwners(tx, one).at(c.Id);
}

// Judges the rows by the objects they already carry and reads nothing from the database. With
// stopAtFirst a failure is thrown; without it the failing rows are returned in their original
// order. A collection without an owner fails nothing.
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
      // Rows are matched by address, since a failure holds a plain pointer and the result needs
      // the shared one.
      if (row.get() == f.row) out.push_back(row);
    }
  }
  return out;
}

// Splits the ids into batches: 250 ids become 100, 100 and 50. A refusal in a later batch leaves
// the flags written by earlier ones to the rollback.
void CheckCollectionObjectsGrantRights(database::Tx& tx, std::span<const int64_t> ids,
                                       bool refuseInvalid) {
  for (size_t at = 0; at < ids.size(); at += kCollectionBatch) {
    const size_t end = std::min(ids.size(), at + kCollectionBatch);
    checkBatch(tx, std::vector<int64_t>(ids.begin() + at, ids.begin() + end), refuseInvalid);
  }
}

// The lister comes first, as it names the collections and may reject the query. Queuing the check
// has priority over allowing an invalid ACL, so with both flags set nothing is checked here.
void CheckCollectionValidity(database::Tx& tx, const RightLister& lister,
                             const base::UrlValues& query) {
  const auto [ids, timeLimited] = lister.ChangedCollectionIDs(tx, query);
  if (ids.empty()) return;
  if (QueryTrue(query, "background_invalid_acl")) {
    collection::QueueCollectionAclChecks(tx, ids);
    return;
  }
  // When an invalid ACL is allowed the check still runs in full, and the outcome is stored in the
  // flag.
  const bool refuse = !QueryTrue(query, "allow_invalid_acl");
  if (!timeLimited) {
    CheckCollectionObjectsGrantRights(tx, ids, refuse);
    return;
  }
  std::chrono::nanoseconds limit = kDefaultCheckTimeLimit;
  // A duration given in the query replaces the default limit.
  if (query.contains("background_invalid_acl_timelimit")) {
    limit = base::ParseDuration(base::FirstValue(query, "background_invalid_acl_timelimit"));
  }
  auto [limited, cancel] =
      tx.Ctx().WithTimeout(std::chrono::duration_cast<global::Context::Clock::duration>(limit));
  // The check takes its context from the transaction it is handed, so the deadline reaches the
  // page loop through sub.
  database::Tx sub = tx.For(limited);
  try {
    CheckCollectionObjectsGrantRights(sub, ids, refuse);
  } catch (const base::Panic&) {
    // A panic leaves as it is, even if the time has run out meanwhile.
    cancel();
    throw;
  } catch (...) {
    // Read before cancel(), so that the answer tells of the deadline and not of the cancelling.
    // After the limit any other exception, a refusal included, is replaced by the time limit
    // answer.
    const bool passed = limited.Done();
    cancel();
    if (passed) throw timeLimitPassed(tx.Ctx(), limit);
    throw;
  }
  // A check that finished too late counts as timed out as well. The flags it wrote are then left
  // to the caller's rollback.
  const bool passed = limited.Done();
  cancel();
  if (passed) throw timeLimitPassed(tx.Ctx(), limit);
}

// Finds the collections that contain the given objects and judges those objects as they are in
// memory. Failing members are removed, left in place with the flag set, or put to the user, as the
// query's policy says. The stored check at the end then brings the flags up to date.
void CheckObjectsInCollections(database::Tx& tx, const object::ObjectList& objects,
                               const base::UrlValues& query) {
  const global::Context& ctx = tx.Ctx();
  std::unordered_map<int64_t, std::vector<std::shared_ptr<object::Object>>> bySysId;
  std::vector<int64_t> sysIds;
  for (const auto& o : objects) {
    // An object without a system id above 0 can't be a member yet.
    if (o->SystemObjectId <= 0) continue;
    auto& v = bySysId[o->SystemObjectId];
    // An empty vector means the id is seen for the first time, so each id enters the query once.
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
  // Without any membership there is neither a policy to ask for nor a flag to update.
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
    // The member row may name a collection that wasn't loaded; it is passed over.
    if (c == nullptr) continue;
    CollectionObjects co;
    co.Collection = c;
    for (const membership& p : pairs) {
      if (p.CollectionId != c->Id) continue;
      // If an id was given several times, the first object in the list stands for the member. The
      // lookup can't miss, because the memberships were selected by these same ids.
      for (const auto& o : bySysId.at(p.SystemObjectId)) {
        auto row = std::make_shared<CollectionObject>();
        row->CollectionId = c->Id;
        row->SystemObjectId = o->SystemObjectId;
        row->Object = o;
        co.Objects.push_back(std::move(row));
        break;  // one row per member
      }
    }
    // All failing rows are needed, not just the first: their number goes into the question and the
    // rows themselves into Remove.
    CollectionObjectList failing = CheckObjectListRights(ctx, co, owners.at(c->Id), false);
    if (failing.empty()) continue;
    // Counts memberships, so one object that fails in two collections adds 2.
    objectCount += static_cast<int64_t>(failing.size());
    // A single collection whose ACL the user may not edit takes the "setinvalid" choice away for
    // all of them.
    setInvalidAllowed = setInvalidAllowed && mayEditAcl(ctx, *c);
    // From here on the list holds the failing rows alone, so a removal leaves the other members in
    // place.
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
        // The checks are skipped because the right was tested just above on the collection as a
        // whole, and the validity is examined once for all collections at the end.
        Remove(tx, co, true);
      }
    } else if (policy == "setinvalid") {
      // The question doesn't offer this choice in that case, but a request can still carry the
      // value.
      if (!setInvalidAllowed) {
        throw verrors::UrlParameterNotSupported().Param("collection_policy=setinvalid");
      }
    } else {
      // A missing or unknown policy ends here, before any member was removed.
      throw policyQuestion(ctx, objectCount, static_cast<int64_t>(affected.size()),
                           setInvalidAllowed);
    }
  }
  // Runs over all collections that hold the objects, not just the affected ones, so a collection
  // that became valid through the change loses its flag. With false the check records failures,
  // which is how "setinvalid" takes effect.
  CheckCollectionObjectsGrantRights(tx, colIds, false);
}

}  // namespace vyro::collection::contents
