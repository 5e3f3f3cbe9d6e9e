// The base configuration's part of every request cache generation: the
// event table with the plugins' types, the typed settings
// (which complete the event settings), and the process logger set up again
// at the settings' log level.
#include "api/baseconfig/cache_load.h"

#include <memory>
#include <mutex>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/events.h"
#include "api/baseconfig/language.h"
#include "api/baseconfig/plugin.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/event.h"

namespace vyro::baseconfig {

global::CacheLoad EventsCacheLoad() {
  return {
      .name = "event table",
      .failureMessage = "",
      .load =
          [](const global::Context& work, database::Tx&) {
            event::EventSettings settings;
            settings.Events = CompileEvents(work);
            return settings.Context(work);
          },
  };
}

global::CacheLoad BaseConfigCacheLoad() {
  return {
      .name = "base configuration",
      .failureMessage = "LoadBaseConfig error",
      .load =
          [](const global::Context& work, database::Tx& rebuild) {
            // Other requests wait for the rebuild: the identity provider's
            // metadata comes from the last fetch, not from the network.
            database::Tx tx = rebuild.For(work.WithValue(kIDPMetadataFromStoreKey, true));
            std::shared_ptr<BaseConfig> bc = LoadBaseConfig(tx);
            auto settings = std::make_shared<event::EventSettings>();
            if (const event::EventSettings* loaded = event::SettingsFromContext(work)) {
              *settings = *loaded;
            }
            settings->EventStoreUser = bc->EventStoreUser;
            settings->UserCopyToEvent = bc->UserCopyToEvent;
            return work.With(kBaseConfigKey, std::move(bc))
                .With(event::kEventSettingsKey, settings);
          },
  };
}

// The process logger is replaced only when the settings' level text
// changed since the last generation: other threads copy the process logger
// without a lock, so it is not rewritten on every rebuild.
namespace {
struct AppliedLevel {
  std::mutex mu;
  bool applied = false;
  std::string level;
};
}  // namespace

global::CacheLoad LoggerCacheLoad() {
  return {
      .name = "logger",
      .failureMessage = "",
      .load =
          [](const global::Context& work, database::Tx&) {
            static AppliedLevel last;
            const BaseConfig* bc = work.Find(kBaseConfigKey);
            const std::string level = bc ? bc->LogLevel : std::string();
            std::lock_guard lock(last.mu);
            if (!last.applied || last.level != level) {
              InitLogger(&work, global::G());
              last.applied = true;
              last.level = level;
            }
            return work;
          },
  };
}

}  // namespace vyro::baseconfig
