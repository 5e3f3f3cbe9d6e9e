// The base configuration's side of the event log and of the inspector: the
// event catalogue with the plugins' custom types, the localization keys
// that name event groups in the configuration forms, and the dump of the
// configuration for the inspector's pages.
//
// Everything here builds new values from the request context; nothing
// fails but the dump of a context without typed settings (a Panic).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/baseconfig/base_config.h"
#include "core/global/context_fwd.h"
#include "db/event/catalogue.h"

namespace loca {
class Localization;
}

namespace vyro::baseconfig {

// The built-in event types and the custom types of the context's plugins
// (none without a plugin list); a custom name that is taken already is
// skipped and logged "Unable to load custom event %q, event already exists
// (from another core)".
event::EventByNameT CompileEvents(const global::Context& ctx);

// The labels of the janitor's per-group expiry days and of the user
// setting's event-group choices, in every frontend language of the typed
// settings in the context (none without them).
std::unique_ptr<loca::Localization> EventCompileLoca(const global::Context& ctx);

// What the inspector's configuration pages show: "config" with the stored
// group of a scoped name (none when no group has it), or "configs" with
// every group and the masked typed settings.
struct ConfigDump {
  std::string Page;
  std::shared_ptr<const Config> ConfigItem;
  baseconfig::ConfigList BaseConfigList;
  std::optional<baseconfig::BaseConfig> BaseConfig;
};
ConfigDump ApiDump(const global::Context& ctx, const std::string& path0);

}  // namespace vyro::baseconfig
