/*
 * Builds the IIIF documents of an object and its files: a Presentation 3 manifest with ranges and
 * canvases, and an image manifest for a single file. ExportIIIF hands one object to Manifest,
 * which fills in the head, the metadata and finally the structure. buildIIIFStructure and WalkInto
 * call each other to follow linked objects, nested rows and reverse children; each object or row
 * gets its own range, while the canvases all go into one list passed along by reference. The
 * options have to hold a best-mask filter, even an empty one, before metadata or structure are
 * built.
 */
#include "api/objectexport/iiif_export.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/files.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/record_marshal.h"
#include "api/object/codec/render_standard.h"
#include "api/object/model/object.h"
#include "api/objectexport/export_options.h"
#include "api/objectexport/objectexport.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/query.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::objectexport {

using datamodel::types::ValueType;
using iiif::ManifestV3;

namespace {

constexpr const char* kPresentationContext = "http://iiif.io/api/presentation/3/context.json";

// Paths are appended with a leading "/", so trailing slashes are taken off to avoid a double one.
// An empty setting stays empty and gives URLs relative to the host.
std::string External() {
  std::string e = global::G().Config.Vyro.ExternalURL;
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

std::string PathSegment(std::string_view s) {
  std::string out;
  base::AppendPathEscaped(out, s, false);
  return out;
}

// An IIIF label holds a list of strings per language, hence the list of one text.
iiif::Label LabelOf(const loca::LocaValue& v) {
  iiif::Label l;
  for (const auto& [code, text] : v.Entries()) l[code] = {text};
  return l;
}

// The texts of a user-interface key in every language of the table.
iiif::Label UiTexts(std::string_view key) {
  if (!global::G().Loca) return {};
  return LabelOf(global::G().Loca->GetLocaValue(key));
}

// The texts of one level of an API form's standard display.
iiif::Label StandardLevel(const object::ObjectApiOut& api, std::string_view level) {
  // Expects the form {"1": {"text": {"en": "..."}}}. If a level is absent or of another kind the
  // label is empty, and empty texts are left out, so that Manifest can tell by empty() that it
  // needs its fallback.
  iiif::Label l;
  if (api.Standard == nullptr || !api.Standard->is_object()) return l;
  const auto* lv = api.Standard->as_object().if_contains(level);
  const auto* text =
      lv != nullptr && lv->is_object() ? lv->as_object().if_contains("text") : nullptr;
  if (text == nullptr || !text->is_object()) return l;
  for (const auto& [code, t] : text->as_object()) {
    if (t.is_string() && !t.as_string().empty()) l[code] = {std::string(t.as_string())};
  }
  return l;
}

bool DisplayableInBrowser(std::string_view extension) {
  std::string e(extension);
  // The cast to unsigned char is needed because tolower is undefined for negative values. "JPG"
  // and "jpg" are treated alike.
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e == "jpg" || e == "jpeg" || e == "png" || e == "gif" || e == "webp" || e == "svg" ||
         e == "bmp";
}

// An empty string never counts as contained, so a version without a class or an extension cannot
// match by that.
bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return !s.empty() && std::find(list.begin(), list.end(), s) != list.end();
}

const baseconfig::BaseConfig* BaseConfigOf(const global::Context& ctx) {
  return ctx.Find(baseconfig::kBaseConfigKey);
}

// The options with this data language first, then all data languages, and
// this language first among all front-end languages.
vcontext::Output ForLanguage(const vcontext::Output& out, const baseconfig::BaseConfig& bc,
                             const baseconfig::LanguageConfig& lang) {
  // With the database languages de, en and lang = en the data languages become en, de, en. The
  // repeated entry makes no difference to a lookup that takes the first hit, and the others remain
  // as fallbacks.
  vcontext::Output o = out;
  o.PrefLang.Data = {lang};
  for (const auto& l : bc.DatabaseLanguages) o.PrefLang.Data.push_back(l);
  o.PrefLang.Frontend = {lang.Language};
  for (const auto& l : bc.FrontendLanguages) o.PrefLang.Frontend.push_back(l);
  return o;
}

// The reference points into the filter that out shares, so it is valid only while out or another
// holder keeps that filter alive.
const bestmask::BestMaskFilter& FilterOf(const vcontext::Output& out) {
  if (out.BestMaskFilter == nullptr) {
    throw base::Panic("buildIIIFStructure: Output.BestMaskFilter is <nil>");
  }
  return *static_cast<const bestmask::BestMaskFilter*>(out.BestMaskFilter.get());
}

// The label of a nested or reverse column: its localized names, else its
// table's (and for a reverse column the other column's) name.
iiif::Label ColumnLabel(const datamodel::Column* c) {
  if (c == nullptr) return {};
  if (!c->NameLocalized.IsEmpty()) return LabelOf(c->NameLocalized);
  // A reverse column is named "table.column" after the other side, a nested one after its table.
  // "none" is the IIIF key for a text without a language.
  std::string name = c->Name;
  if (c->Type == "nested" && c->OtherTable != nullptr) {
    name = c->OtherTable->Name;
  } else if (c->Type == "reverse" && c->OtherTable != nullptr && c->OtherColumn != nullptr) {
    name = c->OtherTable->Name + "." + c->OtherColumn->Name;
  }
  return {{"none", {name}}};
}

// The preferred files of a FILES value as canvases, each referred to in
// the range's "/images" sub-range.
void AddFiles(const global::Context& ctx, object::Value& v, ManifestV3& range,
              std::vector<ManifestV3>& canvases, bool allFiles, const vcontext::Output& out) {
  const datamodel::Field* f = v.context_.Field;
  // Unless all files are wanted, the field has to be shown in the detail view or have a place in
  // the standard display. A value without a field then adds nothing.
  if (!allFiles && (f == nullptr || (!f->OutputDetail && f->StandardUxoOrder == 0))) return;
  for (const auto& vf : v.Files) {
    if (vf == nullptr || !vf->Preferred || vf->File == nullptr) continue;
    // The file's own class is tried first. A file that has no painting of that class can still be
    // shown through an image version of it.
    std::optional<ManifestV3> canvas = iiifCanvasForFile(ctx, v, *vf->File, {vf->File->Class}, out);
    if (!canvas) canvas = iiifCanvasForFile(ctx, v, *vf->File, {"image"}, out);
    if (!canvas) break;
    // Copied before the canvas is moved into the list, as the reference below still needs it.
    const std::string canvasId = canvas->Id;
    canvases.push_back(std::move(*canvas));
    const std::string imagesId = range.Id + "/images";
    // The sub-range is made only with the first canvas, so a range without files has none. Later
    // file values of the same range find it again by its id.
    auto images = std::find_if(range.Items.begin(), range.Items.end(),
                               [&](const ManifestV3& n) { return n.Id == imagesId; });
    if (images == range.Items.end()) {
      ManifestV3 sub;
      sub.Id = imagesId;
      sub.Type = "Range";
      sub.Label = UiTexts("objects.iiif.structures.files");
      range.Items.push_back(std::move(sub));
      // push_back may move the items, so the iterator has to be taken anew.
      images = range.Items.end() - 1;
    }
    // Files derived from the same original share a canvas id, see iiifCanvasForFile; the sub-range
    // refers to it once.
    const bool known = std::any_of(images->Items.begin(), images->Items.end(),
                                   [&](const ManifestV3& n) { return n.Id == canvasId; });
    if (!known) {
      ManifestV3 ref;
      ref.Id = canvasId;
      ref.Type = "Canvas";
      images->Items.push_back(std::move(ref));
    }
  }
}

// Adds to range what the record holds in files, linked objects, nested rows and reverse children;
// values of other types add nothing. The order of the items is the order in which RecordMarshal
// hands over the values.
void WalkInto(const global::Context& ctx, object::Record* r, ManifestV3& range,
              std::vector<ManifestV3>& canvases, bool allFiles, const vcontext::Output& out,
              const object::ValueContext& state) {
  if (r == nullptr) return;
  object::RecordMarshal(
      r,
      [&](object::Value& v) {
        const datamodel::Field* f = v.context_.Field;
        switch (v.Type) {
          case ValueType::kFiles:
            AddFiles(ctx, v, range, canvases, allFiles, out);
            break;
          case ValueType::kLinked: {
            // A link is followed only if its field has a place in the standard display, which also
            // limits how far the recursion goes into other objects.
            if (f == nullptr || f->StandardUxoOrder <= 0 || v.LinkedObject == nullptr) break;
            vcontext::Output lo = out;
            lo.Mask = f->LinkMask;
            lo.Field = f;
            lo.ParentValue = &v;
            // allFiles is true here, so below a link AddFiles no longer asks whether the file's
            // field is shown. A null link mask is replaced by the linked object's own mask.
            range.Items.push_back(buildIIIFStructure(ctx, *v.LinkedObject, canvases, true, lo));
            break;
          }
          case ValueType::kNested: {
            if (f == nullptr || f->Column == nullptr) break;
            const object::Object* root = v.RootObject();
            if (root == nullptr) break;
            vcontext::Output sub = out;
            sub.Field = f;
            sub.Mask = f->SubMask.get();
            object::ValueContext rowState;
            rowState.Object = state.Object;
            rowState.parentValue = &v;
            // Rows are identified by the root object's URL, the column and the index. The index
            // counts from 0 but the label from 1: the first row's id ends in "/0" and its label in
            // " #1".
            const std::string base =
                buildObjectsURL(*root, "iiif/v3/range/" + PathSegment(f->Column->ApiName));
            for (size_t i = 0; i < v.Nested.size(); ++i) {
              ManifestV3 row;
              row.Id = base + "/" + std::to_string(i);
              row.Type = "Range";
              row.Label = ColumnLabel(f->Column);
              iiif::AppendSuffix(row.Label, " #" + std::to_string(i + 1));
              // Without a sub-mask the row still gets its range, but with no items.
              if (sub.Mask != nullptr) {
                WalkInto(ctx, v.Nested[i].get(), row, canvases, allFiles, sub, rowState);
              }
              range.Items.push_back(std::move(row));
            }
            break;
          }
          case ValueType::kReverseNested: {
            if (f == nullptr) break;
            for (const auto& child : v.ReverseNested) {
              if (child == nullptr) continue;
              // These options do not start as a copy of out, so what the children need is set one
              // by one. The filter is essential: buildIIIFStructure panics without it.
              vcontext::Output ro = vcontext::OutputReverse(ctx, out.ForIndexFormat);
              ro.StandardVersions = out.StandardVersions;
              ro.User = out.User;
              ro.PrefLang = out.PrefLang;
              ro.StandardLangs = out.StandardLangs;
              ro.BestMaskFilter = out.BestMaskFilter;
              ro.Field = f;
              ro.Mask = f->Dive ? v.context_.Mask : f->SubMask.get();
              ro.ParentValue = &v;
              range.Items.push_back(buildIIIFStructure(ctx, *child, canvases, allFiles, ro));
            }
            break;
          }
          default:
            break;
        }
      },
      out, state);
}

// The metadata entry of a render record's value; none for file values.
std::optional<iiif::Metadata> MetadataEntry(const global::Context& ctx, object::Value& v,
                                            const baseconfig::BaseConfig* bc,
                                            const vcontext::Output& out) {
  // The label is the column's localized name, else the full API name under "none". If both are
  // empty, the entry has no label.
  iiif::Metadata m;
  const datamodel::Field* f = v.context_.Field;
  if (f != nullptr && f->Column != nullptr && !f->Column->NameLocalized.IsEmpty()) {
    m.Label = LabelOf(f->Column->NameLocalized);
  } else if (const std::string name = v.FullApiName(); !name.empty()) {
    m.Label = {{"none", {name}}};
  }
  // With no languages to render for, the entry keeps its label and has no value.
  if (bc == nullptr || bc->DatabaseLanguages.empty()) return m;
  for (const auto& lang : bc->DatabaseLanguages) {
    const vcontext::Output lo = ForLanguage(out, *bc, lang);
    switch (v.Type) {
      case ValueType::kFiles:
      case ValueType::kFile:
        // Files are shown as canvases by the structure, so they get no metadata entry.
        return std::nullopt;
      case ValueType::kNested:
      case ValueType::kReverseNested:
        // The selector picks the outermost record elements from the rendered page, so the value
        // lists one HTML string per nested row or child instead of a single block.
        m.Value[lang.Name()] =
            renderHTMLForIIIFValue(ctx, v, "body > span.value > span.nested > span.record", lo);
        break;
      case ValueType::kTextLoca:
      case ValueType::kDaterange:
      case ValueType::kDate:
      case ValueType::kDatetime:
        m.Value[lang.Name()] = renderHTMLForIIIFValue(ctx, v, "", lo);
        break;
      default:
        // These types are stored without a language and rendered with the caller's own options.
        // Each round sets the same key, so a single value remains.
        m.Value["none"] = renderHTMLForIIIFValue(ctx, v, "", out);
        break;
    }
  }
  return m;
}

ManifestV3 DefaultLogo() {
  ManifestV3 logo;
  logo.Id = External() + "/page/static/images/vyro-logo.svg";
  logo.Type = "Image";
  logo.Format = "image/svg+xml";
  logo.Width = 254;
  logo.Height = 150;
  return logo;
}

// Changes opts by storing the filter in it, which is why the caller passes its own copy. The
// numbered steps depend on one another: metadata and structure need the filter from step 2.
ManifestV3 Manifest(const global::Context& ctx, object::Object& o, vcontext::Output& opts) {
  const baseconfig::BaseConfig* bc = BaseConfigOf(ctx);
  // 1.
  const std::shared_ptr<object::ObjectApiOut> api = object::ObjectToApi(ctx, o, opts);
  // 2.
  std::optional<bestmask::BestMaskFilter> filter = bestmask::CompileBestMaskFilter(ctx);
  // Stores an empty filter if none was compiled, since FilterOf and renderHTMLForIIIFValue panic
  // on a null one.
  opts.BestMaskFilter = std::make_shared<const bestmask::BestMaskFilter>(
      filter ? std::move(*filter) : bestmask::BestMaskFilter{});
  // 3.
  std::optional<ManifestV3> logo;
  if (bc != nullptr && bc->Logo != nullptr) {
    baseconfig::ApiFlags flags;
    // iiifPaintingForFile chooses among the file's versions, so they have to be asked for. If no
    // version is a png or jpg, the default logo is used.
    flags.Versions = true;
    logo = iiifPaintingForFile(ctx, *bc->Logo, {"png", "jpg"}, flags);
  }
  if (!logo) logo = DefaultLogo();
  // 4.
  ManifestV3 m;
  m.Context = kPresentationContext;
  m.Type = "Manifest";
  m.Id = buildObjectsURL(o, "iiif/v3/manifest.json");
  m.Label = StandardLevel(*api, "1");
  // A Presentation 3 manifest has to have a label, so an object without a standard text is
  // labelled with its system object id.
  if (m.Label.empty()) m.Label = {{"none", {std::to_string(o.SystemObjectId)}}};
  m.Summary = StandardLevel(*api, "2");
  ManifestV3 provider;
  provider.Id = External();
  provider.Type = "Agent";
  if (bc != nullptr) provider.Label = LabelOf(bc->General.Displayname);
  if (provider.Label.empty()) {
    const std::string name = bc != nullptr ? bc->General.Name : "";
    provider.Label = {{"none", {name.empty() ? std::string("VYRO") : name}}};
  }
  provider.Logo = {std::move(*logo)};
  m.Provider = {std::move(provider)};
  if (bc != nullptr && bc->DeepLink.IIIFRequiredStatement) {
    const iiif::Metadata entry{bc->DeepLink.IIIFRequiredStatement->Label,
                               bc->DeepLink.IIIFRequiredStatement->Value};
    m.RequiredStatement = iiif::RenderMarkdown(&entry);
  }
  ManifestV3 html;
  html.Id = buildObjectsURL(o, "html");
  html.Type = "Text";
  html.Format = "text/html";
  html.Label = UiTexts("objects.iiif.rendering.html");
  m.Rendering = {std::move(html)};
  ManifestV3 xml;
  xml.Id = buildObjectsURL(o, "xml_ambrel");
  xml.Type = "Dataset";
  xml.Format = "text/xml";
  xml.Label = UiTexts("objects.iiif.seeAlso.xml_ambrel");
  m.SeeAlso = {std::move(xml)};
  // 5.
  object::Record record = compileRecordForRender(o, opts);
  for (const auto& v : record) {
    if (v == nullptr) continue;
    if (auto entry = MetadataEntry(ctx, *v, bc, opts)) m.Metadata.push_back(std::move(*entry));
  }
  // 6.
  m.Structures = {buildIIIFStructure(ctx, o, m.Items, false, opts)};
  return m;
}

}  // namespace

