/*
 * Renders objects as API JSON in two steps. ObjectToApi gathers an ObjectApiOut from an object and
 * its options: ids, the parent's record, and shared JSON values for rights, tags, pool and
 * standard. Assemble then lays that record out as a top level holding an object level, which is
 * written as sorted text or turned into a document. A RenderCache handed through the recursive
 * calls keeps ancestors, principals, tag lists and names, so a list renders what its objects share
 * once. The record points to its object without owning it, so the object has to outlive the record
 * and its marshalling.
 */
#include "api/object/codec/object_to_api.h"

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "api/acl/right_api.h"
#include "api/baseconfig/base_config.h"
#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/collect.h"
#include "api/object/codec/index_document.h"
#include "api/object/codec/publish_api.h"
#include "api/object/codec/record_marshal.h"
#include "api/object/codec/standard.h"
#include "api/object/model/changelog.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/who_names.h"
#include "api/pool/pool_api.h"
#include "api/vcontext/collect_fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "json/codec.h"
#include "json/json.h"
#include "json/sorted_write.h"

namespace vyro::object {

// Parents and path entries keyed by object version and options; a version
// without ids is keyed by its address.
class RenderCache {
 public:
  using Key = std::tuple<int64_t, int64_t, const void*, const datamodel::Mask*, bool>;
  // An object with an id or system object id is keyed by numbers: system object id 7 in version 3
  // gives 7 * 1000003 + 3 = 7000024, next to its Id. With neither, the second part is 0 and the
  // address tells objects apart, so such an object must stay alive as long as the cache. Of the
  // options only the mask and the index form take part.
  static Key KeyOf(const Object& o, const vcontext::Output& out) {
    const bool ids = o.Id > 0 || o.SystemObjectId > 0;
    return {o.Id, ids ? o.SystemObjectId * 1000003 + o.Version : 0, ids ? nullptr : &o, out.Mask,
            out.ForIndexFormat};
  }
  // Records of parents, for both the single parent and the parents of a polyhierarchy. Siblings in
  // a list hold the same record through the shared pointer.
  std::map<Key, std::shared_ptr<const ObjectApiOut>> parents;
  // Finished path entries of ancestors. PathEntry hands out copies, so a caller may alter what it
  // gets.
  std::map<Key, boost::json::object> entries;
  // Parts that many objects of a list share: users and groups by their
  // kind and id (apart when their record was read), tag lists by their texts, and
  // the display names of tables and masks.
  std::map<std::pair<int, int64_t>, ObjectApiOut::Json> whos;
  // Changelog users under the same keys as whos, but as text. An empty string marks an entry not
  // written yet.
  std::map<std::pair<int, int64_t>, std::string> whoTexts;  // written sorted
  std::map<std::string, ObjectApiOut::Json, std::less<>> tagLists;
  // Tag lists without lookups by their entries' tag ids and shared tag
  // records, whose texts alone make the list's JSON.
  std::map<std::vector<std::pair<int64_t, const void*>>, ObjectApiOut::Json> tagListsByRecord;
  // Keyed by the address of the table or mask, which therefore has to outlive the cache.
  std::map<const void*, ObjectApiOut::Json> names;
  // The texts of linked objects answered as their id stubs, by object,
  // mask and index form: a stub shows nothing else.
  std::map<std::tuple<const Object*, const datamodel::Mask*, bool>, std::string> stubs;
};

std::shared_ptr<RenderCache> NewRenderCache() { return std::make_shared<RenderCache>(); }

// An empty context for renderings started where no context is at hand, as in LinkedObjectJSON. It
// is made on first use and then shared by all threads, read only.
const global::Context& CodecRenderContext() {
  static const global::Context ctx;
  return ctx;
}

namespace {

constexpr size_t kIndexChunk = 8000;

std::string Rfc3339(Time t) { return ChangelogTimeAPI(t); }

boost::json::value ApiLoca(const loca::LocaValue& l) { return boost::json::value_from(l); }

// Once shared, the value is const, so many records can refer to it without copying. Share(nullptr)
// gives a non-null pointer to a JSON null, which is not the same as an empty Json pointer.
ObjectApiOut::Json Share(boost::json::value v) {
  return std::make_shared<const boost::json::value>(std::move(v));
}

ObjectApiOut::Json Pool(const Object& o, const vcontext::Output& out) {
  pool::PoolOutput po;
  po.PoolLookupByReference = out.PoolLookupByReference;
  po.StandardPool = out.PoolStandard;
  po.ShortPool = out.PoolShort;
  const std::optional<pool::PoolApiStandard> p = pool::CompileStandardApi(o.Pool.get(), po);
  // An empty pointer makes ObjectLevel leave out "_pool" altogether instead of writing null.
  if (!p) return nullptr;
  return Share(json::Encode(*p));
}

// Objects in memory may refer to each other in a cycle (a link back, a
// merge depth taken from a request); the renderings one object starts for
// others are bounded so that a cycle fails the request instead of the
// stack.
constexpr int kMaxRenderNesting = 200;
// One count per thread, raised by each ObjectToApi call still running on it, whichever object or
// codec started the call.
thread_local int renderNesting = 0;

struct NestingGuard {
  NestingGuard() {
    if (++renderNesting > kMaxRenderNesting) {
      // A destructor does not run for an object whose constructor throws, so the count is taken
      // back here. Call 201 raises it to 201, restores 200 and throws; without the step the thread
      // would lose one level of depth with each failure.
      --renderNesting;
      throw base::Error(
          base::Sprintf("ObjectToApi: objects nested deeper than %d", kMaxRenderNesting));
    }
  }
  ~NestingGuard() { --renderNesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// For these outputs ObjectToApi renders the object in full even when its context lacks the right
// to read.
bool ForIndexOrBackup(const vcontext::Output& out) {
  return out.ForIndexFormat || out.ForIndexTopLevel || out.BackupLevel;
}

// The options an object carries itself win over the given ones.
vcontext::Output Effective(const Object& o, const vcontext::Output& given) {
  vcontext::Output out = given;
  if (o.OutputContext != nullptr) {
    // The object's own options replace the given ones as a whole, they are not merged. Only an
    // empty StandardLangs is filled in from the given ones.
    out = *o.OutputContext;
    if (out.StandardLangs.empty()) out.StandardLangs = given.StandardLangs;
  }
  // The object's mask is the last resort. The result can still be null, which ObjectToApi checks.
  if (out.Mask == nullptr) out.Mask = o.Mask();
  return out;
}

// A principal by its kind and id.
std::pair<int, int64_t> WhoKey(const acl::Who* who) {
  if (who == nullptr) return {0, 0};
  // The kind keeps equal ids apart: user 5 is {1, 5} and group 5 is {2, 5}. A user id wins if
  // several members are set, and pool contacts all share {3, 0}.
  if (who->UserId) return {1, *who->UserId};
  if (who->GroupId) return {2, *who->GroupId};
  if (who->PoolContact) return {3, 0};
  return {4, who->Owner ? 1 : 0};
}

// Whether the principal renders from a loaded display record.
bool NamedBy(const WhoNames* names, const acl::Who* who) {
  if (names == nullptr || who == nullptr) return false;
  if (who->UserId) return names->Users.contains(*who->UserId);
  if (who->GroupId) return names->Groups.contains(*who->GroupId);
  return false;
}

boost::json::value WhoApi(const Object& o, const acl::Who* who, const vcontext::Output& out) {
  return WhoNamesToApi(o.PrincipalNames.get(), who, out.PrefLang.Frontend,
                       out.WhoLookupByReference);
}

// The JSON of a user or group, shared through the cache. A principal
// whose record was read renders apart from one known by id only.
ObjectApiOut::Json WhoJson(RenderCache* cache, const Object& o, const acl::Who* who,
                           const vcontext::Output& out) {
  if (cache == nullptr) return Share(WhoApi(o, who, out));
  auto key = WhoKey(who);
  // Kinds run from 0 to 4, so the shifts cannot collide: user 5 is {1, 5} without a display
  // record, {11, 5} with one, and {21, 5} with one when looked up by reference.
  if (NamedBy(o.PrincipalNames.get(), who)) key.first += out.WhoLookupByReference ? 20 : 10;
  // References into a std::map stay valid while other entries are added. If WhoApi throws, the
  // entry stays null and the next call tries again.
  ObjectApiOut::Json& j = cache->whos[key];
  if (j == nullptr) j = Share(WhoApi(o, who, out));
  return j;
}

// The "_acl" rows, their principals with their display records.
boost::json::value AclJson(const Object& o, const vcontext::Output& out) {
  boost::json::value list = json::Encode(acl::ObjectToApi(o.RightList));
  if (o.PrincipalNames == nullptr || !list.is_array()) return list;
  boost::json::array& rows = list.as_array();
  // Rows and rights are paired by position, so this relies on acl::ObjectToApi giving one row per
  // right in the same order. Rows whose principal has no display record keep the "who" they were
  // encoded with.
  for (size_t k = 0; k < rows.size() && k < o.RightList.size(); ++k) {
    const acl::Right* row = o.RightList[k].get();
    if (row == nullptr || !rows[k].is_object() ||
        !NamedBy(o.PrincipalNames.get(), row->Who.get())) {
      continue;
    }
    rows[k].as_object()["who"] = WhoApi(o, row->Who.get(), out);
  }
  return list;
}

// The "_tags" of the object's tags, shared through the cache by their texts.
ObjectApiOut::Json TagsJson(RenderCache* cache, const ObjectTagList& list) {
  // The order of the tags is part of the key: the same tags in another order are another entry, as
  // their JSON array differs too.
  std::vector<std::string> texts;
  std::string key;
  for (const auto& t : ObjectToApi(list)) {
    texts.push_back(t->MarshalJSON());
    // Compact JSON texts hold no raw line break.
    key += texts.back();
    key += '\n';
  }
  // Parsing waits until the cache has missed, so a hit costs only the texts and the lookup.
  auto make = [&texts] {
    boost::json::array tags;
    for (const std::string& text : texts) tags.push_back(json::ParseStrict(text));
    return Share(std::move(tags));
  };
  if (cache == nullptr) return make();
  auto it = cache->tagLists.find(key);
  if (it == cache->tagLists.end()) it = cache->tagLists.emplace(std::move(key), make()).first;
  return it->second;
}

// TagsJson through the cache by the entries' records where no entry has a
// lookup: an entry's text is made of its tag id and its tag record alone.
ObjectApiOut::Json CachedTagsJson(RenderCache& cache, const ObjectTagList& list) {
  // The key holds addresses of tag records, so those records have to stay alive while the cache is
  // in use; a reused address would bring back another tag's JSON.
  std::vector<std::pair<int64_t, const void*>> key;
  key.reserve(list.size());
  for (const auto& t : list) {
    // A null entry or one with a lookup cannot be described by id and record, so the whole list
    // goes by its texts.
    if (t == nullptr || t->lookupId != nullptr) return TagsJson(&cache, list);
    key.emplace_back(t->TagId, t->tag.get());
  }
  ObjectApiOut::Json& j = cache.tagListsByRecord[std::move(key)];
  // A miss here still looks by text. Two lists with equal texts but separately loaded tag records
  // thus end up with one shared value.
  if (j == nullptr) j = TagsJson(&cache, list);
  return j;
}

// In the index form the id becomes a pair that can be matched either way: system object id 42 adds
// "42@local" after the global id. Elsewhere it is the plain global id.
boost::json::value GlobalId(const ObjectApiOut& a) {
  if (a.OutputContext.ForIndexFormat) {
    return boost::json::array{boost::json::value(a.GlobalObjectId),
                              boost::json::value(std::to_string(a.SystemObjectId) + "@local")};
  }
  return boost::json::value(a.GlobalObjectId);
}

// The mapped strings are JSON texts themselves. Parsing them keeps a number or object from turning
// into a quoted string.
boost::json::object LookupMap(const std::map<std::string, std::string, std::less<>>& m) {
  boost::json::object o;
  for (const auto& [k, raw] : m) o[k] = json::ParseStrict(raw);
  return o;
}

// Stands in for an id with a lookup by system object id: 7 gives {"_system_object_id": 7,
// "_allow_defer": true}.
boost::json::object DeferLookup(int64_t sid) {
  boost::json::object o;
  o["_system_object_id"] = sid;
  o["_allow_defer"] = true;
  return o;
}

const datamodel::Table* TableOf(const ObjectApiOut& a) {
  return a.OutputContext.Mask != nullptr ? a.OutputContext.Mask->Table : nullptr;
}

// Values that keep their address while more are added, in blocks made on
// first use: a level that makes none allocates nothing (a deque allocates
// when it is constructed, twice per level of every rendering).
template <class T>
class StableStore {
 public:
  // The returned reference holds for the store's lifetime: when the vector grows it moves only the
  // pointers to the blocks, not the blocks. The 17th value opens a second block of 16. T has to be
  // default constructible and move assignable, since slots exist before they are filled.
  T& Add(T v) {
    if (blocks_.empty() || used_ == kBlock) {
      blocks_.push_back(std::make_unique<T[]>(kBlock));
      used_ = 0;
    }
    T& slot = blocks_.back()[used_++];
    slot = std::move(v);
    return slot;
  }

 private:
  static constexpr size_t kBlock = 16;
  std::vector<std::unique_ptr<T[]>> blocks_;
  // Slots taken in the last block only; the blocks before it are full.
  size_t used_ = 0;
};

// The members of one level of a rendering as it is assembled: the values
// made for it live here; the shared parts of the record and the texts of
// its field values are referred to where they are. Written sorted, they
// give the text of the document that copies them in (ToObject), without
// that document being built.
class Parts {
 public:
  Parts() = default;
  // list_ refers to values inside made_ and texts_, so a copy would point into the original.
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // The value is stored first and listed by reference to its stored place, since the argument
  // itself dies with the call.
  void Put(std::string_view key, boost::json::value v) {
    list_.Value(key, made_.Add(std::move(v)));
  }
  void Put(std::string_view key, const std::string& text) {
    Put(key, boost::json::value(boost::json::string_view(text)));
  }
  // Nothing is copied: v has to stay alive and unchanged until this level is written or turned
  // into a document. The same holds for the text given to Text, which has to be valid JSON because
  // it is taken as it stands.
  void Ref(std::string_view key, const boost::json::value& v) { list_.Value(key, v); }
  void Text(std::string_view key, std::string_view jsonText) { list_.Text(key, jsonText); }
  // A JSON text made for this level.
  void Own(std::string_view key, std::string jsonText) {
    list_.Text(key, texts_.Add(std::move(jsonText)));
  }
  // The values made for p stay in p, so p has to live until this level is written.
  void Sub(std::string_view key, const Parts& p) { list_.List(key, p.list_); }
  json::MemberList& List() { return list_; }
  boost::json::object ToObject() const { return json::ToObject(list_); }

 private:
  StableStore<boost::json::value> made_;
  StableStore<std::string> texts_;
  json::MemberList list_;
};

// For members whose key must show even when there is nothing to tell: an object without rights
// gets "_acl": null, not a missing key.
void RefOrNull(Parts& p, std::string_view key, const ObjectApiOut::Json& part) {
  if (part != nullptr) {
    p.Ref(key, *part);
  } else {
    p.Put(key, boost::json::value(nullptr));
  }
}

// The display name of a table or mask, shared through the cache.
template <class T>
void DisplayName(RenderCache* cache, Parts& top, std::string_view key, const T& of) {
  if (cache == nullptr) {
    top.Put(key, ApiLoca(of.CompileNameLocalized()));
    return;
  }
  // The first object of a list compiles the name, later ones refer to it. The entry outlives the
  // level because the record being written holds the cache.
  ObjectApiOut::Json& j = cache->names[&of];
  if (j == nullptr) j = Share(ApiLoca(of.CompileNameLocalized()));
  top.Ref(key, *j);
}

// The key stays: "_generated_rights" always, else by the include and
// exclude lists.
void FilterFields(Parts& m, const vcontext::Output& out, const std::string& prefix) {
  // The lists are asked for the full name: with the prefix "obj." the member "_id" is checked as
  // "obj._id".
  m.List().Filter(
      [&](std::string_view key) { return out.IncludeField(prefix + std::string(key)); });
}

// What is shown of an object the caller may not read: its type, mask and ids, and no values,
// parents or rights. level has to be filled before or together with top, which holds it under the
// type's name.
void StubJson(const ObjectApiOut& a, Parts& top, Parts& level) {
  const datamodel::Mask* mask = a.OutputContext.Mask;
  top.Put("_objecttype", a.ObjecttypeName);
  top.Put("_mask", mask != nullptr ? mask->Name : "");
  top.Put("_system_object_id", a.SystemObjectId);
  top.Put("_global_object_id", GlobalId(a));
  if (a.ObjectId > 0) level.Put("_id", a.ObjectId);
  top.Sub(a.ObjecttypeName, level);
}

void ObjectLevel(const ObjectApiOut& a, Parts& level) {
  const vcontext::Output& out = a.OutputContext;
  const Object& o = *a.object;
  const datamodel::Table* t = TableOf(a);
  // An object given by lookup shows that lookup. Otherwise a deferred lookup, if asked for, takes
  // the place of the id, version, pool and hierarchy, and the method ends there.
  if (!o.lookupId_.empty()) {
    level.Put("lookup:_id", LookupMap(o.lookupId_));
    if (a.versionAutoInc) level.Put("_version:auto_increment", true);
  } else if (out.IDWithLookupDefer) {
    level.Put("lookup:_id", DeferLookup(a.SystemObjectId));
    return;
  }
  if (!o.lookupIdParent_.empty()) level.Put("lookup:_id_parent", LookupMap(o.lookupIdParent_));
  if (out.ObjectIds) {
    if (a.ObjectId > 0) level.Put("_id", a.ObjectId);
    if (a.Version > 0) level.Put("_version", a.Version);
  }
  if (a.PoolApiStandard != nullptr) level.Ref("_pool", *a.PoolApiStandard);
  if (t != nullptr && t->Hierarchical) {
    // The parent is told either by a deferred lookup or by its id, not both. A root object has no
    // SystemObjectIdParent and so falls to the second branch, where "_id_parent" is null if ids
    // are asked for.
    if (out.IDParentWithLookupDefer && a.SystemObjectIdParent) {
      level.Put("lookup:_id_parent", DeferLookup(*a.SystemObjectIdParent));
    } else if (out.ObjectIds) {
      // Under a reverse parent the surrounding object already says who the parent is, so only the
      // position is written.
      if (o.context_.reverseParent == nullptr) {
        level.Put("_id_parent", a.ObjectIdParent ? boost::json::value(*a.ObjectIdParent) : nullptr);
      }
      level.Put("_parent_child_idx",
                a.ParentChildIdx ? boost::json::value(*a.ParentChildIdx) : nullptr);
      if (out.Mask != nullptr && !out.Mask->StandardNumbering.empty()) {
        level.Put("_child_numbering", a.ChildNumbering);
      }
    }
  }
  if (t != nullptr && t->Polyhierarchical && out.Path) {
    // An unset list is written as null. ObjectToApi leaves it unset when the object has no
    // parents.
    if (a.PolyParents) {
      boost::json::array parents;
      for (const auto& p : *a.PolyParents) parents.push_back(p->MarshalJSONValue());
      level.Put("_parents", std::move(parents));
    } else {
      level.Put("_parents", boost::json::value(nullptr));
    }
  }
}

// A path entry's record: a's ids, standard and hierarchy in the path
// options of a's own options, the pool recomputed for them.
std::shared_ptr<ObjectApiOut> PathCopy(const ObjectApiOut& a) {
  // Members are copied one by one and the rest stay unset on purpose: values, rights, tags, owner
  // and Parent do not belong to a path entry. A new member that path entries should show has to be
  // added here.
  auto e = std::make_shared<ObjectApiOut>();
  e->object = a.object;
  e->OutputContext = a.OutputContext.PathContext();
  e->ObjecttypeName = a.ObjecttypeName;
  e->Comment = a.Comment;
  e->ObjectIdParent = a.ObjectIdParent;
  e->SystemObjectIdParent = a.SystemObjectIdParent;
  e->ParentChildIdx = a.ParentChildIdx;
  e->ChildNumbering = a.ChildNumbering;
  e->SystemObjectId = a.SystemObjectId;
  e->GlobalObjectId = a.GlobalObjectId;
  e->Uuid = a.Uuid;
  e->Version = a.Version;
  e->ObjectId = a.ObjectId;
  e->BackupLevel = a.BackupLevel;
  e->hasChildren = a.hasChildren;
  e->MappedMetadataCreated = a.MappedMetadataCreated;
  e->CallbackHash = a.CallbackHash;
  e->LastModified = a.LastModified;
  e->GeneratedRights = a.GeneratedRights;
  e->Standard = a.Standard;
  e->StandardRecord = a.StandardRecord;
  e->versionAutoInc = a.versionAutoInc;
  e->PolyParents = a.PolyParents;
  e->Stub = a.Stub;
  e->cache = a.cache;
  if (a.object != nullptr) e->PoolApiStandard = Pool(*a.object, e->OutputContext);
  return e;
}

// The JSON of one path entry: a copy of a in its path options; ancestors
// come from the cache.
boost::json::object PathEntry(const ObjectApiOut& a, bool isSelf) {
  RenderCache* cache = a.cache.get();
  RenderCache::Key key;
  // Only ancestors are cached, since other objects of the list can share them. The object itself
  // ends its own path and is rendered afresh.
  if (!isSelf && cache != nullptr) {
    key = RenderCache::KeyOf(*a.object, a.OutputContext);
    if (auto it = cache->entries.find(key); it != cache->entries.end()) return it->second;
  }
  boost::json::object j = PathCopy(a)->MarshalJSONValue();
  if (!isSelf && cache != nullptr) cache->entries.emplace(key, j);
  return j;
}

// Uses the mask, its table and the object without checking them. ObjectToApi refuses to build a
// record without mask or table, and Assemble checks all three again.
void TopLevel(const ObjectApiOut& a, Parts& top) {
  const vcontext::Output& out = a.OutputContext;
  const Object& o = *a.object;
  const datamodel::Mask* mask = out.Mask;
  const datamodel::Table* t = mask->Table;
  top.Put("_objecttype", a.ObjecttypeName);
  DisplayName(a.cache.get(), top, "_objecttype_display_name", *t);
  top.Put("_mask", mask->Name);
  DisplayName(a.cache.get(), top, "_mask_display_name", *mask);
  top.Put("_format", out.Format);
  if (out.LinkedObjectChildIdx) top.Put("_child_idx", *out.LinkedObjectChildIdx);
  if (a.MappedMetadataCreated) top.Put("_mapped_metadata_created", true);
  if (out.GeneratedRights && a.GeneratedRights) top.Ref("_generated_rights", *a.GeneratedRights);
  if (out.SystemIds) {
    top.Put("_uuid", a.Uuid);
    top.Put("_system_object_id", a.SystemObjectId);
    if (!a.GlobalObjectId.empty()) top.Put("_global_object_id", GlobalId(a));
    top.Put("_last_modified", a.LastModified);
    top.Put("_latest_version", o.LatestVersion);
    // System tags are written with the latest version only; older versions show "_latest_version":
    // false and no "_system_tags".
    if (o.LatestVersion) {
      boost::json::array tags;
      for (const auto& st : o.SystemTags) {
        if (st != nullptr) tags.push_back(json::ParseStrict(st->MarshalJSON()));
      }
      top.Put("_system_tags", std::move(tags));
    }
  }
  // Three conditions meet here: the table keeps rights, the options ask for them, and the mask
  // lets them be read. A top level index document passes over the last one. Tags and collections
  // follow the same pattern.
  if (t->Acl && out.Acl && (out.ForIndexTopLevel || mask->AclApiRead())) {
    RefOrNull(top, "_acl", a.RightApiList);
    if (t->Hierarchical) top.Put("_private_acl", a.PrivateAcl);
  }
  if (t->Tags && out.Tags && (out.ForIndexTopLevel || mask->TagsApiRead())) {
    RefOrNull(top, "_tags", a.Tags);
  }
  // Unlike rights and tags, a missing list leaves the key out instead of writing null.
  if (out.Collections && a.Collections != nullptr &&
      (out.ForIndexTopLevel || mask->CollectionsApiRead())) {
    top.Ref("_collections", *a.Collections);
  }
  // The mask decides here for index documents as well. The count is taken from the rendered array,
  // so both members agree.
  if (out.Published && mask->PublishApiRead()) {
    boost::json::array published;
    for (const auto& e : ObjectToApiEmbed(o.PublishList)) published.push_back(PublishEmbedJson(e));
    top.Put("_published_count", static_cast<int64_t>(published.size()));
    top.Put("_published", std::move(published));
  }
  top.Put("_comment", a.Comment);
  if (out.Changelog) {
    if (out.ForIndexFormat) {
      top.Put("_changelog", boost::json::value_from(ChangelogIndex(o)));
    } else {
      // The users render as "_owner" does, with their display records.
      RenderCache* cache = a.cache.get();
      // The buffer for the case without a cache. It is overwritten by the next entry, so the view
      // returned below holds only until the callback is called again.
      std::string own;
      top.Own("_changelog", ChangelogAPIText(ChangelogAPI(o, out), [&](const ChangelogEntryAPI& e) {
                const acl::Who* who = e.User.get();
                auto write = [&](std::string& text) {
                  json::WriteSortedTo(text, WhoNamesToApi(e.Names, who, out.PrefLang.Frontend,
                                                          out.WhoLookupByReference));
                };
                if (cache == nullptr) {
                  own.clear();
                  write(own);
                  return std::string_view(own);
                }
                auto key = WhoKey(who);
                // The same shift as in WhoJson, but by the entry's own display records, so one
                // user can have a named and an unnamed text side by side.
                if (NamedBy(e.Names, who)) key.first += out.WhoLookupByReference ? 20 : 10;
                std::string& text = cache->whoTexts[key];
                // Written JSON is never empty, so empty safely means "not yet written". Writing
                // appends, which is why it must happen only once per entry.
                if (text.empty()) write(text);
                return std::string_view(text);
              }));
    }
  }
  if (!o.AllVersions.empty()) {
    // With all versions loaded, creation comes from the first one and deletion from the last,
    // whichever version is being rendered.
    const Object* first = o.AllVersions[0].get();
    const Object* last = o.AllVersions[o.AllVersions.size() - 1].get();
    if (first != nullptr) top.Put("_created", Rfc3339(first->CreatedAt));
    if (last != nullptr && last->DeletedAt) {
      top.Put("_latest_version_deleted_at", Rfc3339(*last->DeletedAt));
    }
  } else if (o.LatestVersion) {
    // Without the version list only the latest version can speak for the object, and it knows the
    // creation time only if it is also the first. A latest version 3 therefore gets no "_created".
    if (o.Version == 1) top.Put("_created", Rfc3339(o.CreatedAt));
    if (o.DeletedAt) top.Put("_latest_version_deleted_at", Rfc3339(*o.DeletedAt));
  }
  if (out.Standard && a.Standard) top.Ref("_standard", *a.Standard);
  if (out.StandardExtended) {
    top.Put("_values", ObjectValueApis(*a.object, out));
  }
  if (out.ForPlugin) {
    RefOrNull(top, "_current", a.Current);
    top.Put("_callback_hash", a.CallbackHash);
  }
  if (t->Hierarchical) {
    // A parent given by lookup is already written by ObjectLevel as "lookup:_id_parent", so its
    // system object id is left out.
    if (out.SystemIds && o.lookupIdParent_.empty()) {
      top.Put("_system_object_id_parent",
              a.SystemObjectIdParent ? boost::json::value(*a.SystemObjectIdParent) : nullptr);
    }
    top.Put("_has_children", a.hasChildren);
    if (out.Path) {
      std::vector<const ObjectApiOut*> chain;
      // Collected from the object up to the root and written the other way round, root first. The
      // level counts the ancestors: root, folder and object make a chain of 3 and "_level" 2; a
      // root has level 0.
      for (const ObjectApiOut* p = &a; p != nullptr; p = p->Parent.get()) chain.push_back(p);
      boost::json::array path;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path.push_back(PathEntry(**it, *it == &a));
      }
      top.Put("_level", static_cast<int64_t>(chain.size()) - 1);
      top.Put("_path", std::move(path));
    } else if (out.BackupLevel) {
      // Without a path there is no chain to count, so the level stored with the object is used.
      top.Put("_level", a.BackupLevel);
    }
  }
  if (t->Polyhierarchical) {
    top.Put("_has_children", a.hasChildren);
    if (out.Path) {
      boost::json::array paths;
      // Each path runs from a root to a direct parent. The object itself is not part of it, unlike
      // in "_path".
      for (const auto& chain : a.Paths()) {
        boost::json::array c;
        for (const auto& e : chain) c.push_back(e->MarshalJSONValue());
        paths.push_back(std::move(c));
      }
      top.Put("_paths", std::move(paths));
    }
  }
  if (out.Owner && mask->OwnerApiRead()) {
    RefOrNull(top, "_owner", a.OwnerApi);
    RefOrNull(top, "_create_user", a.CreateUser);
  }
}

// The top level and the object level with their keys in the order they
// are made; top holds level.
void Assemble(const ObjectApiOut& a, Parts& top, Parts& level) {
  if (a.OutputContext.Mask == nullptr || a.OutputContext.Mask->Table == nullptr ||
      a.object == nullptr) {
    throw base::Panic(
        "ObjectApi.MarshalJSON: Context.Mask of the object is nil. Unable to marshal.");
  }
  // A stub skips the filter, fields and index keys as well, since ObjectToApi stopped before
  // filling any of them.
  if (a.Stub) {
    StubJson(a, top, level);
    return;
  }
  const vcontext::Output& out = a.OutputContext;
  TopLevel(a, top);
  ObjectLevel(a, level);
  // The filter runs before "_fields", the field values and the index keys are added, so this step
  // drops none of those.
  if (!out.ExcludeFields.empty() || !out.IncludeFields.empty()) {
    std::string prefix;
    // A linked object is filtered by its place in the outer object: below a field "a.b" its mask
    // is checked as "a.b._mask" and the id of type obj as "a.b.obj._id".
    if (out.LinkedObjectDepth > 0 && out.Field != nullptr) prefix = out.Field->FullApiName() + ".";
    FilterFields(top, out, prefix);
    FilterFields(level, out, prefix + a.ObjecttypeName + ".");
  }
  if (out.Fields && out.CollectFieldsData != nullptr) {
    boost::json::object fields;
    for (const auto& [k, list] : *out.CollectFieldsData) {
      boost::json::array items;
      for (const auto& item : list) {
        std::visit(
            [&](const auto& x) {
              // A decimal carries its own JSON text. Parsing it gives a number, where encoding
              // would make it a string.
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, vcontext::DecimalText>) {
                items.push_back(json::ParseStrict(x.Text));
              } else {
                items.push_back(json::Encode(x));
              }
            },
            item);
      }
      fields[k] = std::move(items);
    }
    top.Put("_fields", std::move(fields));
  }
  if (out.Values && a.ObjectRaw) {
    // The texts stay in the record's ObjectRaw and are only referred to, so the record has to
    // outlive the writing.
    for (const auto& [k, raw] : *a.ObjectRaw) level.Text(k, raw);
  }
  if (a.IndexKeys != nullptr) {
    for (const auto& kv : *a.IndexKeys) top.Ref(kv.key(), kv.value());
  }
  top.Sub(a.ObjecttypeName, level);
}

// Appends the sorted text, written from the parts where they are: neither
// the document nor its sorted copy is built.
void WriteSorted(std::string& text, const ObjectApiOut& a) {
  Parts top, level;
  Assemble(a, top, level);
  json::WriteSortedTo(text, top.List(), {.EscapeHtml = false});
}

}  // namespace

// Builds the whole document, for callers that place it inside another or change it. Where only
// text is needed, WriteSorted avoids that cost. Sorting the keys gives equal records equal
// documents.
boost::json::object ObjectApiOut::MarshalJSONValue() const {
  Parts top, level;
  Assemble(*this, top, level);
  boost::json::value doc = top.ToObject();
  json::SortKeys(doc);
  return std::move(doc.as_object());
}

void ObjectApiOut::WriteJSONTo(std::string& out) const { WriteSorted(out, *this); }

std::string ObjectApiOut::MarshalJSON() const {
  // Checked ahead of Assemble so that a missing mask is an ordinary error naming the object's ids,
  // not the panic raised there.
  if (OutputContext.Mask == nullptr) {
    throw base::Error("Unable to marshal JSON with <nil> mask: " + String());
  }
  std::string text;
  WriteSorted(text, *this);
  return text;
}

// Gives a single flat object: the object level's members at the root, joined by a few chosen
// members of the top level, instead of being nested under the type's name.
boost::json::object ObjectApiOut::MarshalReverseJSON() const {
  if (OutputContext.Mask == nullptr || object == nullptr) {
    throw base::Error("Unable to marshal JSON with <nil> mask: " + String());
  }
  boost::json::object m;
  if (Stub) {
    Parts top, level;
    StubJson(*this, top, level);
    m = level.ToObject();
    const boost::json::object s = top.ToObject();
    // StubJson writes all four keys, so at() finds each of them.
    for (const char* k : {"_objecttype", "_mask", "_system_object_id", "_global_object_id"}) {
      m[k] = s.at(k);
    }
  } else {
    Parts top, level;
    ObjectLevel(*this, level);
    TopLevel(*this, top);
    m = level.ToObject();
    const boost::json::object t = top.ToObject();
    // Other top level members, such as rights, owner and path, are dropped. Options can leave out
    // some of the listed ones, hence the check before copying.
    for (const char* k : {"_tags", "_values", "_standard", "_objecttype", "_global_object_id",
                          "_system_object_id", "_objecttype_display_name"}) {
      if (const auto* v = t.if_contains(k); v != nullptr) m[k] = *v;
    }
    // Values come last, so a field replaces a member of the same name.
    if (OutputContext.Values && ObjectRaw) {
      for (const auto& [k, raw] : *ObjectRaw) m[k] = json::ParseStrict(raw);
    }
  }
  boost::json::value doc(std::move(m));
  json::SortKeys(doc);
  return std::move(doc.as_object());
}

// Used in error messages, for example "sid: 12 id: 3 [v2]".
std::string ObjectApiOut::String() const {
  return base::Sprintf("sid: %d id: %d [v%d]", SystemObjectId, ObjectId, Version);
}

// The order matters: options and mask are settled first, then the right to read is checked, and
// only then are parents, values and the rest rendered. Steps that read the finished record come
// last. The record keeps the cache, which marshalling needs again for path entries and names.
std::shared_ptr<ObjectApiOut> ObjectToApi(const global::Context& ctx, Object& o,
                                          const vcontext::Output& given,
                                          std::shared_ptr<RenderCache> cache) {
  const NestingGuard nesting;
  auto a = std::make_shared<ObjectApiOut>();
  a->object = &o;
  a->cache = cache;
  vcontext::Output out = Effective(o, given);
  if (out.Fields && out.CollectFields != nullptr) {
    auto data = std::make_shared<vcontext::CollectFieldsData>();
    for (const auto& [key, requests] : *out.CollectFields) {
      // Indexing creates an empty list per requested key, so a key for which nothing is collected
      // shows up as []. The new map replaces the given one, which keeps this object's fields apart
      // from those of others.
      for (const auto& r : requests) (*data)[r.Key];
    }
    out.CollectFieldsData = data;
  }
  if (out.Mask == nullptr) throw base::Error("Object.ObjectToApi: o.context.Mask == nil.");
  if (out.Mask->Table == nullptr) {
    throw base::Error("Object.ObjectToApi: o.context.Mask.Table == nil.");
  }
  a->ObjecttypeName = out.Mask->Table->Name;
  a->Comment = o.Comment;
  a->SystemObjectId = o.SystemObjectId;
  a->GlobalObjectId = o.GlobalObjectId;
  a->ObjectId = o.ObjectId;
  // Type, comment and ids are set by now and are all that a stub needs. Returning here keeps
  // parents, values and rights from being rendered at all.
  if (!o.context_.mayRead && !ForIndexOrBackup(out)) {
    a->OutputContext = std::move(out);
    a->Stub = true;
    return a;
  }

  if (o.Parent != nullptr) {
    a->ObjectIdParent = o.Parent->ObjectId;
    a->SystemObjectIdParent = o.Parent->SystemObjectId;
    vcontext::Output po = out.PathContext();
    base::WithContext("ObjectToApi: Error getting parent: " + o.Parent->DebugId(), [&] {
      // The recursion climbs to the root and stores each ancestor on the way back. A hundred
      // children of one folder thus render the folder and its ancestors once.
      RenderCache::Key key = RenderCache::KeyOf(*o.Parent, po);
      if (cache != nullptr) {
        if (auto it = cache->parents.find(key); it != cache->parents.end()) a->Parent = it->second;
      }
      if (a->Parent == nullptr) {
        a->Parent = ObjectToApi(ctx, *o.Parent, po, cache);
        if (cache != nullptr) cache->parents.emplace(key, a->Parent);
      }
    });
  }
  a->ParentChildIdx = o.ParentChildIdx;
  a->ChildNumbering = o.ParentChildNumbering;
  a->Uuid = o.Uuid;
  a->Version = o.Version;
  a->BackupLevel = o.BackupLevel;
  a->hasChildren = o.HasChildren;
  a->MappedMetadataCreated = o.MappedMetadataCreated;
  a->CallbackHash = o.CallbackHash;
  a->LastModified = Rfc3339(o.CreatedAt);
  a->PoolApiStandard = Pool(o, out);
  if (!o.GeneratedRights.empty())
    a->GeneratedRights = Share(boost::json::value_from(o.GeneratedRights));
  // Set before the record is marshalled, since the value codecs get these options and not the
  // object's ids.
  out.ObjectUUID = o.Uuid;
  out.ObjectID = o.Id;

  // A shared data map (without Fields) is filled by the top object only;
  // linked objects collect through their link's codec.
  const bool collect = out.CollectFields != nullptr && out.CollectFieldsData != nullptr &&
                       (out.Fields || out.LinkedObjectDepth == 0);
  // Collecting alone also marshals the record, but Assemble writes the values only when out.Values
  // is set.
  if (out.Values || collect) {
    ValueContext vc;
    vc.Object = &o;
    vc.parentValue = const_cast<Value*>(out.ParentValue);
    if (collect) {
      base::WithContext("ObjectApi: Collect Fields",
                        [&] { RecordCollectField(o.Record.get(), out, vc); });
    }
    base::WithContext("ObjectApi: Marshal Record", [&] {
      if (o.Record != nullptr) {
        a->ObjectRaw = std::make_shared<const APIFields>(RecordMarshalAPI(o.Record.get(), out, vc));
      }
    });
  }
  if (out.Standard) {
    // ObjectStandardApi sets the options' mask, which is out.Mask already.
    auto s = std::make_shared<const StandardApi>(ObjectStandardApi(ctx, o, out.Mask, out));
    // The standard is kept twice: as JSON for writing and as the typed record for code that works
    // on it. Only the JSON takes the index form.
    a->Standard = Share(out.ForIndexFormat ? boost::json::value_from(s->ForIndex(kIndexChunk))
                                           : boost::json::value_from(*s));
    a->StandardRecord = std::move(s);
  }
  if (out.Acl) {
    // With no rights the pointer stays empty and "_acl" is written as null. Empty tags below
    // behave the same way.
    if (!o.RightList.empty()) a->RightApiList = Share(AclJson(o, out));
    a->PrivateAcl = o.PrivateAcl;
  }
  if (out.Tags && !o.Tags.empty()) {
    a->Tags = cache != nullptr ? CachedTagsJson(*cache, o.Tags) : TagsJson(nullptr, o.Tags);
  }
  if (out.Collections) {
    boost::json::array list;
    // The array is made even when the object has no collections, so the key then holds [] and not
    // null.
    if (o.Collections != nullptr) {
      for (const auto& c : *o.Collections) {
        if (c != nullptr) list.push_back(boost::json::object{{"_id", c->Id}});
      }
    }
    a->Collections = Share(std::move(list));
  }
  if (out.Owner) {
    a->OwnerApi = WhoJson(cache.get(), o, o.Owner.get(), out);
    a->CreateUser = WhoJson(cache.get(), o, o.CreateUser.get(), out);
  }
  a->versionAutoInc = !o.lookupId_.empty() && o.versionAutoInc_;
  if (out.Mask->Table->Polyhierarchical) {
    vcontext::Output po = out.PathsContext();
    // Each parent is an object of its own in this rendering, so the wish to defer the parent's id
    // becomes the wish to defer the id of the object rendered.
    po.IDWithLookupDefer = out.IDParentWithLookupDefer;
    base::WithContext("ObjectToApi: Unable to serialize _parents", [&] {
      ObjectApiOutList parents;
      for (const auto& p : o.PolyParents) {
        if (p == nullptr) continue;
        RenderCache::Key key = RenderCache::KeyOf(*p, po);
        std::shared_ptr<const ObjectApiOut> r;
        if (cache != nullptr) {
          if (auto it = cache->parents.find(key); it != cache->parents.end()) r = it->second;
        }
        if (r == nullptr) {
          r = ObjectToApi(ctx, *p, po, cache);
          if (cache != nullptr) cache->parents.emplace(key, r);
        }
        parents.push_back(std::move(r));
      }
      // Left unset for an object without parents, which ObjectLevel turns into null and
      // flattenParents takes as the end of a path.
      if (!o.PolyParents.empty()) a->PolyParents = std::move(parents);
    });
  }
  if (out.ForPlugin) {
    // Stays a JSON null when there is no current object.
    a->Current = Share(nullptr);
    if (o.CurrentObject != nullptr) {
      vcontext::Output co = out;
      // Cleared in the options handed down, so that the current object does not go on to render a
      // current object in turn.
      co.ForPlugin = false;
      base::WithContext("Unable to render current object into output", [&] {
        a->Current = Share(ObjectToApi(ctx, *o.CurrentObject, co, cache)->MarshalJSONValue());
      });
    }
  }
  // out is empty from here on; what follows has to read a->OutputContext. IndexKeys and
  // CollectObjectFields take the whole record, so they can run only once everything else is in it.
  a->OutputContext = std::move(out);
  if (a->OutputContext.ForIndexTopLevel || a->OutputContext.IndexFacets) {
    a->IndexKeys = std::make_shared<const boost::json::object>(IndexKeys(ctx, *a));
  }
  if (collect) {
    base::WithContext("ObjectApi: Collect Fields", [&] { CollectObjectFields(*a); });
  }
  return a;
}

// ---- paths

ObjectApiOutList ObjectApiOut::Path() const {
  // Root first and the object last. The copies get their Parent back here because PathCopy leaves
  // it unset.
  ObjectApiOutList chain;
  if (Parent != nullptr) chain = Parent->Path();
  auto e = PathCopy(*this);
  e->Parent = Parent;
  chain.push_back(std::move(e));
  return chain;
}

namespace {

// Walks depth first and keeps one finished chain per way up to a root, nearest parent first. With
// parents A and B, where A has the parent R, the result is [A, R] and [B]. Each step copies its
// chain, so branches do not disturb each other.
void flattenParents(const ObjectApiOutList& list, const ObjectApiOutList& prefix,
                    std::vector<ObjectApiOutList>& result) {
  for (const auto& entry : list) {
    ObjectApiOutList chain = prefix;
    chain.push_back(entry);
    if (!entry->PolyParents || entry->PolyParents->empty()) result.push_back(chain);
    if (entry->PolyParents) flattenParents(*entry->PolyParents, chain, result);
  }
}

}  // namespace

std::vector<ObjectApiOutList> FlatParents(const ObjectApiOutList* list) {
  std::vector<ObjectApiOutList> result;
  if (list != nullptr) flattenParents(*list, {}, result);
  return result;
}

std::vector<ObjectApiOutList> ObjectApiOut::Paths() const {
  std::vector<ObjectApiOutList> result = FlatParents(PolyParents ? &*PolyParents : nullptr);
  // Turns the chains to run from the root down: [A, R] becomes [R, A].
  for (auto& chain : result) std::reverse(chain.begin(), chain.end());
  return result;
}

// ---- linked objects that no system object id tells apart

namespace {

// Whether both render alike with only their values, their links in the
// same options, in the database languages.
bool LinkedObjectsRenderAlike(const global::Context& ctx, const Object& a, const Object& b) {
  auto out = std::make_shared<vcontext::Output>();
  out->Format = "mapped_metadata";
  out->Values = true;
  if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    out->StandardLangs = bc->DatabaseLanguages;
  }
  // The options name themselves as those for linked objects, so links at any depth render alike.
  // This makes a shared pointer cycle, which the reset at the end has to break or the options are
  // never freed.
  out->LinkedObjectOutput = out;
  // If either rendering fails the two count as different.
  bool alike = false;
  try {
    // The renderings only position the values they walk.
    const std::string x = ObjectToApi(ctx, const_cast<Object&>(a), *out)->MarshalJSON();
    const std::string y = ObjectToApi(ctx, const_cast<Object&>(b), *out)->MarshalJSON();
    alike = x == y;
  } catch (const std::exception&) {
    global::Log(ctx).Debug().Msg("ObjectToApi to check if linked objects are equal failed");
  }
  out->LinkedObjectOutput.reset();  // the options referred to themselves
  return alike;
}

// The comma operator runs the registration during static initialization; the variable exists only
// to hold that call.
const bool linkedEqualInstalled = (SetLinkedObjectsEqual(&LinkedObjectsRenderAlike), true);

}  // namespace

