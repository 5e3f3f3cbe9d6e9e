// Nested tables and reverse fields read from the object JSON form, and the
// nested-sort value of a nested table for the search index: the sort keys
// of its first row per data language, so that objects sort by it.
#include <algorithm>
#include <cmath>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/nested_sort.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/objecttype/objecttype.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"

namespace vyro::object {

namespace {

bool OneOf(std::string_view t, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

}  // namespace

// Named rather than anonymous: the package builds as one unity source.
namespace nestedread {

// The holder of a reverse object, as its parent or the target of its back
// link. The holder owns the object (through the reverse value), so the
// object refers back without owning: an aliasing pointer with no owner.
std::shared_ptr<Object> Unowned(Object* holder) { return {std::shared_ptr<Object>(), holder}; }

// The back link of a reverse object of a "reverse" field: a value of the
// link column that the reverse column mirrors, pointing at the holder.
std::shared_ptr<Value> BackLink(const datamodel::Field& field, Object& holder, Object& o,
                                size_t idx) {
  std::shared_ptr<Value> link;
  try {
    if (field.Column->OtherColumn == nullptr) {
      throw base::Error("the reverse column mirrors no link column");
    }
    link = NewValue(field.Mask, field);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf(
        "ReverseNestedUnmarshalAPI: \"%s\": Unable to interpret reverse object #%d: %s",
        field.Column->ApiName, int64_t(idx), std::string(e.what())));
  }
  const datamodel::Column& linkColumn = *field.Column->OtherColumn;
  link->Type = datamodel::types::ValueType::kLinked;
  link->ColumnApiId = linkColumn.ApiId;
  link->DatamodelId = linkColumn.DatamodelId;
  link->LinkedObject = Unowned(&holder);
  link->LinkedObjectChildIdx = int64_t(idx);
  // Positioned on the link field of the object's own table, as a load
  // would place it.
  if (const datamodel::Mask* own = o.Mask(); own != nullptr && own->Table != nullptr) {
    const datamodel::Mask& all = own->Table->AllFieldsMask();
    if (const datamodel::Field* f = all.FieldByColumnApiIdDeep(linkColumn.ApiId)) {
      link->context_.Mask = &all;
      link->context_.Field = f;
    }
  }
  link->context_.record = o.Record.get();
  link->context_.Object = &o;
  return link;
}

}  // namespace nestedread

void NestedUnmarshalAPI(Value& v, const global::Context& ctx, const boost::json::value& posted,
                        const LoadContext& lc) {
  v.Nested.clear();
  if (posted.is_null()) return;
  if (!posted.is_array()) throw base::Error("Value.NestedUnmarshalAPI: Nested need to be an Array");
  if (lc.Mask == nullptr) throw base::Panic("NestedUnmarshalAPI: the nested field has no sub-mask");
  for (const auto& row : posted.get_array()) {
    if (!row.is_object())
      throw base::Error("Value.NestedUnmarshalAPI: Nested row need to be an Object");
    auto rec = std::make_shared<Record>();
    RecordUnmarshalAPI(*rec, ctx, row.get_object(), lc);
    v.Nested.push_back(std::move(rec));
  }
}

void ReverseNestedUnmarshalAPI(Value& v, const global::Context& ctx,
                               const boost::json::value& posted, const LoadContext& lc) {
  v.ReverseNested.clear();
  if (posted.is_null()) return;
  if (!posted.is_array()) {
    throw base::Wrap(
        base::Error(base::Sprintf("cannot unmarshal %s into array", base::TypeName(posted))),
        "Value.ReverseNestedUnmarshalAPI: Reverse need to be an Array");
  }
  const datamodel::Field* field = lc.field;
  const datamodel::Mask* mask = lc.Mask;
  Object* holder = lc.object;
  if (field == nullptr || field->Column == nullptr || mask == nullptr || mask->Table == nullptr ||
      holder == nullptr) {
    throw base::Panic(
        "ReverseNestedUnmarshalAPI: the load context needs the field, its mask and "
        "the object being read");
  }
  const std::string& column = field->Column->ApiName;
  const bool hierarchical = field->Column->Type == "reverse_hierarchical";
  const auto* objecttypes = ctx.Find(objecttype::kObjecttypeListKey);
  using namespace nestedread;
  const auto& posts = posted.get_array();
  for (size_t i = 0; i < posts.size(); ++i) {
    ObjectApi form;
    form.ObjecttypeName = mask->Table->Name;
    form.context = std::make_shared<ObjectContext>();
    form.context->datamodel = holder->context_.datamodel;
    form.context->mask = mask;
    form.context->field = field;
    try {
      form.UnmarshalReverseJSON(posts[i]);
    } catch (const base::Error& e) {
      throw base::Wrap(
          e, base::Sprintf("ReverseNestedUnmarshalAPI: Unable to parse reverse object #%d",
                           int64_t(i)));
    }
    ObjectApi::CheckChildNumbering(form.ChildNumbering);
    std::shared_ptr<Object> o;
    try {
      o = ApiToObject(form, ctx, lc);
    } catch (const base::Error& e) {
      if (e.IsTyped()) throw;
      throw base::Wrap(
          e, base::Sprintf("ReverseNestedUnmarshalAPI: Unable to interpret reverse object #%d: "
                           "\"%s\"",
                           int64_t(i), column));
    }
    o->context_.reverseParent = holder;
    o->context_.reverseNestedDepth = holder->context_.reverseNestedDepth + 1;
    if (hierarchical) {
      o->Parent = Unowned(holder);
      o->ParentChildIdx = int32_t(i);
      o->Objecttype = holder->Objecttype;
    } else {
      auto link = BackLink(*field, *holder, *o, i);
      o->Record->push_back(link);
      o->context_.reverseUplink = link.get();
      // The object is saved as an object of its own table, so it takes that
      // table's object type (its settings and checks apply to it).
      if (objecttypes != nullptr) o->Objecttype = objecttypes->ByApiId(mask->Table->ApiId);
    }
    v.ReverseNested.push_back(o);
    if (lc.reverseObjects) lc.reverseObjects->push_back(o);
  }
}

loca::LocaValue NestedSortValue(const Value& v, const vcontext::Output& out) {
  loca::LocaValue result;
  const datamodel::Field* f = v.context_.Field;
  if (f == nullptr || v.Nested.empty() || v.Nested[0] == nullptr) return result;
  datamodel::NestedSorts sorts = f->NestedSort;
  if (f->SubMask != nullptr) {
    for (const auto& sf : f->SubMask->Fields) {
      if (sf == nullptr || sf->Column == nullptr || !sf->IsOutputVisible()) continue;
      const datamodel::Column& c = *sf->Column;
      const bool named =
          std::any_of(sorts.begin(), sorts.end(),
                      [&](const datamodel::NestedSort& s) { return s.ApiId == c.ApiId; });
      if (named) continue;
      if (OneOf(c.Type,
                {"date", "text", "text_oneline", "string", "boolean", "datetime", "daterange"})) {
        sorts.push_back({c.ApiId, "", "asc", sf->Column});
      } else if (c.Type == "link") {
        sorts.push_back({c.ApiId, "_standard.1.text", "asc", sf->Column});
      }
    }
  }
  int fixed = 256, texts = 0;
  for (const auto& s : sorts) {
    const std::string_view t = s.Column != nullptr ? std::string_view(s.Column->Type) : "";
    if (OneOf(t, {"date", "number", "datetime", "daterange", "integer.2"})) {
      fixed -= 22;
    } else if (t == "boolean") {
      fixed -= 1;
    } else {
      ++texts;
    }
  }
  int pad = 0;
  if (texts > 0) {
    pad = std::min(static_cast<int>(std::floor(static_cast<double>(fixed) / texts)), 50);
    pad = std::max(pad, 0);  // 0: neither padded nor cut
  }
  for (const auto& lang : out.PrefLang.Data) {
    user::PrefLang langs;
    langs.Frontend.push_back(lang.Language);
    langs.Frontend.insert(langs.Frontend.end(), out.PrefLang.Frontend.begin(),
                          out.PrefLang.Frontend.end());
    langs.Data.push_back(lang);
    for (const auto& l : out.PrefLang.Data) langs.Data.push_back(l);
    std::string text;
    try {
      // The writer has no request context; the standard texts of linked
      // objects only log through it.
      for (const auto& key : SortBy(global::Context(), *v.Nested[0], sorts, pad, langs)) {
        text += key;
      }
    } catch (const std::exception& e) {
      global::G()
          .Logger.Error()
          .Err(e)
          .Str("Field", f->FullApiName())
          .Msg("Unable to compile nested sort value");
    }
    result.Set(lang.Name(), text);
  }
  return result;
}

}  // namespace vyro::object
