// The listeners' sections of the start-up configuration.
#include "server/httpserver/httpserver.h"

#include <filesystem>
#include <system_error>

#include "api/baseconfig/plugin_config.h"
#include "api/indexer/elastic_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/config.h"
#include "core/config/secrets.h"
#include "core/config/section_json.h"
#include "core/config/sections.h"

namespace vyro::httpserver {

// Fills the parsed forms from the texts. An empty text gives no URL and is not an error; the first
// invalid one throws, with its setting's name in the message.
void ConfigReverseProxy::Check() {
  auto parse = [](const std::string& text, const char* what) -> std::optional<config::URL> {
    if (text.empty()) return std::nullopt;
    try {
      return config::URL::Parse(text);
    } catch (const std::exception& e) {
      // The URL may contain a password, so it is masked before it enters the error text.
      throw base::Wrap(e, base::Sprintf("vyro.services.webapp.reverseProxy.%s invalid URL %q", what,
                                        config::MaskURLPassword(text)));
    }
  };
  APIParsed = parse(API, "api");
  BackendParsed = parse(Backend, "backend");
}

// Sets no values, it only refuses negative ones: -1 for maxConnections throws "Config:
// vyro.services.limits.maxConnections must not be negative (-1)". Zero passes and gets its meaning
// in LimitOptions.
void LimitsDefaults(ConfigLimits& limits, config::Loading&) {
  const std::pair<const char*, int64_t> values[] = {
      {"maxHeaderBytes", limits.MaxHeaderBytes},
      {"maxBodyBytes", limits.MaxBodyBytes},
      {"readHeaderTimeoutSec", limits.ReadHeaderTimeoutSec},
      {"minBodyRate", limits.MinBodyRate},
      {"bodyRateGraceSec", limits.BodyRateGraceSec},
      {"idleTimeoutSec", limits.IdleTimeoutSec},
      {"writeTimeoutSec", limits.WriteTimeoutSec},
      {"maxConnections", limits.MaxConnections},
      {"maxConnectionsPerAddress", limits.MaxConnectionsPerAddress},
      {"maxBodyHandlers", limits.MaxBodyHandlers},
      {"bodyQueueTimeoutSec", limits.BodyQueueTimeoutSec}};
  for (const auto& [name, value] : values) {
    if (value < 0) {
      throw base::Error(
          base::Sprintf("Config: vyro.services.limits.%s must not be negative (%d)", name, value));
    }
  }
}

// Starts from the engine's own defaults and replaces only those with a positive setting, so 0
// means "keep the default" and not "no limit". The same test keeps a negative number from turning
// into a huge unsigned one in the casts.
http::engine::Options LimitOptions(const ConfigLimits& limits) {
  http::engine::Options o;
  // The settings are in seconds and the engine's times in milliseconds: 30 becomes 30000 ms, and 0
  // leaves the target untouched.
  auto seconds = [](int64_t s, std::chrono::milliseconds& to) {
    if (s > 0) to = std::chrono::seconds(s);
  };
  if (limits.MaxHeaderBytes > 0) o.MaxHeaderBytes = static_cast<size_t>(limits.MaxHeaderBytes);
  if (limits.MaxBodyBytes > 0) o.MaxBodyBytes = static_cast<uint64_t>(limits.MaxBodyBytes);
  seconds(limits.ReadHeaderTimeoutSec, o.ReadHeaderTimeout);
  if (limits.MinBodyRate > 0) o.MinBodyRate = static_cast<uint64_t>(limits.MinBodyRate);
  seconds(limits.BodyRateGraceSec, o.BodyRateGrace);
  seconds(limits.IdleTimeoutSec, o.IdleTimeout);
  seconds(limits.WriteTimeoutSec, o.WriteTimeout);
  if (limits.MaxConnections > 0) o.MaxConnections = static_cast<size_t>(limits.MaxConnections);
  if (limits.MaxConnectionsPerAddress > 0) {
    o.MaxConnectionsPerAddress = static_cast<size_t>(limits.MaxConnectionsPerAddress);
  }
  if (limits.MaxBodyHandlers > 0) o.MaxBodyHandlers = static_cast<size_t>(limits.MaxBodyHandlers);
  seconds(limits.BodyQueueTimeoutSec, o.BodyQueueTimeout);
  return o;
}

void WebappDefaults(ConfigWebapp& web, config::Loading& loading) {
  // The default is relative to the executable, not to the working directory, so the place from
  // which the server is started does not matter.
  if (web.Path.empty())
    web.Path = config::Loading::AbsPathExecutable("../ambrel-webfrontend/build");
  web.ReverseProxy.Check();
  web.Path = loading.ResolvePath(web.Path, {{"Path"}});
}

// User names stay readable and only their passwords are masked. Each proxy URL is handed over as
// text and in parsed form, because both can hold a password.
void MaskWebapp(ConfigWebapp& web) {
  config::MaskSecret(web.OAuth2.ClientSecret);
  for (auto& [user, password] : web.BasicAuth) config::MaskSecret(password);
  config::MaskURLSetting(web.ReverseProxy.API, web.ReverseProxy.APIParsed);
  config::MaskURLSetting(web.ReverseProxy.Backend, web.ReverseProxy.BackendParsed);
}

void InspectDefaults(ConfigInspect& i, config::Loading& loading) {
  i.Backup.Path = loading.ResolvePath(i.Backup.Path, {{"Backup"}, {"Path"}});
}

// A service counts as configured when its address is set; the start-up checks below build on these
// small tests.
bool HasAPI(const config::Config& config) { return !config.Section(kAPISection).Addr.empty(); }
bool HasBackend(const config::Config& config) {
  return !config.Section(kBackendSection).Addr.empty();
}
bool HasWebapp(const config::Config& config) {
  return !config.Section(kWebappSection).Addr.empty();
}
// Looks only at webapp and backend, so a configuration with webapp and API but no backend is
// web-only too.
bool IsWebOnly(const config::Config& config) { return HasWebapp(config) && !HasBackend(config); }

// Hangs on the API section but examines all listeners together, as ListenersCheck does.
void ListenersEarly(const config::Config& c) {
  const bool backend = HasBackend(c);
  const bool webapp = HasWebapp(c);
  // An execserver alone is enough to start.
  if (!HasAPI(c) && !backend && !webapp && !config::HasExecserver(c)) {
    throw base::Error(
        "No service configured. Need at least one of vyro.services.api, vyro.services.backend, "
        "vyro.services.webapp or vyro.services.execserver set. Config must include \"addr\" (api "
        "& webapp).");
  }
  if (backend && c.Vyro.Name.empty()) throw base::Error("vyro.name must be set");
  const ConfigWebapp& web = c.Section(kWebappSection);
  // Asked only when webapp and backend run together; a web-only server passes without these two
  // settings.
  if (backend && webapp && (web.OAuth2.ClientID.empty() || web.OAuth2.ClientSecret.empty())) {
    throw base::Error("Webfrontend needs oauth2.clientID and oauth2.clientSecret set");
  }
}

// Checks the rules that span several sections, and the first one broken throws. The order matters:
// the web-only case must return before the test that API and backend come as a pair.
void ListenersCheck(const config::Config& c) {
  const bool api = HasAPI(c);
  const bool backend = HasBackend(c);
  const bool webapp = HasWebapp(c);
  const config::ConfigVyro& v = c.Vyro;
  const ConfigWebapp& web = c.Section(kWebappSection);
  if (webapp) {
    // With an error code, a path that cannot be examined is reported as not found instead of
    // throwing a filesystem error.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(web.Path) / "index.html", ec)) {
      throw base::Error(base::Sprintf("Webfrontend path not found %q", web.Path));
    }
  }
  if ((webapp || api) && v.ExternalURL.empty()) {
    throw base::Error("vyro.externalURL needs to be configured webapp or api");
  }
  if (IsWebOnly(c)) {
    // In web-only mode the API is optional until plugins are configured.
    if (!c.Section(baseconfig::kPluginSection).Paths.empty() && !api) {
      throw base::Error("vyro.services.api needs to be configured for plugins in webOnly mode");
    }
    return;
  }
  // With only an execserver both are false, which passes. API without backend gets here only when
  // there is no webapp, and is refused.
  if (api != backend) {
    throw base::Error(base::Sprintf(
        "vyro.services.api (%t) and vyro.services.backend (%t) have to be both or none", api,
        backend));
  }
  // The pair test above has passed, so the backend is configured here as well.
  if (api) {
    if (!indexer::HasElastic(c)) {
      throw base::Error(
          "vyro.elastic needs to be configured if vyro.services.api is active (needed for search)");
    }
    const config::ConfigExecserverClient& ex = c.Section(config::kExecserverClientSection);
    if (ex.CallbackApiInternalURL.empty()) {
      throw base::Error("vyro.services.api needs vyro.execserver.callbackApiInternalURL");
    }
    if (ex.CallbackBackendInternalURL.empty()) {
      throw base::Error("vyro.services.api needs vyro.execserver.callbackBackendInternalURL");
    }
  }
}

