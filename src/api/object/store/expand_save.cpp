/*
 * Turns posted objects, already paired with their stored versions, into the list to be written. An
 * Expander, made for one call, collects the posted objects and their nested reverse-linked ones,
 * adds stored objects that must move or be removed, and checks versions. It then attaches shared
 * type, tag and pool records, adds the far sides of bidirectional links, completes owners and
 * pools, and compiles rights. The stages share the pairing, currents and save lists and depend on
 * their order, because later ones read ids and records that earlier ones filled in.
 */
#include "api/object/store/expand_save.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "api/datamodel/datamodel.h"
#include "api/object/model/errors.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/value_check.h"
#include "api/object/store/bidi.h"
#include "api/object/store/object_list.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/verrors.h"

namespace vyro::object {

namespace {
namespace expand_ {

// These values serve both as accepted modes in groupPoolChange and as option values of the
// confirmation form, so a chosen answer can be sent back as the mode unchanged.
constexpr std::string_view kAlways = "reverse_pool_changed_always";
constexpr std::string_view kNever = "reverse_pool_changed_never";
constexpr std::string_view kAsk = "reverse_pool_changed_ask";

// Runs fn and puts text and ": " before the message of a failure. The new error is a plain
// base::Error, so a caller can no longer tell the original type.
template <class Fn>
void step(std::string_view text, Fn&& fn) {
  try {
    fn();
  } catch (const base::Panic&) {
    // Stands before the general handler so that a Panic passes through unchanged and is not
    // reworded as an ordinary error.
    throw;
  } catch (const std::exception& e) {
    throw base::Error(std::string(text) + ": " + base::Capture(e)->Message());
  }
}

// The mask's table wins over the object type's. The result is null if neither is there, so callers
// must test it.
const datamodel::Table* tableOf(const Object& o) {
  if (o.Mask() != nullptr && o.Mask()->Table != nullptr) return o.Mask()->Table;
  return o.Objecttype != nullptr ? o.Objecttype->Table : nullptr;
}

// The front of the reverse path is the topmost parent; the object is recorded as added on its
// behalf. An object with an empty path is left as it is.
void autoAddToTop(Object& x) {
  const std::vector<Object*> path = x.ReversePath();
  if (!path.empty()) x.SetAutoAdded(path.front());
}

std::string poolName(const pool::Pool* p, const user::PrefLang& langs) {
  return p == nullptr ? std::string() : p->Name.Best(langs.Frontend);
}

// Builds the question sent to the client when the mode is ask. The current pool's name comes from
// the object itself, the new one's from the cached pool list by id; if that finds nothing, the
// text gets an empty name.
verrors::Response202 reversePoolChange202(const global::Context& ctx, const Object& current,
                                          const Object& received, const user::PrefLang& langs) {
  const pool::PoolList* pools = ctx.Find(pool::kPoolListKey);
  std::shared_ptr<pool::Pool> newPool;
  if (pools != nullptr && received.Pool != nullptr) newPool = pools->ById(received.Pool->Id);
  verrors::TaskField field;
  field.Type = "options";
  // The same name as the setting that groupPoolChange reports as unknown when its value is none of
  // the three modes.
  field.Name = "reverse_pool_changed_mode";
  field.Options.push_back(
      {langs.Loca("object.Save.ReversePoolChanged.Mode.Always"), std::string(kAlways), false});
  field.Options.push_back(
      {langs.Loca("object.Save.ReversePoolChanged.Mode.Never"), std::string(kNever), false});
  verrors::Task task;
  task.Title = langs.Loca("object.Save.ReversePoolChanged.Title");
  task.Msg = langs.Loca("object.Save.ReversePoolChanged.Msg",
                        {{"currentPool", boost::json::value(poolName(current.Pool.get(), langs))},
                         {"newPool", boost::json::value(poolName(newPool.get(), langs))}});
  task.Form.push_back(std::move(field));
  task.Buttons.push_back({langs.Loca("object.Save.ReversePoolChanged.Button"), "confirm", "yes"});
  verrors::Response202 r;
  r.Tasks.push_back(std::move(task));
  return r;
}

// Holds the state of one expansion. It keeps references to the transaction, its context and the
// load context, so it must not outlive them, and run moves the result out, so it is used once.
struct Expander {
  Expander(database::Tx& t, const LoadContext& l, const user::Session* session)
      : tx(t),
        ctx(t.Ctx()),
        lc(l),
        user(session != nullptr ? session->User.get() : nullptr),
        langs(user::PrefLangOf(ctx, session)) {}

