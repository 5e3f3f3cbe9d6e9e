/*
 * Turns posted JSON records into collections ready for the right checks and the save, and
 * collections back into JSON records. On the way in, each record is decoded together with the set
 * of keys it carried, which later decides whether a posted or a stored value wins. The list
 * conversion then runs in phases that build on each other: collections are built and lookups
 * gathered, lookups resolved, parents and stored states loaded, both merged, inline users saved,
 * rights compiled. On the way out, a record is built from what the collection already holds, so
 * PIN and rights output depend on an earlier load.
 */
#include "api/collection/collection_api.h"

#include <map>

#include <boost/json.hpp>

#include "api/collection/collection_store.h"
#include "api/collection/errors.h"
#include "api/pool/pool_store.h"
#include "api/user/session.h"
#include "api/user/user_api.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/verrors/verrors.h"
#include "crypto/uuid.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::collection {

namespace {

// Takes the names without looking at the values, so a key posted as null is in the set too. A
// value that is no object adds nothing.
void addKeys(const boost::json::value& v, std::set<std::string, std::less<>>& sent) {
  if (const boost::json::object* o = v.if_object()) {
    for (const auto& kv : *o) sent.emplace(kv.key());
  }
}

// A user named inline as the principal of a posted ACL row, and the
// principal the row holds for it until the user is saved.
struct InlineUser {
  std::shared_ptr<user::User> User;
  // The same object as the Who of the row, so that a UserId written here after the save reaches
  // the row as well.
  std::shared_ptr<acl::Who> Who;
  std::shared_ptr<acl::Right> Row;
  // Not owned: the list being built in ApiToObject keeps the collection alive while this is in
  // use.
  Collection* Col = nullptr;
};

// Only addresses and collection logins may be made by whoever shares; any
// other kind of account is made by user managers alone.
void checkInlineUser(const global::Context& ctx, const user::User& u) {
  if (u.Type == user::kTypeEmail) {
    if (!u.Email || u.Email->empty()) throw ErrAdhocUserEmail();
    return;
  }
  if (u.Type == user::kTypeCollection) return;
  const user::Session* s = user::SessionFromContext(ctx);
  const user::User* su = s != nullptr ? s->User.get() : nullptr;
  if (su != nullptr) {
    try {
      // HasSystemRight answers by throwing, so getting past it means that the right is held. Its
      // failure is swallowed and ends, like a missing session, in the refusal below.
      su->HasSystemRight(std::vector<std::string>{"system.user"});
      return;
    } catch (const std::exception&) {
    }
  }
  throw ErrAdhocUserType().Type(u.Type);
}

// The rows of a posted "_acl": inline users get a principal of their own
// that receives the user's id once the user is saved.
acl::RightList convertAcl(const global::Context& ctx, const acl::RightApiList& posted,
                          Collection& c, std::vector<InlineUser>& inlines) {
  // Inline principals are blanked in a copy, so the general conversion does not meet them. The
  // posted rows stay whole because each converted row keeps its original in RightApi.
  acl::RightApiList plain = posted;
  std::vector<std::shared_ptr<user::User>> users(posted.size());
  for (size_t i = 0; i < posted.size(); ++i) {
    users[i] = user::InlineUserOf(ctx, posted[i].Who);
    if (users[i] != nullptr) plain[i].Who = nullptr;
  }
  acl::RightList rows = acl::ApiToObject(plain);
  // Row i, posted[i] and users[i] are matched by index alone, so the conversion has to keep the
  // order and number of the rows.
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i]->RightApi = std::make_shared<const acl::RightApi>(posted[i]);
    if (users[i] == nullptr) continue;
    checkInlineUser(ctx, *users[i]);
    auto who = std::make_shared<acl::Who>();
    rows[i]->Who = who;
    inlines.push_back({users[i], who, rows[i], &c});
  }
  return rows;
}

