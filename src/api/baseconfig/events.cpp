/*
 * Builds its results from what the request context carries: the joined event catalogue, the texts
 * for the event-group forms and the configuration dump. The first two look their input up with
 * Find and go on with less when it is absent, whereas ApiDump uses Get and needs the typed
 * settings.
 */
#include "api/baseconfig/events.h"

#include <algorithm>
#include <set>

#include "api/baseconfig/plugin.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "db/event/event.h"
#include "loca/localization.h"

namespace vyro::baseconfig {
namespace {

std::string JoinSorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

event::EventByNameT CompileEvents(const global::Context& ctx) {
  event::EventByNameT out = event::TypesByName();
  const PluginList* plugins = ctx.Find(kPluginListKey);
  if (plugins == nullptr) return out;
  for (const auto& [name, def] : plugins->CustomTypes(ctx)) {
    // out starts with the built-in types, so these win over a plugin's type of the same name.
    if (out.contains(name)) {
      global::Log(ctx).Error().Msgf(
          "Unable to load custom event %q, event already exists (from another core)", name);
      continue;
    }
    out.emplace(name, def);
  }
  return out;
}

std::unique_ptr<loca::Localization> EventCompileLoca(const global::Context& ctx) {
  auto table = std::make_unique<loca::Localization>();
  const BaseConfig* bc = ctx.Find(kBaseConfigKey);
  const Languages languages = bc != nullptr ? bc->FrontendLanguages : Languages{};
  const event::EventSettings* settings = event::SettingsFromContext(ctx);
  // Stores the same text for each language. With no languages the key is still added, holding an
  // empty value.
  auto set = [&](const std::string& key, const std::string& text) {
    loca::LocaValue v = loca::LocaValue::Empty();
    for (const auto& tag : languages) v.Set(tag.String(), text);
    table->SetKey(key, std::move(v));
  };
  for (const event::GroupDefT& group : event::Groups()) {
    std::vector<std::string> names;
    std::vector<std::string> userNames;
    if (settings != nullptr) {
      for (const event::EventDefT& def : settings->Events.ByGroup(group.Type)) {
        names.push_back(def.Name);
        if (def.User) userNames.push_back(def.Name);
      }
    }
    const std::string expire =
        "server.config.parameter.system.janitor.events.expire_days_" + group.Name;
    set(expire + ".label", group.Name);
    set(expire + ".label|hint", JoinSorted(names));
    // A group without user-marked types gets no choice key, though its expiry label above is set
    // regardless.
    if (!userNames.empty()) {
      const std::string choice = "server.config.choice.system.user.user_in_event." + group.Name;
      set(choice, group.Name);
      set(choice + "|hint", JoinSorted(userNames));
    }
  }
  return table;
}

ConfigDump ApiDump(const global::Context& ctx, const std::string& path0) {
  const BaseConfig& bc = ctx.Get(kBaseConfigKey);
  ConfigDump dump;
  if (!path0.empty()) {
    dump.Page = "config";
    if (const Config* c = bc.ConfigList.ByScopedName(path0)) {
      // ByScopedName yields a plain pointer, so the list is searched for the shared_ptr that holds
      // the same object, letting the dump share its ownership. For an unknown path ConfigItem
      // stays null.
      for (const auto& held : bc.ConfigList) {
        if (held.get() == c) dump.ConfigItem = held;
      }
    }
    return dump;
  }
  dump.Page = "configs";
  dump.BaseConfigList = bc.ConfigList;
  dump.BaseConfig = bc.RemoveSensitiveInformation();
  return dump;
}

}  // namespace vyro::baseconfig
