#include "core/config/sections.h"

#include "core/config/secrets.h"

#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "core/config/config.h"

namespace vyro::config {

using fields::Field;
using fields::MakeRecordType;
using fields::PrivateField;

// ---- field tables -----------------------------------------------------------

const fields::RecordType& ConfigS3::FieldTable() {
  using T = ConfigS3;
  static const auto table = MakeRecordType<T>({
      Field("Endpoint", "endpoint", &T::Endpoint),
      Field("AccessKeyID", "accessKeyID", &T::AccessKeyID),
      Field("SecretAccessKey", "secretAccessKey", &T::SecretAccessKey),
      Field("BucketLocation", "bucketLocation", &T::BucketLocation),
      Field("SSL", "ssl", &T::SSL),
      Field("AllowPurge", "allowPurge", &T::AllowPurge),
  });
  return table;
}

const fields::RecordType& ConfigElastic::FieldTable() {
  using T = ConfigElastic;
  static const auto table = MakeRecordType<T>({
      Field("Logger", "logger", &T::Logger),
      Field("Parallel", "parallel", &T::Parallel),
      Field("ObjectsPerJob", "objectsPerJob", &T::ObjectsPerJob),
      Field("Fielddata", "fielddata", &T::Fielddata),
      Field("MaxMem", "maxMem", &T::MaxMem),
      Field("Addresses", "addresses", &T::Addresses),
      Field("Settings", "settings", &T::Settings),
      Field("Username", "username", &T::Username),
      Field("Password", "password", &T::Password),
      PrivateField("ElasticParsed", &T::ElasticParsed),
  });
  return table;
}

const fields::RecordType& ConfigExecserverClient::FieldTable() {
  using T = ConfigExecserverClient;
  static const auto table = MakeRecordType<T>({
      Field("Parallel", "parallel", &T::Parallel),
      Field("Addresses", "addresses", &T::Addresses),
      Field("CallbackBackendInternalURL", "callbackBackendInternalURL",
            &T::CallbackBackendInternalURL),
      Field("CallbackApiInternalURL", "callbackApiInternalURL", &T::CallbackApiInternalURL),
      Field("PluginJobTimeoutSec", "pluginJobTimeoutSec", &T::PluginJobTimeoutSec),
      Field("ConnectTimeoutSec", "connectTimeoutSec", &T::ConnectTimeoutSec),
      PrivateField("CallbackBackendInternalURLParsed", &T::CallbackBackendInternalURLParsed),
      PrivateField("CallbackApiInternalURLParsed", &T::CallbackApiInternalURLParsed),
      PrivateField("PluginJobTimeoutDur", &T::PluginJobTimeoutDur),
      PrivateField("ConnectTimeoutDur", &T::ConnectTimeoutDur),
  });
  return table;
}

const fields::RecordType& PluginDefault::FieldTable() {
  using T = PluginDefault;
  static const auto table = MakeRecordType<T>({
      Field("Enabled", "enabled", &T::Enabled),
      Field("UpdatePolicy", "update_policy", &T::UpdatePolicy),
  });
  return table;
}

const fields::RecordType& ConfigPlugin::FieldTable() {
  using T = ConfigPlugin;
  static const auto table = MakeRecordType<T>({
      Field("Paths", "paths", &T::Paths),
      Field("URLs", "urls", &T::URLs),
      Field("Defaults", "defaults", &T::Defaults),
  });
  return table;
}

const fields::RecordType& OAuth2ClientConfig::FieldTable() {
  using T = OAuth2ClientConfig;
  static const auto table = MakeRecordType<T>({
      Field("Secret", "secret", &T::Secret),
      Field("RedirectURIs", "redirectURIs", &T::RedirectURIs),
      Field("Scopes", "scopes", &T::Scopes),
      Field("Public", "public", &T::Public),
  });
  return table;
}

const fields::RecordType& ConfigOAuth2Server::FieldTable() {
  using T = ConfigOAuth2Server;
  static const auto table = MakeRecordType<T>({
      Field("Clients", "clients", &T::Clients),
      Field("SigningSecret", "signingSecret", &T::SigningSecret),
  });
  return table;
}

const fields::RecordType& ConfigInspectBackup::FieldTable() {
  using T = ConfigInspectBackup;
  static const auto table = MakeRecordType<T>({Field("Path", "path", &T::Path)});
  return table;
}

const fields::RecordType& ConfigInspect::FieldTable() {
  using T = ConfigInspect;
  static const auto table = MakeRecordType<T>({Field("Backup", "backup", &T::Backup)});
  return table;
}

const fields::RecordType& ExecStartupCheck::FieldTable() {
  using T = ExecStartupCheck;
  static const auto table = MakeRecordType<T>({
      Field("Args", "args", &T::Args),
      Field("Regex", "regex", &T::Regex),
  });
  return table;
}

const fields::RecordType& ExecServiceCommand::FieldTable() {
  using T = ExecServiceCommand;
  static const auto table = MakeRecordType<T>({
      Field("Prog", "prog", &T::Prog),
      Field("Env", "env", &T::Env),
      Field("Args", "args", &T::Args),
      Field("StartupCheck", "startupCheck", &T::StartupCheck),
  });
  return table;
}

const fields::RecordType& ExecService::FieldTable() {
  using T = ExecService;
  static const auto table = MakeRecordType<T>({
      Field("WorkDir", "workDir", &T::WorkDir),
      Field("Waitgroup", "waitgroup", &T::Waitgroup),
      Field("Commands", "commands", &T::Commands),
  });
  return table;
}

const fields::RecordType& ExecWaitgroup::FieldTable() {
  using T = ExecWaitgroup;
  static const auto table = MakeRecordType<T>({Field("Processes", "processes", &T::Processes)});
  return table;
}

const fields::RecordType& ConfigExecserverService::FieldTable() {
  using T = ConfigExecserverService;
  static const auto table = MakeRecordType<T>({
      Field("Addr", "addr", &T::Addr),
      Field("TokenResponseSendServerIP", "tokenResponseSendServerIP",
            &T::TokenResponseSendServerIP),
      Field("JobRemovalPolicy", "jobRemovalPolicy", &T::JobRemovalPolicy),
      Field("JanitorFileAge", "janitorFileAge", &T::JanitorFileAge),
      Field("Waitgroups", "waitgroups", &T::Waitgroups),
      Field("Services", "services", &T::Services),
      Field("TempDir", "tempDir", &T::TempDir),
  });
  return table;
}

// ---- hooks ------------------------------------------------------------------

namespace {

ElasticClientSettings ParseElasticConfig(const ConfigElastic& e) {
  ElasticClientSettings s;
  s.Addresses = e.Addresses;
  s.Username = e.Username;
  s.Password = e.Password;
  if (e.Logger.empty()) {
    s.RequestLogger = ElasticRequestLogger::kNone;
  } else if (e.Logger == "Text") {
    s.RequestLogger = ElasticRequestLogger::kText;
  } else if (e.Logger == "Color") {
    s.RequestLogger = ElasticRequestLogger::kColor;
  } else if (e.Logger == "Curl") {
    s.RequestLogger = ElasticRequestLogger::kCurl;
  } else if (e.Logger == "JSON") {
    s.RequestLogger = ElasticRequestLogger::kJSON;
  } else {
    throw base::Error(
        "Unknown logger for Elasticsearch. Supported are: \"Text\",\"Color\",\"Curl\",\"JSON\".");
  }
  return s;
}

std::optional<URL> ParseCallback(const std::string& text, const char* what) {
  if (text.empty()) return std::nullopt;
  try {
    return URL::Parse(text);
  } catch (const std::exception& e) {
    throw base::Wrap(e, std::string("Config.SetDefaults: vyro.execserver.") + what);
  }
}

}  // namespace

void ElasticDefaults(ConfigElastic& e, Loading& loading) {
  if (e.ObjectsPerJob == 0) e.ObjectsPerJob = 100;
  if (e.ObjectsPerJob < 1) throw base::Error("Config: objects_per_job must be > 0");
  try {
    e.ElasticParsed = ParseElasticConfig(e);
  } catch (const std::exception& err) {
    throw base::Wrap(err, "Config: Unable to read elastic config");
  }
  e.Settings = loading.ResolvePath(e.Settings, {{"Settings"}});
  if (e.Settings.empty()) {
    e.Settings = base::FilepathAbs(loading.Cfg().Vyro.Resources, "indexer/index_settings.json");
  }
}

void MaskElastic(ConfigElastic& e) {
  MaskSecret(e.Password);
  MaskSecret(e.ElasticParsed.Password);
  for (auto* list : {&e.Addresses, &e.ElasticParsed.Addresses}) {
    for (std::string& a : *list) MaskURLSetting(a);
  }
}

void MaskExecserverClient(ConfigExecserverClient& ex) {
  for (std::string& a : ex.Addresses) MaskURLSetting(a);
  MaskURLSetting(ex.CallbackBackendInternalURL, ex.CallbackBackendInternalURLParsed);
  MaskURLSetting(ex.CallbackApiInternalURL, ex.CallbackApiInternalURLParsed);
}

void MaskPlugin(ConfigPlugin& p) {
  for (std::string& u : p.URLs) MaskURLSetting(u);
}

bool HasElastic(const Config& config) { return !config.Section(kElasticSection).Addresses.empty(); }

void ExecserverClientDefaults(ConfigExecserverClient& ex, Loading&) {
  ex.CallbackBackendInternalURLParsed =
      ParseCallback(ex.CallbackBackendInternalURL, "callbackBackendInteralURL");
  ex.CallbackApiInternalURLParsed =
      ParseCallback(ex.CallbackApiInternalURL, "callbackApiInteralURL");
  if (ex.PluginJobTimeoutSec < 1) ex.PluginJobTimeoutSec = 30;
  if (ex.ConnectTimeoutSec < 1) ex.ConnectTimeoutSec = 60;
  ex.PluginJobTimeoutDur = std::chrono::seconds(ex.PluginJobTimeoutSec);
  ex.ConnectTimeoutDur = std::chrono::seconds(ex.ConnectTimeoutSec);
}

void PluginDefaults(ConfigPlugin& p, Loading& loading) {
  for (std::string& path : p.Paths) path = loading.ResolvePath(path, {{"Paths"}});
}

void MaskS3(ConfigS3& s3) {
  MaskSecret(s3.SecretAccessKey);
  MaskURLSetting(s3.Endpoint);
}

void OAuth2ServerDefaults(ConfigOAuth2Server& o, Loading&) {
  if (!o.SigningSecret.empty() && o.SigningSecret.size() != 32) {
    throw base::Error(base::Sprintf(
        "vyro.services.api.oauth2Server.signingSecret must be 32 bytes long, if set. Current "
        "length is %d",
        o.SigningSecret.size()));
  }
}

void MaskOAuth2Server(ConfigOAuth2Server& o) {
  MaskSecret(o.SigningSecret);
  for (auto& [id, client] : o.Clients) MaskSecret(client.Secret);
}

void InspectDefaults(ConfigInspect& i, Loading& loading) {
  i.Backup.Path = loading.ResolvePath(i.Backup.Path, {{"Backup"}, {"Path"}});
}

void ExecserverServiceDefaults(ConfigExecserverService& es, Loading& loading) {
  if (es.TempDir.empty()) {
    es.TempDir = loading.Cfg().Vyro.TempDir;
  } else {
    es.TempDir = loading.ResolvePath(es.TempDir, {{"TempDir"}});
  }
  for (auto& [svcName, svc] : es.Services) {
    for (auto& [cmdName, cmd] : svc.Commands) {
      if (cmd.Prog.find('/') == std::string::npos) continue;
      cmd.Prog = loading.ResolvePath(
          cmd.Prog, {{"Services"}, {svcName, true}, {"Commands"}, {cmdName, true}, {"Prog"}});
    }
  }
}

bool HasExecserver(const Config& config) {
  return !config.Section(kExecserverServiceSection).Addr.empty();
}

}  // namespace vyro::config