void mergeStored(Collection& c, const Collection& cur, const CollectionApi& api) {
  // Guards against overwriting a change the sender has not seen. With version 4 stored, only a
  // posted 5 passes; 4 or 6 throws VersionMismatch.
  if (c.Version != cur.Version + 1) {
    throw verrors::VersionMismatch().Got(c.Version).Expected(cur.Version + 1);
  }
  // Follows the stored row whatever was posted. The uuid matters beyond the row: ApiToObject gives
  // it to inline users of type "collection" after this merge.
  c.CreatedAt = cur.CreatedAt;
  c.InvalidAcl = cur.InvalidAcl;
  c.ObjectCount = cur.ObjectCount;
  c.UUID = cur.UUID;
  // Set by the server only: the posted value is never taken.
  c.IsSystemCollection = cur.IsSystemCollection;
  // Asks for the key and not for an empty value: a field left out keeps what is stored, while one
  // sent as null or empty overwrites it and so clears it.
  auto keep = [&](std::string_view key, auto member) {
    if (!api.WasSent(key)) c.*member = cur.*member;
  };
  keep("reference", &CollectionRow::Reference);
  keep("type", &CollectionRow::Type);
  keep("shortname", &CollectionRow::Shortname);
  keep("displayname", &CollectionRow::Displayname);
  keep("description", &CollectionRow::Description);
  keep("webfrontend_props", &CollectionRow::WebfrontendProps);
  keep("pin_code", &CollectionRow::PinCode);
  keep("objects_allowed", &CollectionRow::ObjectsAllowed);
  keep("children_allowed", &CollectionRow::ChildrenAllowed);
  keep("_private_acl", &CollectionRow::PrivateAcl);
  if (!api.WasSent("create_object")) c.CreateObject = cur.CreateObject;
  if (!api.WasSent("_owner")) c.Owner = cur.Owner;
  // Either key counts as naming a parent. IdParent and Parent are taken over as a pair, since the
  // cycle check and the right checks read Parent while the move is recognised by IdParent.
  if (!api.WasSent("_id_parent") && !api.WasSent("lookup:_id_parent")) {
    c.IdParent = cur.IdParent;
    c.Parent = cur.Parent;
  }
  if (api.WasSent("_acl")) {
    c.RightList.CanUpdate(cur.RightList);
  } else {
    c.RightList = cur.RightList;
  }
}

}  // namespace

// ---- JSON

CollectionApi CollectionApiFromJson(const boost::json::value& v) {
  CollectionApi api;
  json::Decode(v, api);
  // Both levels go into one set: "_acl" stands at the top of the record, "displayname" inside
  // "collection", and WasSent finds either.
  addKeys(v, api.Sent);
  if (const auto* o = v.if_object()) {
    if (const auto* d = o->if_contains("collection")) addKeys(*d, api.Sent);
  }
  return api;
}

CollectionApiList CollectionApiListFromJson(const boost::json::value& v) {
  if (!v.is_array()) throw base::Error("collections must be posted as a JSON array");
  CollectionApiList out;
  for (const auto& e : v.as_array()) out.push_back(CollectionApiFromJson(e));
  return out;
}

CollectionApiShort ObjectToApiShort(const Collection& c) {
  CollectionApiShort s;
  s.Collection.Id = c.Id;
  s.Collection.IdParent = c.IdParent;
  s.Collection.Version = c.Version;
  s.Collection.Displayname = c.Displayname;
  return s;
}

