#include "api/baseconfig/plugin.h"

#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::baseconfig {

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

global::Context PluginList::Context(const global::Context& ctx) const {
  return ctx.WithValue(kPluginListKey, *this);
}

}  // namespace vyro::baseconfig
