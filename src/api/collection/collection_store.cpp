/*
 * Loads, saves and deletes collections, keeps the search index queue in step, and creates users'
 * top-level collections and inline users. Loading fills a list from its ids or from a condition,
 * then adds create objects, owners, parents up to the root, ACL rows, compiled rights and PIN
 * state, in that order because later steps read earlier ones. Saving and deleting run on the
 * caller's transaction and queue index jobs through it, so the jobs commit or roll back with the
 * rows. They also queue collections whose documents depend on the changed ones. Rights are not
 * checked here; that is up to the callers.
 */
#include "api/collection/collection_store.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "api/acl/right_store.h"
#include "api/baseconfig/base_config.h"
#include "api/collection/collection_api.h"
#include "api/collection/create_object.h"
#include "api/group/group.h"
#include "api/user/session.h"
#include "api/user/user_collections.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "crypto/digest.h"
#include "crypto/uuid.h"
#include "db/queue/queue.h"
#include "db/sequence/sequence.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::collection {

namespace {

std::vector<int64_t> idVector(std::span<const int64_t> ids) {
  return std::vector<int64_t>(ids.begin(), ids.end());
}

const user::User* storeSessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

// Create-object rows and their tags of the members, resolved.
void loadCreateObjects(database::Tx& tx, const CollectionList& list,
                       const std::vector<int64_t>& ids) {
  const global::Context& ctx = tx.Ctx();
  std::vector<CollectionCreateObjectRow> rows;
  std::vector<CollectionCreateObjectTag> tags;
  base::WithContext("Loading create object failed", [&] {
    tx.Query(rows, R"(SELECT * FROM "collection_create_object" WHERE collection_id IN ?)", {ids});
    tx.Query(tags, R"(SELECT * FROM "collection_create_object_tag" WHERE "collection_id" IN ?)",
             {ids});
  });
  // The collections then keep the null CreateObject that Load has just set.
  if (rows.empty()) return;
  std::map<int64_t, const CollectionCreateObjectRow*> byId;
  for (const auto& r : rows) byId[r.CollectionID] = &r;
  mapping::MappingList mappings;
  for (const auto& c : list) {
    auto it = byId.find(c->Id);
    if (it == byId.end()) continue;
    auto co = std::make_shared<CollectionCreateObject>();
    static_cast<CollectionCreateObjectRow&>(*co) = *it->second;
    for (const auto& t : tags) {
      if (t.CollectionID != c->Id) continue;
      auto tg = std::make_shared<tag::Tag>();
      tg->Id = t.TagID;
      co->TagList.push_back(tg);
    }
    // Runs with row and tags in place. The mappings are only gathered in the loop and loaded
    // together afterwards, so their number does not multiply the load calls.
    co->Resolve(ctx);
    if (co->Mapping != nullptr) mappings.push_back(co->Mapping);
    c->CreateObject = co;
  }
  base::WithContext("Collection MAPPING load failed", [&] { mappings.Load(tx); });
}

}  // namespace

// ---- load

