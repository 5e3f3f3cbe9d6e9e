// object rendering: a loaded object in the object JSON form for a set of
// output options. ObjectToApi fills an ObjectApiOut from the object (the
// field values through the record codecs, the parent and poly-parents in
// their path options); MarshalJSON builds the top level and the object
// level from it and writes compact JSON, keys in ascending byte order at
// every level, "<", ">" and "&" not escaped.
//
// Objects reached from the rendered one (linked objects, parents, path
// entries, reverse children) that the requesting user may not read (the
// load keeps ObjectContext::mayRead) are written as stubs holding only
// "_objecttype", "_mask", "_system_object_id", "_global_object_id" and
// the object level's "_id". Renderings for the search index and backups
// are not stubbed.
//
// One RenderCache per request renders each parent (and path entry) once
// and hands the same record to every object below it. Records, caches and
// the objects they point at belong to the rendering request's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/model/object.h"
#include "api/vcontext/output.h"
#include "core/global/context_fwd.h"

namespace vyro::object {

class RenderCache;
struct ObjectApiOut;
struct StandardApi;
using ObjectApiOutList = std::vector<std::shared_ptr<const ObjectApiOut>>;

// The object JSON form being written (the posted form is ObjectApi).
struct ObjectApiOut {
  Object* object = nullptr;  // the stored object rendered
  vcontext::Output OutputContext;
  std::string ObjecttypeName;
  std::string Comment;
  std::shared_ptr<const ObjectApiOut> Parent;
  std::optional<int64_t> ObjectIdParent;
  std::optional<int64_t> SystemObjectIdParent;
  std::optional<int32_t> ParentChildIdx;
  std::string ChildNumbering;
  int64_t SystemObjectId = 0;
  std::string GlobalObjectId;
  std::string Uuid;
  int64_t Version = 0;
  int64_t ObjectId = 0;
  int32_t BackupLevel = 0;
  bool hasChildren = false;
  bool MappedMetadataCreated = false;
  std::string CallbackHash;
  std::string LastModified;  // RFC 3339, whole seconds
  // JSON parts, shared by the copies of path entries; none: absent.
  using Json = std::shared_ptr<const boost::json::value>;
  Json PoolApiStandard;
  Json GeneratedRights;
  // The field values (with Values or Fields) by key, each the JSON text its
  // codec wrote (APIFields).
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> ObjectRaw;
  Json Standard;
  // The standard display as computed (with Standard), for the index keys.
  std::shared_ptr<const StandardApi> StandardRecord;
  Json RightApiList;  // none: no rows (written as null)
  bool PrivateAcl = false;
  Json Tags;         // none: no tags (written as null)
  Json Collections;  // a list, with Collections
  Json OwnerApi;
  Json CreateUser;
  bool versionAutoInc = false;
  std::optional<ObjectApiOutList> PolyParents;
  // With ForPlugin: the current stored version in the same options without
  // ForPlugin, null when there is none.
  Json Current;
  // With IndexFacets or ForIndexTopLevel: the index keys, written last at
  // the top level (index_document.h).
  std::shared_ptr<const boost::json::object> IndexKeys;
  // Only the ids are written: the user may not read the object.
  bool Stub = false;
  std::shared_ptr<RenderCache> cache;

  // Throws base::Error "Unable to marshal JSON with <nil> mask: <record>"
  // without a mask.
  std::string MarshalJSON() const;
  // Appends the text of MarshalJSONValue, written from the rendered parts
  // without building the document.
  void WriteJSONTo(std::string& out) const;
  // The top level as a document, keys sorted at every level.
  boost::json::object MarshalJSONValue() const;
  // The map of an object shown in another object's reverse field: the
  // object level, "_tags", "_values", "_standard", "_objecttype",
  // "_global_object_id", "_system_object_id", "_objecttype_display_name"
  // when present, and with Values the field values. Not filtered.
  boost::json::object MarshalReverseJSON() const;

  // The hierarchical path: root first, the object last, each entry a copy
  // in its path options (PathContext) with the pool recomputed for them.
  ObjectApiOutList Path() const;
  // Every chain of poly-parents, root first, ending at a direct parent;
  // the entries are the rendered parents themselves.
  std::vector<ObjectApiOutList> Paths() const;

  // "sid: %d id: %d [v%d]".
  std::string String() const;
};

// The chains of a list of poly-parents, nearest first, depth first; none
// for an absent list.
std::vector<ObjectApiOutList> FlatParents(const ObjectApiOutList* list);

// The per-request store of rendered parents and path entries.
std::shared_ptr<RenderCache> NewRenderCache();

// Renders the object. Throws base::Error "Object.ObjectToApi:
// o.context.Mask == nil." / "... Mask.Table == nil." and the wrapped
// failures of the parent ("ObjectToApi: Error getting parent: <id>"), the
// poly-parents, the field values ("ObjectApi: Marshal Record"), the
// collected fields ("ObjectApi: Collect Fields") and the current version
// ("Unable to render current object into output"). Renderings nested more
// than 200 objects deep (a cycle of links under a deep merge) fail with
// "ObjectToApi: objects nested deeper than 200".
std::shared_ptr<ObjectApiOut> ObjectToApi(const global::Context& ctx, Object& o,
                                          const vcontext::Output& out,
                                          std::shared_ptr<RenderCache> cache = nullptr);

// The context of the renderings that a value codec starts, where no request
// context is at hand (it serves their logging only).
const global::Context& CodecRenderContext();

// The text of a linked object in the options of its link (linked), as
// ObjectToApi(...)->MarshalJSON() gives it. While MarshalJSON of a list
// renders on the calling thread, a linked object answered as its id stub
// is written once per mask for all of the list.
std::string LinkedObjectJSON(Object& o, const vcontext::Output& linked);

// The objects as a JSON list, one cache for all of them.
std::string MarshalJSON(const global::Context& ctx, const ObjectList& list,
                        const vcontext::Output& out);

// The object's "long" JSON with the database languages as standard
// languages, indented four spaces, keys sorted: equal objects give equal
// texts. Throws "Unable to map metadata from file: <cause>".
std::string CompileUniqueString(const global::Context& ctx, Object& o);

}  // namespace vyro::object