// Only the uuid is escaped. format is appended as it stands because it may be a path, such as
// "iiif/v3/range"; a caller has to escape the variable parts in it, as WalkInto does with the
// column name.
std::string buildObjectsURL(const object::Object& o, std::string_view format) {
  return External() + "/api/v1/objects/uuid/" + PathSegment(o.Uuid) + "/format/" +
         std::string(format);
}

// Goes through the versions from the largest down and takes the first whose class or extension is
// wanted. An image also needs a format from DisplayableInBrowser: with "image" wanted, a large tif
// is passed over and the smaller jpg after it is taken. If nothing fits, the result is empty.
std::optional<ManifestV3> iiifPaintingForFile(const global::Context&, const baseconfig::File& file,
                                              const std::vector<std::string>& wanted,
                                              const baseconfig::ApiFlags& flags) {
  const baseconfig::FileApi api = baseconfig::ObjectToApi(file, flags);
  for (const std::string& name : baseconfig::NamesBySizeDescending(api.Versions)) {
    const baseconfig::FileApiVersion& v = api.Versions.at(name);
    if (!Contains(wanted, v.Class) && !Contains(wanted, v.Extension)) continue;
    if (v.Class == "image" && (v.File == nullptr || !DisplayableInBrowser(v.File->Extension))) {
      continue;
    }
    ManifestV3 p;
    p.Id = v.URL;
    p.Format = v.File != nullptr ? v.File->Mimetype : "";
    // The duration is kept as text. strtod gives 0 for an empty or non-numeric one, so such a file
    // does not fail the export.
    const double duration =
        v.File != nullptr ? std::strtod(v.File->TechnicalMetadata.Parsed.Duration.c_str(), nullptr)
                          : 0;
    if (v.Class == "image") {
      p.Type = "Image";
      p.Width = v.Width;
      p.Height = v.Height;
      ManifestV3 service;
      service.Id = v.IIIFURL;
      service.Type = "ImageService3";
      service.Profile = "level1";
      p.Service = {std::move(service)};
    } else if (v.Class == "audio") {
      p.Type = "Sound";
      p.Duration = duration;
    } else if (v.Class == "video") {
      p.Type = "Video";
      p.Width = v.Width;
      p.Height = v.Height;
      p.Duration = duration;
    } else {
      return std::nullopt;
    }
    return p;
  }
  return std::nullopt;
}

