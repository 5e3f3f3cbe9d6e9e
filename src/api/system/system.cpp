/*
 * Keeps the process-wide start, cache and build values in file-local variables and builds the
 * public settings record from them, the global configuration and the context. SetBuildInfoFrom
 * writes the revision and build time without a lock, so it must finish before other threads call
 * NewSettings; the cache epoch is atomic because it changes while requests run.
 */
#include "api/system/system.h"

#include <atomic>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/times.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"

namespace vyro::system {

namespace {
const Time kStart = std::chrono::system_clock::now();
// Stays below kStart, which initialises it: variables of one file are initialised in order of
// declaration. It holds the clock's tick count, from which CacheEpoch rebuilds the time point.
std::atomic<Time::rep> epoch{kStart.time_since_epoch().count()};
std::string revision = "<no vcs info>";
Time buildTime{};
}  // namespace

const std::string& BuildRevision() { return revision; }
Time BuildTime() { return buildTime; }
Time StartTime() { return kStart; }
Time CacheEpoch() { return Time(Time::duration(epoch.load())); }
void SetCacheEpoch(Time t) { epoch.store(t.time_since_epoch().count()); }

void SetBuildInfo() { SetBuildInfoFrom(ReadBuildInfo()); }

void SetBuildInfoFrom(const std::optional<std::vector<BuildSetting>>& info) {
  const logging::Logger& log = global::G().Logger;
  buildTime = Time{};
  if (!info) {
    revision = "<no vcs info>";
  } else {
    // Information without a "vcs.revision" entry leaves the revision empty, not "<no vcs info>".
    revision.clear();
    for (const BuildSetting& s : *info) {
      if (s.Key == "vcs.time") {
        try {
          buildTime = std::chrono::time_point_cast<Time::duration>(base::ParseTime(s.Value).Time);
        } catch (const std::exception&) {
          log.Warn().Msgf("Unable to parse build time %q", s.Value);
          buildTime = Time{};
        }
      } else if (s.Key == "vcs.revision") {
        revision = s.Value;
      }
    }
  }
  log.Info().Msgf("Build %q Time %q", revision, base::FormatRecordTime(buildTime));
}

boost::json::object Settings::Debug() const { return json::Encode(*this).as_object(); }

std::unique_ptr<Settings> NewSettings(const global::Context& ctx) {
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  const config::ConfigVyro& vyro = global::G().Config.Vyro;
  auto s = std::make_unique<Settings>();
  // The cast to whole seconds keeps a fraction out of the text.
  s->StartupTime =
      base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::seconds>(StartTime()));
  if (vyro.ExternalURLParsed) s->ExternalURL = vyro.ExternalURLParsed->String();
  s->FrontendExternalURL = vyro.ExternalURL;
  s->Instance = vyro.Name;
  s->Version = std::string(kVersion);
  s->BuildCommit = BuildRevision();
  s->BuildCommitTime = BuildTime();
  s->ConfigName = bc.General.Name;
  // Find gives null where the context has no system configuration; the name and index names then
  // stay empty.
  if (const systemconfig::Config* sc = ctx.Find(systemconfig::kSystemConfigKey)) {
    s->Name = sc->UUID;
    s->IndexNames = {sc->IndexNames.BaseRead, sc->IndexNames.BaseWrite, sc->IndexNames.ObjectRead,
                     sc->IndexNames.ObjectWrite};
  }
  return s;
}

}  // namespace vyro::system
