// Links written: the linked object rendered in its own output options, and
// its standard texts or paths for the fields a search collects.
#include <boost/json/value.hpp>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/standard.h"
#include "api/object/model/object.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"

namespace vyro::object {

namespace {

bool Written(const Object* o) {
  return o != nullptr &&
         !(o->context_.deferred && o->lookupId_.empty() && o->lookupIdParent_.empty());
}

std::vector<loca::LanguageTag> SearchTags(const vcontext::Output& out) {
  std::vector<loca::LanguageTag> tags;
  for (const auto& l : out.PrefLang.Search) tags.push_back(l.Language);
  return tags;
}

std::string Level1(Object& o, const datamodel::Mask* mask, const vcontext::Output& out,
                   const std::vector<loca::LanguageTag>& tags) {
  vcontext::Output so = out;
  return ObjectStandardApi(CodecRenderContext(), o, mask, so).String(tags);
}

}  // namespace

std::string LinkedMarshalAPI(const Value& v, const vcontext::Output& out) {
  if (!Written(v.LinkedObject.get())) return "{}";
  const vcontext::Output linked = v.linkedOutputContext(out);
  try {
    return LinkedObjectJSON(*v.LinkedObject, linked);
  } catch (const std::exception& e) {
    throw base::Error("ValueLinked.MarshalAPI: " + std::string(e.what()));
  }
}

void LinkedCollectField(const Value& v, const vcontext::Output& out,
                        const vcontext::SearchRequestField& field) {
  Object* lo = v.LinkedObject.get();
  if (!Written(lo) || lo->context_.deferred || !field.SubField.empty()) return;
  if (out.CollectFieldsData == nullptr) return;
  // A linked object the user may not read renders as its id stub: it has
  // no text to collect.
  if (!lo->context_.mayRead && !out.ForIndexFormat && !out.ForIndexTopLevel && !out.BackupLevel) {
    return;
  }
  const vcontext::Output linked = v.linkedOutputContext(out);
  const std::vector<loca::LanguageTag> tags = SearchTags(out);
  const datamodel::Table* t = linked.Mask != nullptr ? linked.Mask->Table : nullptr;
  if (field.WithPath && t != nullptr && t->AnyHierarchical()) {
    const auto a = ObjectToApi(CodecRenderContext(), *lo, linked);
    auto texts = [&](const ObjectApiOutList& chain) {
      std::vector<std::string> out;
      for (const auto& e : chain) {
        if (e->object != nullptr) {
          out.push_back(Level1(
              *e->object, e->object->Mask() != nullptr ? e->object->Mask() : e->OutputContext.Mask,
              linked, tags));
        }
      }
      return out;
    };
    if (t->Hierarchical) {
      out.CollectFieldsData->Append(field.Key, texts(a->Path()));
      return;
    }
    std::vector<std::vector<std::string>> lists;
    const std::string self = Level1(*lo, linked.Mask, linked, tags);
    for (const auto& chain : a->Paths()) {
      lists.push_back(texts(chain));
      lists.back().push_back(self);
    }
    out.CollectFieldsData->Append(field.Key, std::move(lists));
    return;
  }
  out.CollectFieldsData->Append(field.Key, Level1(*lo, linked.Mask, linked, tags));
}

}  // namespace vyro::object