std::optional<ManifestV3> iiifCanvasForFile(const global::Context& ctx, const object::Value& v,
                                            const baseconfig::File& file,
                                            const std::vector<std::string>& classes,
                                            const vcontext::Output& out) {
  // The canvas id is built from the root object's URL, so without a root there can be no canvas.
  const object::Object* root = v.RootObject();
  if (root == nullptr) return std::nullopt;
  baseconfig::ApiFlags flags = object::FlagsForFile(v, out);
  // Set whatever FlagsForFile says, because the painting is picked from the versions.
  flags.Versions = true;
  int64_t originalId = file.Id;
  // The canvas is named after the original, so that derived files lead to the same id: file 12
  // made from file 7 gives ".../canvas/7". The loaded parent goes before the bare parent id; if
  // neither is there, the file's own id stays.
  if (!file.IsOriginal) {
    if (file.Parent) {
      originalId = file.Parent->Id;
    } else if (file.IdParent) {
      originalId = *file.IdParent;
    }
  }
  std::optional<ManifestV3> painting = iiifPaintingForFile(ctx, file, classes, flags);
  if (!painting) return std::nullopt;
  ManifestV3 canvas;
  canvas.Id = buildObjectsURL(*root, "iiif/v3/canvas") + "/" + std::to_string(originalId);
  canvas.Type = "Canvas";
  // Size and duration are read before the painting is moved into the annotation's body below.
  canvas.Width = painting->Width;
  canvas.Height = painting->Height;
  canvas.Duration = painting->Duration;
  ManifestV3 annotation;
  annotation.Type = "Annotation";
  annotation.Motivation = "painting";
  // IIIF ties a painting to its canvas through the target, so it has to equal the canvas id
  // exactly.
  annotation.Target = canvas.Id;
  annotation.Body = {std::move(*painting)};
  ManifestV3 page;
  page.Type = "AnnotationPage";
  page.Items = {std::move(annotation)};
  canvas.Items = {std::move(page)};
  if (const baseconfig::BaseConfig* bc = BaseConfigOf(ctx)) {
    for (const auto& lang : bc->DatabaseLanguages) {
      // The file name is compiled once per database language, as the language order in the options
      // may change it. Without a base configuration the canvas has no label.
      const baseconfig::ApiFlags named = object::FlagsForFile(v, ForLanguage(out, *bc, lang));
      canvas.Label[lang.Name()] = {baseconfig::CompileFilename(file, named)};
    }
  }
  return canvas;
}

