// The compile of the produce configuration and the cookbooks into the
// base configuration, and the per-class view of them for clients.
#include <memory>
#include <set>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/plugin.h"
#include "api/baseconfig/produce_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "loca/loca_value.h"

namespace vyro::baseconfig {

void BaseConfig::CompileVASconfig(const global::Context& ctx) {
  auto pc = std::make_shared<ProduceConfig>();
  auto books = std::make_shared<baseconfig::Cookbooks>();
  // Whatever was compiled up to a failure stays in the record.
  struct Publish {
    BaseConfig& bc;
    std::shared_ptr<ProduceConfig>& pc;
    std::shared_ptr<baseconfig::Cookbooks>& books;
    ~Publish() {
      pc->CompileExtensions();
      bc.ProduceConfigCompiled = pc;
      bc.Cookbooks = books;
    }
  } publish{*this, pc, books};

  *pc = ReadSystemProduceConfig(ctx);
  if (userProduceConfig) {
    base::WithContext("Unable to merge user base config",
                      [&] { pc->Merge(ctx, true, *userProduceConfig); });
  }
  if (const PluginList* plugins = ctx.Find(kPluginListKey)) {
    for (const auto& plugin : *plugins) {
      if (plugin == nullptr || !plugin->Enabled || !plugin->VASconfig) continue;
      base::WithContext(base::Sprintf("Plugin %q: Unable to merge produce config", plugin->Name),
                        [&] { pc->Merge(ctx, false, plugin->VASconfig->ProduceConfig); });
      for (const Cookbook& book : plugin->VASconfig->Cookbooks) books->push_back(book);
    }
  }
  base::WithContext("Problem in produce config", [&] { pc->Check(); });
  ReadSystemCookbooks(*books);
  base::WithContext("Problem in cookbooks", [&] { books->CheckAndSetDefaults(); });
}

ConfigUxoMap BaseConfig::UXOConfig() const {
  ConfigUxoMap out;
  if (ProduceConfigCompiled) {
    for (const auto& [name, cls] : ProduceConfigCompiled->Classes) {
      auto uxo = std::make_shared<ConfigUxo>();
      std::set<std::string, std::less<>> seen;
      for (const auto& v : cls.Versions) {
        if (!seen.insert(v.Name).second) continue;
        ConfigUxoVersion u;
        u.Version = v.Name;
        u.Standard = v.Standard;
        u.Rightsmanagement = v.Rightsmanagement;
        u.Watermark = v.Watermark;
        u.Group = v.Group;
        if (!v.Displayname.IsEmpty()) {
          u.Displayname = v.Displayname;
        } else {
          u.Displayname = loca::LocaValue{{"und", v.Name}};
        }
        uxo->Versions.push_back(std::move(u));
      }
      out.Classes[name] = std::move(uxo);
    }
  }
  if (Cookbooks) {
    for (const Cookbook& book : *Cookbooks) {
      for (const auto& [name, recipe] : book.Recipes) {
        if (recipe.Class.starts_with("_") && recipe.Class != "_metadata") continue;
        auto& uxo = out.Classes[recipe.Class];
        if (uxo == nullptr) uxo = std::make_shared<ConfigUxo>();
        if (!name.starts_with("_")) uxo->Recipes.push_back(std::make_shared<const Recipe>(recipe));
      }
    }
  }
  return out;
}

}  // namespace vyro::baseconfig
