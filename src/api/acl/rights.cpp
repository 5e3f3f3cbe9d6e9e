/*
 * Builds the right catalogue out of the YAML text carried in the program and completes it with
 * what is known only at run time. LoadRights takes the text through JSON into the records and then
 * checks them. GetRights starts from that result, appends the rights of enabled plugins, cleans
 * the stored presets against the catalogue so far, and attaches them last.
 */
#include "api/acl/rights.h"

#include <span>
#include <utility>

#include "api/acl/right_check.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "fields/yaml.h"
#include "json/codec.h"

namespace vyro::acl {

// EmbeddedCatalogue returns a view into one of these texts, so the data behind the span has to
// outlive the call.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedResourceFiles();

namespace {

constexpr std::string_view kResource = "resources/rights.yml";

std::string_view EmbeddedCatalogue() {
  for (const auto& [path, text] : EmbeddedResourceFiles()) {
    if (path == kResource) return text;
  }
  throw base::Wrap(base::Error("resource " + std::string(kResource) + " not found"),
                   "Error loading rights");
}

}  // namespace

void RightInfo::Check(std::span<const std::string> versionClasses) {
  for (auto& entry : Rights) {
    for (auto& p : entry.Parameters) {
      // An empty policy passes on every type. With "less" on "int", or "more" on "bool", the check
      // throws.
      if (!p.MergePolicy.empty() && (p.MergePolicy != "less" || p.Type != "bool")) {
        throw base::Error(base::Sprintf("Right %s.%s[%s] has unknown merge policy %q", entry.Name,
                                        p.Name, p.Type, p.MergePolicy));
      }
      // The assignment replaces the choices instead of adding to them, so a second Check with the
      // same classes changes nothing.
      if (p.Type == "uxo-class-list")
        p.Choices.assign(versionClasses.begin(), versionClasses.end());
    }
  }
}

void Rights::Check(std::span<const std::string> versionClasses) {
  for (RightInfo* section :
       {&System, &Pool, &Object, &Collection, &Tag, &User, &Group, &ObjecttypeWithoutPool}) {
    section->Check(versionClasses);
  }
}

const RightInfo& Rights::ByContext(right::RightContext context) const {
  using right::RightContext;
  switch (context) {
    case RightContext::kObject:
      return Object;
    case RightContext::kPool:
      return Pool;
    case RightContext::kObjecttypeWithoutPool:
      return ObjecttypeWithoutPool;
    case RightContext::kCollection:
      return Collection;
    case RightContext::kUser:
      return User;
    case RightContext::kGroup:
      return Group;
    case RightContext::kTag:
      return Tag;
    // System belongs to no context, so it can be reached only as a member and not through this
    // switch.
    default:
      throw base::Error(base::Sprintf("Right.ByContext: Unknown context %q",
                                      std::string(right::String(context))));
  }
}

void Rights::SetPresets(const PresetByContext& presets) {
  // Even an empty list encodes to an array, which leaves Presets set. An unset optional would drop
  // the "presets" key from the JSON.
  Object.Presets = json::Encode(Get(presets, right::RightContext::kObject)).as_array();
  Collection.Presets = json::Encode(Get(presets, right::RightContext::kCollection)).as_array();
}

void Rights::AppendPluginSystemRights(std::string_view plugin, const right::Rights& rights) {
  for (const auto& r : rights) {
    // Only the copy is renamed; the plugin's manifest keeps its short name.
    right::Right copy = r;
    copy.Name = "plugin." + std::string(plugin) + "." + r.Name;
    System.Rights.push_back(std::move(copy));
  }
}

void Rights::Dump() const {
  std::string text;
  try {
    text = fields::JsonToYaml(json::Encode(*this));
  } catch (const std::exception& e) {
    text = std::string("error rights dump ") + e.what() + "\n";
  }
  global::G().Logger.Debug().Msg(text);
}

Rights ParseRights(std::string_view yaml) {
  Rights rights;
  json::Decode(fields::YamlToJson(yaml), rights);
  return rights;
}

Rights LoadRights(std::span<const std::string> versionClasses) {
  Rights rights = ParseRights(EmbeddedCatalogue());
  try {
    rights.Check(versionClasses);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "rights.yml has errors");
  }
  return rights;
}

Rights GetRights(database::Tx& tx, std::span<const std::string> versionClasses) {
  const global::Context& ctx = tx.Ctx();
  // Shared ownership lets the context below carry this same catalogue. Plugin rights go in first,
  // so checkPreset sees them.
  auto rights = std::make_shared<Rights>(LoadRights(versionClasses));
  if (const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey)) {
    for (const auto& plugin : *plugins) {
      if (!plugin->Enabled) continue;
      rights->AppendPluginSystemRights(plugin->Name, plugin->Manifest.SystemRights);
    }
  }
  PresetList presets = loadPresets(tx, "", {});
  const global::Context withRights = ctx.With(kRightsKey, rights);
  for (const auto& p : presets) {
    try {
      checkPreset(withRights, *p);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // Only the cleaning matters for the catalogue.
    }
  }
  rights->SetPresets(presets.ByContextMap());
  // The move empties the object that withRights shares, so no preset check may run after it.
  return std::move(*rights);
}

}  // namespace vyro::acl