  database::Tx& tx;
  // Must stay declared before langs: members are initialized in declaration order and langs is
  // computed from ctx.
  const global::Context& ctx;
  const LoadContext& lc;
  // Null without a session; removed objects then get no delete user and new ones no default owner.
  const user::User* user;
  user::PrefLang langs;
  // The posted objects plus the reverse-linked objects nested in them, which validate goes through
  // in this order.
  ObjectList pairing;
  ObjectList currents;  // the loaded current objects, indexed by identity
  ObjectList save;
  // The highest version that an earlier entry of the list claims for a
  // stored object, by its system object id.
  std::map<int64_t, int64_t> claimed;

  // Moves the stored reverse-linked objects of a group-mode edit to the
  // new pool as the mode says.
  void groupPoolChange(Object& c, Object& r) {
    // Only tables with pools that take part in reverse links or a reverse hierarchy are concerned.
    const datamodel::Table* t = tableOf(r);
    if (t == nullptr || !t->Pool || !(t->IsReverseHierarchical() || t->HasReverse())) return;
    // The request's mode comes first, then the mask's, and never is the fallback.
    std::string mode = lc.ReversePoolChangedMode;
    if (mode.empty() && r.Mask() != nullptr) mode = r.Mask()->PoolEditMode;
    if (mode.empty()) mode = kNever;
    // Ends the whole expansion by throwing, so the caller gets no list to write.
    if (mode == kAsk) throw reversePoolChange202(ctx, c, r, langs);
    if (mode == kNever) return;
    if (mode != kAlways) {
      throw base::Error(base::Sprintf("Unknown reverse_pool_changed_mode %q", mode));
    }
    // Zero stands for no pool on both sides of the comparison. If the new pool is 7, a linked
    // object in 3 is moved and one already in 7 is skipped.
    const int64_t poolId = r.Pool != nullptr ? r.Pool->Id : r.PoolId.value_or(0);
    for (const auto& x : c.ReverseObjects()) {
      const int64_t had = x->Pool != nullptr ? x->Pool->Id : x->PoolId.value_or(0);
      if (had == poolId) continue;
      x->Pool = r.Pool;
      x->PoolId = r.Pool != nullptr ? std::optional<int64_t>(r.Pool->Id) : std::nullopt;
      autoAddToTop(*x);
      // Copied before the id is cleared and the version raised, so the copy keeps the stored
      // values: an object at version 4 is saved as 5 with a current object at 4.
      x->CurrentObject = std::make_shared<Object>(*x);
      x->Id = 0;
      x->Version += 1;
      // Goes straight to the save list and so does not pass through validate; the version was set
      // correctly just above.
      save.push_back(x);
    }
  }

  // Whether a stored reverse-linked object the pairing list lacks stays:
  // one of its reverse parents below the top is posted unchanged.
  bool keptByUnchangedParent(const Object& x) const {
    const std::vector<Object*> path = x.ReversePath();
    // Starts at 1 because index 0 is the top object itself.
    for (size_t i = 1; i < path.size(); ++i) {
      const auto equal = currents.Find(*path[i]);
      if (equal.empty()) continue;
      if (equal.size() > 1) {
        throw base::Error("found more than one matching object in top level path");
      }
      const Object* received = equal[0]->receivedObject_;
      // Equal versions mean the parent was posted unchanged. With 3 stored and 3 posted the object
      // stays; with 4 posted, its absence from the list counts as a removal, unless another parent
      // on the path is unchanged.
      if (received != nullptr && received->Version == equal[0]->Version) return true;
    }
    return false;
  }

  // Marks as deleted those stored reverse-linked objects below c that the request does not
  // mention. The two sets hold the identities of everything in pairing.
  void removeLeftOut(Object& c, Object& r, const std::set<int64_t>& sysIds,
                     const std::set<std::pair<int64_t, int64_t>>& typeIds) {
    for (const auto& x : c.ReverseObjects()) {
      // Either identity is enough, since a posted object may carry its table and object id but no
      // system object id.
      if (sysIds.count(x->SystemObjectId) != 0 ||
          typeIds.count({x->TableApiId, x->ObjectId}) != 0) {
        continue;
      }
      if (keptByUnchangedParent(*x)) continue;
      const datamodel::Field* xf = x->context_.field;
      const std::string name = xf != nullptr ? xf->FullApiName() : std::string();
      // Looked up in the mask of the received object, because that mask decides what this client
      // may change.
      const datamodel::Field* f =
          r.Mask() != nullptr ? r.Mask()->FieldByFullApiName(name, false) : nullptr;
      if (f == nullptr) {
        throw base::Error(base::Sprintf("Unable to find reverse field %q in mask %q", name,
                                        r.Mask() != nullptr ? r.Mask()->Name : std::string()));
      }
      // A field the client cannot edit gives no right to remove through it, so its objects stay.
      if (!f->IsEditable()) continue;
      // Cut down to whole seconds.
      x->DeletedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      if (user != nullptr) {
        x->DeleteUser = std::make_shared<acl::Who>(user->Who());
        x->DeleteUserId = user->Id;
      }
      autoAddToTop(*x);
      save.push_back(x);
    }
  }

