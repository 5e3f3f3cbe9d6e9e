/*
 * Completes, checks and masks the core's own sections, and ties these hooks to the paths under
 * which the sections are found. Defaults hooks change the record in place and stop the load by
 * throwing. They also fill the parsed URLs and durations, so readers of those fields depend on the
 * hook having run. Mask hooks overwrite secrets in place and therefore belong on a copy.
 */
#include "core/config/sections.h"

#include "core/config/secrets.h"

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/config.h"
#include "core/config/section_json.h"

namespace vyro::config {

// ---- hooks ------------------------------------------------------------------

namespace {

// Empty text means that no callback is set and gives nullopt; it must not reach the parser, which
// accepts an empty reference. The second argument only serves the error message.
std::optional<URL> ParseCallback(const std::string& text, const char* what) {
  if (text.empty()) return std::nullopt;
  try {
    return URL::Parse(text);
  } catch (const std::exception& e) {
    throw base::Wrap(e, std::string("Config.SetDefaults: vyro.execserver.") + what);
  }
}

}  // namespace

void MaskExecserverClient(ConfigExecserverClient& ex) {
  for (std::string& a : ex.Addresses) MaskURLSetting(a);
  // The text and its parsed form go together, since the parsed URL holds the same text and would
  // still show the password.
  MaskURLSetting(ex.CallbackBackendInternalURL, ex.CallbackBackendInternalURLParsed);
  MaskURLSetting(ex.CallbackApiInternalURL, ex.CallbackApiInternalURLParsed);
  // An empty key stays empty, so masked output still tells an unset key from a set one.
  if (!ex.Secret.empty()) ex.Secret = "***";
}

void MaskExecserverService(ConfigExecserverService& es) {
  if (!es.Secret.empty()) es.Secret = "***";
}

void ExecserverClientDefaults(ConfigExecserverClient& ex, Loading&) {
  ex.CallbackBackendInternalURLParsed =
      ParseCallback(ex.CallbackBackendInternalURL, "callbackBackendInteralURL");
  ex.CallbackApiInternalURLParsed =
      ParseCallback(ex.CallbackApiInternalURL, "callbackApiInteralURL");
  // Zero and negative numbers both count as not set. The durations below are computed after these
  // corrections: an unset plugin time-out becomes 30 and then 30 seconds.
  if (ex.PluginJobTimeoutSec < 1) ex.PluginJobTimeoutSec = 30;
  if (ex.ConnectTimeoutSec < 1) ex.ConnectTimeoutSec = 60;
  if (ex.LeaseSec < 1) ex.LeaseSec = 1800;
  ex.PluginJobTimeoutDur = std::chrono::seconds(ex.PluginJobTimeoutSec);
  ex.ConnectTimeoutDur = std::chrono::seconds(ex.ConnectTimeoutSec);
}

void MaskS3(ConfigS3& s3) {
  MaskSecret(s3.SecretAccessKey);
  MaskURLSetting(s3.Endpoint);
}

void ThreadsDefaults(ConfigThreads& t, Loading&) {
  // Pairs each count with its setting name for the message; if both are negative, io is the one
  // reported.
  for (auto [key, value] : {std::pair{"io", t.IO}, std::pair{"workers", t.Workers}}) {
    if (value < 0) {
      throw base::Error(
          base::Sprintf("vyro.services.threads.%s must not be negative (0: from the cores)", key));
    }
  }
}

void ExecserverServiceDefaults(ConfigExecserverService& es, Loading& loading) {
  if (es.TempDir.empty()) {
    // The general directory is taken over as it stands; only a value of the section's own is
    // resolved here.
    es.TempDir = loading.Cfg().Vyro.TempDir;
  } else {
    es.TempDir = loading.ResolvePath(es.TempDir, {{"TempDir"}});
  }
  for (auto& [svcName, svc] : es.Services) {
    for (auto& [cmdName, cmd] : svc.Commands) {
      // A bare name such as convert stays as written, while bin/convert contains a slash and is
      // resolved.
      if (cmd.Prog.find('/') == std::string::npos) continue;
      // The steps marked true are map keys, the others are field names.
      cmd.Prog = loading.ResolvePath(
          cmd.Prog, {{"Services"}, {svcName, true}, {"Commands"}, {cmdName, true}, {"Prog"}});
    }
  }
}

bool HasExecserver(const Config& config) {
  return !config.Section(kExecserverServiceSection).Addr.empty();
}

// The sections that the header declares.
const Section<ConfigExecserverClient> kExecserverClientSection{
    "Execserver",
    "execserver",
    {.Defaults = &ExecserverClientDefaults, .Mask = &MaskExecserverClient}};
const Section<ConfigS3> kS3Section{"S3", "s3", {.Mask = &MaskS3}};
const Section<ConfigExecserverService> kExecserverServiceSection{
    "Services.Execserver",
    "services.execserver",
    {.Defaults = &ExecserverServiceDefaults, .Mask = &MaskExecserverService}};
const Section<ConfigThreads> kThreadsSection{
    "Services.Threads", "services.threads", {.Defaults = &ThreadsDefaults}};

}  // namespace vyro::config

// The JSON form of the sections that the header declares.
template boost::json::value vyro::config::SectionJson<vyro::config::ConfigExecserverClient>(
    const void*);
// SectionJson casts its pointer without a check, so each instantiation may only be given a record
// of its own type.
template boost::json::value vyro::config::SectionJson<vyro::config::ConfigS3>(const void*);
template boost::json::value vyro::config::SectionJson<vyro::config::ConfigThreads>(const void*);
template boost::json::value vyro::config::SectionJson<vyro::config::ConfigExecserverService>(
    const void*);
