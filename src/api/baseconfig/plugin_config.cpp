#include "api/baseconfig/plugin_config.h"

#include "core/config/secrets.h"
#include "core/config/section_json.h"

namespace vyro::baseconfig {

void MaskPlugin(ConfigPlugin& p) {
  for (std::string& u : p.URLs) config::MaskURLSetting(u);
}

void PluginDefaults(ConfigPlugin& p, config::Loading& loading) {
  for (std::string& path : p.Paths) path = loading.ResolvePath(path, {{"Paths"}});
  if (!p.CaFile.empty()) p.CaFile = loading.ResolvePath(p.CaFile, {{"CaFile"}});
}

// The sections that the header declares.
const config::Section<ConfigPlugin> kPluginSection{
    "Plugin", "plugin", {.Defaults = &PluginDefaults, .Mask = &MaskPlugin}};

}  // namespace vyro::baseconfig

template boost::json::value vyro::config::SectionJson<vyro::baseconfig::ConfigPlugin>(const void*);