  // Ends in one of three ways: the object joins the save list, is skipped as unchanged, or an
  // error stops the save.
  void validate(const std::shared_ptr<Object>& o) {
    const bool group = o->context_.groupMode;
    const Object* cur = o->CurrentObject.get();
    // Without a stored version the object is new, which a group-mode edit does not allow and which
    // requires version 1.
    if (cur == nullptr) {
      if (group) {
        throw base::Error(
            base::Sprintf("ObjectList.Load: Object not found in group mode: %s", o->String()));
      }
      if (o->Version != 1) {
        throw base::Error(base::Sprintf(
            "ObjectList.Load: Version for new objects needs to be 1. Received: %d", o->Version));
      }
      save.push_back(o);
      return;
    }
    if (o->containsParent(*o)) {
      // A client may post an update without its system object id.
      throw ErrIllegalPathForObject()
          .SystemObjectID(o->SystemObjectId != 0 ? o->SystemObjectId : cur->SystemObjectId)
          .Uuid(o->Uuid);
    }
    if (o->context_.reverseParent != nullptr) {
      if (group) throw base::Error("ObjectList.Load: Reverse context not allowed in group mode.");
      // A nested object with the stored version counts as unchanged and is not written. A posted
      // top-level object gets no such exemption and goes on to the version checks.
      if (cur->Version == o->Version) {
        global::Log(ctx).Trace().Msgf("Skipping reverse object, version is current: %s",
                                      o->StringShort());
        return;
      }
    }
    // Takes the current version as a parameter because it may be the stored one or one claimed by
    // an earlier entry of the same request.
    const auto mismatch = [&](int64_t current) {
      return base::Wrap(
          verrors::VersionMismatch().Got(o->Version).Expected(current + 1),
          base::Sprintf(
              "ObjectList.Load: Object: %s Version mismatch. Received: %d Current: %d Expected: %d",
              o->String(), o->Version, current, current + 1));
    };
    // An object posted twice with one version: the first entry takes the
    // version, the second meets it as the current one.
    const auto earlier =
        cur->SystemObjectId > 0 ? claimed.find(cur->SystemObjectId) : claimed.end();
    // With version 4 stored and two entries at 5, the first passes and claims 5. The second fails
    // here with received 5, current 5, expected 6.
    if (earlier != claimed.end() && o->Version <= earlier->second) throw mismatch(earlier->second);
    // Normally exactly one above the stored version is accepted; a current object with
    // samePayloadNewerVersion set lifts that rule.
    if (o->Version != cur->Version + 1 && cur->context_.samePayloadNewerVersion == nullptr) {
      throw mismatch(cur->Version);
    }
    if (cur->SystemObjectId > 0) {
      int64_t& v = claimed[cur->SystemObjectId];
      v = std::max(v, o->Version);
    }
    // The stored identity replaces the posted one, which may be incomplete. It must happen before
    // readRecords, which groups objects by TableApiId.
    o->DatamodelId = cur->DatamodelId;
    o->TableApiId = cur->TableApiId;
    o->SystemObjectId = cur->SystemObjectId;
    o->ObjectId = cur->ObjectId;
    o->Collections = cur->Collections;
    save.push_back(o);
  }

