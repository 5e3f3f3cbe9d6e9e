/*
 * Derives from loaded object types what requests need: mask order, compiled rights and tags,
 * file-name placeholders and the JSON form. CompileRights stores three derived results in each
 * entry; HasRight and ObjectToApi read those stored results, so a change to the ACL, the tag
 * settings or the table needs another CompileRights before they show it. PreferredMasks supplies
 * the mask order both to GetStandardMaskApiId and to the callback that InstallPoolMaskOrder hands
 * to the pool code. An object type without Table has an empty name, no masks and no placeholders.
 */
#include "api/objecttype/objecttype.h"

#include <algorithm>

#include "api/acl/right_check.h"
#include "api/baseconfig/custom_data.h"
#include "api/baseconfig/file_api.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/slices.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::objecttype {

namespace {

// The placeholders every file field offers, in this order.
constexpr std::string_view kFixedPlaceholders[] = {
    "%_asset.original_filename%",
    "%_asset.original_filename_base%",
    "%_asset.append_version%",
    "%_asset.append_extension%",
    "%_asset.extension%",
    "%_asset.version%",
    "%_asset.technical_metadata.width%",
    "%_asset.technical_metadata.height%",
    "%_asset.technical_metadata.size%",
};

// The placeholder a field of the file's path contributes, or "".
std::string PlaceholderOf(const datamodel::Field& f) {
  // Splitters and fields without a column hold no value to put into a file name; the test also
  // guards the dereference below.
  if (f.Splitter || f.Column == nullptr) return "";
  const datamodel::Column& c = *f.Column;
  using datamodel::types::SystemColumnType;
  if (!c.IsSystemColumn) {
    // A text column whose full API name is "obj.title" gives "%obj.title%"; a "files" column gives
    // "" and is left out by the caller.
    if (c.Type == "text" || c.Type == "string" || c.Type == "text_oneline") {
      return "%" + f.FullApiName() + "%";
    }
    return "";
  }
  // System columns with a structured value need a path to their text: a pool field named "obj.p"
  // gives "%obj.p.name%", while ids and versions are used directly.
  switch (c.SystemColumnType) {
    case SystemColumnType::kStandard:
      return "%" + f.FullApiName() + ".1.text%";
    case SystemColumnType::kPool:
      return "%" + f.FullApiName() + ".name%";
    case SystemColumnType::kVersion:
    case SystemColumnType::kObjectId:
    case SystemColumnType::kGlobalObjectId:
    case SystemColumnType::kSystemObjectId:
      return "%" + f.FullApiName() + "%";
    default:
      return "";
  }
}

// A copy of the item table whose items are copies too.
acl::AclItemRights CopyItems(const acl::AclItemRights& items) {
  acl::AclItemRights out;
  for (const auto& [name, item] : items) {
    // A null item keeps its name in the copy, so the copy has the same keys as the source.
    out.emplace(name, item != nullptr ? std::make_shared<acl::RightItemApi>(*item) : nullptr);
  }
  return out;
}

boost::json::value MappingApiValue(const std::optional<int64_t>& id) {
  if (id) return boost::json::value(*id);
  return boost::json::value("none");
}

}  // namespace

std::string Objecttype::Name() const { return Table != nullptr ? Table->Name : ""; }

// The returned pointers point into Table and stay valid only as long as the data model version
// held by model.
std::vector<const datamodel::Mask*> Objecttype::PreferredMasks() const {
  std::vector<const datamodel::Mask*> out;
  if (Table == nullptr) return out;
  // Standard masks replace the default order completely. With 7 and 9 configured and 9 gone from
  // the table the result is just 7; if none is left the result is empty, with no fallback to the
  // preferred mask.
  if (!StandardMasks.empty()) {
    for (const ObjecttypeStandardMask& sm : StandardMasks) {
      if (const datamodel::Mask* m = Table->MaskByApiId(sm.MaskApiId)) out.push_back(m);
    }
    return out;
  }
  const datamodel::Mask* preferred = nullptr;
  // Only the first preferred mask moves to the front: masks A, B (preferred), C, D (preferred)
  // give B, A, C, D.
  for (const auto& m : Table->Masks) {
    if (m->Preferred) {
      preferred = m.get();
      break;
    }
  }
  if (preferred != nullptr) out.push_back(preferred);
  for (const auto& m : Table->Masks) {
    if (m.get() != preferred) out.push_back(m.get());
  }
  return out;
}

