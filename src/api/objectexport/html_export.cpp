// The HTML export and the rendering of single values: objects and values
// through the page template sets "objects/html" and "objects/iiif".
#include <ostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/language.h"
#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/record_marshal.h"
#include "api/object/model/object.h"
#include "api/objectexport/export_options.h"
#include "api/objectexport/html_select.h"
#include "api/objectexport/objectexport.h"
#include "api/pages/pages.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_api.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::objectexport {

using datamodel::types::ValueType;

namespace {

// Collects the values that RecordMarshal hands to the callback, in that order. The values are
// shared with the source record, not copied: putting rendered rows into v.Nested and rendered
// records into the reverse children changes the object itself, not just the returned record.
object::Record RenderRecord(object::Record* r, const vcontext::Output& out,
                            const object::ValueContext& state) {
  object::Record rec;
  object::RecordMarshal(
      r,
      [&](object::Value& v) {
        const datamodel::Field* f = v.context_.Field;
        if (v.Type == ValueType::kNested && f != nullptr) {
          vcontext::Output sub = out;
          sub.Field = f;
          sub.Mask = f->SubMask.get();
          // A row's values belong to the same object as before, but their parent is now the nested
          // value v. Rows are left as they are when the field has no sub-mask.
          object::ValueContext rowState;
          rowState.Object = state.Object;
          rowState.parentValue = &v;
          for (auto& row : v.Nested) {
            if (row == nullptr || sub.Mask == nullptr) continue;
            row = std::make_shared<object::Record>(RenderRecord(row.get(), sub, rowState));
          }
        } else if (v.Type == ValueType::kReverseNested && f != nullptr) {
          // Unlike the nested case, the children's options do not start as a copy of out. User and
          // languages are carried over one by one, so a further option that the children need has
          // to be added here.
          vcontext::Output ro =
              vcontext::OutputReverse(object::CodecRenderContext(), out.ForIndexFormat);
          ro.User = out.User;
          ro.PrefLang = out.PrefLang;
          ro.Field = f;
          // A diving field keeps the mask that v itself was reached with; another field uses its
          // sub-mask. If the result is null, compileRecordForRender falls back to the child's own
          // mask.
          ro.Mask = f->Dive ? v.context_.Mask : f->SubMask.get();
          ro.ParentValue = &v;
          for (const auto& child : v.ReverseNested) {
            if (child == nullptr) continue;
            child->Record = std::make_shared<object::Record>(compileRecordForRender(*child, ro));
          }
        }
        // Needs v to be owned by a shared_ptr, else shared_from_this throws. It also means that
        // the returned record holds no null entries.
        rec.push_back(v.shared_from_this());
      },
      out, state);
  return rec;
}

// The text of a localized map in the first of the languages that has one,
// else its first text.
std::string LocaText(const boost::json::value* m, const std::vector<std::string>& langs) {
  // A language counts as found when its entry is a string, even an empty one: with "de" = "" and
  // "en" = "Hat", the languages de, en give the empty text, while fr, en give "Hat".
  if (m == nullptr || !m->is_object() || m->as_object().empty()) return {};
  for (const std::string& l : langs) {
    if (const auto* t = m->as_object().if_contains(l); t != nullptr && t->is_string()) {
      return std::string(t->as_string());
    }
  }
  const auto& first = m->as_object().begin()->value();
  return first.is_string() ? std::string(first.as_string()) : std::string();
}

// A value record of ValueApi with the two texts the templates show: "label"
// (the column's name) and "print" (the value as text), in nested rows too.
void AddTexts(boost::json::object& rec, const std::vector<std::string>& langs) {
  rec["label"] = LocaText(rec.if_contains("display_name"), langs);
  // operator[] adds a null "type" to a record without one. The type is then the empty string, no
  // branch below applies and "print" ends up empty.
  const std::string type(rec["type"].is_string() ? rec["type"].as_string() : "");
  auto part = [&](std::string_view key) { return rec.if_contains(key); };
  // Dates, numbers and date ranges hold their text one level down, under "print" of the part named
  // after the type. For a date range that is again a map by language.
  auto print = [&](std::string_view key) -> const boost::json::value* {
    const auto* p = part(key);
    return p != nullptr && p->is_object() ? p->as_object().if_contains("print") : nullptr;
  };
  std::string text;
  if (type == "text") {
    if (const auto* t = part("text"); t != nullptr && t->is_string()) text = t->as_string();
  } else if (type == "text_loca") {
    text = LocaText(part("text_loca"), langs);
  } else if (type == "date" || type == "number") {
    if (const auto* p = print(type); p != nullptr && p->is_string()) text = p->as_string();
  } else if (type == "date_range") {
    text = LocaText(print("date_range"), langs);
  } else if (type == "bool") {
    if (const auto* b = part("bool"); b != nullptr && b->is_bool()) {
      text = b->as_bool() ? "true" : "false";
    }
  } else if (type == "custom") {
    if (const auto* c = part("custom"); c != nullptr && c->is_object()) {
      text = LocaText(c->as_object().if_contains("_standard"), langs);
    }
  } else if (type == "linked_object") {
    const auto* l = part("linked_object");
    const auto* st =
        l != nullptr && l->is_object() ? l->as_object().if_contains("_standard") : nullptr;
    // A linked object is shown by level "1" of its standard display, so the path is linked_object,
    // _standard, 1, text. A step that is absent or no object leaves the text empty.
    const auto* one = st != nullptr && st->is_object() ? st->as_object().if_contains("1") : nullptr;
    if (one != nullptr && one->is_object())
      text = LocaText(one->as_object().if_contains("text"), langs);
  } else if (type == "nested") {
    // The nested value's own "print" stays empty; the recursion gives label and print to each
    // value inside its rows instead.
    if (auto* rows = rec.if_contains("nested"); rows != nullptr && rows->is_array()) {
      for (auto& row : rows->as_array()) {
        if (!row.is_array()) continue;
        for (auto& v : row.as_array()) {
          if (v.is_object()) AddTexts(v.as_object(), langs);
        }
      }
    }
  }
  // Set whatever the type, so that a template finds "print" in each value record, empty where no
  // text was found.
  rec["print"] = std::move(text);
}

// The page template set for the languages.
tmpl::Template Template(std::string_view set, const user::PrefLang& langs) {
  auto tags = [](const baseconfig::LanguageConfigs& configs) {
    std::vector<loca::LanguageTag> out;
    for (const auto& c : configs) out.push_back(c.Language);
    return out;
  };
  return pages::GetTemplate(set, langs.Frontend, tags(langs.Data), tags(langs.Search),
                            langs.FrontendConfig);
}

// The names keep the order of preference, which LocaText relies on when it takes the first
// language that has a text.
std::vector<std::string> DataLangs(const vcontext::Output& out) {
  std::vector<std::string> langs;
  for (const auto& l : out.PrefLang.Data) langs.push_back(l.Name());
  return langs;
}

boost::json::value ValueJson(object::Value& v, const vcontext::Output& out,
                             const std::vector<std::string>& langs) {
  boost::json::value rec = object::ValueApi(v, out);
  if (rec.is_object()) AddTexts(rec.as_object(), langs);
  return rec;
}

// What the templates see of the output options.
boost::json::object OutputJson(const vcontext::Output& out) {
  boost::json::object o;
  o["Mask"] = out.Mask != nullptr ? boost::json::value(out.Mask->Name) : nullptr;
  boost::json::array data, frontend;
  for (const auto& l : out.PrefLang.Data) data.emplace_back(l.Name());
  for (const auto& l : out.PrefLang.Frontend) frontend.emplace_back(l.String());
  o["DataLanguages"] = std::move(data);
  o["FrontendLanguages"] = std::move(frontend);
  return o;
}

// The candidates of the best-mask filter as the templates see them.
boost::json::value FilterJson(const vcontext::Output& out) {
  // The options hold the filter under a more general pointer type, so the cast is right only as
  // long as whoever sets it stores a BestMaskFilter, as ExportHTML does. Without a filter the
  // templates see null.
  const auto* f = static_cast<const bestmask::BestMaskFilter*>(out.BestMaskFilter.get());
  if (f == nullptr) return nullptr;
  boost::json::array list;
  for (const auto& c : *f) {
    if (c == nullptr) continue;
    list.push_back({{"Index", c->IndexValue()}, {"Best", c->BestMask}});
  }
  return list;
}

}  // namespace