// Returns the range of o and appends the canvases found below it to the shared list. For a linked
// object or reverse child, WalkInto calls this again with the options it prepared for it.
ManifestV3 buildIIIFStructure(const global::Context& ctx, object::Object& o,
                              std::vector<ManifestV3>& canvases, bool allFiles,
                              const vcontext::Output& out) {
  // Fetched first, so that options without a filter panic before a canvas has been added.
  const bestmask::BestMaskFilter& filter = FilterOf(out);
  ManifestV3 range;
  range.Id = buildObjectsURL(o, "iiif/v3/range");
  range.Type = "Range";
  range.Label = LabelOf(object::RenderStandardBestMask(ctx, &o, filter, 0, out));
  vcontext::Output walk = out;
  if (walk.Mask == nullptr) walk.Mask = o.Mask();
  object::ValueContext state;
  state.Object = &o;
  // Lets values of a linked object or reverse child reach the value that led to them; null at the
  // top level.
  state.parentValue = const_cast<object::Value*>(out.ParentValue);
  WalkInto(ctx, o.Record.get(), range, canvases, allFiles, walk, state);
  return range;
}

void ExportIIIF(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                ObjectStream* outQueue, const vcontext::Output& out) {
  CloseOnExit closeOut(outQueue);
  bool done = false;
  while (auto o = stream.Pop()) {
    // Only the first object gets a manifest; the others are drained.
    if (done) continue;
    done = true;
    // A copy of its own, because Manifest writes the filter into it.
    vcontext::Output opts = ObjectOutput(out);
    const ManifestV3 m = Manifest(ctx, *o, opts);
    const std::string text =
        json::Write(json::Encode(m), json::WriteOptions{.Indent = "    ", .EscapeHtml = false}) +
        "\n";
    if (!dst.write(text.data(), static_cast<std::streamsize>(text.size())) || !dst.flush()) {
      throw base::Error("ExportIIIF: write failed");
    }
    // Reached only for the exported object: the drained ones are not passed on.
    if (outQueue != nullptr) outQueue->Push(o);
  }
}

iiif::ManifestV2 FileIIIFManifestV2(const global::Context&, const baseconfig::File& file,
                                    bool inspect) {
  iiif::ManifestV2 m;
  m.Context = iiif::kImageContextV2;
  // For inspection the id is a host-relative path with the file's id; otherwise it is the file's
  // own IIIF URL, or empty if it has none.
  m.Id =
      inspect ? "/inspect/files/file/iiif/" + std::to_string(file.Id) : file.IIIFUrl.value_or("");
  m.Type = "iiif:Image";
  m.Protocol = iiif::kImageProtocol;
  m.Width = file.TechnicalMetadata.Parsed.Width;
  m.Height = file.TechnicalMetadata.Parsed.Height;
  m.Profile = {iiif::kImageProfileLevel2};
  return m;
}

}  // namespace vyro::objectexport
