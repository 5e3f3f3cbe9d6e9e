// The management form of plugins, the public list and the inspection data.
#include "api/plugin/plugin_api.h"

#include <algorithm>

#include <boost/json.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/language.h"
#include "api/plugin/plugin.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "fields/yaml.h"
#include "json/codec.h"

namespace vyro::plugin {

namespace bj = boost::json;
using baseconfig::Plugin;
using baseconfig::PluginList;

namespace {

// Keeps the key in the output with null as its value, so a reader finds the same keys whether or
// not the field is set.
template <class T>
bj::value OrNull(const std::optional<T>& v) {
  return v ? json::Encode(*v) : bj::value(nullptr);
}

// The member of a posted record, absent when missing or null.
template <class T>
std::optional<T> Member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // Decode sees present, non-null values only: {"id": null} reads like a missing id, while {"id":
  // "seven"} throws.
  if (v == nullptr || v->is_null()) return std::nullopt;
  T out{};
  json::Decode(*v, out);
  return out;
}

// Compared byte for byte, so "Disk" and "" are refused; a posted empty type is an error, not a
// missing type.
bool IsType(std::string_view t) { return t == "disk" || t == "url" || t == "zip"; }
bool IsPolicy(std::string_view p) { return p == "never" || p == "automatic" || p == "always"; }

bj::value Time(std::chrono::system_clock::time_point t) { return json::Encode(t); }

// The record's fields under their names, for the inspection pages.
bj::object DumpRecord(const Plugin& p) {
  bj::object o;
  o["ID"] = p.ID;
  o["Name"] = p.Name;
  o["Enabled"] = p.Enabled;
  o["AutoAdded"] = p.AutoAdded;
  o["Type"] = p.Type;
  o["UpdatePolicy"] = p.UpdatePolicy;
  o["URL"] = OrNull(p.URL);
  o["Path"] = OrNull(p.Path);
  // The attached file goes before the stored id, because Save takes FileID from File and the two
  // can differ until then.
  o["FileID"] = p.File ? bj::value(p.File->Id) : OrNull(p.FileID);
  o["Chksum"] = p.Chksum;
  o["CreatedAt"] = Time(p.CreatedAt);
  o["UpdatedAt"] = Time(p.UpdatedAt);
  o["LastCheckedAt"] = Time(p.LastCheckedAt);
  o["Manifest"] = json::Encode(p.Manifest);
  o["BuildInfo"] = json::Encode(p.BuildInfo);
  bj::array unmet;
  for (const std::string& d : p.UnmetDependencies) unmet.emplace_back(d);
  o["UnmetDependencies"] = std::move(unmet);
  o["DependencyDepth"] = p.DependencyDepth;
  return o;
}

// One filled text is enough; PluginBaseList leaves the build info out when all four are empty.
bool HasBuildInfo(const baseconfig::PluginBuildInfo& b) {
  return !b.Repository.empty() || !b.Rev.empty() || !b.LastChanged.empty() || !b.BuildDate.empty();
}

}  // namespace

bj::value ToJson(const PluginApi& api) {
  // Built anew: erasing from a Boost.JSON object moves its last member
  // into the gap, which would change the key order.
  bj::object out;
  bj::value section = json::Encode(api.Plugin);
  for (auto& kv : section.as_object()) {
    // Were the two keys kept, the assignments below would replace their values but leave them at
    // the section's place in the key order. The values can be moved out because section is a local
    // copy.
    if (kv.key() != "name" && kv.key() != "url") out.emplace(kv.key(), std::move(kv.value()));
  }
  out["id"] = api.ID;
  out["name"] = OrNull(api.Name);
  out["enabled"] = OrNull(api.Enabled);
  out["auto_added"] = OrNull(api.AutoAdded);
  out["path"] = OrNull(api.Path);
  out["url"] = OrNull(api.URL);
  out["zip_file"] = OrNull(api.ZipFile);
  out["update_policy"] = OrNull(api.UpdatePolicy);
  out["type"] = OrNull(api.Type);
  return out;
}

PluginApi PluginApiFromJson(const bj::value& v) {
  if (!v.is_object()) throw base::Error("json: cannot unmarshal a non-object into PluginApi");
  const bj::object& o = v.as_object();
  PluginApi api;
  // A missing id becomes 0, which ApiToObject treats as a new plugin.
  api.ID = Member<int64_t>(o, "id").value_or(0);
  api.Name = Member<std::string>(o, "name");
  api.Enabled = Member<bool>(o, "enabled");
  api.Path = Member<std::string>(o, "path");
  api.URL = Member<std::string>(o, "url");
  api.ZipFile = Member<baseconfig::FileApi>(o, "zip_file");
  api.UpdatePolicy = Member<std::string>(o, "update_policy");
  api.Type = Member<std::string>(o, "type");
  return api;
}

