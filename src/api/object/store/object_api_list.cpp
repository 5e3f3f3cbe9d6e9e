/*
 * Turns a list of posted API objects into objects that are merged with their stored versions.
 * Converting the entries collects what they refer to (lookups, linked objects, parents, tags,
 * pools, files, principals) in lists shared through the LoadContext. These lists are then resolved
 * in a fixed order, because later steps rely on ids and loaded marks set by earlier ones. After
 * that pair gives an update its current object, taken from the database or from an earlier entry
 * of the same list. The stored ones are loaded together and merged into the posted objects.
 * Everything runs in the caller's transaction, and the first error ends the call.
 */
#include "api/object/store/object_api_list.h"

#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/errors.h"
#include "api/object/model/file_lookups.h"
#include "api/object/model/merge.h"
#include "api/object/model/who_lookup.h"
#include "api/object/store/lookup_find.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_store.h"
#include "api/tag/tag.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::object {

namespace {
namespace api_list_ {

// Runs fn; a failure other than a programming fault becomes
// base::Error "<text>: <cause>".
template <class Fn>
void step(std::string_view text, Fn&& fn) {
  base::WithContext(std::string(text), [&] { fn(); });
}

// Loads the loadable entries (in place) with the settings.
void loadLoadable(database::Tx& tx, const ObjectList& from, const LoadContext& lc,
                  const std::function<bool(const Object&)>& skip = nullptr) {
  // The new list shares its objects with the one passed in, so what is loaded arrives there too.
  // Entries that are not loadable are passed over without an error.
  ObjectList todo;
  for (const auto& o : from) {
    if (o->IsLoadable() && (skip == nullptr || !skip(*o))) todo.push_back(o);
  }
  if (!todo.empty()) Load(tx, todo, lc);
}

// Settings with nothing but the depth set; callers switch on what else they need.
LoadContext depth(int32_t maxDepth) {
  LoadContext lc;
  lc.MaxDepth = maxDepth;
  return lc;
}

// New children of reverse-hierarchical parents go behind the parent's
// stored children, in posted order.
void numberNewChildren(database::Tx& tx, const ObjectList& result) {
  std::vector<Object*> children;
  ObjectList parents;
  for (const auto& o : result) {
    const datamodel::Mask* m = o->Mask();
    if (m == nullptr || m->Table == nullptr || !m->Table->IsReverseHierarchical()) continue;
    // An object that is not new, already has a position or has no parent keeps what it has.
    if (o->Version != 1 || o->ParentChildIdx || o->Parent == nullptr) continue;
    if (!o->Parent->IsLoadable()) continue;
    // The parent may have been loaded before without its children. Without its loaded mark it is
    // read again, now with them.
    o->Parent->context_.loaded = false;
    children.push_back(o.get());
    // Children of the same parent add it more than once.
    parents.push_back(o->Parent);
  }
  if (children.empty()) return;
  LoadContext lc = depth(1);
  lc.Children = true;
  step("ObjectApiList: Loading parent objects failed", [&] { Load(tx, parents, lc); });
  std::map<int64_t, int32_t> next;  // by the parent's system object id
  for (Object* c : children) {
    // The first child seen of a parent starts at the number of stored children, the next ones
    // count on from there. With 3 stored children, two new ones get the positions 3 and 4.
    auto [at, fresh] = next.try_emplace(c->Parent->SystemObjectId, 0);
    if (fresh) at->second = static_cast<int32_t>(c->Parent->ReverseHierarchyChildren().size());
    c->ParentChildIdx = at->second++;
  }
}

// Each posted file entry gets the stored record of the file it names (by
// id, or by the reference its lookup resolved): nothing else of a posted
// record is kept. A name that finds no stored file is refused.
void resolvePostedFiles(database::Tx& tx, const FileLookups& lookups) {
  if (lookups.Posted.empty()) return;
  baseconfig::FileList stored;
  std::unordered_map<int64_t, std::shared_ptr<baseconfig::File>> byId;
  for (const auto& entry : lookups.Posted) {
    // A reference resolved by a lookup wins over the posted id. The file lookups must therefore
    // have been answered before this function runs.
    const int64_t id = entry->File != nullptr ? entry->File->Id : entry->Id;
    if (id <= 0) throw base::Error("a posted file names no stored file (no \"_id\")");
    entry->Id = id;
    // One record per id: a file named by several entries is loaded once, and they share the
    // record.
    auto [at, fresh] = byId.try_emplace(id);
    if (!fresh) continue;
    at->second = std::make_shared<baseconfig::File>();
    at->second->Id = id;
    stored.push_back(at->second);
  }
  baseconfig::FileLoadContext options;
  options.Children = true;
  options.Parent = true;
  // A missing file does not end the load; the loop below reports it with its id.
  options.IgnoreMissing = true;
  baseconfig::Load(tx, stored, options);
  for (const auto& entry : lookups.Posted) {
    const std::shared_ptr<baseconfig::File>& f = byId.at(entry->Id);
    if (!f->Loaded) throw base::Error(base::Sprintf("File %d not found", entry->Id));
    // Replaces whatever record the entry had with the stored one.
    entry->File = f;
  }
}

void resolveReferences(database::Tx& tx, const LoadContext& lc) {
  if (lc.tagLookups != nullptr) {
    step("ObjectApiList: TagLookup failed", [&] { lc.tagLookups->Find(tx); });
  }
  if (lc.poolLookups != nullptr) {
    step("ObjectApiList: PoolLookup failed", [&] { lc.poolLookups->Find(tx); });
  }
  if (lc.fileLookups != nullptr) {
    // Must come before the posted files are resolved, which take their ids from the files found
    // here.
    step("ObjectApiList: FileLookup failed", [&] { lc.fileLookups->Lookups.Find(tx); });
    step("ObjectApiList: Loading files failed", [&] { resolvePostedFiles(tx, *lc.fileLookups); });
  }
  // The principals' failures name the reference already.
  if (lc.whoLookups != nullptr) lc.whoLookups->Load(tx);
}

// Whether the linked object is the target of a bidirectional link column.
bool bidirectionalTarget(const Object& o) {
  // Without a field or a column the object counts as not bidirectional.
  const datamodel::Field* f = o.context_.field;
  return f != nullptr && f->Column != nullptr && f->Column->Bidirectional;
}

// The first load of the linked objects. The others are read with their
// values at once and keep their loaded mark, so that the load with values
// below finds them loaded and reads nothing again: nothing in between
// writes. Everything else loses the mark and is read again there: the
// bidirectional targets (with their mask cleared and one level deeper) and
// what an earlier step loaded without values.
void loadLinkedFirst(database::Tx& tx, const ObjectList& linked) {
  ObjectList bidirectional, others, again;
  for (const auto& o : linked) {
    // Already loaded by an earlier step, such as a lookup, which does not ask for values.
    if (o->context_.loaded) {
      again.push_back(o);
    } else {
      (bidirectionalTarget(*o) ? bidirectional : others).push_back(o);
    }
  }
  LoadContext withValues = depth(1);
  // Spares the second read: these objects stay marked as loaded and have their values.
  withValues.Values = true;
  loadLoadable(tx, others, withValues);
  loadLoadable(tx, bidirectional, depth(1));
  // Only after the load, which sets the mark that is taken away here.
  for (const auto& o : bidirectional) o->context_.loaded = false;
  for (const auto& o : again) o->context_.loaded = false;
}

// The second load of the linked objects, now with values. It runs after loadLinkedFirst and reads
// those whose loaded mark is not set.
void loadLinked(database::Tx& tx, const ObjectList& linked) {
  ObjectList bidirectional, others;
  for (const auto& o : linked) {
    if (bidirectionalTarget(*o)) {
      o->context_.mask = nullptr;
      bidirectional.push_back(o);
    } else {
      others.push_back(o);
    }
  }
  // The depth holds for a whole load, so the two groups need separate ones.
  auto load = [&](const ObjectList& list, int32_t maxDepth, std::string_view text) {
    LoadContext lc = depth(maxDepth);
    lc.Values = true;
    base::WithContext(std::string(text), [&] { loadLoadable(tx, list, lc); });
  };
  load(others, 1, "ObjectApiList: ApiToObject: Error loading linked objects");
  load(bidirectional, 2, "ObjectApiList: ApiToObject: Error loading bidirectional linked objects");
}

// Pairs each object with its stored version; returns the current objects
// to load.
ObjectList pair(const ObjectList& pairing) {
  ObjectList queue;
  // The entries before the one being paired, indexed by identity.
  ObjectList before;
  // The order matters: an entry is compared with those before it, so a version must stand behind
  // the one it builds on.
  for (size_t i = 0; i < pairing.size(); ++i) {
    Object& o = *pairing[i];
    // Refuses negative numbers; 0 passes this check.
    if (o.ObjectId < 0 || o.SystemObjectId < 0 || o.Version < 0) {
      throw ErrIdsMustBePositive().Object(o.StringShort());
    }
    const bool loadable = o.IsLoadable();
    Object* reverseParent = o.context_.reverseParent;
    // A new object that already has its identity has no stored version to pair with. It is noted
    // so that later versions in the list can find it.
    if (o.Version == 1 && reverseParent == nullptr && loadable) {
      before.push_back(pairing[i]);
      continue;
    }
    if (loadable) {
      std::shared_ptr<Object> current = o.LoadableCopy();
      std::shared_ptr<Object> predecessor;
      bool createdInList = false;
      // Looks for earlier entries of the same object: the one a version below becomes the
      // predecessor, and a version 1 shows that the object is created in this list.
      for (const auto& e : before.Find(*current)) {
        if (e->Version == o.Version - 1) {
          predecessor = e;
          e->context_.samePayloadNewerVersion = &o;
          current->context_.samePayloadNewerVersion = &o;
        }
        if (e->Version == 1) createdInList = true;
      }
      // With versions 1, 2 and 3 of a new object in one list, nothing is stored yet. Version 2
      // gets a copy of entry 1 as its current object, and version 3 a copy of entry 2.
      if (createdInList && predecessor != nullptr) {
        current = std::make_shared<Object>(*predecessor);
        // The copy replaces the object marked above, so the link to the newer version is set
        // again.
        current->context_.samePayloadNewerVersion = &o;
        // Its content comes from the list, so it must not be read from the database.
        current->context_.loaded = true;
      }
      // A reverse nested object may be posted as version 1 before it is stored, so its load may
      // leave it open.
      if (reverseParent != nullptr && o.Version == 1) current->context_.allowDefer = true;
      // A plain pointer back, while o owns the current object; two owning pointers would keep each
      // other alive. The list being paired must outlive the queue.
      current->receivedObject_ = &o;
      o.CurrentObject = current;
      // Such an object does not go into the queue, so the rights are checked here.
      if (createdInList) {
        checkUpdateRights(o, *current);
      } else {
        queue.push_back(current);
      }
    } else if (o.Version != 1) {
      if (reverseParent != nullptr) {
        std::ostringstream dump;
        reverseParent->Dump(dump);
        // The whole parent goes to the debug log; the error carries the short texts.
        global::Log(global::Context()).Debug().Msg(dump.str());
        throw base::Error(
            base::Sprintf("ObjectList.Load: Object [%d] not found: %s. Reverse Parent: %s",
                          static_cast<int64_t>(i), o.StringShort(), reverseParent->StringShort()));
      }
      throw base::Error(base::Sprintf("ObjectList.Load: Object [%d] not found: %s.",
                                      static_cast<int64_t>(i), o.StringShort()));
    }
    before.push_back(pairing[i]);
  }
  return queue;
}

}  // namespace api_list_
}  // namespace

