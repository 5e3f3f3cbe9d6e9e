#include "api/baseconfig/produce_config.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/defs.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/codec.h"

namespace vyro::baseconfig {

namespace bj = boost::json;

namespace {

std::vector<std::string_view> splitColon(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t c = name.find(':', start);
    parts.push_back(name.substr(start, c == std::string_view::npos ? c : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return parts;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// --- RecipeName ---

std::string RecipeName::Plugin() const {
  const auto parts = splitColon(name_);
  return parts.size() >= 3 ? std::string(parts[0]) : std::string();
}

std::string RecipeName::Cookbook() const {
  const auto parts = splitColon(name_);
  if (parts.size() >= 3) return std::string(parts[0]) + ":" + std::string(parts[1]);
  return std::string(parts[0]);
}

std::string RecipeName::Recipe() const {
  const auto parts = splitColon(name_);
  if (parts.size() >= 3) return std::string(parts[2]);
  if (parts.size() == 2) return std::string(parts[1]);
  return std::string();
}

void tag_invoke(const bj::value_from_tag&, bj::value& out, const RecipeName& n) {
  out = bj::string(n.Text());
}

RecipeName tag_invoke(const bj::value_to_tag<RecipeName>&, const bj::value& v) {
  if (!v.is_string()) throw base::Error("json: cannot unmarshal a non-string into RecipeName");
  return RecipeName(std::string(v.get_string()));
}

// --- the parts ---

std::string ProduceVersionConfigBase::CompilePluginURL(const global::Context& ctx) const {
  const std::string plugin = RecipeName.Plugin();
  if (plugin.empty()) return "";
  if (const PluginList* plugins = ctx.Find(kPluginListKey)) {
    if (const std::shared_ptr<Plugin> p = plugins->ByName(plugin)) return p->JobURL(ctx);
  }
  throw base::Error(base::Sprintf("Plugin for metadata recipe %q not found", RecipeName.Text()));
}

ProduceVersionConfig ProduceVersionConfigMetadata::ProduceVersionConfig() const {
  baseconfig::ProduceVersionConfig v;
  v.Base.RecipeName = Base.RecipeName;
  v.Base.Params = Base.Params;
  return v;
}

const ProduceVersionConfig* ProduceVersionConfigs::ByName(std::string_view name) const {
  for (const auto& v : *this) {
    if (v.Name == name) return &v;
  }
  return nullptr;
}

std::vector<std::string> ProduceVersionConfigs::Names() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const auto& v : *this) names.push_back(v.Name);
  std::sort(names.begin(), names.end());
  return names;
}

void tag_invoke(const bj::value_from_tag&, bj::value& out, const ProduceVersionConfigs& v) {
  out = json::Encode(v.Items());
}

ProduceVersionConfigs tag_invoke(const bj::value_to_tag<ProduceVersionConfigs>&,
                                 const bj::value& v) {
  std::vector<ProduceVersionConfig> items;
  json::Decode(v, items);
  return ProduceVersionConfigs(std::move(items));
}

ProduceVersionConfigs ClassProduceConfig::ProduceVersions(const global::Context& ctx,
                                                          const ClassProduceConfig* cls,
                                                          std::string_view extension) {
  ProduceVersionConfigs out;
  if (cls == nullptr) {
    global::Log(ctx).Debug().Msgf("ProduceVersions: %q will not be produced",
                                  std::string(extension));
    return out;
  }
  std::set<std::string, std::less<>> taken;
  for (const auto& v : cls->Versions) {
    if (!contains(v.Base.Extensions, extension) || v.Base.RecipeName.empty()) continue;
    if (taken.contains(v.Name)) {
      global::Log(ctx).Warn().Msgf("ProduceVersions: %s.%s Version %q already exists, skipping",
                                   cls->Name, std::string(extension), v.Name);
      continue;
    }
    taken.insert(v.Name);
    out.push_back(v);
  }
  return out;
}

// --- ProduceConfig ---

void ProduceConfig::Merge(const global::Context&, bool overwrite, const ProduceConfig& other) {
  if (overwrite) {
    UploadAllowUnknown = other.UploadAllowUnknown;
    UploadMaxFilesize = other.UploadMaxFilesize;
  }
  CustomMetadata.insert(CustomMetadata.end(), other.CustomMetadata.begin(),
                        other.CustomMetadata.end());
  for (const auto& [name, cls] : other.Classes) {
    ClassProduceConfig& target = Classes[name];
    for (const std::string& ext : cls.UploadEnabledExtensions) {
      if (!contains(target.UploadEnabledExtensions, ext)) {
        target.UploadEnabledExtensions.push_back(ext);
      }
    }
    if (overwrite) target.UploadMaxFilesize = cls.UploadMaxFilesize;
    for (const auto& v : cls.Versions) target.Versions.push_back(v);
  }
  CompileExtensions();
}

void ProduceConfig::Check() {
  std::map<std::string, std::string, std::less<>> claimedBy;  // extension → class
  for (auto& [name, cls] : Classes) {
    cls.Name = name;
    struct Seen {
      const ProduceVersionConfig* first;
      std::set<std::string, std::less<>> extensions;
    };
    std::map<std::string, Seen, std::less<>> seen;
    for (const auto& v : cls.Versions) {
      if (v.Name.empty()) throw ErrProduceConfigVersionNameInvalid().Class(name).Name(v.Name);
      auto it = seen.find(v.Name);
      if (it == seen.end()) {
        it = seen.emplace(v.Name, Seen{&v, {}}).first;
      } else {
        const ProduceVersionConfig& f = *it->second.first;
        if (f.Standard != v.Standard || f.Rightsmanagement != v.Rightsmanagement ||
            f.Watermark != v.Watermark || f.Group != v.Group) {
          throw ErrProduceConfigVersionSettingsContradict().Class(name).Name(v.Name);
        }
      }
      for (const std::string& ext : v.Base.Extensions) {
        if (ext.empty()) continue;
        if (!it->second.extensions.insert(ext).second) {
          throw ErrProduceConfigDuplicateExtension().Class(name).Ext(ext);
        }
        if (!contains(cls.UploadEnabledExtensions, ext)) {
          throw ErrProduceConfigMissingUploadEnabledExtension().Class(name).Ext(ext).Version(
              v.Name);
        }
      }
    }
    for (const std::string& ext : cls.UploadEnabledExtensions) {
      auto [it, fresh] = claimedBy.emplace(ext, name);
      if (!fresh) {
        throw ErrProduceConfigExtensionNotUnique().Class(it->second).Ext(ext).OffendingClass(name);
      }
    }
  }
  CompileExtensions();
}

void ProduceConfig::CompileExtensions() {
  extensions_.clear();
  for (auto& [name, cls] : Classes) {
    cls.Name = name;
    for (const std::string& ext : cls.UploadEnabledExtensions) {
      extensions_.push_back(FileClass{name, "." + ext, cls.UploadMaxFilesize});
    }
  }
  std::stable_sort(extensions_.begin(), extensions_.end(), [](const auto& a, const auto& b) {
    return a.Extension.size() > b.Extension.size();
  });
}

FileClass ProduceConfig::ClassExtension(std::string_view filename) const {
  const std::string name = base::AsciiLower(filename);
  for (const FileClass& e : extensions_) {
    if (name.size() >= e.Extension.size() &&
        name.compare(name.size() - e.Extension.size(), e.Extension.size(), e.Extension) == 0) {
      return FileClass{e.Class, e.Extension.substr(1), e.MaxFilesize};
    }
  }
  FileClass unknown{"unknown", "", datasize::ByteSize(0)};
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    unknown.Extension = name.substr(dot + 1);
  }
  return unknown;
}

std::optional<ClassProduceConfig> ProduceConfig::ProduceClass(const global::Context&,
                                                              std::string_view cls,
                                                              std::string_view extension) const {
  auto it = Classes.find(std::string(cls));
  if (it == Classes.end() || !contains(it->second.UploadEnabledExtensions, extension)) {
    return std::nullopt;
  }
  return it->second;
}

std::map<std::string, ProduceVersionConfig> ProduceConfig::ClsVersions() const {
  std::map<std::string, ProduceVersionConfig> out;
  for (const auto& [name, cls] : Classes) {
    for (const auto& v : cls.Versions) out[name + "." + v.Name] = v;
  }
  return out;
}

std::vector<std::string> ProduceConfig::ClsVersionWithNoRights() const {
  std::vector<std::string> out;
  for (const auto& [name, cls] : Classes) {
    for (const auto& v : cls.Versions) {
      if (!v.Rightsmanagement) out.push_back(name + "." + v.Name);
    }
  }
  return out;
}

// --- the client view ---

std::optional<ConfigUxoVersion> ConfigUxoMap::ByDotName(std::string_view dotName) const {
  const size_t dot = dotName.find('.');
  if (dot == std::string_view::npos || dotName.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string cls(dotName.substr(0, dot));
  const std::string_view version = dotName.substr(dot + 1);
  auto it = Classes.find(cls);
  if (it == Classes.end()) return std::nullopt;
  if (version == "original") {
    ConfigUxoVersion v;
    v.Class = cls;
    v.Version = "original";
    v.Rightsmanagement = true;
    return v;
  }
  if (it->second == nullptr) return std::nullopt;
  for (const ConfigUxoVersion& v : it->second->Versions) {
    if (v.Version != version) continue;
    ConfigUxoVersion copy = v;
    copy.Class = cls;
    return copy;
  }
  return std::nullopt;
}

bj::value ConfigUxoMap::JSON() const {
  bj::object out;
  for (const auto& [name, uxo] : Classes) {
    bj::array versions, recipes;
    if (uxo != nullptr) {
      for (const auto& v : uxo->Versions) versions.push_back(json::Encode(v));
      for (const auto& r : uxo->Recipes) recipes.push_back(json::Encode(*r));
    }
    out[name] = bj::object{{"versions", std::move(versions)}, {"recipes", std::move(recipes)}};
  }
  return out;
}

// --- the file's metadata steps ---

std::vector<ProduceVersionConfigMetadata> CompileCustomMetadata(const global::Context& ctx,
                                                                const File& file) {
  std::vector<ProduceVersionConfigMetadata> out;
  const BaseConfig* bc = ctx.Find(kBaseConfigKey);
  if (bc == nullptr || !bc->ProduceConfigCompiled) return out;
  const ProduceConfig& pc = *bc->ProduceConfigCompiled;
  bool delivered = false;
  if (const metadata::MetadataGroup* tech = file.Metadata.Find(metadata::kGroupTechnical)) {
    const bj::value* v = tech->Find("_version_produced_metadata");
    delivered = v != nullptr && v->is_bool() && v->get_bool();
  }
  if (!delivered) out.push_back(pc.Metadata.Read);

  std::vector<const ProduceVersionConfigMetadata*> candidates;
  ProduceVersionConfig own;
  if (file.ProduceVersionConfig && file.ProduceVersionConfig->is_object()) {
    try {
      json::Decode(*file.ProduceVersionConfig, own);
    } catch (const base::Error& e) {
      global::Log(ctx).Warn().Err(e).Msgf("Version config of file %d does not read", file.Id);
    }
    for (const auto& m : own.CustomMetadata) candidates.push_back(&m);
  }
  for (const auto& m : pc.CustomMetadata) {
    if (file.IsOriginal || m.IncludeVersions) candidates.push_back(&m);
  }
  for (const ProduceVersionConfigMetadata* m : candidates) {
    if (!m->Base.Extensions.empty() && !contains(m->Base.Extensions, file.Extension)) continue;
    const Recipe* recipe = bc->Cookbooks ? bc->Cookbooks->Recipe(m->Base.RecipeName) : nullptr;
    if (recipe == nullptr) {
      global::Log(ctx).Warn().Msgf("Custom metadata recipe not found %q",
                                   m->Base.RecipeName.Text());
      continue;
    }
    if (recipe->Extensions.empty() || contains(recipe->Extensions, file.Extension)) {
      out.push_back(*m);
    }
  }
  return out;
}

ProduceConfig ReadSystemProduceConfig(const global::Context&) {
  const std::string dir = base::FilepathAbs(global::G().Config.Vyro.Resources, "baseconfig");
  const bj::value doc = base::WithContext("Unable to read system produce config yml", [&] {
    return UnmarshalYamlFromFile(dir, "vas/produce_config_system.yml");
  });
  ProduceConfig pc;
  base::WithContext("Unable to read system produce config", [&] { json::Decode(doc, pc); });
  pc.CompileExtensions();
  return pc;
}

}  // namespace vyro::baseconfig