// ---- lists and unique texts

namespace {

// The cache of the list that MarshalJSON renders on this thread, for the
// linked objects that the value codecs render.
thread_local RenderCache* listCache = nullptr;

// Remembers the cache that was set before, so a MarshalJSON called within another uses its own
// cache and then gives the outer one back, also when an exception passes through.
class ListCacheScope {
 public:
  explicit ListCacheScope(RenderCache* c) : before_(listCache) { listCache = c; }
  ~ListCacheScope() { listCache = before_; }
  ListCacheScope(const ListCacheScope&) = delete;
  ListCacheScope& operator=(const ListCacheScope&) = delete;

 private:
  RenderCache* before_;
};

}  // namespace

std::string LinkedObjectJSON(Object& o, const vcontext::Output& linked) {
  // What Effective and the stub rule of ObjectToApi decide.
  const vcontext::Output& own = o.OutputContext != nullptr ? *o.OutputContext : linked;
  const datamodel::Mask* mask = own.Mask != nullptr ? own.Mask : o.Mask();
  // The cached text is used only when ObjectToApi would answer with a stub and a list is being
  // written on this thread. Everything else depends on more options than the key holds and is
  // rendered each time.
  if (listCache == nullptr || o.context_.mayRead || ForIndexOrBackup(own) || mask == nullptr ||
      mask->Table == nullptr) {
    return ObjectToApi(CodecRenderContext(), o, linked)->MarshalJSON();
  }
  // Keyed by the object's address, so linked objects have to live as long as the list is being
  // written. An empty text means not rendered yet.
  std::string& text = listCache->stubs[{&o, mask, own.ForIndexFormat}];
  if (text.empty()) text = ObjectToApi(CodecRenderContext(), o, linked)->MarshalJSON();
  return text;
}