std::string ToYAML(const PluginApi& api) {
  const bj::object full = ToJson(api).as_object();
  bj::object out;
  // Encoded a second time because ToJson has dropped the section's own "name" and "url". Under
  // "manifest" they cannot collide with the record's keys, so here they show.
  bj::object manifest = json::Encode(api.Plugin).as_object();
  out["manifest"] = std::move(manifest);
  for (const char* key : {"id", "name", "enabled", "auto_added", "path", "url", "zip_file",
                          "update_policy", "type"}) {
    // at() throws for an unknown key; ToJson sets each key of this list, with null for an absent
    // field, so the two lists must stay in step.
    const bj::value& v = full.at(key);
    if (std::string_view(key) != "id" && v.is_null()) continue;
    out[key] = v;
  }
  return fields::JsonToYaml(out);
}

bj::value ToJson(const PluginApiManage& m) {
  bj::array list;
  list.reserve(m.Plugins.size());
  for (const PluginApi& p : m.Plugins) list.push_back(ToJson(p));
  return bj::object{{"plugins", std::move(list)}};
}

PluginApi ObjectToApi(const global::Context& ctx, const Plugin& p) {
  PluginApi api;
  // A copy, so the URLs set below do not reach the manifest of the record, which may be shared.
  api.Plugin = p.Manifest.Plugin;
  api.ID = p.ID;
  api.Name = p.Name;
  api.Enabled = p.Enabled;
  api.AutoAdded = p.AutoAdded;
  api.Path = p.Path;
  api.URL = p.URL;
  api.Type = p.Type;
  api.UpdatePolicy = p.UpdatePolicy;
  api.Plugin.ApiBaseURL = p.ApiBaseUrl(ctx, true);
  api.Plugin.ApiPluginURL = p.ApiPluginUrl(ctx, true);
  // Depends on the attached File: a record that carries just a FileID shows a null "zip_file".
  if (p.File) api.ZipFile = baseconfig::ObjectToApi(*p.File, baseconfig::ApiFlags{});
  return api;
}

PluginApiManage ObjectToApi(const global::Context& ctx, const PluginList& list) {
  PluginApiManage out;
  out.Plugins.reserve(list.size());
  for (const auto& p : list) out.Plugins.push_back(ObjectToApi(ctx, *p));
  return out;
}

// Converts without touching the database. What needs loading is appended to current, files and
// lookups, so that the list form can load it for all records together and then fill the gaps.
std::shared_ptr<Plugin> ApiToObject(const PluginApi& api, PluginList& current,
                                    baseconfig::FileList& files, baseconfig::FileLookups& lookups) {
  // 1., 2.
  auto p = std::make_shared<Plugin>();
  p->ID = api.ID;
  if (api.Name) p->Name = *api.Name;
  if (api.Enabled) p->Enabled = *api.Enabled;
  // An empty text leaves the field unset but still counts as posted in the list form. For a plugin
  // that was not auto-added, "path": "" therefore clears the stored path, while leaving "path" out
  // keeps it. The same holds for "url".
  if (api.Path && !api.Path->empty()) p->Path = api.Path;
  if (api.URL && !api.URL->empty()) p->URL = api.URL;
  // 3.
  if (api.Type) {
    // Checked for existing plugins too, although the list form then puts the stored type in its
    // place.
    if (!IsType(*api.Type)) {
      throw base::Error(base::Sprintf("Plugin: Unsupported type %q", *api.Type));
    }
    p->Type = *api.Type;
  } else if (api.ID == 0) {
    throw base::Error("Plugin: type missing");
  }
  // 4.
  if (api.UpdatePolicy) {
    if (!IsPolicy(*api.UpdatePolicy)) {
      throw base::Error(base::Sprintf("Plugin: Unsupported update policy %q", *api.UpdatePolicy));
    }
    p->UpdatePolicy = *api.UpdatePolicy;
  } else if (api.ID == 0) {
    // Reads p->Type, so the type has to be settled first: {"type": "zip"} gives "never", {"type":
    // "disk"} gives "automatic". An existing plugin gets its stored policy later, in the list
    // form.
    p->UpdatePolicy = p->Type == "disk" ? "automatic" : "never";
  }
  // 5.
  if (api.ZipFile && api.ZipFile->Id != 0) {
    p->File = base::WithContext("Unable to read file",
                                [&] { return baseconfig::ApiToObject(*api.ZipFile, &lookups); });
    // The plugin and the list share one file object, so loading the list also fills p->File.
    files.push_back(p->File);
  }
  // 6.
  if (api.ID > 0) {
    p->CurrentPlugin = std::make_shared<Plugin>();
    p->CurrentPlugin->ID = api.ID;
    // Shared in the same way: until the list form has loaded current, CurrentPlugin holds nothing
    // but its id.
    current.push_back(p->CurrentPlugin);
  }
  return p;
}