  // One record per object type, tag and pool id, read from the store.
  void readRecords() {
    // The maps give each id one record, and the lists hold the same pointers as the objects. What
    // a load writes into a record is therefore seen by each object that uses it.
    std::map<int64_t, std::shared_ptr<objecttype::Objecttype>> types;
    objecttype::ObjecttypeList typeList;
    tag::TagList tags;
    std::map<int64_t, std::shared_ptr<tag::Tag>> tagById;
    pool::PoolList pools;
    std::map<int64_t, std::shared_ptr<pool::Pool>> poolById;
    for (size_t j = 0; j < save.size(); ++j) {
      Object& o = *save[j];
      // Objects without a positive type id each get their own record under a negative key, -1 for
      // index 0 and -2 for index 1, so they neither share one nor collide with real ids.
      std::shared_ptr<objecttype::Objecttype>& ot =
          o.TableApiId > 0 ? types[o.TableApiId] : types[-static_cast<int64_t>(j) - 1];
      if (ot == nullptr) {
        ot = std::make_shared<objecttype::Objecttype>();
        ot->ApiId = o.TableApiId;
        typeList.push_back(ot);
      }
      o.Objecttype = ot;
      if (o.Pool != nullptr) {
        std::shared_ptr<pool::Pool>& p = poolById[o.Pool->Id];
        if (p == nullptr) {
          p = std::make_shared<pool::Pool>();
          p->Id = o.Pool->Id;
          pools.push_back(p);
        }
        o.Pool = p;
        o.PoolId = p->Id;
      }
      // Starts empty for each object: two objects may carry the same tag, but one object may not
      // carry it twice.
      std::set<int64_t> seen;
      for (auto& t : o.Tags) {
        if (!seen.insert(t->TagId).second) {
          // The number reported is the zero-based position in the save list, not an id.
          throw ErrTagDuplicate().ObjectNumber(static_cast<int64_t>(j)).TagID(t->TagId);
        }
        std::shared_ptr<tag::Tag>& rec = tagById[t->TagId];
        if (rec == nullptr) {
          rec = std::make_shared<tag::Tag>();
          rec->Id = t->TagId;
          tags.push_back(rec);
        }
        t->tag = rec;
      }
    }
    // Tags and object types come from the request's cache generation, which
    // is rebuilt whenever one of them changes; the store is read only for
    // records the cache lacks, and so gives its failure texts.
    if (!tags.empty()) {
      const tag::TagList* cached = ctx.Find(tag::kTagListKey);
      // All or nothing: if one of three tags is missing from the cache, all three are read from
      // the store.
      if (cached != nullptr && std::all_of(tags.begin(), tags.end(), [&](const auto& t) {
            return t->Id != 0 && cached->ById(t->Id) != nullptr;
          })) {
        tags.LoadFromCache(ctx);
      } else {
        step("ObjectApiList: Loading tags failed", [&] { tags.Load(tx); });
      }
    }
    // Pools are read through the transaction each time, with no attempt at the cache.
    if (!pools.empty()) step("ObjectApiList: Loading pools failed", [&] { pool::Load(tx, pools); });
    // The files of file values join here once files are part of objects.
    if (!typeList.empty()) {
      const objecttype::ObjecttypeList* cached = ctx.Find(objecttype::kObjecttypeListKey);
      if (cached != nullptr && std::all_of(typeList.begin(), typeList.end(), [&](const auto& ot) {
            return ot->ApiId > 0 && cached->ByApiId(ot->ApiId) != nullptr;
          })) {
        typeList.LoadFromCache(ctx);
      } else {
        step("ObjectApiList: Loading objecttypes failed", [&] { typeList.Load(tx); });
      }
    }
    typesApi.clear();
    for (const auto& [id, ot] : types) typesApi.emplace(ot->ApiId, objecttype::ObjectToApi(*ot));
  }

  // Filled by readRecords and read by complete, which therefore has to run later.
  std::map<int64_t, objecttype::ObjecttypeApi> typesApi;