CollectionApi ObjectToApi(const Collection& c, const CollectionOutput& options) {
  const bool index = options.ForIndexTopLevel;
  CollectionApi a;
  CollectionDataApi& d = a.Collection;
  d.Id = c.Id;
  d.IdParent = c.IdParent;
  d.Version = c.Version;
  d.Displayname = c.Displayname;
  d.Description = c.Description;
  d.Reference = c.Reference;
  d.Shortname = c.Shortname;
  d.Type = c.Type;
  d.IsSystemCollection = c.IsSystemCollection;
  d.ChildrenAllowed = c.ChildrenAllowed;
  d.ObjectsAllowed = c.ObjectsAllowed;
  d.UUID = c.UUID;
  d.WebfrontendProps = c.WebfrontendProps;
  if (!index) d.CreateObject = ObjectToApi(c.CreateObject.get());
  // The code itself goes out only if the load set revealPin. Other readers learn from _has_pin
  // that there is one and from _pin_ok whether their session has entered it.
  if (c.revealPin) d.PinCode = c.PinCode;
  if (!c.PinCode.empty()) {
    a.HasPin = true;
    a.PinOK = c.pinOK;
  }
  a.PrivateAcl = c.PrivateAcl;
  a.InvalidAcl = c.InvalidAcl;
  if (!index) {
    a.Acl = acl::ObjectToApi(c.RightList);
    a.CreateObjectCompiled = ObjectToApi(CompileCreateObject(c));
    if (!c.webdavURL.empty()) {
      a.HotfolderUploadUrls = std::vector<CollectionApiFilesystemURL>{{"webdav", c.webdavURL}};
    }
  }
  const std::vector<const Collection*> path = c.Path();
  for (const Collection* p : path) a.Path.push_back(ObjectToApiShort(*p));
  a.Path.push_back(ObjectToApiShort(c));
  // Path holds the ancestors without the collection itself. With two ancestors "_path" gets three
  // elements and the level is 3; a collection without a parent has level 1.
  a.Level = static_cast<int64_t>(path.size()) + 1;
  a.HasChildren = c.HasChildren;
  a.Count = c.ObjectCount;
  a.Owner = acl::WhoToApi(c.Owner.get());
  if (!index && c.GeneratedRights && !c.GeneratedRights->empty()) {
    a.GeneratedRights = c.GeneratedRights;
  }
  // Also set for index documents, which show that rows exist although "_acl" is left out.
  a.HasAcl = !c.RightList.empty();
  return a;
}

CollectionApiList ObjectToApi(const CollectionList& list, const CollectionOutput& options) {
  CollectionApiList out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(ObjectToApi(*c, options));
  return out;
}

boost::json::value ObjectToApiJson(const Collection& c, const CollectionOutput& options) {
  return json::Encode(ObjectToApi(c, options));
}

// ---- lookups

std::string CollectionLookup::String() const {
  return json::Write(boost::json::object{{"reference", Reference}});
}

void CollectionLookups::Find(database::Tx& tx) {
  if (empty()) return;
  // Groups the lookups by reference, so that a reference used by several records is queried once
  // and its row handed to each of them.
  std::map<std::string, std::vector<CollectionLookup*>> byRef;
  for (const auto& l : *this) byRef[l->Reference].push_back(l.get());
  std::vector<std::string> refs;
  for (const auto& [ref, _] : byRef) refs.push_back(ref);
  std::vector<CollectionRow> rows;
  try {
    tx.Query(rows, R"(SELECT * FROM "collection" WHERE reference IN ?)", {refs});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "CollectionLookups.Find");
  }
  for (const CollectionRow& r : rows) {
    if (!r.Reference) continue;
    auto it = byRef.find(*r.Reference);
    if (it == byRef.end()) continue;
    Collection found;
    static_cast<CollectionRow&>(found) = r;
    for (size_t i = 0; i < it->second.size(); ++i) {
      CollectionLookup* l = it->second[i];
      l->found = true;
      if (!l->AfterLoad) continue;
      try {
        l->AfterLoad(found);
      } catch (const std::exception& e) {
        // The number counts the lookups that share this reference, not the position in the whole
        // list.
        throw base::Wrap(e, base::Sprintf("CollectionLookups: AfterLoad error: #%d", i));
      }
    }
  }
  // Walks the list rather than the sorted map, so the failure names the first unresolved lookup in
  // posted order. It comes after the callbacks, whose failures therefore win.
  for (const auto& l : *this) {
    if (!l->found) throw verrors::LookupNotFound().Lookup(l->String());
  }
}