// Sets the mask on a copy, so the caller's options keep theirs: ExportHTML has to fill in its own
// mask afterwards. out.ParentValue is null for a top-level object and the reverse value for a
// child reached through RenderRecord.
object::Record compileRecordForRender(object::Object& o, const vcontext::Output& out) {
  vcontext::Output own = out;
  if (own.Mask == nullptr) own.Mask = o.Mask();
  object::ValueContext state;
  state.Object = &o;
  state.parentValue = const_cast<object::Value*>(out.ParentValue);
  return RenderRecord(o.Record.get(), own, state);
}

// Writes one page per object, one after the other, to the same stream. The template's languages
// come from the session or, without one, from the context, whereas the data languages of the
// values come from the options.
void ExportHTML(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                ObjectStream* outQueue, const vcontext::Output& out) {
  CloseOnExit closeOut(outQueue);
  const user::Session* session = user::SessionFromContext(ctx);
  const user::PrefLang langs =
      session != nullptr ? session->PrefLang(ctx) : user::PrefLangOf(ctx, nullptr);
  const vcontext::Output objectOut = ObjectOutput(out);
  std::string text;
  while (auto o = stream.Pop()) {
    // Each object starts from fresh options, because the mask and the filter set below would
    // otherwise carry over to the next object.
    vcontext::Output opts = objectOut;
    // Called before compileRecordForRender, which replaces nested rows and the children's records
    // inside o.
    const std::shared_ptr<object::ObjectApiOut> api = object::ObjectToApi(ctx, *o, opts);
    if (auto filter = bestmask::CompileBestMaskFilter(ctx)) {
      opts.BestMaskFilter = std::make_shared<const bestmask::BestMaskFilter>(std::move(*filter));
    }
    object::Record record = compileRecordForRender(*o, opts);
    // The fallback mask is needed here as well: ValueJson renders with these options and
    // OutputJson gives the mask's name to the template.
    if (opts.Mask == nullptr) opts.Mask = o->Mask();
    const std::vector<std::string> dataLangs = DataLangs(opts);
    boost::json::array recordJson;
    for (const auto& v : record) recordJson.push_back(ValueJson(*v, opts, dataLangs));
    const user::User* u = session != nullptr ? session->User.get() : nullptr;
    const boost::json::value data{
        {"User", u != nullptr ? user::ObjectToApiJson(*u) : boost::json::value(nullptr)},
        {"Object", api->MarshalJSONValue()},
        {"Record", std::move(recordJson)},
        {"OutputContext", OutputJson(opts)},
        {"Standard", api->Standard != nullptr ? *api->Standard : boost::json::value(nullptr)},
    };
    const tmpl::Template t = Template("objects/html", langs);
    // One buffer serves all objects, so the last page has to be cleared out before the next is
    // rendered.
    text.clear();
    t.ExecuteTo(text, data);
    if (!dst.write(text.data(), static_cast<std::streamsize>(text.size()))) {
      throw base::Error("ExportHTML: write failed");
    }
    // Passed on only after its page was written. By now the object's nested rows and reverse
    // children hold their rendered records.
    if (outQueue != nullptr) outQueue->Push(o);
  }
  // Output still buffered in the stream may fail only here, so the export is not done until the
  // flush succeeds.
  if (!dst.flush()) throw base::Error("ExportHTML: write failed");
}

// Without a selector the result is the whole rendered text as a single string; with one it is a
// string per matching element, possibly none. The filter may be empty but not null, so a caller
// with no best masks still has to set an empty one, as the IIIF manifest does.
std::vector<std::string> renderHTMLForIIIFValue(const global::Context&, object::Value& v,
                                                std::string_view selector,
                                                const vcontext::Output& out) {
  if (out.BestMaskFilter == nullptr) {
    throw base::Panic("renderHTMLForIIIFValue: Output.BestMaskFilter is <nil>");
  }
  const tmpl::Template t = Template("objects/iiif", out.PrefLang);
  const boost::json::value data{{"Value", ValueJson(v, out, DataLangs(out))},
                                {"BestMaskFilter", FilterJson(out)},
                                {"OutputContext", OutputJson(out)}};
  std::string html = t.Execute(data);
  if (selector.empty()) return {std::move(html)};
  return SelectOuterHTML(html, selector);
}

}  // namespace vyro::objectexport
