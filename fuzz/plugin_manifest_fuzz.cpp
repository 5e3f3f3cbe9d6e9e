// A plugin's manifest.yml as a plugin archive brings it: read into the
// record, written in its stored form and read back, its dependencies walked
// and its callbacks looked up; the same bytes read as build-info.json.
// Nothing may crash; failures are base::Error.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/baseconfig/plugin.h"
#include "api/plugin/plugin.h"
#include "base/error.h"
#include "json/codec.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyro;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = std::make_shared<baseconfig::Plugin>();
  try {
    plugin::ReadManifest(*p, text);
  } catch (const base::Error&) {
  }
  try {
    baseconfig::PluginManifest back;
    json::Decode(json::ParseStrict(baseconfig::ManifestJSON(p->Manifest)), back);
    (void)baseconfig::PluginList{p, std::make_shared<baseconfig::Plugin>(*p)}.SortByDeps();
    for (const auto& [name, type] : p->Manifest.CustomTypes) {
      (void)baseconfig::PluginList{p}.CustomMapping(p->CustomTypeName(name));
    }
    for (const char* kind : {"export", "db_pre_save", "callback_transition_pre_save"}) {
      try {
        (void)p->FindCallback(kind, "x");
      } catch (const base::Error&) {
      }
    }
  } catch (const base::Error&) {
  }
  try {
    plugin::ReadBuildInfo(*p, text);
  } catch (const base::Error&) {
  }
  return 0;
}
