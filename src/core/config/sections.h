// config sections held by the core until their packages exist: the search
// engine client (elastic), the exec-server client (execserver) and the exec
// server's listener (services.execserver), plugins, the older S3 settings,
// the OAuth2 server (services.api.oauth2Server) and the inspection pages
// (services.backend.inspect). Each is registered like any package's
// section; a package that comes to own one takes over its declaration.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/section.h"
#include "core/config/url.h"
#include "datasize/datasize.h"
#include "fields/fields.h"

namespace vyro::config {

// The request logger of the search engine client.
enum class ElasticRequestLogger { kNone, kText, kColor, kCurl, kJSON };

// The search engine client's settings derived from the elastic section.
struct ElasticClientSettings {
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;
  ElasticRequestLogger RequestLogger = ElasticRequestLogger::kNone;
};

struct ConfigElastic {
  std::string Logger;  // "", "Text", "Color", "Curl" or "JSON"
  int Parallel = 0;
  int ObjectsPerJob = 0;
  bool Fielddata = false;
  datasize::ByteSize MaxMem;
  std::vector<std::string> Addresses;
  std::string Settings;
  std::string Username;
  std::string Password;

  // derived
  ElasticClientSettings ElasticParsed;

  static const fields::RecordType& FieldTable();
};

void ElasticDefaults(ConfigElastic& e, Loading& loading);
void MaskElastic(ConfigElastic& e);
inline const Section<ConfigElastic> kElasticSection{
    "Elastic", "elastic", {.Defaults = &ElasticDefaults, .Mask = &MaskElastic}};

// Whether a search index is configured: elastic.addresses is not empty.
bool HasElastic(const Config& config);

// The client side of the exec servers: where file jobs go and how the jobs
// call back.
struct ConfigExecserverClient {
  int Parallel = 0;
  std::vector<std::string> Addresses;
  std::string CallbackBackendInternalURL;
  std::string CallbackApiInternalURL;
  int PluginJobTimeoutSec = 0;
  int ConnectTimeoutSec = 0;

  // derived
  std::optional<URL> CallbackBackendInternalURLParsed;
  std::optional<URL> CallbackApiInternalURLParsed;
  std::chrono::seconds PluginJobTimeoutDur{0};
  std::chrono::seconds ConnectTimeoutDur{0};

  static const fields::RecordType& FieldTable();
};

void ExecserverClientDefaults(ConfigExecserverClient& ex, Loading& loading);
void MaskExecserverClient(ConfigExecserverClient& ex);
inline const Section<ConfigExecserverClient> kExecserverClientSection{
    "Execserver", "execserver",
    {.Defaults = &ExecserverClientDefaults, .Mask = &MaskExecserverClient}};

struct PluginDefault {
  std::optional<bool> Enabled;
  std::optional<std::string> UpdatePolicy;  // "never", "always" or "automatic"
  static const fields::RecordType& FieldTable();
};

struct ConfigPlugin {
  std::vector<std::string> Paths;
  std::vector<std::string> URLs;
  std::map<std::string, PluginDefault> Defaults;
  static const fields::RecordType& FieldTable();
};

void PluginDefaults(ConfigPlugin& p, Loading& loading);
void MaskPlugin(ConfigPlugin& p);
inline const Section<ConfigPlugin> kPluginSection{
    "Plugin", "plugin", {.Defaults = &PluginDefaults, .Mask = &MaskPlugin}};

// Older S3 settings, read only by one schema migration.
struct ConfigS3 {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string BucketLocation;
  bool SSL = false;
  bool AllowPurge = false;
  static const fields::RecordType& FieldTable();
};

void MaskS3(ConfigS3& s3);
inline const Section<ConfigS3> kS3Section{"S3", "s3", {.Mask = &MaskS3}};

struct OAuth2ClientConfig {
  std::string Secret;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> Scopes;
  bool Public = false;
  static const fields::RecordType& FieldTable();
};

using OAuth2Clients = std::map<std::string, OAuth2ClientConfig>;

// The system's OAuth2 authorization server, below the API listener.
struct ConfigOAuth2Server {
  OAuth2Clients Clients;
  std::string SigningSecret;
  static const fields::RecordType& FieldTable();
};

void OAuth2ServerDefaults(ConfigOAuth2Server& o, Loading& loading);
void MaskOAuth2Server(ConfigOAuth2Server& o);
inline const Section<ConfigOAuth2Server> kOAuth2ServerSection{
    "Services.API.OAuth2Server",
    "services.api.oauth2Server",
    {.Defaults = &OAuth2ServerDefaults, .Mask = &MaskOAuth2Server}};

struct ConfigInspectBackup {
  std::string Path;
  static const fields::RecordType& FieldTable();
};

// The inspection pages, below the backend listener.
struct ConfigInspect {
  ConfigInspectBackup Backup;
  static const fields::RecordType& FieldTable();
};

void InspectDefaults(ConfigInspect& i, Loading& loading);
inline const Section<ConfigInspect> kInspectSection{
    "Services.Backend.Inspect", "services.backend.inspect", {.Defaults = &InspectDefaults}};

// The exec server listener's section as read from the file; the exec server
// checks and completes it when it starts.
struct ExecStartupCheck {
  std::vector<std::string> Args;
  std::string Regex;
  static const fields::RecordType& FieldTable();
};

struct ExecServiceCommand {
  std::string Prog;
  std::vector<std::string> Env;
  std::vector<std::string> Args;
  std::optional<ExecStartupCheck> StartupCheck;
  static const fields::RecordType& FieldTable();
};

struct ExecService {
  std::string WorkDir;
  std::string Waitgroup;
  std::map<std::string, ExecServiceCommand> Commands;
  static const fields::RecordType& FieldTable();
};

struct ExecWaitgroup {
  int Processes = 0;
  static const fields::RecordType& FieldTable();
};

struct ConfigExecserverService {
  std::string Addr;
  std::string TokenResponseSendServerIP;
  std::string JobRemovalPolicy;
  std::string JanitorFileAge;
  std::map<std::string, ExecWaitgroup> Waitgroups;
  std::map<std::string, ExecService> Services;
  std::string TempDir;
  static const fields::RecordType& FieldTable();
};

void ExecserverServiceDefaults(ConfigExecserverService& es, Loading& loading);
inline const Section<ConfigExecserverService> kExecserverServiceSection{
    "Services.Execserver", "services.execserver", {.Defaults = &ExecserverServiceDefaults}};

// Whether the exec server listener is configured: its addr is not empty.
bool HasExecserver(const Config& config);

}  // namespace vyro::config
