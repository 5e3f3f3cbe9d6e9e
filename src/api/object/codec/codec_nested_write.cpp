// Nested rows and reverse objects written in the API form.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/record_marshal.h"
#include "api/object/codec/standard.h"
#include "api/object/model/object.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "json/json.h"

namespace vyro::object {

namespace {

// Both writers build JSON values and turn them into text here. HTML escaping is off, so characters
// such as < and & are not rewritten at this point.
std::string Compact(const boost::json::value& v) {
  json::WriteOptions w;
  w.EscapeHtml = false;
  return json::Write(v, w);
}

}  // namespace

// Renders each row through RecordMarshalAPIJson, with the sub-mask of the value's field deciding
// the columns. No rows, no field or no sub-mask gives an empty array, not an error.
std::string NestedMarshalAPI(const Value& v, const vcontext::Output& out) {
  const datamodel::Field* f = v.context_.Field;
  if (v.Nested.empty() || f == nullptr || f->SubMask == nullptr) return "[]";
  // A copy, so the caller's output keeps its own field and mask.
  vcontext::Output sub = out;
  sub.Field = f;
  sub.Mask = f->SubMask.get();
  ValueContext rc;
  rc.Object = v.context_.Object;
  // The rows' context points back at v, so v has to stay alive while they are rendered.
  rc.parentValue = const_cast<Value*>(&v);
  boost::json::array rows;
  rows.reserve(v.Nested.size());
  for (size_t i = 0; i < v.Nested.size(); ++i) {
    try {
      // A null row becomes an empty object, which keeps array positions equal to the stored row
      // numbers.
      rows.push_back(v.Nested[i] == nullptr ? boost::json::object()
                                            : RecordMarshalAPIJson(v.Nested[i].get(), sub, rc));
    } catch (const std::exception& e) {
      throw base::Error(
          base::Sprintf("Nested.MarshalAPI [%d]: Error: %s", static_cast<int64_t>(i), e.what()));
    }
  }
  return Compact(rows);
}

// Renders each child through ObjectToApi. The output is built anew, not copied, so apart from the
// index flag a setting of out reaches the children through the assignments below.
std::string ReverseNestedMarshalAPI(const Value& v, const vcontext::Output& out) {
  const datamodel::Field* f = v.context_.Field;
  if (v.ReverseNested.empty() || f == nullptr) return "[]";
  vcontext::Output ro = vcontext::OutputReverse(CodecRenderContext(), out.ForIndexFormat);
  if (out.StandardExtended) {
    ro.StandardExtended = true;
    ro.Values = false;
  }
  ro.User = out.User;
  ro.StandardVersions = out.StandardVersions;
  ro.StandardLangs = out.StandardLangs;
  ro.ForPlugin = out.ForPlugin;
  ro.ExportFilesForObjectsFunc = out.ExportFilesForObjectsFunc;
  ro.PrefLang = out.PrefLang;
  ro.PoolLookupByReference = out.PoolLookupByReference;
  ro.Mask = f->Dive ? v.context_.Mask : f->SubMask.get();
  ro.Field = f;
  ro.ParentValue = &v;
  const bool flatten = out.ForIndexFormat && !f->Splitter && f->Column != nullptr &&
                       f->Column->Type == "reverse_hierarchical";
  boost::json::array items;
  boost::json::array lifted;
  for (const auto& child : v.ReverseNested) {
    // Null children are left out, unlike null rows of a nested value.
    if (child == nullptr) continue;
    const std::shared_ptr<ObjectApiOut> a =
        base::WithContext("Value.ReverseNestedMarshalAPI: ObjectToApi error",
                          [&] { return ObjectToApi(CodecRenderContext(), *child, ro); });
    boost::json::object m;
    base::WithContext("Value.ReverseNestedMarshalAPI: MarshalReverseJSON error",
                      [&] { m = a->MarshalReverseJSON(); });
    if (flatten) {
      if (auto it = m.find(f->Column->ApiName); it != m.end()) {
        if (!it->value().is_array()) {
          throw base::Error("Unable to unmarshal inner reverse object");
        }
        // Grandchildren move out of their parent and are appended after the direct children. With
        // A holding B and C, followed by D, the list becomes A, D, B, C.
        for (auto& inner : it->value().as_array()) lifted.push_back(std::move(inner));
        m.erase(it);
      }
    }
    items.push_back(std::move(m));
  }
  for (auto& l : lifted) items.push_back(std::move(l));
  return Compact(items);
}

XmlElements systemXMLCreateElement(Object& o, std::string_view name, const XmlElement& tmpl,
                                   const vcontext::Output& out) {
  if (name == "_system_object_id") {
    XmlElement e = tmpl;
    e.Text = std::to_string(o.SystemObjectId);
    return {std::move(e)};
  }
  // The name _standard.2.text selects level 2, which is stored at index 1.
  for (int level = 1; level <= 3; ++level) {
    if (name != "_standard." + std::to_string(level) + ".text") continue;
    vcontext::Output so = out;
    const datamodel::Mask* mask = out.Mask != nullptr ? out.Mask : o.Mask();
    const StandardApi s = ObjectStandardApi(CodecRenderContext(), o, mask, so);
    const auto& bag = s.Levels[level - 1];
    if (!bag || bag->Text.IsEmpty()) return {};
    // A temporary localized value lets the text codec choose the languages and tags, as for
    // ordinary fields.
    Value text;
    text.Type = datamodel::types::ValueType::kTextLoca;
    text.ValueLoca = bag->Text;
    return TextLocaXMLCreateElement(text, tmpl, out);
  }
  return {};
}

}  // namespace vyro::object