int64_t Objecttype::GetStandardMaskApiId(const global::Context&, int64_t tableApiId) const {
  // Ids of other tables, nested ones included, yield 0, the same answer as for a table without
  // masks.
  if (Table == nullptr || tableApiId != Table->ApiId) return 0;
  const std::vector<const datamodel::Mask*> masks = PreferredMasks();
  return masks.empty() ? 0 : masks.front()->ApiId;
}

bool Objecttype::CanHaveTransitions() const {
  return Table != nullptr && !Table->Pool && Table->Tags;
}

objecttype::FilenameReplacements Objecttype::CompileFilenameReplacements(
    const global::Context&) const {
  objecttype::FilenameReplacements out;
  if (Table == nullptr) return out;
  Table->AllFieldsMaskWithSystemColumns().CrawlFields([&](const datamodel::Field& f, int64_t) {
    if (f.Column == nullptr || f.Column->Type != "files") return datamodel::Walk::kContinue;
    // Each file field starts with its own copy of the nine fixed entries, so it has a list even
    // when no other field contributes.
    std::vector<std::string> list(std::begin(kFixedPlaceholders), std::end(kFixedPlaceholders));
    // The path's masks are visited in path order, so a file in a nested table can also use fields
    // of the masks around it. With two text fields found along the path the list has 9 + 2 = 11
    // entries.
    for (const datamodel::Field* element : f.Path()) {
      if (element->Mask == nullptr) continue;
      for (const auto& holder : element->Mask->Fields) {
        std::string p = PlaceholderOf(*holder);
        if (!p.empty()) list.push_back(std::move(p));
      }
    }
    out[f.FullApiName()] = std::move(list);
    return datamodel::Walk::kContinue;
  });
  return out;
}

acl::RightList Objecttype::CompileRightList(const global::Context& ctx) const {
  acl::RightList out;
  out.reserve(RightList.size());
  for (const auto& row : RightList) {
    if (row == nullptr) continue;
    // The compiled mask ids are written into the items; copies keep the
    // stored rows, their presets and the cached lists as they are.
    auto copy = std::make_shared<acl::Right>(*row);
    // A row's own items take precedence; the preset is copied only when the row has none. Copying
    // the row alone would not do, because its items and its preset are held by pointer and would
    // still be shared with the stored row.
    if (copy->Rights) {
      copy->Rights = CopyItems(*copy->Rights);
    } else if (copy->Preset != nullptr) {
      auto preset = std::make_shared<acl::Preset>(*copy->Preset);
      preset->Rights = CopyItems(preset->Rights);
      copy->Preset = std::move(preset);
    }
    // Works against this object type, so Table and StandardMasks must be filled before.
    copy->CompileMaskIds(ctx, *this);
    out.push_back(std::move(copy));
  }
  return out;
}

privatetag::TagList Objecttype::CompileTags(const global::Context& ctx) const {
  // Without a tag list in the context the global part stays empty, and the result holds at most
  // this object type's own settings.
  const tag::TagList* tags = ctx.Find(tag::kTagListKey);
  privatetag::TagList global;
  if (tags != nullptr) {
    global.reserve(tags->size());
    for (const auto& t : *tags) {
      if (t == nullptr) continue;
      auto s = std::make_shared<privatetag::Tag>();
      s->TagId = t->Id;
      s->Enabled = t->Enabled;
      s->IsDefault = t->IsDefault;
      s->Sticky = t->Sticky;
      s->Origin = std::string(privatetag::kOriginTags);
      global.push_back(std::move(s));
    }
  }
  if (!PrivateTags) return global;
  // Order decides who wins, as later steps skip ids already present. With global tags 1 (sticky),
  // 2 and 3 and own settings for 1 and 3, the result is 1 with its global flags, 3 with the own
  // flags, then 2 disabled.
  privatetag::TagList out = global.Filter([](const privatetag::Tag& t) { return t.Sticky; });
  const std::string origin = base::Sprintf(privatetag::kOriginObjecttype, ApiId, Name());
  for (const auto& own : Tags) {
    // Covers own settings for sticky tags, which are thereby ignored, and repeated settings for
    // one tag, where the first counts.
    if (own == nullptr || out.ById(own->TagId) != nullptr) continue;
    auto s = std::make_shared<privatetag::Tag>(*own);
    s->Origin = origin;
    out.push_back(std::move(s));
  }
  for (const auto& g : global) {
    if (out.ById(g->TagId) != nullptr) continue;
    // Copied before the flags are cleared, so that the entry in the global list keeps its values.
    auto s = std::make_shared<privatetag::Tag>(*g);
    s->Enabled = false;
    s->IsDefault = false;
    s->Origin = std::string(privatetag::kOriginTagsFilled);
    out.push_back(std::move(s));
  }
  return out;
}