// The sections that the header declares.
const config::Section<ConfigAPI> kAPISection{
    "Services.API", "services.api", {.Early = &ListenersEarly, .Check = &ListenersCheck}};
// This section has no hooks of its own; its rules are in the two listener checks.
const config::Section<ConfigBackend> kBackendSection{"Services.Backend", "services.backend"};
const config::Section<ConfigInspect> kInspectSection{
    "Services.Backend.Inspect", "services.backend.inspect", {.Defaults = &InspectDefaults}};
const config::Section<ConfigLimits> kLimitsSection{
    "Services.Limits", "services.limits", {.Defaults = &LimitsDefaults}};
// The defaults hook parses the proxy URLs, and the mask hook later covers those parsed forms along
// with the texts.
const config::Section<ConfigWebapp> kWebappSection{
    "Services.Webapp", "services.webapp", {.Defaults = &WebappDefaults, .Mask = &MaskWebapp}};

}  // namespace vyro::httpserver

// The JSON form of the sections that the header declares.
template boost::json::value vyro::config::SectionJson<vyro::httpserver::ConfigAPI>(const void*);
// An explicit instantiation must stand in a namespace that encloses its template, so these lines
// come after vyro::httpserver is closed.
template boost::json::value vyro::config::SectionJson<vyro::httpserver::ConfigBackend>(const void*);
template boost::json::value vyro::config::SectionJson<vyro::httpserver::ConfigInspect>(const void*);
template boost::json::value vyro::config::SectionJson<vyro::httpserver::ConfigWebapp>(const void*);
