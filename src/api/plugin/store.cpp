// The rows of table "plugin": loading by id in one statement, saving,
// deleting, and the list of all plugins in dependency order.
#include <optional>
#include <unordered_map>

#include <boost/json.hpp>

#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/plugin/plugin.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"
#include "record/record.h"
#include "rowsmith/rowsmith.h"

namespace vyro::plugin {

using baseconfig::Plugin;
using baseconfig::PluginList;

namespace {

// One row as stored: the structured columns as their JSON text.
struct PluginRow {
  int64_t ID = 0;
  std::string Name;
  bool Enabled = false;
  bool AutoAdded = false;
  std::optional<int64_t> FileID;
  std::optional<std::string> URL;
  std::optional<std::string> Path;
  std::string Type;
  std::string UpdatePolicy;
  rowsmith::Time CreatedAt{};
  rowsmith::Time UpdatedAt{};
  rowsmith::Time LastCheckedAt{};
  std::string Manifest;
  std::string VASconfig;
  std::string BuildInfo;
  std::optional<std::string> Loca;
  std::string Chksum;

  static constexpr auto Fields() {
    using record::Field;
    using R = PluginRow;
    return record::Describe(
        Field("ID", &R::ID).Column("id,pk,omitempty"), Field("Name", &R::Name).Column("name"),
        Field("Enabled", &R::Enabled).Column("enabled"),
        Field("AutoAdded", &R::AutoAdded).Column("auto_added"),
        Field("FileID", &R::FileID).Column("file_id"), Field("URL", &R::URL).Column("url"),
        Field("Path", &R::Path).Column("path"), Field("Type", &R::Type).Column("type"),
        Field("UpdatePolicy", &R::UpdatePolicy).Column("update_policy"),
        Field("CreatedAt", &R::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"),
        Field("LastCheckedAt", &R::LastCheckedAt).Column("last_checked_at"),
        Field("Manifest", &R::Manifest).Column("manifest"),
        Field("VASconfig", &R::VASconfig).Column("vas_config"),
        Field("BuildInfo", &R::BuildInfo).Column("build_info"),
        Field("Loca", &R::Loca).Column("loca"), Field("Chksum", &R::Chksum).Column("chksum"));
  }
};

// The stored form of the file production settings: {Cookbooks, ProduceConfig}.
struct StoredVAS {
  std::vector<baseconfig::Cookbook> Cookbooks;
  baseconfig::ProduceConfig ProduceConfig;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Cookbooks", &StoredVAS::Cookbooks),
                            Field("ProduceConfig", &StoredVAS::ProduceConfig));
  }
};

PluginRow RowOf(const Plugin& p) {
  PluginRow r;
  r.ID = p.ID;
  r.Name = p.Name;
  r.Enabled = p.Enabled;
  r.AutoAdded = p.AutoAdded;
  r.FileID = p.FileID;
  r.URL = p.URL;
  r.Path = p.Path;
  r.Type = p.Type;
  r.UpdatePolicy = p.UpdatePolicy;
  r.CreatedAt = p.CreatedAt;
  r.UpdatedAt = p.UpdatedAt;
  r.LastCheckedAt = p.LastCheckedAt;
  r.Manifest = baseconfig::ManifestJSON(p.Manifest);
  StoredVAS vas;
  if (p.VASconfig) {
    vas.Cookbooks.assign(p.VASconfig->Cookbooks.begin(), p.VASconfig->Cookbooks.end());
    vas.ProduceConfig = p.VASconfig->ProduceConfig;
  }
  r.VASconfig = json::Write(json::Encode(vas));
  r.BuildInfo = json::Write(json::Encode(p.BuildInfo));
  if (p.Loca) r.Loca = p.Loca->MarshalJSON();
  r.Chksum = p.Chksum;
  return r;
}

void Fill(Plugin& p, const PluginRow& r) {
  p.ID = r.ID;
  p.Name = r.Name;
  p.Enabled = r.Enabled;
  p.AutoAdded = r.AutoAdded;
  p.FileID = r.FileID;
  p.URL = r.URL;
  p.Path = r.Path;
  p.Type = r.Type;
  p.UpdatePolicy = r.UpdatePolicy;
  p.CreatedAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(r.CreatedAt);
  p.UpdatedAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(r.UpdatedAt);
  p.LastCheckedAt =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(r.LastCheckedAt);
  p.Manifest = {};
  json::Decode(json::ParseStrict(r.Manifest), p.Manifest);
  StoredVAS vas;
  if (!r.VASconfig.empty()) json::Decode(json::ParseStrict(r.VASconfig), vas);
  p.VASconfig = std::make_shared<baseconfig::VASconfig>();
  for (baseconfig::Cookbook& c : vas.Cookbooks) p.VASconfig->Cookbooks.push_back(std::move(c));
  p.VASconfig->ProduceConfig = std::move(vas.ProduceConfig);
  p.BuildInfo = {};
  json::Decode(json::ParseStrict(r.BuildInfo), p.BuildInfo);
  p.Loca.reset();
  if (r.Loca) {
    p.Loca = std::make_shared<loca::Localization>();
    p.Loca->UnmarshalJSON(*r.Loca);
  }
  p.Chksum = r.Chksum;
  p.UnmetDependencies.clear();
  p.DependencyDepth = 0;
}

// The derived parts of a filled record: the custom types' names, plugin
// and bounds, and the configuration groups' scope.
void Complete(Plugin& p) {
  for (auto& [key, type] : p.Manifest.CustomTypes) {
    type.name = key;
    type.plugin = &p;
    if (type.Update) {
      if (type.Update->BatchSize > 100 || type.Update->BatchSize < 0) type.Update->BatchSize = 100;
      if (type.Update->ExpiresDays <= 0) type.Update->ExpiresDays = 30;
    }
    if (!type.Config.Mask || type.Config.Mask->empty()) type.Config.Mask.emplace();
    if (!type.Config.Schema || type.Config.Schema->empty()) type.Config.Schema.emplace();
    type.Config.Mapping = type.Mapping;
  }
  for (baseconfig::ConfigDef& def : p.Manifest.BaseConfig) {
    def.Scope = "plugin." + p.Name;
    def.PluginName = p.Name;
  }
}

}  // namespace