PluginList ApiToObject(database::Tx& tx, const PluginApiList& posted) {
  // 1.
  PluginList out;
  PluginList current;
  baseconfig::FileList files;
  baseconfig::FileLookups lookups;
  // Keeps out[i] and posted[i] about the same record; the completion below pairs them by index.
  for (const PluginApi& api : posted) out.push_back(ApiToObject(api, current, files, lookups));
  // 2.
  base::WithContext("Unable to lookup file", [&] { lookups.Find(tx); });
  base::WithContext("Unable to load file", [&] { baseconfig::Load(tx, files); });
  base::WithContext("Unable to load plugins", [&] { Load(tx, current); });
  // 3.
  for (size_t i = 0; i < out.size(); ++i) {
    Plugin& p = *out[i];
    const PluginApi& api = posted[i];
    // A new plugin has no stored version and stays as converted.
    if (!p.CurrentPlugin) continue;
    const Plugin& c = *p.CurrentPlugin;
    p.AutoAdded = c.AutoAdded;
    p.Manifest = c.Manifest;
    p.Loca = c.Loca;
    p.Type = c.Type;
    p.CreatedAt = c.CreatedAt;
    p.UpdatedAt = c.UpdatedAt;
    p.LastCheckedAt = c.LastCheckedAt;
    p.Chksum = c.Chksum;
    if (!api.Enabled) p.Enabled = c.Enabled;
    if (!api.UpdatePolicy) p.UpdatePolicy = c.UpdatePolicy;
    if (!api.Name || c.AutoAdded) p.Name = c.Name;
    if (!api.Path || c.AutoAdded) p.Path = c.Path;
    if (!api.URL || c.AutoAdded) p.URL = c.URL;
    // Tests whether the field was posted, not whether it names a file: "zip_file": {"_id": 0} is
    // posted but sets no File, so it removes the archive of a plugin that was not auto-added.
    if (!api.ZipFile || c.AutoAdded) p.File = c.File;
    if (p.URL && c.URL && *p.URL != *c.URL) p.File.reset();
  }
  // 4.
  return out;
}

std::vector<baseconfig::PluginBase> PluginBaseList(const global::Context& ctx,
                                                   const PluginList& list) {
  std::vector<baseconfig::PluginBase> out;
  const std::string firstLanguage = baseconfig::DefaultLanguageConfigs().front().Name();
  for (const auto& p : list) {
    if (!p->Enabled) continue;
    // Copied before it is changed, as the list is shared. The manifest's own name and URL stay in
    // this form, unlike in the management form.
    baseconfig::PluginBase b = p->Manifest.Plugin;
    b.ApiBaseURL = p->ApiBaseUrl(ctx, true);
    b.ApiPluginURL = p->ApiPluginUrl(ctx, true);
    if (HasBuildInfo(p->BuildInfo)) b.ApiBuildInfo = p->BuildInfo;
    if (b.Info.IsEmpty()) b.Info = loca::LocaValue{{firstLanguage, "-"}};
    out.push_back(std::move(b));
  }
  return out;
}

PluginDump APIDumpPlugin(const global::Context& ctx, const std::vector<std::string>& args) {
  const PluginList& list = ctx.Get(baseconfig::kPluginListKey);
  if (args.empty() || args.front().empty()) {
    // Sorts a copy of the pointers, since the request's list is shared and its order follows the
    // dependencies.
    std::vector<std::shared_ptr<Plugin>> sorted(list.begin(), list.end());
    // Stable, so plugins of the same name keep their list order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a->Name < b->Name; });
    bj::array plugins;
    for (const auto& p : sorted) plugins.push_back(DumpRecord(*p));
    return {"plugins", bj::object{{"Plugins", std::move(plugins)}}};
  }
  const std::shared_ptr<Plugin> p = list.ByName(args.front());
  if (!p) throw base::Error("Plugin not found");
  return {"plugin", bj::object{{"Plugin", DumpRecord(*p)},
                               {"PluginBaseURL", p->ApiBaseUrl(ctx, false)},
                               {"PluginURL", p->ApiPluginUrl(ctx, false)}}};
}

}  // namespace vyro::plugin