void CollectionList::Load(database::Tx& tx, const LoadContext& lc) {
  const global::Context& ctx = tx.Ctx();
  // The two modes exclude each other: a condition fills an empty list, while without one the ids
  // of the members say what to load.
  if (!lc.Where.empty() && !empty()) {
    throw base::Error("CollectionList.Load: Unable to use LoadContext.Where on non-empty list");
  }
  if (lc.Where.empty() && empty()) return;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i]->Id == 0) {
      throw base::Error(base::Sprintf("Unable to load collection #%d with ID 0.", i));
    }
    ids.push_back((*this)[i]->Id);
  }
  // has_children is worked out by the database for each row, so the children themselves need not
  // be loaded.
  std::string stmt =
      R"(SELECT a.*, EXISTS (SELECT 1 FROM "collection" WHERE id_parent = a.id) AS has_children )"
      R"(FROM "collection" a WHERE )";
  rowsmith::Args args;
  if (!lc.Where.empty()) {
    stmt += lc.Where;
    args = lc.WhereArgs;
  } else {
    stmt += "(a.id IN ?)";
    args = {ids};
  }
  // Locks just the rows asked for; the parents further down are loaded without it.
  if (lc.ForUpdate) stmt += tx.ForUpdate();
  std::vector<CollectionRow> rows;
  base::WithContext("CollectionList.Load", [&] { tx.Query(rows, stmt, args); });

  std::vector<Collection*> filled;
  if (!lc.Where.empty()) {
    for (const CollectionRow& r : rows) {
      auto c = std::make_shared<Collection>();
      static_cast<CollectionRow&>(*c) = r;
      push_back(c);
      filled.push_back(c.get());
      ids.push_back(r.Id);
    }
  } else {
    std::map<int64_t, const CollectionRow*> byId;
    for (const CollectionRow& r : rows) byId[r.Id] = &r;
    // Fills the objects already in the list, so pointers held elsewhere see the loaded state. An
    // id listed twice gets both of its objects filled.
    for (const auto& c : *this) {
      auto it = byId.find(c->Id);
      if (it == byId.end()) continue;
      static_cast<CollectionRow&>(*c) = *it->second;
      filled.push_back(c.get());
    }
    // By id, every collection has to exist. A condition may match fewer rows or none without
    // failing.
    if (filled.size() < size()) throw verrors::NotAllResourcesFound();
  }
  if (filled.empty()) return;

  std::map<int64_t, std::shared_ptr<Collection>> parents;
  acl::WhoList owners;
  std::set<int64_t> ownerIds;
  for (Collection* c : filled) {
    c->Parent = nullptr;
    if (c->IdParent) {
      // One object per parent id: siblings share their parent, and it is loaded once.
      auto& p = parents[*c->IdParent];
      if (p == nullptr) {
        p = std::make_shared<Collection>();
        p->Id = *c->IdParent;
      }
      c->Parent = p;
    }
    c->Owner = owners.AddUnique(acl::Who::NewWhoFromId(c->OwnerUserId, std::nullopt));
    if (c->OwnerUserId) ownerIds.insert(*c->OwnerUserId);
    c->CreateObject = nullptr;
  }

  loadCreateObjects(tx, *this, ids);

  if (!ownerIds.empty()) {
    user::UserList users;
    for (int64_t id : ownerIds) {
      auto u = std::make_shared<user::User>();
      u->Id = id;
      users.push_back(u);
    }
    base::WithContext("CollectionList.Load whos", [&] { users.Load(tx, user::LoadContext{}); });
    for (Collection* c : filled) {
      if (c->OwnerUserId) c->OwnerUser = users.ById(*c->OwnerUserId);
    }
  }

  if (!parents.empty()) {
    CollectionList ps;
    for (auto& [id, p] : parents) ps.push_back(p);
    try {
      // Calls Load again for the next level up and ends where no collection has a parent. A chain
      // of four levels thus takes four rounds, however many collections share it.
      ps.Load(tx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // A missing parent would otherwise leave as NotAllResourcesFound, and LoadById would report
      // the requested collection itself as not found.
      throw base::Error("CollectionList.Load: Problem loading collections.");
    }
  }

  const acl::RightListMap acls = base::WithContext(
      "CollectionList.Load", [&] { return acl::byTypeId(tx, acl::kTargetCollection, ids); });
  for (Collection* c : filled) c->RightList = acls.Get(c->Id);

  // Needs the loaded parents for inherited rights and the rows just assigned; the PIN step below
  // reads the result.
  CompileRights(ctx);

  if (const user::User* u = storeSessionUser(ctx)) {
    const bool root = u->IsSystemRoot();
    const acl::Who who = u->Who();
    for (Collection* c : filled) {
      if (c->PinCode.empty()) continue;
      right::Check check;
      check.RightName = "bag_acl";
      // Whoever may change the rights also sees the code and needs not enter it. For others
      // revealPin stays unset and only a matching code in the session makes pinOK true.
      if (root || c->CompiledRightList.ReduceForWho(who).MatchesFirstRight(check) != nullptr) {
        c->revealPin = true;
        c->pinOK = true;
        continue;
      }
      c->pinOK = std::any_of(u->PinCodes.begin(), u->PinCodes.end(), [&](const auto& p) {
        // Compared in constant time, so the duration does not tell how much of a code was right.
        return p.CollectionID == c->Id && crypto::EqualConstantTime(p.PinCode, c->PinCode);
      });
    }
  }

  // Without an external URL the field stays empty and the API record leaves the upload URLs out.
  if (global::G().Config.Vyro.ExternalURLParsed) {
    for (Collection* c : filled) {
      c->webdavURL = global::G().BuildExternalUrl("/api/v1/WebDAV/" + c->UUID);
    }
  }
}