// ---- posted lists

CollectionList ApiToObject(database::Tx& tx, const CollectionApiList& list) {
  const global::Context& ctx = tx.Ctx();
  CollectionList cols;
  CollectionLookups lookups;
  CreateObjectLoads loads;
  std::vector<InlineUser> inlines;
  try {
    for (size_t i = 0; i < list.size(); ++i) {
      const CollectionApi& api = list[i];
      const CollectionDataApi& d = api.Collection;
      auto c = std::make_shared<Collection>();
      c->CollectionApi = std::make_shared<const CollectionApi>(api);
      c->Id = d.Id;
      c->IdParent = d.IdParent;
      c->Version = d.Version;
      // A key left out keeps the default of a new Collection here. For an update mergeStored later
      // puts the stored value in its place.
      if (api.WasSent("displayname")) c->Displayname = d.Displayname;
      if (api.WasSent("children_allowed")) c->ChildrenAllowed = d.ChildrenAllowed;
      if (api.WasSent("objects_allowed")) c->ObjectsAllowed = d.ObjectsAllowed;
      if (api.WasSent("type")) c->Type = d.Type;
      if (api.WasSent("pin_code")) c->PinCode = d.PinCode.value_or("");
      if (api.WasSent("_private_acl")) c->PrivateAcl = api.PrivateAcl;
      c->Description = api.WasSent("description") ? d.Description : loca::LocaValue::Empty();
      c->Reference = d.Reference;
      c->Shortname = d.Shortname;
      c->WebfrontendProps = d.WebfrontendProps;
      if (d.CreateObject) {
        try {
          c->CreateObject = d.CreateObject->ApiToObject(tx.Ctx(), loads);
        } catch (const std::exception& e) {
          throw base::Wrap(e, "ApiToObject: CreateObject.ApiToObject failed");
        }
      }
      if (api.Acl) c->RightList = convertAcl(ctx, *api.Acl, *c, inlines);
      if (d.LookupId) {
        auto l = std::make_shared<CollectionLookup>();
        if (const auto* r = d.LookupId->if_contains("reference"); r != nullptr && r->is_string()) {
          l->Reference = std::string(r->as_string());
        }
        // A plain pointer is enough: cols holds the collection until the lookups have run.
        Collection* target = c.get();
        l->AfterLoad = [target](const Collection& found) {
          target->Id = found.Id;
          // A record found by reference may leave its version out. With version 4 stored it gets
          // 5, which is what mergeStored expects; a version that was posted is still compared.
          if (target->Version == 0) target->Version = found.Version + 1;
        };
        lookups.push_back(l);
      }
      if (d.LookupIdParent) {
        auto l = std::make_shared<CollectionLookup>();
        if (const auto* r = d.LookupIdParent->if_contains("reference");
            r != nullptr && r->is_string()) {
          l->Reference = std::string(r->as_string());
        }
        Collection* target = c.get();
        l->AfterLoad = [target](const Collection& found) {
          target->IdParent = found.Id;
          // Carries the row only, without owner or rights. The load below replaces it with a full
          // parent, found through the IdParent set here.
          target->Parent = std::make_shared<Collection>(found);
        };
        lookups.push_back(l);
      }
      // An owner sent as null is not converted but still counts as sent, so mergeStored does not
      // bring the stored one back. Unless the collection is moved, CheckCollectionSaveRight then
      // refuses the missing owner.
      if (!api.Owner.is_null() && api.WasSent("_owner")) {
        c->Owner = acl::WhoFromApi(api.Owner);
        if (c->Owner != nullptr && !c->Owner->UserId) {
          throw base::Error("collection _owner must be a user");
        }
      }
      cols.push_back(c);
    }
  } catch (const base::Panic&) {
    // Caught ahead of the general handler, which would turn it into an ordinary wrapped error.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "CollectionApiList.ApiToObject");
  }

  // Has to run before the loads below, since it fills in the ids and versions they go by.
  lookups.Find(tx);

  if (!loads.PoolIds.empty()) {
    pool::PoolList pools;
    for (int64_t id : loads.PoolIds) {
      auto p = std::make_shared<pool::Pool>();
      p->Id = id;
      pools.push_back(p);
    }
    pool::Load(tx, pools);
  }
  loads.Mappings.Load(tx);
  loads.Tags.Load(tx);

  // Parents and stored states in one load.
  CollectionList queued;
  for (size_t i = 0; i < cols.size(); ++i) {
    Collection& c = *cols[i];
    if (c.IdParent && *c.IdParent > 0) {
      auto p = std::make_shared<Collection>();
      p->Id = *c.IdParent;
      c.Parent = queued.Push(p);
    }
    // Version 1 marks a new collection, with nothing stored to load. Any other version is an
    // update and needs an id, posted or found by the lookup.
    if (c.Version != 1) {
      if (c.Id == 0) {
        throw base::Error(
            base::Sprintf("Unable to load Collection #%d with version %d and id 0.", i, c.Version));
      }
      if (c.Version < 1) {
        throw base::Error(base::Sprintf("Unable to load Collection #%d with version <= 0.", i));
      }
      auto cur = std::make_shared<Collection>();
      cur->Id = c.Id;
      c.CurrentCol = queued.Push(cur);
    }
  }
  try {
    queued.Load(tx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "CollectionApiList.ApiToObject: Error loading");
  }

  for (const auto& c : cols) {
    if (c->CurrentCol != nullptr) {
      // Comes before the cycle check, because a record without a parent key gets its parent only
      // here.
      mergeStored(*c, *c->CurrentCol, *c->CollectionApi);
    } else {
      // Set by the server only.
      c->IsSystemCollection = false;
      // A new collection without an owner takes its parent's, which is also what
      // CheckCollectionSaveRight demands.
      if (c->Owner == nullptr && c->Parent != nullptr) c->Owner = c->Parent->Owner;
    }
    // The stored tree must stay a tree: no collection below itself.
    if (c->Id > 0 && c->Parent != nullptr) {
      // Say 5 contains 8 and 8 contains 9: moving 5 below 9 is caught because the path of 9 holds
      // 5. A stored cycle would keep CollectionList::Load climbing from parent to parent without
      // end.
      bool cycle = c->Parent->Id == c->Id;
      for (const Collection* a : c->Parent->Path()) cycle = cycle || a->Id == c->Id;
      if (cycle) throw ErrCollectionMoveIntoOwnTree().ID(c->Id);
    }
  }

  // A user of type "collection" logs in to its collection alone: it takes
  // the collection's uuid, the stored one for a stored collection.
  user::UserList adhoc;
  for (const InlineUser& in : inlines) {
    if (in.User->Type == user::kTypeCollection) {
      // A new collection gets its uuid ahead of its own save, because the user is saved first and
      // needs the same one. Save creates a uuid only where none is set, so this one stays.
      if (in.Col->UUID.empty()) in.Col->UUID = crypto::NewUUID();
      in.User->UUID = in.Col->UUID;
    }
    adhoc.push_back(in.User);
  }
  CreateAdhocUsers(tx, adhoc);
  for (const InlineUser& in : inlines) {
    // The ids exist only after CreateAdhocUsers. The row holds the user's id twice, in its
    // principal and in WhoUserId, and both have to agree.
    in.Who->UserId = in.User->Id;
    in.Row->WhoUserId = in.User->Id;
  }

  // Last, so that the compiled rights cover merged rows, final parents and the ids of the inline
  // users.
  cols.CompileRights(ctx);
  return cols;
}

}  // namespace vyro::collection
