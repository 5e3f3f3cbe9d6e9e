// Plugin: what the base configuration reads of a plugin record: its name,
// whether it is enabled, the folder of its manifest and the configuration
// groups that the manifest's "base_config" declares.
#pragma once

#include <string>
#include <vector>

#include "api/baseconfig/defs.h"
#include "record/record.h"

namespace vyro::baseconfig {

struct PluginManifest {
  ConfigDefs BaseConfig;

  static constexpr auto Fields() {
    return record::Describe(
        record::Field("BaseConfig", &PluginManifest::BaseConfig).Json("base_config"));
  }
};

struct Plugin {
  std::string Name;
  bool Enabled = false;
  // The folder that holds the manifest; the manifest's default files are
  // read from it and never from outside it.
  std::string Dir;
  PluginManifest Manifest;
};

}  // namespace vyro::baseconfig