std::shared_ptr<Collection> LoadById(database::Tx& tx, int64_t id, const LoadContext& lc) {
  auto c = std::make_shared<Collection>();
  c->Id = id;
  CollectionList list{c};
  try {
    list.Load(tx, lc);
  } catch (const verrors::NotAllResourcesFoundError&) {
    throw verrors::ObjectNotFound().Object("collection:" + std::to_string(id));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(std::string("collection.LoadById: Error loading: ") + e.what());
  }
  return c;
}

std::shared_ptr<Collection> LoadByRef(database::Tx& tx, std::string_view reference) {
  return base::WithContext("Error loading by reference", [&] {
    auto c = std::make_shared<Collection>();
    CollectionLookups lookups;
    auto l = std::make_shared<CollectionLookup>();
    l->Reference = std::string(reference);
    // Takes only the id from the lookup, whose row comes without parent, owner and rights; the
    // load by id then fills in everything.
    l->AfterLoad = [c](const Collection& found) { c->Id = found.Id; };
    lookups.push_back(l);
    lookups.Find(tx);
    CollectionList list{c};
    list.Load(tx);
    return c;
  });
}

// ---- navigation

base::IntArr FindChildIds(database::Tx& tx, std::span<const int64_t> ids) {
  base::IntArr out;
  if (ids.empty()) return out;
  std::vector<int64_t> found;
  base::WithContext("Finding children failed", [&] {
    // Starts with the direct children and adds a level per step. For 1 > 2 > 3 the id 1 gives 2
    // and 3. Asking for 1 and 2 gives the same two, so an id from the input can be in the result
    // if it lies below another. UNION drops repeated ids, which also makes the search end.
    tx.Query(found,
             R"(WITH RECURSIVE tree(id) AS (SELECT id FROM "collection" WHERE id_parent IN ? )"
             R"(UNION SELECT c.id FROM "collection" c JOIN tree t ON c.id_parent = t.id) )"
             R"(SELECT id FROM tree)",
             {idVector(ids)});
  });
  out = base::IntArr(found.begin(), found.end());
  return out;
}

CollectionList GetChildrenRecursively(database::Tx& tx, std::span<const int64_t> ids) {
  return base::WithContext("Unable to load child cols", [&] {
    CollectionList list;
    // Without descendants the list stays empty and Load returns at once.
    for (int64_t id : FindChildIds(tx, ids)) {
      auto c = std::make_shared<Collection>();
      c->Id = id;
      list.push_back(c);
    }
    list.Load(tx);
    return list;
  });
}

CollectionList LoadChildren(database::Tx& tx, const Collection& c) {
  CollectionList list;
  LoadContext lc;
  lc.Where = R"("id_parent" = ?)";
  lc.WhereArgs = {c.Id};
  list.Load(tx, lc);
  return list;
}

std::shared_ptr<Collection> FindByName(database::Tx& tx, const Collection& c,
                                       std::string_view name) {
  const global::Context& ctx = tx.Ctx();
  const CollectionList children = LoadChildren(tx, c);
  const user::PrefLang langs = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  const std::vector<loca::LanguageTag> tags = langs.Data.Tags().Items();
  for (const auto& child : children) {
    // Compares the name as this user sees it, in the best of the preferred languages, so the same
    // name may find nothing for a user with other languages. The query sets no order, so among
    // children of equal name either may be returned.
    if (child->Displayname.Best(tags) == name) return child;
  }
  return nullptr;
}

