#include "api/baseconfig/plugin.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"
#include "storage/location.h"
#include "storage/url_signer.h"

namespace vyro::baseconfig {

namespace {

void StripParams(boost::json::object& params) {
  for (auto& kv : params) {
    if (!kv.value().is_object()) continue;
    boost::json::object& p = kv.value().get_object();
    p.erase("load_default");
    if (auto* members = p.if_contains("parameters"); members && members->is_object()) {
      StripParams(members->get_object());
    }
    if (auto* fields = p.if_contains("fields"); fields && fields->is_array()) {
      for (auto& f : fields->get_array()) {
        if (f.is_object()) f.get_object().erase("load_default");
      }
    }
  }
}

const PluginCallbacksByName* CallbacksOfKind(const PluginManifest& m, std::string_view kind) {
  if (kind == "export") return &m.Callbacks.Export;
  if (kind == "export_transport") return &m.Callbacks.ExportTransport;
  if (kind == "db_pre_save") return &m.Callbacks.DbPreSave.Callbacks;
  if (kind == "callback_transition_pre_save") return &m.Callbacks.TransitionDbPreSave;
  return nullptr;
}

std::string UrlOf(std::string_view path, bool absolute) {
  if (!absolute) return std::string(path);
  return global::G().BuildExternalUrl(path);
}

// The locks of FixLoca: one per record that lacks a table.
std::mutex locaMu;

}  // namespace

std::string ManifestJSON(const PluginManifest& m) {
  boost::json::value doc = json::Encode(m);
  if (auto* defs = doc.get_object().if_contains("BaseConfig"); defs && defs->is_array()) {
    for (auto& d : defs->get_array()) {
      if (!d.is_object()) continue;
      d.get_object().erase("hide_over_api");
      if (auto* params = d.get_object().if_contains("parameters"); params && params->is_object()) {
        StripParams(params->get_object());
      }
    }
  }
  return json::Write(doc);
}

bool CallbackDbPreSaveFilter::Matches(std::string_view objecttype) const {
  if (Type.empty()) return true;
  if (Type == "objecttype") {
    return std::find(Objecttypes.begin(), Objecttypes.end(), objecttype) != Objecttypes.end();
  }
  throw base::Panic("Unknown filter type " + Type);
}

std::string CustomType::Type() const {
  return plugin == nullptr ? "custom:base.." + name : plugin->CustomTypeName(name);
}

std::string Plugin::String() const {
  if (!Name.empty()) return Name;
  if (URL && !URL->empty()) return *URL;
  if (File && !File->Filename.empty()) return File->Filename;
  return "<unknown plugin>";
}

std::string Plugin::Dir() const {
  if (!Path) return "";
  return std::filesystem::path(*Path).parent_path().string();
}

std::string Plugin::BaseUrlPrefix() const {
  if (!Manifest.BaseURLPrefix.empty()) return Manifest.BaseURLPrefix;
  return "build/webfrontend";
}

std::string Plugin::DeliveryDir() const {
  return (std::filesystem::path(Dir()) / BaseUrlPrefix()).lexically_normal().string();
}

std::string Plugin::ApiBaseUrl(const global::Context&, bool absolute) const {
  return UrlOf("/api/v1/plugin/static/base/" + Name, absolute);
}

std::string Plugin::JobObject(std::string_view name, std::string_view chksum) {
  return "plugin/" + std::string(name) + "/" + std::string(chksum);
}

std::string Plugin::JobURL(const global::Context&) const {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return storage::SignedBackendURLUntil("/plugin/" + Name, "chksum=" + storage::FormEscape(Chksum),
                                        JobObject(Name, Chksum), "GET",
                                        today + std::chrono::days(2));
}

std::string Plugin::ApiPluginUrl(const global::Context&, bool absolute) const {
  if (Manifest.Extensions.empty()) return "";
  return UrlOf("/api/v1/plugin/base/" + Name, absolute);
}

void Plugin::CheckUpdatePolicy() const {
  if (UpdatePolicy == "never" || UpdatePolicy == "automatic" || UpdatePolicy == "always") return;
  throw base::Error(base::Sprintf("Plugin: Unsupported update policy %q", UpdatePolicy));
}

std::string Plugin::CustomTypeName(std::string_view key) const {
  return "custom:base." + Name + "." + std::string(key);
}

const PluginCallback& Plugin::FindCallback(std::string_view kind, std::string_view name) const {
  if (const PluginCallbacksByName* map = CallbacksOfKind(Manifest, kind)) {
    if (auto it = map->find(name); it != map->end()) return it->second;
  }
  throw base::Error(base::Sprintf(
      "callback \"%s:%s\" not found expected in plugin's %q manifest.yml", kind, name, Name));
}

std::vector<std::string> Plugin::Dependencies() const {
  std::vector<std::string> out;
  auto it = Manifest.Plugin.Webfrontend.find("dependencies");
  if (it == Manifest.Plugin.Webfrontend.end() || !it->second.is_array()) return out;
  for (const boost::json::value& v : it->second.get_array()) {
    out.push_back(v.is_string() ? std::string(v.get_string()) : json::Write(v));
  }
  return out;
}

void PluginValidName(std::string_view name) {
  static const re2::RE2 kPattern{std::string(kPluginNamePattern)};
  if (!re2::RE2::FullMatch(name, kPattern)) {
    throw base::Error(base::Sprintf("Invalid plugin name: %q, Use %q", name, kPluginNamePattern));
  }
}

event::EventByNameT PluginList::CustomTypes(const global::Context& ctx) const {
  event::EventByNameT out;
  for (const auto& plugin : *this) {
    if (!plugin->Enabled) continue;
    for (const auto& [name, def] : plugin->Manifest.CustomEvents) {
      if (out.contains(name)) {
        global::Log(ctx).Error().Msgf(
            "Unable to load custom event %q from plugin %q, event already exists (from another "
            "plugin)",
            name, plugin->Name);
        continue;
      }
      out.emplace(name, event::EventDefT{.Name = name,
                                         .Type = 1,
                                         .GroupType = event::GROUP_PLUGIN,
                                         .User = def.User,
                                         .Pollable = def.Pollable});
    }
  }
  return out;
}

const Plugin* PluginList::Enabled(std::string_view name) const {
  for (const auto& plugin : *this) {
    if (plugin->Name == name && plugin->Enabled) return plugin.get();
  }
  return nullptr;
}

std::shared_ptr<Plugin> PluginList::ByName(std::string_view name) const {
  for (const auto& plugin : *this) {
    if (plugin->Name == name) return plugin;
  }
  return nullptr;
}

std::shared_ptr<Plugin> PluginList::ByID(int64_t id) const {
  for (const auto& plugin : *this) {
    if (plugin->ID == id) return plugin;
  }
  return nullptr;
}

const CustomMappings& PluginList::CustomMapping(std::string_view fullName) const {
  for (const auto& plugin : *this) {
    if (plugin->Manifest.CustomTypes.empty()) continue;
    std::string prefix;
    for (std::string_view kind : {"custom:base.", "custom:solution."}) {
      std::string p = std::string(kind) + plugin->Name + ".";
      if (fullName.starts_with(p)) {
        prefix = std::move(p);
        break;
      }
    }
    if (prefix.empty()) continue;
    auto it = plugin->Manifest.CustomTypes.find(fullName.substr(prefix.size()));
    if (it == plugin->Manifest.CustomTypes.end()) {
      throw base::Error(base::Sprintf("Plugin %q configures no type %q", plugin->Name, fullName));
    }
    return it->second.Mapping;
  }
  throw base::Error(base::Sprintf("CustomType %q not found in loaded plugins.", fullName));
}

PluginList PluginList::Merge(const PluginList& other) const {
  PluginList out;
  for (const auto& p : *this) {
    if (auto o = other.ByName(p->Name)) {
      p->Manifest = o->Manifest;
    } else if (p->ID != 0) {
      throw base::Error(base::Sprintf("New plugin %q must not have an ID", p->Name));
    }
    out.push_back(p);
  }
  return out;
}

namespace {

// The walk of SortByDeps: every dependency path adds one to the count of
// the plugin it reaches. The paths below a plugin whose walk meets neither
// a missing plugin nor a cycle are the same on every visit, so their
// additions are kept per plugin and added at once on a later visit; a
// diamond chain would otherwise double the work with every level.
class DepWalk {
 public:
  explicit DepWalk(const PluginList& list) {
    for (const auto& p : list) first_.try_emplace(p->Name, p.get());
  }