bool Objecttype::HasRight(const user::User* user, const right::Check& check) const {
  if (user != nullptr && user->IsSystemRoot()) return true;
  // Without a user the rows are reduced for an empty requester, not skipped.
  const acl::Who requester = user != nullptr ? user->Who() : acl::Who{};
  return !CompiledRightList.ReduceForWho(requester).MatchingRights(check).empty();
}

std::shared_ptr<Objecttype> ObjecttypeList::ByApiId(int64_t id) const {
  // A zero or negative id is a caller's mistake and not a miss, so callers that may hold one must
  // test it first.
  if (id <= 0) throw base::Panic("GetById needs id > 0.");
  return base::FindByKey(*this, &Objecttype::ApiId, id);
}

std::shared_ptr<Objecttype> ObjecttypeList::ByName(std::string_view name) const {
  for (const auto& ot : *this) {
    // Entries without a table are passed over, so even an empty name does not find them.
    if (ot != nullptr && ot->Table != nullptr && ot->Table->Name == name) return ot;
  }
  return nullptr;
}

std::shared_ptr<Objecttype> ObjecttypeList::AppendUnique(std::shared_ptr<Objecttype> ot) {
  if (ot == nullptr) {
    throw base::Panic(
        "ObjecttypeList.Push: Unable to Push onto a <nil> list or push <nil> Objecttype.");
  }
  return base::AppendUniqueByKey(*this, std::move(ot), &Objecttype::ApiId);
}

std::vector<int64_t> ObjecttypeList::Ids() const { return base::KeysOf(*this, &Objecttype::ApiId); }

global::Context ObjecttypeList::Context(const global::Context& ctx) const {
  // Copies the list but shares its records: later appends to this list stay invisible in the
  // context, changes to a record do not.
  return ctx.With(kObjecttypeListKey, std::make_shared<ObjecttypeList>(*this));
}

void ObjecttypeList::CompileRights(const global::Context& ctx) {
  for (const auto& ot : *this) {
    // Entries are dereferenced untested, here and in ObjectToApi, so the list must hold no null.
    ot->FilenameReplacements = ot->CompileFilenameReplacements(ctx);
    ot->CompiledRightList = ot->CompileRightList(ctx);
    ot->CompiledTags = ot->CompileTags(ctx);
  }
}

ObjecttypeApiList ObjecttypeList::ObjectToApi() const {
  ObjecttypeApiList out;
  out.reserve(size());
  for (const auto& ot : *this) out.push_back(objecttype::ObjectToApi(*ot));
  return out;
}

void CheckObjecttypeList(const global::Context& ctx, const ObjecttypeList& list) {
  // The list is const, yet the rows behind its shared pointers are cleaned in place. Pass records
  // the request owns, not ones that still share their rows with the cached list.
  acl::CheckEachRightList(ctx, right::RightContext::kObjecttypeWithoutPool, list);
}

void NormaliseObjecttypeList(const global::Context& ctx, const ObjecttypeList& list) {
  acl::NormaliseEachRightList(ctx, right::RightContext::kObjecttypeWithoutPool, list);
}