// ---- save and delete

void CollectionList::Save(database::Tx& tx) {
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  int64_t count = 0;
  int64_t highest = 0;
  base::IntArr updated;
  for (const auto& c : *this) {
    if (c->Version == 1) {
      c->CreatedAt = now;
      // New collections may bring their own id. Those without one are counted, and the highest id
      // brought along is noted so that the sequence can be moved past it.
      sequence::IncNewAndMax(*c, count, highest);
    } else {
      c->UpdatedAt = now;
      if (c->Id <= 0) {
        throw base::Error(
            "CollectionList.Save: Collections with version != 1 need to have an Id > 0.");
      }
      updated.push_back(c->Id);
    }
    if (c->UUID.empty()) c->UUID = crypto::NewUUID();
    if (c->Owner != nullptr && c->Owner->GroupId) {
      throw base::Error("collection cannot be owned by a group");
    }
    // The column is always derived from Owner, so saving a collection whose Owner was not filled
    // clears the stored owner.
    c->OwnerUserId = c->Owner != nullptr ? c->Owner->UserId : std::nullopt;
  }
  std::vector<int64_t> newIds;
  base::WithContext("CollectionList.Save[SEQ]", [&] {
    if (count > 0) {
      newIds = sequence::GetNewIds(tx, "collection.id", count, highest);
    } else if (highest > 0) {
      sequence::SetMaxId(tx, "collection.id", highest);
    }
  });

  queue::IndexQueuer jobs = queue::NewIndexQueuer();
  std::vector<CollectionRow*> inserts;
  std::vector<CollectionCreateObjectRow> createRows;
  std::vector<CollectionCreateObjectTag> tagRows;
  acl::RightListMap acls;
  size_t next = 0;
  for (const auto& c : *this) {
    // Ids are dealt out in list order: of new collections with ids 0, 50 and 0, the first and the
    // third take one each.
    if (c->Id == 0) c->Id = newIds.at(next++);
    // A parent saved in the same list has its id only now.
    if (c->Parent != nullptr && c->Parent->Id > 0) c->IdParent = c->Parent->Id;
    jobs.Add(*c, "index");
    if (c->CreateObject != nullptr) {
      CollectionCreateObjectRow row = *c->CreateObject;
      row.CollectionID = c->Id;
      createRows.push_back(std::move(row));
      for (const auto& t : c->CreateObject->TagList) tagRows.push_back({c->Id, t->Id});
    }
    acls[c->Id] = c->RightList;
    if (c->Version == 1) {
      inserts.push_back(c.get());
    } else {
      base::WithContext("CollectionList.Update",
                        [&] { tx.Update("collection", static_cast<const CollectionRow&>(*c)); });
    }
  }
  base::WithContext("CollectionList.InsertBulk", [&] {
    if (!inserts.empty()) tx.InsertBulk("collection", inserts);
  });
  // Create objects and tags are replaced as a whole, not compared. An updated collection without a
  // CreateObject thereby loses its old rows; new collections have none to delete.
  if (!updated.empty()) {
    base::WithContext("Collection DELETE failed", [&] {
      tx.Exec("DELETE FROM collection_create_object WHERE collection_id IN ?", {updated});
    });
    base::WithContext("Collection DELETE tags failed", [&] {
      tx.Exec("DELETE FROM collection_create_object_tag WHERE collection_id IN ?", {updated});
    });
  }
  base::WithContext("CollectionList.InsertBulk", [&] {
    // After the insert of the collections, whose ids these rows carry.
    if (!createRows.empty()) tx.InsertBulk("collection_create_object", createRows);
    if (!tagRows.empty()) tx.InsertBulk("collection_create_object_tag", tagRows);
  });
  acls.SaveForCollection(tx);

  // Parents show children and counts, descendants the path and the
  // inherited rights of the saved collections.
  base::IntArr dependent = ParentIds();
  const base::IntArr saved = Ids();
  const base::IntArr below = base::WithContext("Unable to find child collections",
                                               [&] { return FindChildIds(tx, saved); });
  dependent.insert(dependent.end(), below.begin(), below.end());
  if (!dependent.empty()) {
    queue::IndexQueuer deps = queue::NewIndexQueuer();
    deps.AddIDs("collection", dependent.Items(), "index");
    deps.Save(tx);
  }
  jobs.Save(tx);
}