std::string MarshalJSON(const global::Context& ctx, const ObjectList& list,
                        const vcontext::Output& out) {
  auto cache = NewRenderCache();
  // Declared after the cache and so destroyed before it: listCache never points to a freed cache.
  const ListCacheScope scope(cache.get());
  // Each object is written as soon as it is rendered: the documents of a
  // long list are never held all at once.
  std::string text = "[";
  for (const auto& o : list) {
    if (o == nullptr) continue;
    // A text longer than "[" means an object was written, so skipped null entries leave no stray
    // comma: null, A, B gives [A,B], and a list of nulls gives [].
    if (text.size() > 1) text += ',';
    WriteSorted(text, *ObjectToApi(ctx, *o, out, cache));
  }
  text += ']';
  return text;
}

std::string CompileUniqueString(const global::Context& ctx, Object& o) {
  vcontext::Output out = vcontext::OutputLong(ctx);
  // The database languages are used whatever languages the caller's context would choose. Together
  // with sorted keys and fixed indentation this makes the text comparable between calls.
  out.StandardLangs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  const std::shared_ptr<ObjectApiOut> a = base::WithContext(
      "Unable to map metadata from file", [&] { return ObjectToApi(ctx, o, out); });
  json::WriteOptions w;
  w.Indent = "    ";
  w.EscapeHtml = false;
  return json::Write(a->MarshalJSONValue(), w);
}

}  // namespace vyro::object
