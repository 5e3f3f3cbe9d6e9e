#include "api/baseconfig/config.h"

#include <algorithm>
#include <set>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "http/request.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

// Whether the parameter is a secret or holds one at any depth: its posted
// text never reaches a log line.
bool HoldsSecret(const ConfigParam& p) {
  if (p.Type == "secret") return true;
  for (const auto& [name, member] : p.Parameters) {
    if (HoldsSecret(member)) return true;
  }
  for (const ConfigParam& field : p.TableFields) {
    if (HoldsSecret(field)) return true;
  }
  return false;
}

// The list against one scope's definitions.
ConfigList cleanUpInternal(const global::Context& ctx, const ConfigList& list,
                           const ConfigDefs& defs, bool lenient, bool addMissing) {
  ConfigList out;
  for (const ConfigDef& def : defs) {
    const std::string scoped = def.ScopedName();
    std::shared_ptr<Config> group;
    for (const auto& c : list) {
      if (c->ScopedName() == scoped) {
        group = c;
        break;
      }
    }
    if (!group) {
      if (!addMissing) continue;
      group = std::make_shared<Config>();
      group->Scope = def.Scope;
      group->Name = def.Name;
    }
    group->ConfigDef = &def;
    group->Values = CleanUp(ctx, group->Values, def.Parameters, lenient);
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace

// --- groups and lists ---------------------------------------------------

FileList Config::FileList() {
  baseconfig::FileList out;
  for (auto& [name, v] : Values) {
    baseconfig::FileList files = v.FileList();
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

Config* ConfigList::ByScopedName(std::string_view scopedName) const {
  for (const auto& c : *this) {
    if (c->ScopedName() == scopedName) return c.get();
  }
  return nullptr;
}

std::vector<std::string> ConfigList::ScopedNames() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& c : *this) out.push_back(c->ScopedName());
  std::sort(out.begin(), out.end());
  return out;
}

FileList ConfigList::FileList() const {
  baseconfig::FileList out;
  for (const auto& c : *this) {
    baseconfig::FileList files = c->FileList();
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

void ConfigList::UpdateFiles(const global::Context& ctx) const {
  try {
    baseconfig::FileList files = FileList();
    const bool pending = std::any_of(files.begin(), files.end(), [](const auto& f) {
      return f->Status != "done" && f->Status != "error";
    });
    if (!pending) return;
    database::ExecReadTX(ctx, [&](database::Tx& tx) { Load(tx, files); });
  } catch (const std::exception& e) {
    throw base::Wrap(e, "update files");
  }
}

ConfigList ConfigList::cleanUp(const global::Context& ctx,
                               std::shared_ptr<const ConfigDefTopLevel> defs, bool lenient,
                               bool addMissing) const {
  ConfigList out = cleanUpInternal(ctx, *this, defs->System.Defs, lenient, addMissing);
  for (const auto& [name, container] : defs->Plugin) {
    ConfigList part = cleanUpInternal(ctx, *this, container.Defs, lenient, addMissing);
    out.insert(out.end(), part.begin(), part.end());
  }
  out.Defs = std::move(defs);
  try {
    out.FileList();
  } catch (const std::exception& e) {
    if (!lenient) throw ErrBaseConfigMap().Msg(e.what());
  }
  return out;
}

void ConfigList::Save(database::Tx& tx) const {
  int64_t count = 0;
  int64_t highest = 0;
  for (const auto& c : *this) sequence::IncNewAndMax(*c, count, highest);
  std::vector<int64_t> ids;
  base::WithContext("ConfigList.Save",
                    [&] { ids = sequence::GetNewIds(tx, "baseconfig.id", count, highest); });
  size_t next = 0;
  for (const auto& c : *this) {
    if (c->Id == 0) c->Id = ids.at(next++);
  }

  std::vector<std::string> scopedNames;
  SystemFiles systemFiles;
  for (const auto& c : *this) {
    scopedNames.push_back(c->ScopedName());
    for (const auto& f : c->FileList()) {
      SystemFile row;
      row.FileID = f->Id;
      row.BaseconfigID = c->Id;
      systemFiles.push_back(row);
    }
  }
  if (empty()) return;
  base::WithContext("ConfigList.Save: Delete failed", [&] {
    tx.Exec(
        "DELETE FROM \"system_file\" WHERE \"baseconfig_id\" IN (SELECT \"id\" FROM "
        "\"baseconfig\" WHERE (\"scope\" || '.' || \"name\") IN ?)",
        {scopedNames});
    tx.Exec("DELETE FROM baseconfig WHERE (scope || '.' || name) IN ?", {scopedNames});
  });
  std::vector<Config*> rows;
  rows.reserve(size());
  for (const auto& c : *this) rows.push_back(c.get());
  base::WithContext("ConfigList.Save failed", [&] { tx.InsertBulk("baseconfig", rows); });
  base::WithContext("ConfigList.Save: Storing system files failed",
                    [&] { systemFiles.Insert(tx); });
  tx.AfterCommit([] { systemconfig::IncCacheID(); });
}

// --- the API document -----------------------------------------------------

ConfigValueApi ObjectToApi(const global::Context& ctx, const Config& config,
                           const OutputContext& out) {
  ConfigValueApi api;
  for (const auto& [key, v] : config.Values) {
    const ConfigValue* shown = &v;
    if (out.ApplyDefaults && v.DefaultValue() != nullptr) shown = v.DefaultValue();
    base::WithContext(base::Sprintf("MarshalConfigValue %q failed", key),
                      [&] { api[key] = shown->MarshalJSON(ctx); });
    if (!out.ValueOnly) {
      const bool isDefault = v.IsZero() && v.DefaultValue() != nullptr;
      api[key + ":info"] = boost::json::object{{"is_default", isDefault}};
    }
  }
  return api;
}

ConfigApiTopLevel ConfigList::ObjectToApi(const global::Context& ctx,
                                          const OutputContext& out) const {
  ConfigApiTopLevel top;
  for (const auto& c : *this) {
    if (out.FilterConfig && !out.FilterConfig(ctx, *c)) continue;
    ConfigValueApi values = baseconfig::ObjectToApi(ctx, *c, out);
    if (c->ConfigDef != nullptr && !c->ConfigDef->PluginName.empty()) {
      top.Plugin[c->ConfigDef->PluginName].Config[c->Name] = std::move(values);
    } else {
      top.System.Config[c->Name] = std::move(values);
    }
  }
  return top;
}

ConfigList ApiToObject(database::Tx& tx, const ConfigApi& api, const ConfigDefs& defs,
                       const ConfigList* stored) {
  const logging::Logger& log = global::Log(tx.Ctx());
  ConfigList out;
  for (const auto& [groupName, posted] : api) {
    const ConfigDef* def = ByName(defs, groupName);
    if (def == nullptr) {
      log.Warn().Msgf("ConfigApi.ApiToObject: Config \"%s\" not found. Ignoring.", groupName);
      continue;
    }
    if (posted.is_null()) {
      log.Warn().Msgf("ConfigApi.ApiToObject: Config \"%s\" is null. Ignoring.", groupName);
      continue;
    }
    if (!posted.is_object()) {
      throw ErrBaseConfigMap().Msg(
          base::Sprintf("Config \"%s\": expected an object of parameters", groupName));
    }
    auto group = std::make_shared<Config>();
    group->Scope = def->Scope;
    group->Name = def->Name;
    group->ConfigDef = def;
    const Config* currConfig =
        stored != nullptr ? stored->ByScopedName(def->ScopedName()) : nullptr;
    for (const auto& kv : posted.get_object()) {
      const std::string key(kv.key());
      auto paramIt = def->Parameters.find(key);
      if (paramIt == def->Parameters.end()) {
        if (key.ends_with(":info")) continue;
        log.Warn().Msgf("ConfigApi.ApiToObject: Param \"%s.%s\" not found. Ignoring.", groupName,
                        key);
        continue;
      }
      const ConfigParam& param = paramIt->second;
      const ConfigValue* current = nullptr;
      if (currConfig != nullptr) {
        auto it = currConfig->Values.find(key);
        if (it != currConfig->Values.end()) current = &it->second;
      }
      ConfigValue value(&param);
      try {
        UnmarshalJSON(tx, kv.value(), value, current);
      } catch (const std::exception& e) {
        log.Debug().Msgf(
            "ConfigApi.ApiToObject: Param \"%s.%s\" value: %q type: %q parse error: %q", groupName,
            key, HoldsSecret(param) ? std::string() : json::Write(kv.value()), param.Type,
            std::string(e.what()));
        if (dynamic_cast<const verrors::HTTPError*>(&e) != nullptr) throw;
        throw ErrBaseConfigMap().Msg(
            base::Wrap(e, base::Sprintf("Param \"%s\" unmarshal failed\"", key)).Message());
      }
      group->Values.insert_or_assign(key, std::move(value));
    }
    out.push_back(std::move(group));
  }
  return out;
}

ConfigList ConfigApiTopLevel::ApiToObject(database::Tx& tx,
                                          std::shared_ptr<const ConfigDefTopLevel> defs,
                                          const ConfigList* stored, bool addMissing) const {
  const global::Context& ctx = tx.Ctx();
  ConfigList groups = baseconfig::ApiToObject(tx, System.Config, defs->System.Defs, stored);
  groups.Defs = defs;
  // The mappers validate the content of the system groups.
  mapBaseConfig(ctx, groups);
  for (const auto& [pluginName, container] : Plugin) {
    auto it = defs->Plugin.find(pluginName);
    if (it == defs->Plugin.end()) continue;
    ConfigList part = baseconfig::ApiToObject(tx, container.Config, it->second.Defs, stored);
    groups.insert(groups.end(), part.begin(), part.end());
  }
  ConfigList out;
  try {
    out = groups.cleanUp(ctx, defs, false, addMissing);
  } catch (const verrors::HTTPError&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "cleanUp failed");
  }
  try {
    baseconfig::FileList files = out.FileList();
    Load(tx, files);
  } catch (const std::exception& e) {
    throw ErrBaseConfigMap().Msg(e.what());
  }
  return out;
}

BaseConfig ConfigApiTopLevel::ToBaseConfig(database::Tx& tx,
                                           std::shared_ptr<const ConfigDefTopLevel> defs) const {
  const global::Context& ctx = tx.Ctx();
  ConfigList groups;
  base::WithContext("Error reading base config", [&] {
    groups = baseconfig::ApiToObject(tx, System.Config, defs->System.Defs, nullptr);
  });
  groups.Defs = std::move(defs);
  try {
    return mapBaseConfig(ctx, groups);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Error mapping base config");
  }
}

// --- loading and saving ---------------------------------------------------

ConfigList LoadConfigList(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  ConfigList rows;
  base::WithContext("select failed", [&] {
    std::vector<Config> read;
    tx.Query(read, "SELECT * FROM baseconfig");
    for (Config& c : read) rows.push_back(std::make_shared<Config>(std::move(c)));
  });
  std::shared_ptr<const ConfigDefTopLevel> defs;
  base::WithContext("LoadConfigDefs failed", [&] {
    defs = std::make_shared<const ConfigDefTopLevel>(LoadConfigDefTopLevel(ctx));
  });
  try {
    return rows.cleanUp(ctx, std::move(defs), true, true);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "cleanUp failed");
  }
}

ConfigApiTopLevel LoadConfigApiTopLevel(database::Tx& tx, const OutputContext& out) {
  const global::Context& ctx = tx.Ctx();
  ConfigList list;
  base::WithContext("LoadConfigList failed", [&] { list = LoadConfigList(tx); });
  if (out.LoadFiles) {
    baseconfig::FileList files = list.FileList();
    try {
      Load(tx, files);
    } catch (const std::exception& e) {
      std::string ids;
      for (const auto& f : files) ids += (ids.empty() ? "" : " ") + std::to_string(f->Id);
      global::Log(ctx).Error().Err(e).Msgf("Unable to load base config embedded files: [%s]", ids);
    }
  }
  try {
    return list.ObjectToApi(ctx, out);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjectToApi failed");
  }
}

void SaveBaseConfig(database::Tx& tx, const ConfigApi& system,
                    const std::map<std::string, ConfigApiContainer>& plugin) {
  const global::Context& ctx = tx.Ctx();
  auto defs = std::make_shared<const ConfigDefTopLevel>(LoadConfigDefTopLevel(ctx));
  ConfigApiTopLevel top;
  top.System.Config = system;
  top.Plugin = plugin;
  top.ApiToObject(tx, defs, nullptr, false).Save(tx);
}

// --- paths ----------------------------------------------------------------

ConfigPath SplitRequestForConfigPath(const http::Request& req, std::string_view routePrefix) {
  std::string_view raw = req.Target;
  raw = raw.substr(0, raw.find('?'));
  if (raw.empty()) raw = req.Path;
  ConfigPath out;
  out.Rest =
      raw.starts_with(routePrefix) ? std::string(raw.substr(routePrefix.size())) : std::string(raw);
  std::string_view rest = out.Rest;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty()) continue;
    auto pct = boost::urls::make_pct_string_view(segment);
    if (!pct) {
      throw base::Error(base::Sprintf("Unable to decode path segment %q in path %q: %s", segment,
                                      out.Rest, pct.error().message()));
    }
    std::string decoded;
    pct->decode({}, boost::urls::string_token::assign_to(decoded));
    out.Segments.push_back(std::move(decoded));
  }
  return out;
}