  void Walk(Plugin* p) {
    std::vector<Plugin*> path;
    visit(p, path);
  }

 private:
  using Adds = std::unordered_map<Plugin*, int64_t>;

  // Walks p and returns whether the walk was clean (no unmet name reached),
  // with the count additions it made below p in adds.
  bool visit(Plugin* p, std::vector<Plugin*>& path) {
    if (auto it = clean_.find(p); it != clean_.end()) {
      // A clean walk below p never reaches a plugin on the path (that would
      // have been a cycle), so its additions repeat as they were.
      for (const auto& [q, n] : it->second) q->DependencyDepth += n;
      return true;
    }
    Adds adds;
    bool clean = true;
    // path holds the plugins above p.
    for (const std::string& dep : p->Dependencies()) {
      auto found = first_.find(dep);
      if (found == first_.end()) {
        p->UnmetDependencies.push_back(dep);
        clean = false;
        break;
      }
      Plugin* d = found->second;
      d->DependencyDepth += 1;
      adds[d] += 1;
      if (std::find_if(path.begin(), path.end(), [&](Plugin* q) { return q->Name == dep; }) !=
          path.end()) {
        d->UnmetDependencies.push_back(dep);
        clean = false;
        break;
      }
      path.push_back(p);
      const bool sub = visit(d, path);
      path.pop_back();
      if (!sub) {
        clean = false;
      } else {
        for (const auto& [q, n] : clean_.at(d)) adds[q] += n;
      }
    }
    if (clean) clean_.emplace(p, std::move(adds));
    return clean;
  }