void Load(database::Tx& tx, PluginList& list) {
  if (list.empty()) return;
  std::unordered_map<int64_t, std::vector<Plugin*>> byID;
  std::vector<int64_t> ids;
  for (const auto& p : list) {
    if (p == nullptr || p->ID <= 0) throw base::Error("Unable to load plugin");
    auto& holders = byID[p->ID];
    if (holders.empty()) ids.push_back(p->ID);
    holders.push_back(p.get());
  }
  std::vector<PluginRow> rows;
  base::WithContext("PluginList.Load",
                    [&] { tx.Query(rows, R"(SELECT * FROM "plugin" WHERE "id" IN ?)", {ids}); });
  baseconfig::FileList files;
  size_t filled = 0;
  for (const PluginRow& row : rows) {
    auto it = byID.find(row.ID);
    if (it == byID.end()) {
      throw base::Error(base::Sprintf("PluginList: DB returned unrequested plugin id %d", row.ID));
    }
    for (Plugin* p : it->second) {
      Fill(*p, row);
      p->File.reset();
      if (p->FileID) {
        p->File = std::make_shared<baseconfig::File>();
        p->File->Id = *p->FileID;
        files.push_back(p->File);
      }
      Complete(*p);
      ++filled;
    }
  }
  base::WithContext("PluginList: Loading file error", [&] {
    baseconfig::FileLoadContext lc;
    lc.Children = true;
    baseconfig::Load(tx, files, lc);
  });
  if (filled < list.size()) throw base::Error("PluginList.Load: Not all plugins found in DB.");
}

void Load(database::Tx& tx, const std::shared_ptr<Plugin>& p) {
  PluginList list{p};
  Load(tx, list);
}

PluginList LoadPlugins(database::Tx& tx) {
  PluginList list;
  base::WithContext("PluginList.Load", [&] {
    std::vector<int64_t> ids;
    tx.Query(ids, R"(SELECT "id" FROM "plugin" ORDER BY "name")");
    for (int64_t id : ids) {
      auto p = std::make_shared<Plugin>();
      p->ID = id;
      list.push_back(std::move(p));
    }
    Load(tx, list);
  });
  return list.SortByDeps();
}

void Save(database::Tx& tx, Plugin& p) {
  p.FileID = p.File ? std::optional<int64_t>(p.File->Id) : std::nullopt;
  base::WithContext("Plugin save failed", [&] {
    PluginRow row = RowOf(p);
    if (p.ID == 0) {
      tx.Insert("plugin", row);
      p.ID = row.ID;
    } else {
      tx.Update("plugin", row);
    }
  });
}

void Save(database::Tx& tx, const PluginList& list) {
  for (const auto& p : list) Save(tx, *p);
}

void Delete(database::Tx& tx, const Plugin& p) {
  base::WithContext("Unable to DELETE plugin",
                    [&] { tx.Exec(R"(DELETE FROM "plugin" WHERE "id" = ?)", {p.ID}); });
}

}  // namespace vyro::plugin
