/*
 * Builds the option records that steer a rendering and answers the questions renderers ask of
 * them. A format name leads through OutputByFormat to a constructor, which takes the fixed flags
 * of a preset, adds what depends on the context and attaches the options for linked objects. Those
 * linked records are built once and shared by pointer, so they stay const, while the record handed
 * to the caller is its own copy. The member functions then read that copy to decide on fields,
 * columns, header names and export keys, or derive the record for an object's parents from it.
 */
#include "api/vcontext/output.h"

#include <array>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "loca/localization.h"

namespace vyro::vcontext {

namespace {

enum class Preset {
  kStandard,
  kShort,
  kLong,
  kFull,
  kIndex,
  kIndexStandard,
  kStandardExtended,
  kExport,
  kReverse,
  kParents
};

// The fixed settings of each named record; every other field stays empty.
Output Fixed(Preset p) {
  using enum Preset;
  Output o;
  // Tells whether the preset being built is in the list, so each flag below reads as the set of
  // presets that turn it on. A new preset has to be added to every list it belongs to, or the flag
  // stays false for it.
  auto in = [p](std::initializer_list<Preset> ps) {
    for (Preset q : ps)
      if (q == p) return true;
    return false;
  };
  switch (p) {
    case kStandard:
      o.Format = "standard";
      break;
    case kShort:
      o.Format = "short";
      break;
    case kLong:
      o.Format = "long";
      break;
    case kFull:
      o.Format = "full";
      break;
    case kIndex:
      o.Format = "index";
      break;
    case kIndexStandard:
      o.Format = "index_standard";
      break;
    case kStandardExtended:
      o.Format = "standard_extended";
      break;
    case kExport:
      o.Format = "export";
      break;
    case kReverse:
      o.Format = "reverse";
      break;
    case kParents:
      // The parents record reports the format "standard" too, but its flags differ: it has no
      // tags, path or full pool, and sets PoolShort instead.
      o.Format = "standard";
      break;
  }
  o.Values = in({kLong, kFull, kIndex, kExport, kReverse});
  o.ZeroValues = in({kFull});
  o.GeneratedRights = in({kLong, kFull, kIndex});
  // The two id flags are on for every preset; "short" has nothing else.
  o.SystemIds = true;
  o.ObjectIds = true;
  o.Acl = in({kLong, kFull});
  o.Collections = in({kLong, kFull, kIndex});
  o.Published = in({kLong});
  o.Tags = in({kStandard, kLong, kFull, kIndex, kStandardExtended, kExport, kReverse});
  o.Standard =
      in({kStandard, kLong, kFull, kIndex, kIndexStandard, kStandardExtended, kExport, kParents});
  o.StandardExtended = in({kStandardExtended});
  o.Path = in({kStandard, kLong, kFull, kIndex, kIndexStandard, kStandardExtended});
  o.PoolStandard =
      in({kStandard, kLong, kFull, kIndex, kIndexStandard, kStandardExtended, kExport, kReverse});
  o.PoolShort = in({kParents});
  o.Changelog = in({kFull, kIndex});
  o.Owner = in({kLong, kFull, kIndex, kExport});
  o.ForIndexTopLevel = in({kIndex});
  o.ForIndexFormat = in({kIndex, kIndexStandard});
  o.ForExport = in({kExport});
  o.IndexFacets = in({kIndexStandard});
  o.Inheritance = in({kIndex, kStandardExtended});
  return o;
}

// The linked-object records: constants of the process, shared by every
// rendering. A linked object's rendering takes its user, languages, sets
// and standard versions from its holder, so these carry none of them.
struct LinkedRecords {
  std::shared_ptr<const Output> standard, indexStandard, standardExtendedDeep, exportDeep;