void setContextInfo(ObjectApi& api, const global::Context& ctx) {
  // A shared pointer, because the object context keeps the data model.
  std::shared_ptr<datamodel::Datamodel> dm = ctx.FindShared(datamodel::kCurrentKey);
  if (dm == nullptr) throw base::Error("ObjectApiList: Datamodel from Environment must be set.");
  // A context the entry already has is filled in, not replaced.
  if (api.context == nullptr) api.context = std::make_shared<ObjectContext>();
  api.context->datamodel = dm;
  api.context->groupMode = api.GroupMode;
  base::WithContext("Append Object failed",
                    [&] { api.context->mask = dm->MaskByName(api.ObjecttypeName, api.Mask); });
  // Cleared first, so that a type left from before cannot hide that the name is not found. A
  // context without a list of types ends in the same error.
  api.objecttype = nullptr;
  if (const objecttype::ObjecttypeList* ots = ctx.Find(objecttype::kObjecttypeListKey)) {
    for (const auto& ot : *ots) {
      if (ot->Name() == api.ObjecttypeName) {
        api.objecttype = ot;
        break;
      }
    }
  }
  if (api.objecttype == nullptr) {
    throw base::Error(base::Sprintf("Objecttype %q not found", api.ObjecttypeName));
  }
}

ObjectList ObjectApiList::ApiToObject(database::Tx& tx, LoadContext lc) {
  const global::Context& ctx = tx.Ctx();
  // Checked up front, so an empty list fails without a data model too.
  if (ctx.Find(datamodel::kCurrentKey) == nullptr) {
    throw base::Error("ObjectApiList: Datamodel from Environment must be set.");
  }
  // The settings are passed by value, so the caller's stay as they are. The lists below are new
  // for this call; copies of the settings made on the way share them.
  lc.tx = &tx;
  lc.reverseObjects = std::make_shared<ObjectList>();
  lc.linkedObjects = std::make_shared<ObjectList>();
  lc.parentObjects = std::make_shared<ObjectList>();
  lc.lookups = std::make_shared<Lookups>();
  lc.poolLookups = std::make_shared<pool::PoolLookups>();
  lc.tagLookups = std::make_shared<tag::TagLookups>();
  lc.whoLookups = std::make_shared<WhoLookups>();
  lc.fileLookups = std::make_shared<FileLookups>();

  ObjectList result;
  for (size_t d = 0; d < size(); ++d) {
    ObjectApi& entry = (*this)[d];
    base::WithContext(base::Sprintf("ApiToObject: Error with object #%d %q",
                                    static_cast<int64_t>(d), entry.String()),
                      [&] {
                        if (entry.GroupMode) {
                          if (entry.ObjectIds.empty()) throw base::Error("No _ids in group mode.");
                          // One entry stands for several objects with the same content: the ids 5
                          // and 7 give two objects. The number in an error message is that of the
                          // entry, not of the object in the result.
                          for (int64_t id : entry.ObjectIds) {
                            ObjectApi one = entry;
                            // Copying the entry copies just the pointer. The context needs a copy
                            // of its own, as setContextInfo writes into it.
                            one.context = entry.context != nullptr
                                              ? std::make_shared<ObjectContext>(*entry.context)
                                              : nullptr;
                            one.ObjectId = id;
                            setContextInfo(one, ctx);
                            result.push_back(object::ApiToObject(one, ctx, lc));
                          }
                        } else {
                          setContextInfo(entry, ctx);
                          result.push_back(object::ApiToObject(entry, ctx, lc));
                        }
                      });
  }

  {
    LoadContext find = api_list_::depth(1);
    find.Debug = "api_to_object";
    // Comes before the loads: what is named by a text has no id to load by until its lookup is
    // answered.
    api_list_::step("ObjectApiList: Lookup failed", [&] { FindLookups(tx, *lc.lookups, find); });
  }
  api_list_::step("ObjectApiList: Loading linked objects failed",
                  [&] { api_list_::loadLinkedFirst(tx, *lc.linkedObjects); });
  {
    // A parent created in this same list does not exist yet.
    ObjectList created;
    for (const auto& o : result) {
      if (o->Version == 1) created.push_back(o);
    }
    LoadContext parents = api_list_::depth(1);
    parents.Parent = true;
    api_list_::step("ObjectApiList: Loading parent objects failed", [&] {
      api_list_::loadLoadable(tx, *lc.parentObjects, parents,
                              [&](const Object& p) { return !created.Find(p).empty(); });
    });
  }
  api_list_::numberNewChildren(tx, result);
  api_list_::resolveReferences(tx, lc);
  // Reads again what loadLinkedFirst left without a loaded mark.
  api_list_::loadLinked(tx, *lc.linkedObjects);

  // A copy, so that the reverse objects added below are paired and merged but not returned. They
  // stand behind the posted objects, which pair therefore sees first.
  ObjectList pairing = result;
  if (!lc.SkipReverseNested) {
    for (const auto& r : *lc.reverseObjects) {
      const std::vector<Object*> path = r->ReversePath();
      if (!path.empty()) r->SetAutoAdded(path.front());
      pairing.push_back(r);
    }
  }
  ObjectList queue = api_list_::pair(pairing);
  // Nothing stored to merge with, for example when the list holds just new objects.
  if (queue.empty()) return result;
  {
    LoadContext stored = api_list_::depth(1);
    // The merge compares whole objects, so the stored ones are read with their parents, values,
    // reverse objects, children and collections.
    stored.Parent = stored.Values = stored.Reverse = stored.Children = stored.Collection = true;
    api_list_::step("Error loading existing objects", [&] { Load(tx, queue, stored); });
  }
  for (const auto& current : queue) {
    // The object is kept alive by the list that was paired.
    Object& received = *current->receivedObject_;
    MergeRecord(ctx, received, *current);
    MergeSystemFields(received, *current);
    // The stored version is known only after the load: if it is 4, the posted object becomes
    // version 5.
    if (received.context_.groupMode) received.Version = current->Version + 1;
  }
  return result;
}

}  // namespace vyro::object
