// ApiToObject: a read object record turned into the object of the save road.
#include <memory>
#include <string>

#include <boost/json/serialize.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/lookup.h"
#include "api/object/model/errors.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/who_lookup.h"
#include "api/pool/pool_api.h"
#include "api/pool/pool_store.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "iso8601/iso8601.h"
#include "json/codec.h"

namespace vyro::object {
// Named rather than anonymous: the package builds as one unity source.
namespace apiobject {

using RawMap = std::map<std::string, std::string, std::less<>>;

// Values stay JSON text, so a string keeps its quotes: {"name":"x"} gives the key name with the
// four-character... value "x", quotes included.
RawMap RawOf(const boost::json::object& o) {
  RawMap m;
  for (const auto& kv : o) m[std::string(kv.key())] = boost::json::serialize(kv.value());
  return m;
}

// The holders of "system.root" restore objects with their creator and time.
bool MayRestore(const global::Context& ctx) {
  if (global::SkipApiErrors(ctx)) return true;
  try {
    const std::string root = "system.root";
    // A missing right is reported by an exception, which the handler below turns into false.
    user::HasSystemRight(ctx, std::span<const std::string>(&root, 1));
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

// Reads the posted tag entries. Both id forms are optional and null counts as not given; an "_id"
// such as "3" or 3.5 is refused instead of converted.
ObjectTagApiList TagsOf(const boost::json::array& posted) {
  ObjectTagApiList out;
  for (const auto& entry : posted) {
    if (!entry.is_object()) throw base::Error("ObjectTagApi: an entry needs to be an object");
    auto t = std::make_shared<ObjectTagApi>();
    const auto& o = entry.get_object();
    if (auto it = o.find("_id"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_int64())
        throw base::Error("ObjectTagApi: \"_id\" needs to be an integer");
      t->Id = it->value().get_int64();
    }
    if (auto it = o.find("lookup:_id"); it != o.end() && !it->value().is_null()) {
      t->LookupId = std::make_shared<tag::TagLookup>();
      json::Decode(it->value(), *t->LookupId);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The parent joins the child's table and context, keeping its own deferred
// mark, and the load's list of parents.
void Attach(Object& child, const std::shared_ptr<Object>& parent,
            const std::shared_ptr<ObjectList>& parents) {
  parent->TableApiId = child.TableApiId;
  parent->DatamodelId = child.DatamodelId;
  // Saved first, because the next line overwrites the parent's whole context with the child's. The
  // child's context must therefore be filled before this is called.
  const bool deferred = parent->context_.deferred;
  parent->context_ = child.context_;
  parent->context_.deferred = deferred;
  child.Parent = parent;
  if (parents) parents->push_back(parent);
}

}  // namespace apiobject

// Checks the context, picks or makes the object, copies the plain members, then reads owner, tags,
// pool, lookups and parents, and the field values near the end. Lookups are only queued here:
// their AfterLoad functions fill in ids, version and parent once the sought objects are found. The
// table may be null, so the uses below test for it.
std::shared_ptr<Object> ApiToObject(const ObjectApi& api, const global::Context& ctx,
                                    const LoadContext& given) {
  using namespace apiobject;
  if (!api.context || api.context->mask == nullptr) {
    throw base::Panic("ObjectApi.ApiToObject: o.context.mask is <nil>.");
  }
  if (!api.context->datamodel)
    throw base::Panic("ObjectApi.ApiToObject: o.context.datamodel is <nil>.");
  // Links, reverse objects and poly-parents hold objects in objects, each
  // read by a call of its own; the JSON reader admits deep documents.
  if (given.callDepth >= kMaxPostedNesting) {
    throw base::Error(base::Sprintf("ObjectApi.ApiToObject: objects nested deeper than %d levels",
                                    int64_t(kMaxPostedNesting)));
  }
  LoadContext lc = given;
  // Objects read inside this one get the raised depth: a call given 0 passes 1 to its parents, and
  // they pass 2 to theirs.
  lc.callDepth = given.callDepth + 1;
  const datamodel::Mask* mask = api.context->mask;
  const datamodel::Table* table = mask->Table;

  std::shared_ptr<Object> o;
  std::optional<ObjectContext> earlier;
  // With a plugin's object list and a callback hash, the result is the listed object itself, not a
  // new one. A hash that is not in the list is an error.
  if (lc.UpdateObjectsPlugin && !api.CallbackHash.empty()) {
    for (const auto& handed : *lc.UpdateObjectsPlugin) {
      if (handed->CallbackHash == api.CallbackHash) {
        o = handed;
        break;
      }
    }
    if (!o) {
      throw base::Error(base::Sprintf("Unable to find callback hash %q in original object list",
                                      api.CallbackHash));
    }
    // The object is emptied in place, so other holders of the pointer see the new content. Its old
    // context is kept aside for the group mode.
    earlier = o->context_;
    *o = Object{};
  } else {
    o = std::make_shared<Object>();
  }

  o->LatestVersion = api.LatestVersion;
  o->ObjectId = api.ObjectId;
  o->SystemObjectId = api.SystemObjectId;
  o->GlobalObjectId = api.GlobalObjectId;
  o->CallbackHash = api.CallbackHash;
  o->Objecttype = api.objecttype;
  o->Uuid = api.Uuid;
  o->BackupLevel = int32_t(api.BackupLevel);
  o->context_ = *api.context;
  // Must follow the copy of the posted context, which would overwrite the group mode.
  if (earlier) o->context_.groupMode = earlier->groupMode;
  if (table != nullptr) {
    o->TableApiId = table->ApiId;
    o->DatamodelId = table->DatamodelId;
  }
  o->Record = std::make_shared<Record>();

  if (!api.OwnerApi.is_null()) o->Owner = ApiToWho(api.OwnerApi, lc.whoLookups.get());
  if (!api.CreateUser.is_null()) {
    auto who = ApiToWho(api.CreateUser, lc.whoLookups.get());
    // A creator needs a user id and may carry no group, owner or pool contact beside it.
    if (who && (!who->UserId || who->GroupId || who->Owner || who->PoolContact)) {
      throw base::Error("_create_user must be a user");
    }
    o->CreateUser = std::move(who);
    if (o->CreateUser) o->CreateUserId = o->CreateUser->UserId;
  }

  if (api.Tags) {
    o->Tags = ApiToObject(TagsOf(*api.Tags), lc.tagLookups.get());
    // Tells a posted empty list from a record without tags.
    o->TagsSent = true;
  }
  if (api.TagsGroupMode) o->TagsGroupMode = *api.TagsGroupMode;

  o->PrivateAcl = api.PrivateAcl;
  o->Version = api.Version;
  o->Comment = api.Comment;

  if (!api.LastModified.empty()) {
    // The text is parsed before the right is asked for, so a bad timestamp fails for every user,
    // while a good one is ignored for users who may not restore.
    iso8601::Time t;
    try {
      t = iso8601::Parse(api.LastModified);
    } catch (const base::Error&) {
      throw ErrTimestampParse().Timestamp(api.LastModified);
    }
    // Whole seconds: the instant holds no fraction.
    if (MayRestore(ctx)) o->CreatedAt = t.From.Sys();
  }

  if (!api.PoolApi.is_null()) {
    // A pool posted for a table without pool management is an error, or is passed over when API
    // errors are skipped. For an object reached through a link the posted pool is not read.
    if (table == nullptr || !table->Pool) {
      if (!global::SkipApiErrors(ctx)) {
        throw ErrObjecttypeHasNoPoolManagement().Objecttype(table != nullptr ? table->Name : "");
      }
    } else if (api.context->linkedParent == nullptr) {
      try {
        pool::PoolApi posted;
        json::Decode(api.PoolApi, posted);
        if (lc.tx == nullptr) {
          // Thrown inside the try block, so it too reaches the caller wrapped as "Reading pool".
          throw base::Error(
              "a posted pool is read in the request's transaction, and there is none");
        }
        o->Pool =
            pool::ApiToObject(*lc.tx, posted, lc.poolLookups.get(), nullptr, lc.tagLookups.get());
      } catch (const base::Error& e) {
        throw base::Wrap(e, "Reading pool");
      }
    }
  }

  if (api.LookupId) {
    // With a lookup list the search is queued for the caller to run; without one the raw lookup
    // stays on the object.
    if (lc.lookups) {
      const datamodel::Mask* lookupMask = mask;
      if (mask->ParentField != nullptr && !mask->ParentField->Splitter &&
          mask->ParentField->IsReverseNested() && table != nullptr) {
        // An object under a reverse field is looked up through the table's mask of all fields, so
        // the lookup is not held to the fields of that smaller mask.
        lookupMask = &table->AllFieldsMask();
      }
      std::shared_ptr<Lookup> l;
      try {
        l = NewLookup(*api.context->datamodel, lookupMask, RawOf(*api.LookupId));
      } catch (const base::Error& e) {
        throw base::Error("lookup:_id: " + e.Message());
      }
      const bool autoInc = api.VersionAutoInc;
      const RawMap raw = RawOf(*api.LookupId);
      // The function holds a plain pointer to the object, which must live until the lookup has
      // run. A version is derived only when none was posted: with 4 found, 0 becomes 5. If the
      // found object is itself deferred, this one becomes deferred too and keeps the raw lookup.
      l->AfterLoad = [target = o.get(), autoInc, raw](const std::shared_ptr<Object>& found) {
        if (autoInc && target->Version == 0) target->Version = found->Version + 1;
        target->SystemObjectId = found->SystemObjectId;
        target->Uuid = found->Uuid;
        if (found->context_.deferred) {
          target->context_.deferred = true;
          target->lookupId_ = raw;
        }
      };
      lc.lookups->push_back(l);
    } else {
      o->lookupId_ = RawOf(*api.LookupId);
    }
  }
  if (api.LookupIdParent) {
    if (lc.lookups) {
      std::shared_ptr<Lookup> l;
      try {
        l = NewLookup(*api.context->datamodel, mask, RawOf(*api.LookupIdParent));
      } catch (const base::Error& e) {
        throw base::Error("lookup:_id_parent: " + e.Message());
      }
      // The list of parents is held by shared pointer, so it outlives this call. The raw lookup is
      // kept only when the found parent is deferred.
      l->AfterLoad = [target = o.get(), raw = RawOf(*api.LookupIdParent),
                      parents = lc.parentObjects](const std::shared_ptr<Object>& found) {
        Attach(*target, found, parents);
        if (found->context_.deferred) target->lookupIdParent_ = raw;
      };
      lc.lookups->push_back(l);
    } else {
      o->lookupIdParent_ = RawOf(*api.LookupIdParent);
    }
  }

  if (api.PolyParents) {
    o->PolyParentsSent = true;
    try {
      for (const ObjectApi& posted : *api.PolyParents) {
        // A copy, because api is const and the parent may need a context of its own, with the
        // parent mask or else the child's mask.
        ObjectApi parent = posted;
        if (!parent.context || parent.context->mask == nullptr) {
          parent.context = std::make_shared<ObjectContext>();
          parent.context->datamodel = api.context->datamodel;
          parent.context->mask = mask->ParentMask != nullptr ? mask->ParentMask : mask;
        }
        LoadContext fresh = given;
        // Without the raised depth, parents inside parents would not count towards the nesting
        // limit.
        fresh.callDepth = lc.callDepth;
        auto p = ApiToObject(parent, ctx, fresh);
        o->PolyParents.push_back(p);
        if (lc.parentObjects) lc.parentObjects->push_back(p);
      }
    } catch (const base::Error& e) {
      throw base::Wrap(e, "Loading \"_parents\" failed");
    }
  }

  o->versionAutoInc_ = api.VersionAutoInc;
  o->idParentSent_ = api.ObjectIdParentSent;

  if (table != nullptr && table->Hierarchical) {
    const int64_t parentId = api.ObjectIdParent.value_or(0);
    const int64_t parentSid = api.SystemObjectIdParent.value_or(0);
    if (parentId < 0 || parentSid < 0) throw ErrIdsMustBePositive().Object(o->String());
    // Zero or absent ids mean no parent. Otherwise a bare object with just the ids stands for the
    // parent and joins the list of parents.
    if (parentId != 0 || parentSid != 0) {
      auto parent = std::make_shared<Object>();
      parent->ObjectId = parentId;
      parent->SystemObjectId = parentSid;
      Attach(*o, parent, lc.parentObjects);
    }
    if (api.ParentChildIdx) o->ParentChildIdx = int32_t(*api.ParentChildIdx);
    o->ParentChildNumbering = api.ChildNumbering;
  }

  // The record reader gets the mask and the new object through lc, so both are set right before
  // the call. The object pointer does not own it.
  lc.Mask = mask;
  lc.object = o.get();
  RecordUnmarshalAPI(*o->Record, ctx, api.ObjectRaw, lc);

  if (api.RightApiList) {
    o->RightList = ApiToRightList(*api.RightApiList, lc.whoLookups.get());
    // As with the tags, an empty posted list differs from none: only the former counts as sent.
    o->RightListSent = true;
  } else {
    o->RightListSent = false;
  }
  if (api.RightApiListGroupMode) o->RightListGroupMode = *api.RightApiListGroupMode;
  return o;
}

}  // namespace vyro::object