boost::json::value ConfigApiTopLevel::JSONbyPath(const std::vector<std::string>& segments,
                                                 std::string_view restPath) const {
  boost::json::value doc = json::Encode(*this);
  const boost::json::value* at = &doc;
  for (const std::string& segment : segments) {
    const boost::json::value* next = nullptr;
    if (at->is_object()) {
      next = at->get_object().if_contains(segment);
    } else if (at->is_array() && !segment.empty() &&
               std::all_of(segment.begin(), segment.end(),
                           [](char c) { return c >= '0' && c <= '9'; })) {
      const auto& list = at->get_array();
      const size_t index = segment.size() < 10 ? std::stoul(segment) : list.size();
      if (index < list.size()) next = &list[index];
    }
    if (next == nullptr) throw ErrBaseConfigPathNotFound().Path(std::string(restPath));
    at = next;
  }
  return *at;
}

std::pair<std::string, std::string> CheckConfigPath(const global::Context& ctx,
                                                    std::string_view restPath) {
  auto notFound = [&] { return ErrBaseConfigPathNotFound().Path(std::string(restPath)); };
  std::string_view path = restPath;
  if (path.starts_with("/")) path.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (true) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string pluginName;
  std::string_view groupName;
  // Segments after the group (a parameter, a path inside a value) belong to
  // the group.
  if (parts.size() >= 3 && parts[0] == "system" && parts[1] == "config") {
    groupName = parts[2];
  } else if (parts.size() >= 4 && parts[0] == "plugin" && parts[2] == "config") {
    pluginName = parts[1];
    const PluginList* plugins = ctx.Find(kPluginListKey);
    if (pluginName.empty() || plugins == nullptr || plugins->Enabled(pluginName) == nullptr) {
      throw notFound();
    }
    groupName = parts[3];
  } else {
    throw notFound();
  }
  const BaseConfig& bc = ctx.Get(kBaseConfigKey);
  for (const auto& c : bc.ConfigList) {
    const std::string groupPlugin = c->ConfigDef != nullptr ? c->ConfigDef->PluginName : "";
    if (groupPlugin != pluginName) continue;
    if (groupName.empty() || c->Name == groupName) {
      return {pluginName, std::string(groupName)};
    }
  }
  throw notFound();
}

}  // namespace vyro::baseconfig