  LinkedRecords() {
    // Made first because both deep records below take this pointer; made later, they would hold
    // null as their shallow options.
    standard = std::make_shared<const Output>(Fixed(Preset::kStandard));
    indexStandard = std::make_shared<const Output>(Fixed(Preset::kIndexStandard));
    // Each deep record carries itself as its deep options, so that merging
    // goes on level by level up to the maximum depth (the cycle lives as
    // long as the process). Both keep the standard record for the links
    // below the maximum depth.
    auto se = std::make_shared<Output>(Fixed(Preset::kStandardExtended));
    se->LinkedObjectOutput = standard;
    se->LinkedObjectOutputDeep = se;
    standardExtendedDeep = se;
    auto ex = std::make_shared<Output>(Fixed(Preset::kExport));
    // The export preset leaves Path off, so a main exported object has no path while the objects
    // merged into it do.
    ex->Path = true;
    ex->LinkedObjectOutput = standard;
    ex->LinkedObjectOutputDeep = ex;
    exportDeep = ex;
  }
};

const LinkedRecords& Linked() {
  // Built on the first call and then reused; initialization of a local static is thread-safe, so
  // parallel first renderings get the same records.
  static const LinkedRecords records;
  return records;
}

Output WithVersions(const global::Context& ctx, Output o) {
  o.StandardVersions = StandardVersions(ctx);
  return o;
}

// The empty string is a mode of its own here, so a request that names no mode is accepted.
constexpr std::array<std::string_view, 5> kMergeModes{"all", "none", "not_in_main_search",
                                                      "not_in_main_search_unless_reverse", ""};

constexpr std::array<std::string_view, 11> kExportedKeys{"_mask",
                                                         "_path",
                                                         "_paths",
                                                         "_uuid",
                                                         "_format",
                                                         "_standard",
                                                         "_objecttype",
                                                         "_has_children",
                                                         "_global_object_id",
                                                         "_system_object_id",
                                                         "_system_object_id_parent"};

}  // namespace

void Output::SetMergeDepth(std::string_view mode, int depth) {
  bool known = false;
  for (std::string_view m : kMergeModes) known = known || m == mode;
  // The check stands before both assignments, so a refused mode leaves the depth and the mode as
  // they were.
  if (!known) {
    throw base::Error(
        base::Sprintf("ExportFile.outputContext: Unknown merge_linked_objects: %q", mode));
  }
  // A depth of -3 is stored as 0, and 2 stays 2.
  MaxLinkedObjectDepth = depth < 0 ? 0 : depth;
  LinkedObjectEmbedMode = std::string(mode);
}

Output Output::PathContext() const {
  // Starts from a fresh preset rather than a copy of this record, so include and exclude lists,
  // linked-object options, depth and collected fields do not reach the parents. A new option that
  // parents need must be copied here by hand.
  Output p = Fixed(Preset::kParents);
  // Without a mask the parents get none either; the test keeps the null pointer from being
  // followed.
  p.Mask = Mask != nullptr ? Mask->ParentMask : nullptr;
  p.XML = XML;
  p.User = User;
  p.StandardLangs = StandardLangs;
  p.StandardVersions = StandardVersions;
  p.PrefLang = PrefLang;
  p.ForIndexFormat = ForIndexFormat;
  p.ForPlugin = ForPlugin;
  p.ExportFilesForObjectsFunc = ExportFilesForObjectsFunc;
  return p;
}

Output Output::PathsContext() const {
  Output p = PathContext();
  p.ForPaths = true;
  return p;
}

bool Output::IncludeField(std::string_view fullApiName) const {
  // Tested before the lists, so that neither an exclusion nor a missing inclusion can drop the
  // rights.
  if (fullApiName == "_generated_rights") return true;
  if (!IncludeFields.empty()) {
    // Inclusion wins over exclusion: a name in both lists is kept. With "a" included and nothing
    // excluded, "c" ends at the next line as false; with "b" excluded as well, "c" goes on to the
    // last line and is kept.
    if (IncludeFields.Contains(fullApiName)) return true;
    if (ExcludeFields.empty()) return false;
  }
  return !ExcludeFields.Contains(fullApiName);
}

bool Output::HasIncludeField() const { return !ExcludeFields.empty() || !IncludeFields.empty(); }

bool Output::IncludeColumn(std::string_view name, bool prefixMatch) const {
  // An empty set means no restriction, not that no column is wanted.
  if (IncludeColumns.empty() || IncludeColumns.IsSet(name)) return true;
  // With only "t.n.c" listed, "t.n" passes when prefixMatch is true, so that a walk can get down
  // to the listed column.
  return prefixMatch && IncludeColumns.HasSubColumn(name);
}

std::string Output::CSVName(std::string_view name, const datamodel::Table* table) const {
  if (CSVExportOpts == nullptr || !CSVExportOpts->LocalizedColumnNames) return std::string(name);
  // System names are settled before the table is looked at, so they need no table.
  if (name.starts_with("_")) {
    return PrefLang.Loca("server.system_column." + std::string(name));
  }
  if (table != nullptr) {
    if (const datamodel::Column* c = table->Columns.ByName(name)) {
      return c->CompileNameLocalized().Best(PrefLang.Frontend);
    }
  }
  return std::string(name);
}

bool Output::ExportToXMLorCSV(std::string_view key) const {
  for (std::string_view k : kExportedKeys)
    if (k == key) return true;
  if (key == "_tags" || key == "_created" || key == "_last_modified") {
    // These three keys are written for the main object only, and not for a parents record, whose
    // depth is 0 too but which has PoolShort set.
    return LinkedObjectDepth <= 0 && !PoolShort;
  }
  return false;
}

bool Output::PasswordHashesAllowed() const {
  // The null test has to come before the call on User; a record without a user never gets the
  // hashes.
  return IncludePassword && User != nullptr && User->IsSystemRoot();
}

std::string String(const Output* o) { return o == nullptr ? "<nil>" : o->Format; }

Output OutputLong(const global::Context& ctx) {
  Output o = WithVersions(ctx, Fixed(Preset::kLong));
  o.LinkedObjectOutput = Linked().standard;
  return o;
}

Output OutputFull(const global::Context& ctx) {
  Output o = WithVersions(ctx, Fixed(Preset::kFull));
  o.LinkedObjectOutput = Linked().standard;
  return o;
}

Output OutputStandardExtended(const global::Context& ctx) {
  Output o = WithVersions(ctx, Fixed(Preset::kStandardExtended));
  o.LinkedObjectOutput = Linked().standard;
  o.LinkedObjectOutputDeep = Linked().standardExtendedDeep;
  return o;
}

Output OutputExport(const global::Context& ctx) {
  Output o = WithVersions(ctx, Fixed(Preset::kExport));
  o.LinkedObjectOutput = Linked().standard;
  o.LinkedObjectOutputDeep = Linked().exportDeep;
  return o;
}

Output OutputIndex(const global::Context& ctx) {
  Output o = WithVersions(ctx, Fixed(Preset::kIndex));
  o.LinkedObjectOutput = Linked().indexStandard;
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  o.PrefLang.Frontend.assign(bc.FrontendLanguages.begin(), bc.FrontendLanguages.end());
  o.PrefLang.Data = bc.DatabaseLanguages;
  o.PrefLang.Search = bc.DatabaseLanguages;
  return o;
}

Output OutputReverse(const global::Context&, bool forIndex) {
  // The context goes unused, so StandardVersions stays empty, unlike in the other constructors.
  Output o = Fixed(Preset::kReverse);
  o.ForIndexFormat = forIndex;
  o.LinkedObjectOutput = forIndex ? Linked().indexStandard : Linked().standard;
  return o;
}

Output OutputByFormat(const global::Context& ctx, std::string_view format) {
  if (format == "full") return OutputFull(ctx);
  if (format == "long") return OutputLong(ctx);
  if (format == "standard_extended") return OutputStandardExtended(ctx);
  if (format == "short") {
    Output o;
    o.Format = "short";
    o.SystemIds = true;
    o.ObjectIds = true;
    o.StandardVersions = StandardVersions(ctx);
    return o;
  }
  if (format == "standard") {
    Output o = WithVersions(ctx, Fixed(Preset::kStandard));
    // Set on the caller's copy only; the shared standard record for linked objects keeps the flag
    // off.
    o.StandardNoDuplicates = true;
    return o;
  }
  if (format == "full_inheritance" || format == "long_inheritance") {
    Output o = format == "full_inheritance" ? OutputFull(ctx) : OutputLong(ctx);
    o.Inheritance = true;
    // Replaces the "full" or "long" set by the constructor, so the record reports the name that
    // was asked for.
    o.Format = std::string(format);
    return o;
  }
  // Names are compared exactly, including case and spaces. "index", "export" and "reverse" end
  // here as well, since those records come only from their own constructors.
  throw base::Error(base::Sprintf("Unknown format: \"%s\"", format));
}

TextSet StandardVersions(const global::Context&) {
  // The base configuration record carries no compiled produce
  // configuration, so no file version is marked standard.
  return {};
}

}  // namespace vyro::vcontext