  // Fills in the owner and pool and refuses forbidden pools and tag-filtered masks. It relies on
  // the records attached by readRecords.
  void complete(Object& o) {
    // The session's user becomes owner only of a new object that has none and is not being created
    // in a collection.
    if (o.Version == 1 && o.Owner == nullptr && lc.CreateInCollectionID == 0 && user != nullptr) {
      o.Owner = std::make_shared<acl::Who>(user->Who());
    }
    const datamodel::Table* t = tableOf(o);
    const bool poolTable = t != nullptr && t->Pool;
    if (o.Version == 1 && !o.context_.groupMode && poolTable) {
      // Climbs the reverse parents until one has a pool, so the nearest one wins: with none on the
      // parent and pool 7 on the grandparent, the object gets 7.
      for (Object* p = o.context_.reverseParent; o.Pool == nullptr && p != nullptr;
           p = p->context_.reverseParent) {
        o.Pool = p->Pool;
        if (o.Pool != nullptr) o.PoolId = o.Pool->Id;
      }
    }
    if (o.Pool != nullptr && o.Pool->Reference) {
      const std::string& ref = *o.Pool->Reference;
      // The root pool is refused in every case, the "none" pool only when the load context does
      // not allow it.
      if (ref == "system:root" || (ref == "system:none" && !lc.AllowNoPool)) {
        throw ErrPoolNotAllowed().Pool(o.Pool->Name.Best(langs.Frontend));
      }
    }
    // Reached without a pool only if neither the request nor a parent gave one; where that is
    // allowed, the "none" pool is set explicitly.
    if (o.Pool == nullptr && poolTable && lc.AllowNoPool) {
      if (const pool::PoolList* cached = ctx.Find(pool::kPoolListKey)) {
        o.Pool = cached->ByReference("system:none");
        if (o.Pool != nullptr) o.PoolId = o.Pool->Id;
      }
    }
    const int64_t typeId = o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
    const auto api = typesApi.find(typeId);
    if (api == typesApi.end()) {
      throw base::Error(base::Sprintf("objecttype with api id %d not found", typeId));
    }
    if (o.Mask() != nullptr) {
      // Having no filter entry for this mask is fine; only an entry with a tag filter makes it
      // read-only.
      const auto mf = api->second.Maskfilters.find(o.Mask()->ApiId);
      if (mf != api->second.Maskfilters.end() && mf->second.Tagfilter) {
        throw ErrMaskHasTagfilter().Mask(o.Mask()->Name);
      }
    }
  }

  ObjectList run(const ObjectList& posted) {
    // Copies the list but shares the objects. Nested objects are appended to the copy, so the loop
    // over posted stays valid.
    pairing = posted;
    if (!lc.SkipReverseNested) {
      for (const auto& o : posted) {
        for (const auto& x : o->ReverseObjects()) {
          // Stored reverse-linked objects that the merge carried into a
          // field the client may not edit (or that a group-mode edit left
          // alone) hang below the stored version: they are not posted and
          // stay as they are.
          const std::vector<Object*> path = x->ReversePath();
          if (!path.empty() && path.front() != o.get()) continue;
          // Leaving them out would report the posted change as saved.
          if (o->context_.groupMode) {
            throw base::Error("ObjectList.Load: Reverse context not allowed in group mode.");
          }
          autoAddToTop(*x);
          pairing.push_back(x);
        }
      }
    }
    std::set<int64_t> sysIds;
    std::set<std::pair<int64_t, int64_t>> typeIds;
    for (const auto& o : pairing) {
      if (o->SystemObjectId != 0) sysIds.insert(o->SystemObjectId);
      if (o->ObjectId != 0) typeIds.insert({o->TableApiId, o->ObjectId});
      // Only stored versions marked as loaded take part in pool moves and removals.
      if (o->CurrentObject != nullptr && o->CurrentObject->context_.loaded) {
        currents.push_back(o->CurrentObject);
      }
    }
    for (const auto& c : currents) {
      Object* r = c->receivedObject_;
      if (r == nullptr) continue;
      if (c->context_.groupMode) {
        // The received mode splits the work: group-mode edits move pools, other edits look for
        // objects left out, and the latter only from the top object, whose ReverseObjects reach
        // below the first level.
        groupPoolChange(*c, *r);
      } else if (c->context_.reverseNestedDepth == 0 && !lc.SkipReverseNested) {
        removeLeftOut(*c, *r, sysIds, typeIds);
      }
    }
    // Comes after the moves and removals, which puts those objects ahead of the posted ones in the
    // save list.
    for (const auto& o : pairing) validate(o);
    readRecords();
    base::WithContext("ExpandBidirectional failed", [&] { ExpandBidirectional(tx, save); });
    // Runs after the bidirectional step so that objects it added are completed too.
    for (const auto& o : save) complete(*o);
    // Last, so that the rights are worked out from the final owners and pools.
    CompileRights(ctx, save);
    // The explicit move is needed because save is a member; a plain return would copy the list.
    return std::move(save);
  }
};

}  // namespace expand_
}  // namespace

// A missing session is accepted here; the Expander then works without a user.
ObjectList ExpandForSave(database::Tx& tx, const ObjectList& posted, const LoadContext& lc) {
  const global::Context& ctx = tx.Ctx();
  const user::Session* session = user::SessionFromContext(ctx);
  return expand_::Expander(tx, lc, session).run(posted);
}

void Check(const global::Context& ctx, ObjectList& list) {
  // Calls the overload for a single object, so this is not recursion; an empty list passes.
  for (const auto& o : list) Check(ctx, *o);
}

}  // namespace vyro::object