void InstallUserCollectionsDeleter() {
  user::SetCollectionsByRefDeleter([](database::Tx& tx, std::span<const std::string> refs) {
    CollectionList found;
    for (const std::string& ref : refs) {
      try {
        found.push_back(LoadByRef(tx, ref));
      } catch (const base::Error& e) {
        // A reference without a collection is skipped, so a user who has none can still be
        // deleted. Other failures pass through.
        if (!base::Is(e, "LookupNotFound")) throw;
      }
    }
    // Goes straight to Delete, which does not look at IsSystemCollection; the right check would
    // refuse these system collections.
    found.Delete(tx);
  });
}

void CollectionList::Delete(database::Tx& tx) const {
  if (empty()) return;
  const base::IntArr ids = Ids();
  // Has to be read before the delete, after which the links between the collections are gone. The
  // same holds for the members selected below.
  const base::IntArr below =
      base::WithContext("Unable to find child collections", [&] { return FindChildIds(tx, ids); });
  // The members lose these collections' rights with the rows the delete
  // cascades to, so their documents are built again.
  base::IntArr all = ids;
  all.insert(all.end(), below.begin(), below.end());
  base::WithContext("Queueing collection objects", [&] {
    tx.Exec(R"(INSERT INTO "index_queue" ("type", "object_id", "action") SELECT 'object', o."id", )"
            R"('index' FROM "object" o WHERE o."latest_version" AND o."system_object_id" IN )"
            R"((SELECT "system_object_id" FROM "collection_object" WHERE "collection_id" IN ?))",
            {all});
  });
  // Names only the listed collections; the descendants go by cascade and therefore need the delete
  // jobs queued for them below.
  base::WithContext("Error delete",
                    [&] { tx.Exec(R"(DELETE FROM "collection" WHERE "id" IN ?)", {ids}); });
  base::WithContext("Queueing collection delete", [&] {
    queue::IndexQueuer q = queue::NewIndexQueuer();
    q.AddIDs("collection", ids.Items(), "delete");
    if (!below.empty()) q.AddIDs("collection", below.Items(), "delete");
    q.Save(tx);
  });
  // Taken from the objects in memory, so it still works after the rows are gone. The parents are
  // indexed again because they show whether they have children.
  const base::IntArr parents = ParentIds();
  if (!parents.empty()) {
    base::WithContext("Error delete index", [&] {
      queue::IndexQueuer q = queue::NewIndexQueuer();
      q.AddIDs("collection", parents.Items(), "index");
      q.Save(tx);
    });
  }
}

// ---- top-level collections and inline users

std::shared_ptr<Collection> NewTopLevelCollection(const global::Context&, const user::User& u) {
  auto c = std::make_shared<Collection>();
  // Makes Save insert it and draw an id. The user must be saved already, as its id becomes the
  // owner.
  c->Version = 1;
  c->Owner = acl::Who::NewWhoFromId(u.Id, std::nullopt);
  c->Reference = u.TopLevelCollectionRef();
  c->IsSystemCollection = true;
  c->ChildrenAllowed = true;
  c->ObjectsAllowed = true;
  if (global::G().Loca) {
    c->Displayname = global::G().Loca->GetLocaValue("collection.name.system:user");
  }
  return c;
}