ObjecttypeApi ObjectToApi(const Objecttype& ot) {
  ObjecttypeApi api;
  ObjecttypeDataApi& d = api.Objecttype;
  d.Id = ot.ApiId;
  d.Version = ot.Version;
  d.Name = ot.Name();
  d.Description = ot.Description;
  api.ExportAssetFilenames = ot.ExportAssetFilenames;
  d.ShowInCollections = ot.ShowInCollections;
  d.ShowInFacetGrouping = ot.ShowInFacetGrouping;
  d.ShowInMainMenuWithIcon = ot.ShowInMainMenuWithIcon;
  api.Acl = acl::ObjectToApi(ot.RightList);
  api.PrivateTransitions = ot.PrivateTransitions;
  api.Transitions = ot.Transitions.ObjectToApi();
  d.MappingImageImport = MappingApiValue(ot.MappingImageImportID);
  d.MappingImageExport = MappingApiValue(ot.MappingImageExportID);
  d.MappingDcExport = MappingApiValue(ot.MappingDcExportID);
  // For a table without tags the three tag keys stay unset, which differs from false or an empty
  // list.
  if (ot.Table != nullptr && ot.Table->Tags) {
    api.PrivateTags = ot.PrivateTags;
    api.CompiledTags = privatetag::ObjectToApi(ot.CompiledTags);
    api.Tags = privatetag::ObjectToApi(ot.Tags);
  }
  if (ot.CustomData) {
    // Works on a copy, so the file details merged in for output do not get into the stored custom
    // data.
    baseconfig::CustomData data(*ot.CustomData);
    data.MergeFiles(ot.customDataFiles, baseconfig::ApiFlags{.Versions = true});
    d.CustomData = boost::json::object(std::move(data));
  } else {
    d.CustomData = boost::json::object();
  }
  // Left unset when there are no standard masks; the ids otherwise keep their stored order.
  if (!ot.StandardMasks.empty()) {
    api.StandardMasks.emplace();
    for (const ObjecttypeStandardMask& sm : ot.StandardMasks) {
      api.StandardMasks->push_back(sm.MaskApiId);
    }
  }
  // Gathers the rows, one per tag, by mask, since the JSON form has one filter per mask. Rows with
  // masks 5, 5 and 8 become two entries, the first built from two rows; a row without a mask id
  // falls under 0.
  std::map<int64_t, tagfilter::TagfilterList> byMask;
  for (const auto& row : ot.Tagfilters) {
    if (row != nullptr) byMask[row->MaskApiId.value_or(0)].push_back(row);
  }
  for (const auto& [mask, rows] : byMask) api.Maskfilters[mask].Tagfilter = rows.TagfilterApi();
  api.Columnfilters = ot.Columnfilters.ObjectToApi();
  api.FilenameReplacements = ot.FilenameReplacements;
  return api;
}

boost::json::value Objecttype::ObjectToApiDump() const { return json::Encode(ObjectToApi(*this)); }

std::string Objecttype::DebugApi() const { return basetype::DebugApi(*this); }

const ObjecttypeApi* ByApiId(const ObjecttypeApiList& list, int64_t id) {
  for (const ObjecttypeApi& api : list) {
    if (api.Objecttype.Id == id) return &api;
  }
  return nullptr;
}

std::optional<tagfilter::TagfilterApi> ObjecttypeApi::Tagfilter(const datamodel::Mask& mask) const {
  auto it = Maskfilters.find(mask.ApiId);
  if (it == Maskfilters.end()) return std::nullopt;
  return it->second.Tagfilter;
}

void InstallPoolMaskOrder() {
  pool::SetObjecttypePreferredMasks(
      [](const global::Context& ctx,
         int64_t apiId) -> std::optional<std::vector<const datamodel::Mask*>> {
        // No list or no such object type returns nullopt, which leaves the pool code its own
        // fallback. An object type that is found but has no masks returns an empty vector instead,
        // so the two cases must stay distinct.
        const auto* list = ctx.Find(kObjecttypeListKey);
        if (list == nullptr) return std::nullopt;
        const std::shared_ptr<Objecttype> ot = list->ByApiId(apiId);
        if (ot == nullptr) return std::nullopt;
        return ot->PreferredMasks();
      });
}

}  // namespace vyro::objecttype
