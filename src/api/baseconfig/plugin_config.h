// plugin config: the section of the plugins (vyro.plugin): the folders and
// addresses they are read from, and the defaults of each plugin by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/section.h"

namespace vyro::baseconfig {

struct PluginDefault {
  std::optional<bool> Enabled;
  std::optional<std::string> UpdatePolicy;  // "never", "always" or "automatic"
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Enabled", &PluginDefault::Enabled).Conf("enabled"),
        Field("UpdatePolicy", &PluginDefault::UpdatePolicy).Conf("update_policy"));
  }
};

struct ConfigPlugin {
  std::vector<std::string> Paths;
  std::vector<std::string> URLs;
  std::map<std::string, PluginDefault> Defaults;
  // A PEM file of further certificate authorities trusted for the https
  // addresses of plugin archives (private servers); empty: the system's.
  std::string CaFile;
  // The longest an archive download of a "url" plugin may take, in
  // seconds; 0 or less: 600.
  int64_t DownloadTimeoutSec = 600;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Paths", &ConfigPlugin::Paths).Conf("paths"),
                            Field("URLs", &ConfigPlugin::URLs).Conf("urls"),
                            Field("Defaults", &ConfigPlugin::Defaults).Conf("defaults"),
                            Field("CaFile", &ConfigPlugin::CaFile).Conf("ca_file"),
                            Field("DownloadTimeoutSec", &ConfigPlugin::DownloadTimeoutSec)
                                .Conf("download_timeout_sec"));
  }
};

void PluginDefaults(ConfigPlugin& p, config::Loading& loading);
void MaskPlugin(ConfigPlugin& p);
extern const config::Section<ConfigPlugin> kPluginSection;

}  // namespace vyro::baseconfig
