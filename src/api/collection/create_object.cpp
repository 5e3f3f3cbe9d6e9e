/*
 * Converts the object-creation settings of a collection between their posted form and the form
 * held in memory. ApiToObject checks a posted record against the current data model and returns
 * pointers into that model beside the plain ids and names they came from. It does not check that
 * pools, mappings or tags exist; it collects them in the loads argument for the caller. Resolve
 * later renews the pointers from the kept ids and names, and ObjectToApi writes the settings back
 * out. A collection without settings of its own takes those of its nearest ancestor, found by
 * CompileCreateObject.
 */
#include "api/collection/create_object.h"

#include <cmath>

#include <boost/json.hpp>

#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/json.h"

namespace vyro::collection {

namespace {

// The accepted update policies, shared by the insert check and the update and upsert check in
// ApiToObject.
constexpr std::string_view kPolicies[] = {"refuse", "replace", "create_version",
                                          "create_version_preferred"};

// The match is exact and case-sensitive, and an empty policy is not known. Insert therefore tests
// for empty before calling this, while update and upsert do not and so require a policy.
bool knownPolicy(std::string_view p) {
  for (std::string_view k : kPolicies) {
    if (p == k) return true;
  }
  return false;
}

// The pool id of a posted pool record: {"pool": {"_id": N}} or {"_id": N}.
int64_t poolIdOf(const boost::json::value& v) {
  // A nested "pool" object wins over the outer record: {"pool": {"_id": 5}, "_id": 9} gives 5. If
  // "pool" is not an object, the outer "_id" is read.
  const boost::json::object* o = v.if_object();
  if (o == nullptr) throw base::Error("pool record must be an object");
  if (const auto* inner = o->if_contains("pool"); inner != nullptr && inner->is_object()) {
    o = &inner->as_object();
  }
  const boost::json::value* id = o->if_contains("_id");
  if (id == nullptr || !id->is_number()) throw base::Error("pool record needs an _id");
  // The conversion throws for a number that is not a whole int64, such as 2.5. Callers catch this
  // and the errors here to add which setting was at fault.
  const int64_t n = id->to_number<int64_t>();
  if (n < 1) throw base::Error("pool record needs an _id above 0");
  return n;
}

// The field lies in a linked object: it, or a field above it, was reached
// through a link field.
const datamodel::Field* linkParent(const datamodel::Field& f) {
  // The fields above are searched first, so a file field nested in a group of a linked object
  // still counts as linked, though it has no link parent of its own.
  for (const datamodel::Field* p : f.Path()) {
    if (p->LinkMaskParentField != nullptr) return p->LinkMaskParentField;
  }
  return f.LinkMaskParentField;
}

// The type is read from the topmost mask around the field, so nested masks in between do not
// matter. Null when the field has no mask.
const datamodel::Table* linkedType(const datamodel::Field& f) {
  const datamodel::Mask* top = f.Mask != nullptr ? f.Mask->TopMask() : nullptr;
  return top != nullptr ? top->Table : nullptr;
}

// Splitters are tested first because they are not treated as having a column to read.
bool isReverse(const datamodel::Field& f) {
  return !f.Splitter && f.Column != nullptr &&
         (f.Column->Type == "reverse" || f.Column->Type == "reverse_hierarchical");
}

// Whether an update can look up objects by this field. "_global_object_id" is accepted by name
// alone, before the column is looked at; other fields need a text-like column or one of the two
// named system columns.
bool searchable(const datamodel::Field& f, std::string_view name) {
  if (name == "_global_object_id") return true;
  if (f.Splitter || f.Column == nullptr) return false;
  const datamodel::Column& c = *f.Column;
  return c.ApiName == "_uuid" || c.ApiName == "_system_object_id" || c.Type == "text" ||
         c.Type == "string" || c.Type == "text_oneline";
}

std::string jsonText(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::Write(v);
}

}  // namespace

std::shared_ptr<CollectionCreateObject> CollectionCreateObjectApi::ApiToObject(
    const global::Context& ctx, CreateObjectLoads& loads) const {
  // No object type means no settings at all: null is returned and nothing is added to the loads.
  if (Objecttype.empty()) return nullptr;
  const datamodel::Table* ot = nullptr;
  try {
    const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
    if (dm == nullptr) throw base::Error("no committed data model");
    ot = dm->TableByName(Objecttype);
    if (ot == nullptr) throw base::Error(base::Sprintf("table %q not found", Objecttype));
  } catch (const base::Panic&) {
    // This handler must stay ahead of the general one, so that a panic passes through unchanged
    // instead of being reported as a missing object type.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Objecttype not found");
  }
  auto co = std::make_shared<CollectionCreateObject>();
  co->Objecttype = ot;
  // The id is kept beside the pointer because Resolve looks the table up again by id, whichever
  // model is current then.
  co->ObjecttypeID = ot->ApiId;
  loads.ObjecttypeIds.push_back(ot->ApiId);

  co->MaskApiID = MaskId;
  co->Mask = ot->MaskByApiId(MaskId);
  if (co->Mask == nullptr) {
    throw base::Error(base::Sprintf("Mask not found in objecttype %q", Objecttype));
  }

  // A pool the type does not take, or lacks: refused, or while API errors
  // are skipped logged and no settings.
  const bool skip = global::SkipApiErrors(ctx);
  // Either throws or returns false, so each caller that tests the result ends with null settings.
  // Ids already added to the loads by then stay there.
  auto poolFault = [&](const std::string& msg) -> bool {
    if (!skip) throw base::Error(msg);
    global::Log(ctx).Warn().Str("error", msg).Msg("CollectionCreateObjectApi.ApiToObject");
    return false;
  };
  const std::string notAllowed =
      base::Sprintf("ApiToObject: Pool not allowed for objecttype %q", Objecttype);
  // A numeric PoolId of 1 or more wins over the Pool record; 0 or below counts as not given. With
  // PoolId 0 and Pool {"_id": 5} the pool is 5; with PoolId 0 and a null Pool, a type with pool
  // management fails as lacking one.
  if (PoolId >= 1) {
    if (!ot->Pool) {
      if (!poolFault(notAllowed)) return nullptr;
    }
    co->PoolID = PoolId;
  } else if (Pool && !Pool->is_null()) {
    if (!ot->Pool) {
      if (!poolFault(notAllowed)) return nullptr;
    }
    try {
      co->PoolID = poolIdOf(*Pool);
    } catch (const std::exception& e) {
      throw base::Wrap(e, base::Sprintf("ApiToObject: Pool for objecttype %q", Objecttype));
    }
  } else if (ot->Pool) {
    if (!poolFault(base::Sprintf("ApiToObject: Pool required for objecttype %q", Objecttype))) {
      return nullptr;
    }
  }
  if (co->PoolID) loads.PoolIds.push_back(*co->PoolID);

  if (LinkedObjectPools) {
    for (const auto& [name, entry] : *LinkedObjectPools) {
      // Entries are keyed by the field name without its type: "cover" under type "book" is looked
      // up as "book.cover".
      const std::string full = Objecttype + "." + name;
      const datamodel::Field* f = ot->FieldByFullApiName(full, false);
      if (f == nullptr || f->Column == nullptr || f->Column->Type != "link") {
        throw base::Error(base::Sprintf("ApiToObject: linked_object_field %q not found", full));
      }
      // The pool applies to the object the link points to, so it is the target type that must have
      // pool management, not the type being created.
      if (f->Column->OtherTable == nullptr || !f->Column->OtherTable->Pool) {
        throw base::Error(
            base::Sprintf("ApiToObject: linked_object_field %q has no pool management", full));
      }
      try {
        const int64_t id = poolIdOf(entry);
        co->LinkedObjectPoolIDs[name] = id;
        loads.PoolIds.push_back(id);
      } catch (const std::exception& e) {
        throw base::Wrap(e, base::Sprintf("ApiToObject: linked_object_field %q", full));
      }
    }
  }

  if (!UxoField.empty()) {
    co->UxoFieldApiName = UxoField;
    const std::string full = Objecttype + "." + UxoField;
    const datamodel::Field* f = ot->FieldByFullApiName(full, true);
    if (f == nullptr || f->Column == nullptr) {
      throw base::Error(
          base::Sprintf("ApiToObject: uxo_field %q not found in objecttype %q", full, Objecttype));
    }
    if (f->Column->Type != "files") {
      throw base::Error(
          base::Sprintf(R"(ApiToObject: uxo_field %q needs to be type "file" but is %q.)", full,
                        f->Column->Type));
    }
    co->UxoField = f;
    const bool linked = linkParent(*f) != nullptr;
    const datamodel::Table* lt = linkedType(*f);
    const std::string ltName = lt != nullptr ? lt->Name : "";
    // Shared by both ways of giving the linked pool. These errors throw even while API errors are
    // skipped; only a missing linked pool goes through poolFault.
    auto linkedChecks = [&] {
      if (!linked) {
        throw base::Error(base::Sprintf(
            "ApiToObject: linked_pool_id is only allowed for asset files in linked objects not for "
            "%q",
            f->FullApiName()));
      }
      if (lt == nullptr || !lt->Pool) {
        throw base::Error(base::Sprintf("ApiToObject: Pool not allowed for objecttype %q", ltName));
      }
    };
    if (LinkedPoolId >= 1) {
      linkedChecks();
      co->LinkedPoolID = LinkedPoolId;
    } else if (LinkedPool && !LinkedPool->is_null()) {
      linkedChecks();
      try {
        co->LinkedPoolID = poolIdOf(*LinkedPool);
      } catch (const std::exception& e) {
        throw base::Wrap(e, base::Sprintf("ApiToObject: Pool for objecttype %q", ltName));
      }
    } else if (linked && lt != nullptr && lt->Pool) {
      if (!poolFault(base::Sprintf("ApiToObject: Pool required for objecttype %q", ltName))) {
        return nullptr;
      }
    }
    if (co->LinkedPoolID) loads.PoolIds.push_back(*co->LinkedPoolID);
  }

  co->UpdateMode = UpdateMode.empty() ? "insert" : UpdateMode;
  // An empty mode has become "insert" by now. An insert may leave the policy out, but one that is
  // given must be known.
  if (co->UpdateMode == "insert") {
    if (!UpdatePolicy.empty() && !knownPolicy(UpdatePolicy)) {
      throw base::Error(base::Sprintf("Unknown update policy %q", UpdatePolicy));
    }
  } else if (co->UpdateMode == "update" || co->UpdateMode == "upsert") {
    if (!UpdateSearchField.empty()) {
      const datamodel::Field* f = ot->FieldByFullApiName(UpdateSearchField, false);
      bool ok = f != nullptr && searchable(*f, UpdateSearchField);
      if (ok) {
        // The path is walked as well as the field, because a text field is refused when it lies
        // below a reverse link.
        for (const datamodel::Field* p : f->Path()) ok = ok && !isReverse(*p);
        ok = ok && !isReverse(*f);
      }
      if (!ok) {
        throw base::Error(
            base::Sprintf("ApiToObject: update_search_field %q not supported", UpdateSearchField));
      }
      co->UpdateSearchFieldApiName = UpdateSearchField;
      co->UpdateSearchField = f;
    }
    if (!knownPolicy(UpdatePolicy)) {
      throw base::Error(base::Sprintf("Unknown update policy %q", UpdatePolicy));
    }
    co->UpdatePolicy = UpdatePolicy;
  } else {
    throw base::Error(base::Sprintf("Unknown update mode %q", UpdateMode));
  }

  co->RecognizeSeries = RecognizeSeries;
  co->RecognizeVersion = RecognizeVersion;

  const boost::json::value& m = Mapping;
  const auto refuse = [&] {
    return base::Error(base::Sprintf(
        R"(Mapping "%v" not accepted. Allowed: "standard", "none", <mapping-id>)", jsonText(m)));
  };
  // Numbers select a mapping by id, so 7 and 7.0 both give mapping 7, while 7.5 and the string "7"
  // are refused. "none" and null leave both the id and the standard flag unset.
  if (m.is_string()) {
    if (m.as_string() == "standard") {
      co->MappingStandard = true;
    } else if (m.as_string() != "none") {
      throw refuse();
    }
  } else if (m.is_int64() || m.is_uint64()) {
    co->MappingID = m.to_number<int64_t>();
  } else if (m.is_double()) {
    const double d = m.as_double();
    if (d != std::floor(d)) throw refuse();
    co->MappingID = static_cast<int64_t>(d);
  } else if (!m.is_null()) {
    throw refuse();
  }
  if (co->MappingID) {
    // Only the id is filled in. The same shared object goes into the loads, so whatever is filled
    // in there is visible through these settings too.
    co->Mapping = std::make_shared<mapping::Mapping>();
    co->Mapping->Id = *co->MappingID;
    loads.Mappings.push_back(co->Mapping);
  }

  if (Tags) {
    for (const CollectionCreateObjectTag& t : *Tags) {
      // As with the mapping, each tag starts with its id alone and is shared with the loads, in
      // posted order.
      auto tg = std::make_shared<tag::Tag>();
      tg->Id = t.TagID;
      co->TagList.push_back(tg);
      loads.Tags.push_back(tg);
    }
  }
  return co;
}

// Renews the model pointers from the stored ids and names. Without a current data model they are
// left as they were.
void CollectionCreateObject::Resolve(const global::Context& ctx) {
  const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
  if (dm != nullptr) {
    Objecttype = dm->TableByApiId(ObjecttypeID);
    Mask = dm->MaskByApiId(MaskApiID);
    // The mask's table takes precedence over the object type, the same order ObjectToApi uses for
    // the type name.
    const datamodel::Table* t = Mask != nullptr ? Mask->Table : Objecttype;
    if (t != nullptr && !UxoFieldApiName.empty()) {
      // The upload field is stored without its type name, so the prefix is added here; the search
      // field is stored as posted and looked up unchanged.
      UxoField = t->FieldByFullApiName(t->Name + "." + UxoFieldApiName, true);
    }
    if (t != nullptr && !UpdateSearchFieldApiName.empty()) {
      UpdateSearchField = t->FieldByFullApiName(UpdateSearchFieldApiName, false);
    }
  }
  if (MappingID) {
    Mapping = std::make_shared<mapping::Mapping>();
    Mapping->Id = *MappingID;
  }
  if (const tag::TagList* cached = ctx.Find(tag::kTagListKey)) {
    for (auto& t : TagList) {
      // The cached tag is copied, so changes made through these settings do not reach the shared
      // list. A tag that is not in the cache keeps its id-only entry.
      if (auto found = cached->ById(t->Id)) t = std::make_shared<tag::Tag>(*found);
    }
  }
}

// Null settings give a default record, so the result of CompileCreateObject can be passed in
// directly.
CollectionCreateObjectApi ObjectToApi(const CollectionCreateObject* co) {
  CollectionCreateObjectApi api;
  if (co == nullptr) return api;
  api.UpdateMode = co->UpdateMode;
  api.UpdateSearchField = co->UpdateSearchFieldApiName;
  api.UpdatePolicy = co->UpdatePolicy;
  api.UxoField = co->UxoFieldApiName;
  api.MaskId = co->MaskApiID;
  api.RecognizeSeries = co->RecognizeSeries;
  api.RecognizeVersion = co->RecognizeVersion;
  if (co->Mask != nullptr && co->Mask->Table != nullptr) {
    api.Objecttype = co->Mask->Table->Name;
  } else if (co->Objecttype != nullptr) {
    api.Objecttype = co->Objecttype->Name;
  }
  if (co->MappingID) {
    api.Mapping = *co->MappingID;
  } else {
    api.Mapping = co->MappingStandard ? "standard" : "none";
  }
  // Zero stands for no pool, matching ApiToObject, which takes only ids from 1 up.
  api.PoolId = co->PoolID.value_or(0);
  api.LinkedPoolId = co->LinkedPoolID.value_or(0);
  if (!co->LinkedObjectPoolIDs.empty()) {
    // Entries are written in the nested "pool" form that poolIdOf reads, so the output can be
    // posted back.
    api.LinkedObjectPools.emplace();
    for (const auto& [name, id] : co->LinkedObjectPoolIDs) {
      (*api.LinkedObjectPools)[name] =
          boost::json::object{{"_basetype", "pool"}, {"pool", boost::json::object{{"_id", id}}}};
    }
  }
  // The list is set even when there are no tags, giving an empty list rather than an absent one.
  api.Tags.emplace();
  for (const auto& t : co->TagList) api.Tags->push_back({0, t->Id});
  return api;
}

// The nearest settings apply as a whole; nothing is merged from collections further up. The
// returned pointer is owned by the collection it was found on and must not outlive those settings.
// Null when no collection in the chain has any.
const CollectionCreateObject* CompileCreateObject(const Collection& c) {
  for (const Collection* n = &c; n != nullptr; n = n->Parent.get()) {
    if (n->CreateObject != nullptr) return n->CreateObject.get();
  }
  return nullptr;
}

}  // namespace vyro::collection