  std::unordered_map<std::string, Plugin*> first_;
  std::unordered_map<Plugin*, Adds> clean_;
};

}  // namespace

PluginList PluginList::SortByDeps() const {
  DepWalk walk(*this);
  for (const auto& p : *this) walk.Walk(p.get());
  std::vector<std::shared_ptr<Plugin>> items(Items().rbegin(), Items().rend());
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a->DependencyDepth > b->DependencyDepth;
  });
  return PluginList(items.begin(), items.end());
}

global::Context PluginList::Context(const global::Context& ctx) const {
  return ctx.WithValue(kPluginListKey, *this);
}

std::pair<std::string, std::string> FindCallback(const global::Context& ctx, std::string_view kind,
                                                 std::string_view reference) {
  static const re2::RE2 kRef{std::string(kCallbackRefPattern)};
  std::string plugin, callback;
  if (!re2::RE2::FullMatch(reference, kRef, &plugin, &callback)) {
    throw base::Error(base::Sprintf("Wrong format for plugin callback %q", reference));
  }
  try {
    PluginValidName(plugin);
  } catch (const base::Error&) {
    throw base::Error(base::Sprintf("Unknown plugin in callback %q", reference));
  }
  const PluginList* plugins = ctx.Find(kPluginListKey);
  std::shared_ptr<Plugin> found = plugins != nullptr ? plugins->ByName(plugin) : nullptr;
  if (found == nullptr) {
    throw base::Error(
        base::Sprintf("plugin not found: %q. expected plugin: %q", reference, plugin));
  }
  found->FindCallback(kind, callback);
  return {plugin, callback};
}

void FixLoca(const BaseConfig& bc, Plugin& plugin) {
  std::shared_ptr<loca::Localization> table;
  {
    std::lock_guard lock(locaMu);
    if (!plugin.Loca) plugin.Loca = std::make_shared<loca::Localization>();
    table = plugin.Loca;
  }
  const std::string prefix = "server.config.group.system.plugin_" + plugin.Name;
  const auto& langs = bc.FrontendLanguages;
  if (!table->GetKey(prefix + ".title")) {
    loca::LocaValue title = loca::LocaValue::Empty();
    const loca::LocaValue& display = plugin.Manifest.Plugin.Displayname;
    for (const loca::LanguageTag& l : langs) {
      if (display.IsEmpty()) {
        title.Set(l.String(), plugin.Name);
        continue;
      }
      std::vector<loca::LanguageTag> order{l};
      order.insert(order.end(), langs.begin(), langs.end());
      title.Set(l.String(), display.Best(order));
    }
    table->SetKey(prefix + ".title", std::move(title));
  }
  if (!table->GetKey(prefix + ".introduction")) {
    if (!plugin.Manifest.Plugin.Info.IsEmpty()) {
      table->SetKey(prefix + ".introduction", plugin.Manifest.Plugin.Info);
    } else {
      loca::LocaValue dash = loca::LocaValue::Empty();
      for (const loca::LanguageTag& l : langs) dash.Set(l.String(), "-");
      table->SetKey(prefix + ".introduction", std::move(dash));
    }
  }
}

}  // namespace vyro::baseconfig