void SyncTopLevelUserCollections(database::Tx& tx, const user::UserList& users) {
  const global::Context& ctx = tx.Ctx();
  if (users.empty()) return;
  const std::shared_ptr<Collection> root = base::WithContext(
      "UserList.InsertCollection[loadRoot]", [&] { return LoadByRef(tx, "system:root"); });
  std::vector<int64_t> have;
  base::WithContext("UserList.Load", [&] {
    // A collection directly below the root and owned by the user counts as the user's own,
    // whatever its reference. This makes a second run add nothing.
    tx.Query(have,
             R"(SELECT owner_user_id FROM "collection" WHERE id_parent = ? AND owner_user_id IN ?)",
             {root->Id, users.Ids().Items()});
  });
  std::set<int64_t> done(have.begin(), have.end());
  CollectionList add;
  for (const auto& u : users) {
    // The set also catches repeats in the list: with 8 already served, users 7, 8, 7 lead to one
    // new collection, for 7.
    if (!done.insert(u->Id).second) continue;
    auto c = NewTopLevelCollection(ctx, *u);
    c->Parent = root;
    c->IdParent = root->Id;
    add.push_back(c);
  }
  if (add.empty()) return;
  base::WithContext("UserList.InsertCollections", [&] { add.Save(tx); });
}

void CreateAdhocUsers(database::Tx& tx, user::UserList& users) {
  const global::Context& ctx = tx.Ctx();
  const user::User* s = storeSessionUser(ctx);
  if (s == nullptr) return;
  user::UserList picked;
  std::string defaultLang;
  if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
      bc != nullptr && !bc->FrontendLanguages.empty()) {
    defaultLang = bc->FrontendLanguages.front().String();
  } else {
    // Without configured languages the inviting user's language serves.
    defaultLang = s->FrontendLanguage;
  }
  for (const auto& u : users) {
    // Users that already have an id, or come without a type, are left as they are.
    if (u->Id != 0 || u->Type.empty()) continue;
    if (u->FrontendLanguage.empty()) u->FrontendLanguage = defaultLang;
    u->Owner = acl::Who::NewWhoFromId(s->Id, std::nullopt);
    picked.push_back(u);
  }
  if (picked.empty()) return;
  // The save comes first because the top-level collections need the users' ids. picked shares its
  // users with the caller's list, so ApiToObject finds the new ids there.
  picked.Save(tx);
  picked.SendEmailsAndSave(tx);
  SyncTopLevelUserCollections(tx, picked);
}

// ---- index

boost::json::value IndexDocument(const Collection& c) {
  CollectionOutput o;
  o.ForIndexTopLevel = true;
  CollectionApi a = ObjectToApi(c, o);
  right::Check read;
  read.RightName = "read";
  // Index documents carry no ACL rows; these lists are stored instead, and say who may read. The
  // presets come from the "bag_read" filter alone.
  a.WhoRead = group::CompileRightFilter(c, read).Right;
  right::Check bagRead;
  bagRead.RightName = "bag_read";
  const group::RightFilter f = group::CompileRightFilter(c, bagRead);
  a.WhoBagRead = f.Right;
  a.WhoPreset = f.Preset;
  return json::Encode(a);
}

void CreateColIndexJobs(
    const global::Context& ctx, std::span<const int64_t> ids,
    const std::function<void(int64_t id, int64_t version, std::string json)>& add) {
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    CollectionList list;
    LoadContext lc;
    // Uses a condition instead of ids, so a collection deleted since its job was queued is just
    // missing from the result and does not fail the whole batch.
    lc.Where = "a.id IN ?";
    lc.WhereArgs = {idVector(ids)};
    list.Load(tx, lc);
    for (auto& c : list) {
      std::string text =
          base::WithContext("Marshal failed", [&] { return json::Write(IndexDocument(*c)); });
      add(c->Id, c->Version, std::move(text));
      // Lets go of each collection once its document is written, so that a large batch does not
      // hold all of them to the end.
      c.reset();
    }
  });
}

}  // namespace vyro::collection
