// Links built from file metadata: the node fills a value of the linked
// table's column, which names the target by its text through a lookup.
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/object/codec.h"
#include "api/object/load_context.h"
#include "api/object/lookup.h"
#include "api/objecttype/objecttype.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::object {

bool SetLinkedFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                       const _xmlNode* node) {
  const datamodel::Field* field = v.context_.Field;
  if (field == nullptr || field->LinkMask == nullptr || lc.mappingField == nullptr) {
    throw base::Error(
        "SetLinkedFromNode: the link field, its link mask and a mapping are required");
  }
  const datamodel::Mask* linkMask = field->LinkMask;
  datamodel::MappingField only;
  only.Column = lc.mappingField->Column;
  LoadContext fresh;
  fresh.Mask = linkMask;
  fresh.mappingField = &only;
  std::shared_ptr<Value> filled;
  try {
    filled = NewValueFromNode(ctx, node, fresh);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "SetLinkedFromNode");
  }
  if (filled == nullptr) return false;

  const datamodel::Table* table = linkMask->Table;
  auto o = std::make_shared<Object>();
  if (const auto* ots = ctx.Find(objecttype::kObjecttypeListKey))
    o->Objecttype = ots->ByApiId(table->ApiId);
  o->TableApiId = table->ApiId;
  o->DatamodelId = table->DatamodelId;
  o->Record = std::make_shared<Record>(Record{filled});
  o->MappedMetadataCreated = true;
  o->SetMask(linkMask);
  o->context_.field = field;
  v.LinkedObject = o;

  if (lc.lookups != nullptr) {
    auto l = std::make_shared<Lookup>();
    l->Value = filled;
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
