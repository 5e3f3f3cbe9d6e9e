// Links read from the object JSON form, and links built from file
// metadata: the node fills a value of the linked table's column, which
// names the target by its text through a lookup.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/lookup.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object_api.h"
#include "api/objecttype/objecttype.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"

namespace vyro::object {

// Null and the empty object clear the link. Any other object is read into an ObjectApi, checked
// against the linked table, given a context that leads back to the parent, and turned into an
// object by ApiToObject. v.LinkedObject is assigned only after ApiToObject has returned, so an
// error on the way leaves the earlier link in place.
void LinkedUnmarshalAPI(Value& v, const global::Context& ctx, const boost::json::value& posted,
                        const LoadContext& lc) {
  const auto unreadable = [&](const base::Error& cause) {
    return base::Error(
        base::Sprintf("ValueLinked.UnmarshalAPI: Unable to unmarshal linked object: %s\nData: %s",
                      cause.Message(), boost::json::serialize(posted)));
  };
  // This test has to come before get_object below, which does not check the kind itself. A posted
  // list, string, number or boolean ends here.
  if (!posted.is_null() && !posted.is_object()) {
    throw unreadable(base::Error(
        base::Sprintf("cannot unmarshal %s into linked object", base::TypeName(posted))));
  }
  if (posted.is_null() || posted.get_object().empty()) {
    v.ValueLinkedSystemObjectId.reset();
    v.LinkedObject = nullptr;
    return;
  }
  const datamodel::Field* field = v.context_.Field;
  if (field == nullptr || field->Column == nullptr || field->Column->OtherTable == nullptr) {
    throw base::Panic("ValueLinked.UnmarshalAPI: the value has no link field");
  }
  if (lc.object == nullptr || lc.object->context_.datamodel == nullptr) {
    throw base::Panic("ValueLinked.UnmarshalAPI: the object being read has no data model");
  }

  ObjectApi api;
  try {
    api.UnmarshalJSON(posted);
  } catch (const base::Error& e) {
    // Typed errors pass through unchanged, so that a caller can still tell them by their type. The
    // others get the text with the posted data.
    if (e.IsTyped()) throw;
    throw unreadable(e);
  }
  const std::string& want = field->Column->OtherTable->Name;
  if (api.ObjecttypeName != want) {
    throw base::Error(
        base::Sprintf("ValueLinked.UnmarshalAPI: Objecttype is wrong. Got: %q. Want: %q",
                      api.ObjecttypeName, want));
  }
  // The mask is looked up in the data model of the parent, so the linked object is read by the
  // same model as the object around it.
  api.context = std::make_shared<ObjectContext>();
  api.context->datamodel = lc.object->context_.datamodel;
  api.context->linkedParent = lc.object;
  api.context->linkedParentValue = &v;
  api.context->field = field;
  try {
    api.context->mask = api.context->datamodel->MaskByName(api.ObjecttypeName, api.Mask);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "ValueLinked.UnmarshalAPI: Unable to find objecttype/mask");
  }

  // A copy, because the caller's lc goes on to serve the other values of the parent: only the
  // linked object sees this value as its parent and a depth one higher, for example 1 below a
  // parent read at 0.
  LoadContext linked = lc;
  linked.parentValue = &v;
  linked.depth = lc.depth + 1;
  try {
    v.LinkedObject = ApiToObject(api, ctx, linked);
  } catch (const base::Error& e) {
    if (e.IsTyped()) throw;
    throw base::Wrap(e, "ValueLinked.UnmarshalAPI: Unable to interpret linked object");
  }
  if (lc.linkedObjects) lc.linkedObjects->push_back(v.LinkedObject);
}

// Answers false with v untouched when the node gives no value. Otherwise v links to a new object
// whose record holds just the filled value, and with a lookup list in lc a search for the real
// object is queued as well.
bool SetLinkedFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                       const _xmlNode* node) {
  const datamodel::Field* field = v.context_.Field;
  if (field == nullptr || field->LinkMask == nullptr || lc.mappingField == nullptr) {
    throw base::Error(
        "SetLinkedFromNode: the link field, its link mask and a mapping are required");
  }
  const datamodel::Mask* linkMask = field->LinkMask;
  // Only the column is taken over from the mapping, and fresh takes nothing else from lc, so the
  // value is filled by the link mask alone. fresh points to this local, which is enough for the
  // call below but not beyond this function.
  datamodel::MappingField only;
  only.Column = lc.mappingField->Column;
  LoadContext fresh;
  fresh.Mask = linkMask;
  fresh.mappingField = &only;
  const std::shared_ptr<Value> filled =
      base::WithContext("SetLinkedFromNode", [&] { return NewValueFromNode(ctx, node, fresh); });
  if (filled == nullptr) return false;

  const datamodel::Table* table = linkMask->Table;
  auto o = std::make_shared<Object>();
  if (const auto* ots = ctx.Find(objecttype::kObjecttypeListKey))
    o->Objecttype = ots->ByApiId(table->ApiId);
  o->TableApiId = table->ApiId;
  o->DatamodelId = table->DatamodelId;
  // The lookup below gets this same value, so the search uses the text that the provisional object
  // shows.
  o->Record = std::make_shared<Record>(Record{filled});
  o->MappedMetadataCreated = true;
  o->SetMask(linkMask);
  o->context_.field = field;
  v.LinkedObject = o;

  if (lc.lookups != nullptr) {
    auto l = std::make_shared<Lookup>();
    l->Value = filled;
    // The options are built here because the callback receives no context. The callback holds them
    // as a shared constant, so they live as long as it does.
    vcontext::Output standard = vcontext::OutputByFormat(ctx, "standard");
    standard.StandardVersions = {};
    standard.Mask = linkMask;
    auto options = std::make_shared<const vcontext::Output>(std::move(standard));
    // The value belongs to the posted object, which outlives the lookups.
    Value* link = &v;
    l->AfterLoad = [link, options](const std::shared_ptr<Object>& found) {
      found->OutputContext = options;
      link->LinkedObject = found;
    };
    // Nothing found: the link keeps the object made from the metadata.
    l->AfterNotFound = [](const Lookup&) {};
    lc.lookups->push_back(l);
  }
  return true;
}

}  // namespace vyro::object
