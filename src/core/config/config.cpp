#include "core/config/config.h"
#include "core/config/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/url/parse.hpp>

#include "fields/env.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "fields/yaml.h"

namespace vyro::config {

namespace fs = std::filesystem;
using fields::Field;
using fields::MakeRecordType;
using fields::PrivateField;

// ---- field tables -----------------------------------------------------------

const fields::RecordType& ConfigLogger::FieldTable() {
  using T = ConfigLogger;
  static const auto table = MakeRecordType<T>({
      Field("Format", "format", &T::Format),
      Field("Level", "level", &T::Level),
      Field("TimeFormat", "timeFormat", &T::TimeFormat),
      Field("NoColor", "noColor", &T::NoColor),
      Field("AddHostname", "addHostname", &T::AddHostname),
  });
  return table;
}

const fields::RecordType& ConfigDebug::FieldTable() {
  using T = ConfigDebug;
  static const auto table = MakeRecordType<T>({
      Field("SkipTerms", "skipTerms", &T::SkipTerms),
      Field("NoPluginsBundle", "noPluginsBundle", &T::NoPluginsBundle),
      Field("LocalStatus", "localStatus", &T::LocalStatus),
      Field("UxoDownloadSkipCheckRights", "uxoDownloadSkipCheckRights",
            &T::UxoDownloadSkipCheckRights),
  });
  return table;
}

const fields::RecordType& InitS3Config::FieldTable() {
  using T = InitS3Config;
  static const auto table = MakeRecordType<T>({
      Field("Bucket", "bucket", &T::Bucket),
      Field("Endpoint", "endpoint", &T::Endpoint),
      Field("AccessKey", "accesskey", &T::AccessKey),
      Field("SecretKey", "secretkey", &T::SecretKey),
      PrivateField("SecretKeyEncrypted", &T::SecretKeyEncrypted),
      Field("Region", "region", &T::Region),
      Field("SSL", "ssl", &T::SSL),
  });
  return table;
}

const fields::RecordType& InitFileConfig::FieldTable() {
  using T = InitFileConfig;
  static const auto table = MakeRecordType<T>({Field("Dir", "dir", &T::Dir)});
  return table;
}

const fields::RecordType& InitLocationConfig::FieldTable() {
  using T = InitLocationConfig;
  static const auto table = MakeRecordType<T>({
      Field("S3", "s3", &T::S3),
      Field("File", "file", &T::File),
  });
  return table;
}

const fields::RecordType& InitLocation::FieldTable() {
  using T = InitLocation;
  static const auto table = MakeRecordType<T>({
      Field("Kind", "kind", &T::Kind),
      Field("Prefix", "prefix", &T::Prefix),
      Field("Config", "config", &T::Config),
      Field("AllowPurge", "allow_purge", &T::AllowPurge),
      Field("AllowRedirect", "allow_redirect", &T::AllowRedirect),
  });
  return table;
}

const fields::RecordType& ConfigDBInit::FieldTable() {
  using T = ConfigDBInit;
  static const auto table = MakeRecordType<T>({
      Field("ConfigFile", "configFile", &T::ConfigFile),
      Field("Config", "config", &T::Config),
      Field("Locations", "locations", &T::Locations),
      Field("RootPassword", "rootPassword", &T::RootPassword),
  });
  return table;
}

const fields::RecordType& ConfigDB::FieldTable() {
  using T = ConfigDB;
  static const auto table = MakeRecordType<T>({
      Field("Driver", "driver", &T::Driver),
      Field("DSN", "dsn", &T::DSN),
      Field("MaxOpenConns", "maxOpenConns", &T::MaxOpenConns),
      Field("MaxIdleConns", "maxIdleConns", &T::MaxIdleConns),
      Field("Init", "init", &T::Init),
  });
  return table;
}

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
  });
  return table;
}

const fields::RecordType& ConfigExecserver::FieldTable() {
  using T = ConfigExecserver;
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

const fields::RecordType& TLSLetsEncrypt::FieldTable() {
  using T = TLSLetsEncrypt;
  static const auto table = MakeRecordType<T>({
      Field("Email", "email", &T::Email),
      Field("ForwardHttpAddr", "forwardHttpAddr", &T::ForwardHttpAddr),
      Field("UseStagingCA", "useStagingCA", &T::UseStagingCA),
  });
  return table;
}

const fields::RecordType& TLSConfig::FieldTable() {
  using T = TLSConfig;
  static const auto table = MakeRecordType<T>({
      Field("CertFile", "certFile", &T::CertFile),
      Field("KeyFile", "keyFile", &T::KeyFile),
      Field("LetsEncrypt", "letsEncrypt", &T::LetsEncrypt),
  });
  return table;
}

const fields::RecordType& OAuth2Client::FieldTable() {
  using T = OAuth2Client;
  static const auto table = MakeRecordType<T>({
      Field("ClientID", "clientID", &T::ClientID),
      Field("ClientSecret", "clientSecret", &T::ClientSecret),
  });
  return table;
}

const fields::RecordType& ConfigReverseProxy::FieldTable() {
  using T = ConfigReverseProxy;
  static const auto table = MakeRecordType<T>({
      Field("API", "api", &T::API),
      PrivateField("APIParsed", &T::APIParsed),
      Field("Backend", "backend", &T::Backend),
      PrivateField("BackendParsed", &T::BackendParsed),
  });
  return table;
}

const fields::RecordType& Redirect::FieldTable() {
  using T = Redirect;
  static const auto table = MakeRecordType<T>({
      Field("From", "from", &T::From),
      Field("To", "to", &T::To),
      Field("StatusCode", "statuscode", &T::StatusCode),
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

const fields::RecordType& ConfigWebapp::FieldTable() {
  using T = ConfigWebapp;
  static const auto table = MakeRecordType<T>({
      Field("Addr", "addr", &T::Addr),
      Field("TLS", "tls", &T::TLS),
      Field("Path", "path", &T::Path),
      Field("OAuth2", "oauth2", &T::OAuth2),
      Field("BasicAuth", "basicAuth", &T::BasicAuth),
      Field("ReverseProxy", "reverseProxy", &T::ReverseProxy),
      Field("Redirects", "redirects", &T::Redirects),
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

const fields::RecordType& ConfigAPI::FieldTable() {
  using T = ConfigAPI;
  static const auto table = MakeRecordType<T>({
      Field("Addr", "addr", &T::Addr),
      Field("TLS", "tls", &T::TLS),
      Field("OAuth2Server", "oauth2Server", &T::OAuth2Server),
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

const fields::RecordType& ConfigBackend::FieldTable() {
  using T = ConfigBackend;
  static const auto table = MakeRecordType<T>({
      Field("Addr", "addr", &T::Addr),
      Field("TLS", "tls", &T::TLS),
      Field("Inspect", "inspect", &T::Inspect),
  });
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

const fields::RecordType& ExecserverConfig::FieldTable() {
  using T = ExecserverConfig;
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

const fields::RecordType& ConfigServices::FieldTable() {
  using T = ConfigServices;
  static const auto table = MakeRecordType<T>({
      Field("Webapp", "webapp", &T::Webapp),
      Field("API", "api", &T::API),
      Field("Backend", "backend", &T::Backend),
      Field("Execserver", "execserver", &T::Execserver),
  });
  return table;
}

const fields::RecordType& ConfigVyro::FieldTable() {
  using T = ConfigVyro;
  static const auto table = MakeRecordType<T>({
      Field("Logger", "logger", &T::Logger),
      Field("EncryptionKey", "encryptionKey", &T::EncryptionKey),
      Field("URLSigningKey", "urlSigningKey", &T::URLSigningKey),
      Field("Debug", "debug", &T::Debug),
      Field("Name", "name", &T::Name),
      Field("DB", "db", &T::DB),
      Field("TempDir", "tempDir", &T::TempDir),
      Field("S3", "s3", &T::S3),
      Field("Resources", "resources", &T::Resources),
      Field("Elastic", "elastic", &T::Elastic),
      Field("Execserver", "execserver", &T::Execserver),
      Field("Plugin", "plugin", &T::Plugin),
      Field("AllowPurge", "allowpurge", &T::AllowPurge),
      Field("ExternalURL", "externalURL", &T::ExternalURL),
      Field("Services", "services", &T::Services),
      PrivateField("ExternalURLParsed", &T::ExternalURLParsed),
      PrivateField("ElasticParsed", &T::ElasticParsed),
  });
  return table;
}

const fields::RecordType& Config::FieldTable() {
  using T = Config;
  static const auto table = MakeRecordType<T>({
      Field("Vyro", "vyro", &T::Vyro),
      PrivateField("cfgFile", &T::cfgFile_),
  });
  return table;
}

boost::json::value ConfigToJson(const Config& config) {
  return RecordToJson(Config::FieldTable(), &config);
}

// ---- loading ----------------------------------------------------------------

namespace {

std::string Q(std::string_view s) { return base::Sprintf("%q", s); }

[[noreturn]] void Fail(std::string message) { throw base::Error(std::move(message)); }

[[noreturn]] void FailWrap(const std::exception& cause, std::string context) {
  throw base::Wrap(cause, std::move(context));
}

boost::urls::url ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) throw base::Error("parse " + Q(MaskURLPassword(text)) + ": " + r.error().message());
  return boost::urls::url(*r);
}

std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|?*+()[]{}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One step of a member path: a declared member name, or a map key (matched
// with its case).
struct PathPart {
  std::string_view text;
  bool mapKey = false;
};
using MemberPath = std::vector<PathPart>;

// Whether a name of the override map designates the member: its parts,
// split at sep, begin with the member's path (parts after a leaf are
// ignored by the writer, so they still designate it).
bool Designated(const fields::EnvMap& overrides, std::string_view sep, const MemberPath& path) {
  for (const auto& [name, value] : overrides) {
    std::vector<std::string_view> parts;
    std::string_view rest = name;
    for (size_t pos = rest.find(sep); pos != std::string_view::npos; pos = rest.find(sep)) {
      parts.push_back(rest.substr(0, pos));
      rest.remove_prefix(pos + sep.size());
    }
    parts.push_back(rest);
    if (parts.size() < path.size()) continue;
    bool match = true;
    for (size_t i = 0; i < path.size() && match; ++i) {
      match = path[i].mapKey ? parts[i] == path[i].text : Upper(parts[i]) == Upper(path[i].text);
    }
    if (match) return true;
  }
  return false;
}

std::string JoinClean(const fs::path& base, const std::string& p) {
  return base::FilepathAbs(base.string(), p);
}

std::string AbsPathExecutable(const std::string& p) {
  if (fs::path(p).is_absolute()) return p;
  try {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    return JoinClean(fs::absolute(exe.parent_path()), p);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to get path of executable");
  }
}

// The file's bytes; failures read "open <path>: <reason>" or "read ...".
std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path + ": " + std::generic_category().message(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      Fail("read " + path + ": " + std::generic_category().message(err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string PlatformTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

class PathResolver {
 public:
  PathResolver(const fields::EnvMap& env, const fields::EnvMap& settings, fs::path workDir,
               fs::path cfgDir)
      : env_(env), settings_(settings), workDir_(std::move(workDir)), cfgDir_(std::move(cfgDir)) {}

  // The path rule: empty and absolute values stay; a relative value is
  // joined with the working directory when an override gave it, else with
  // the configuration file's directory.
  std::string Resolve(const std::string& value, MemberPath path) const {
    if (value.empty() || fs::path(value).is_absolute()) return value;
    path.insert(path.begin(), PathPart{"Vyro"});
    const bool overridden = Designated(env_, "_", path) || Designated(settings_, ".", path);
    return JoinClean(overridden ? workDir_ : cfgDir_, value);
  }

 private:
  const fields::EnvMap& env_;
  const fields::EnvMap& settings_;
  fs::path workDir_;
  fs::path cfgDir_;
};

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
    Fail("Unknown logger for Elasticsearch. Supported are: \"Text\",\"Color\",\"Curl\",\"JSON\".");
  }
  return s;
}

void SetDefaults(Config& c, const fields::EnvMap& env, const fields::EnvMap& settings) {
  ConfigVyro& v = c.Vyro;
  if (v.Logger.Level.empty()) v.Logger.Level = "info";
  if (v.Elastic.ObjectsPerJob == 0) v.Elastic.ObjectsPerJob = 100;
  if (!v.ExternalURL.empty()) {
    try {
      v.ExternalURLParsed = ParseURL(v.ExternalURL);
    } catch (const std::exception& e) {
      FailWrap(e, "Config.SetDefaults: vyro.externalURL " + Q(MaskURLPassword(v.ExternalURL)));
    }
  }
  if (!c.HasAPI() && !c.HasBackend() && !c.HasWebapp() && !c.HasExecserver()) {
    Fail(
        "No service configured. Need at least one of vyro.services.api, vyro.services.backend, "
        "vyro.services.webapp or vyro.services.execserver set. Config must include \"addr\" (api "
        "& webapp).");
  }
  if (v.Resources.empty()) v.Resources = AbsPathExecutable("resources");
  if (c.HasBackend() && v.Name.empty()) Fail("vyro.name must be set");
  ConfigWebapp& web = v.Services.Webapp;
  if (web.Path.empty()) web.Path = AbsPathExecutable("../ambrel-webfrontend/build");
  web.ReverseProxy.Check();
  if (c.HasBackend() && c.HasWebapp() &&
      (web.OAuth2.ClientID.empty() || web.OAuth2.ClientSecret.empty())) {
    Fail("Webfrontend needs oauth2.clientID and oauth2.clientSecret set");
  }
  if (v.Elastic.ObjectsPerJob < 1) Fail("Config: objects_per_job must be > 0");
  if (!v.EncryptionKey.empty() && v.EncryptionKey.size() != 32) {
    Fail(base::Sprintf("vyro.encryptionKey must be 32 bytes long, if set. Current length is %d",
                          v.EncryptionKey.size()));
  }
  if (!v.URLSigningKey.empty() && v.URLSigningKey.size() < kMinURLSigningKey) {
    Fail(base::Sprintf(
        "vyro.urlSigningKey must be at least %d bytes long, if set. Current length is %d",
        kMinURLSigningKey, v.URLSigningKey.size()));
  }
  const std::string& signing = v.Services.API.OAuth2Server.SigningSecret;
  if (!signing.empty() && signing.size() != 32) {
    Fail(base::Sprintf(
        "vyro.services.api.oauth2Server.signingSecret must be 32 bytes long, if set. Current "
        "length is %d",
        signing.size()));
  }
  try {
    v.ElasticParsed = ParseElasticConfig(v.Elastic);
  } catch (const std::exception& e) {
    FailWrap(e, "Config: Unable to read elastic config");
  }
  if (c.HasDatabase() && v.DB.MaxOpenConns > 0) {
    const int64_t required = int64_t{v.Elastic.Parallel} + int64_t{v.Execserver.Parallel} + 4;
    if (v.DB.MaxOpenConns < required) {
      Fail(
          base::Sprintf("Config: vyro.db.maxOpenConns (%d) must be at least %d or 0 (unlimited)",
                           v.DB.MaxOpenConns, required));
    }
    if (v.DB.MaxIdleConns > v.DB.MaxOpenConns) {
      Fail(base::Sprintf(
          "Config: vyro.db.maxIdleConns (%d) must not be bigger than vyro.db.maxOpenConns (%d)",
          v.DB.MaxIdleConns, v.DB.MaxOpenConns));
    }
  }
  if (c.HasElastic() && !c.HasDatabase())
    Fail("Config: vyro.elastic needs database to be configured");
  ConfigExecserver& ex = v.Execserver;
  if (!ex.CallbackBackendInternalURL.empty()) {
    try {
      ex.CallbackBackendInternalURLParsed = ParseURL(ex.CallbackBackendInternalURL);
    } catch (const std::exception& e) {
      FailWrap(e, "Config.SetDefaults: vyro.execserver.callbackBackendInteralURL");
    }
  }
  if (!ex.CallbackApiInternalURL.empty()) {
    try {
      ex.CallbackApiInternalURLParsed = ParseURL(ex.CallbackApiInternalURL);
    } catch (const std::exception& e) {
      FailWrap(e, "Config.SetDefaults: vyro.execserver.callbackApiInteralURL");
    }
  }
  if (ex.PluginJobTimeoutSec < 1) ex.PluginJobTimeoutSec = 30;
  if (ex.ConnectTimeoutSec < 1) ex.ConnectTimeoutSec = 60;
  ex.PluginJobTimeoutDur = std::chrono::seconds(ex.PluginJobTimeoutSec);
  ex.ConnectTimeoutDur = std::chrono::seconds(ex.ConnectTimeoutSec);

  fs::path workDir;
  try {
    workDir = fs::current_path();
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to get workdir while reading config " + Q(c.CfgFile()));
  }
  fs::path cfgDir = fs::path(c.CfgFile()).parent_path();
  cfgDir = cfgDir.is_absolute() ? cfgDir : workDir / cfgDir;
  cfgDir = cfgDir.lexically_normal();
  const PathResolver paths(env, settings, workDir, cfgDir);

  if (v.DB.Driver == "sqlite3") {
    const std::string& dsn = v.DB.DSN;
    const size_t q = dsn.find('?');
    std::string file = paths.Resolve(dsn.substr(0, q), {{"DB"}, {"DSN"}});
    const std::string query = q == std::string::npos ? "" : dsn.substr(q + 1);
    v.DB.DSN = query.empty() ? file : file + "?" + query;
  }
  if (v.TempDir.empty()) v.TempDir = PlatformTempDir();
  v.TempDir = paths.Resolve(v.TempDir, {{"TempDir"}});
  ExecserverConfig& es = v.Services.Execserver;
  if (es.TempDir.empty()) {
    es.TempDir = v.TempDir;
  } else {
    es.TempDir = paths.Resolve(es.TempDir, {{"Services"}, {"Execserver"}, {"TempDir"}});
  }
  for (auto& [svcName, svc] : es.Services) {
    for (auto& [cmdName, cmd] : svc.Commands) {
      if (cmd.Prog.find('/') == std::string::npos) continue;
      cmd.Prog = paths.Resolve(cmd.Prog, {{"Services"},
                                          {"Execserver"},
                                          {"Services"},
                                          {svcName, true},
                                          {"Commands"},
                                          {cmdName, true},
                                          {"Prog"}});
    }
  }
  for (std::string& p : v.Plugin.Paths) p = paths.Resolve(p, {{"Plugin"}, {"Paths"}});
  std::string& backup = v.Services.Backend.Inspect.Backup.Path;
  backup = paths.Resolve(backup, {{"Services"}, {"Backend"}, {"Inspect"}, {"Backup"}, {"Path"}});
  v.Resources = paths.Resolve(v.Resources, {{"Resources"}});
  web.Path = paths.Resolve(web.Path, {{"Services"}, {"Webapp"}, {"Path"}});
  v.Elastic.Settings = paths.Resolve(v.Elastic.Settings, {{"Elastic"}, {"Settings"}});
  if (v.Elastic.Settings.empty()) {
    v.Elastic.Settings = JoinClean(v.Resources, "indexer/index_settings.json");
  }
  std::string& baseConfig = v.DB.Init.ConfigFile;
  if (!baseConfig.empty()) {
    baseConfig = paths.Resolve(baseConfig, {{"DB"}, {"Init"}, {"ConfigFile"}});
    std::error_code ec;
    if (!fs::exists(baseConfig, ec)) Fail("vyro.db.baseConfig " + Q(baseConfig) + " not found");
  }

  if (c.HasWebapp()) {
    std::error_code ec;
    if (!fs::exists(fs::path(web.Path) / "index.html", ec)) {
      Fail("Webfrontend path not found " + Q(web.Path));
    }
  }
  if ((c.HasWebapp() || c.HasAPI()) && v.ExternalURL.empty()) {
    Fail("vyro.externalURL needs to be configured webapp or api");
  }
  if (c.IsWebOnly()) {
    if (!v.Plugin.Paths.empty() && !c.HasAPI()) {
      Fail("vyro.services.api needs to be configured for plugins in webOnly mode");
    }
    return;
  }
  if (c.HasAPI() != c.HasBackend()) {
    Fail(base::Sprintf(
        "vyro.services.api (%t) and vyro.services.backend (%t) have to be both or none", c.HasAPI(),
        c.HasBackend()));
  }
  if (c.HasAPI()) {
    if (!c.HasElastic()) {
      Fail(
          "vyro.elastic needs to be configured if vyro.services.api is active (needed for search)");
    }
    if (ex.CallbackApiInternalURL.empty())
      Fail("vyro.services.api needs vyro.execserver.callbackApiInternalURL");
    if (ex.CallbackBackendInternalURL.empty()) {
      Fail("vyro.services.api needs vyro.execserver.callbackBackendInternalURL");
    }
  }
}

}  // namespace

void ConfigReverseProxy::Check() {
  if (!API.empty()) {
    try {
      APIParsed = ParseURL(API);
    } catch (const std::exception& e) {
      FailWrap(e, "vyro.services.webapp.reverseProxy.api invalid URL " + Q(MaskURLPassword(API)));
    }
  }
  if (!Backend.empty()) {
    try {
      BackendParsed = ParseURL(Backend);
    } catch (const std::exception& e) {
      FailWrap(e, "vyro.services.webapp.reverseProxy.backend invalid URL " +
                      Q(MaskURLPassword(Backend)));
    }
  }
}

Config ParseConfig(std::string_view path, std::string_view yaml,
                   std::span<const std::string> settings, std::string_view prefix) {
  Config c;
  c.cfgFile_ = std::string(path);
  try {
    fields::YamlIntoRecord(yaml, c);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to unmarshal config");
  }

  // The prefix is anchored at the start of the name, so that a variable
  // such as OLDVYRO_NAME is not taken for VYRO_NAME.
  fields::EnvMap env = fields::GetEnv("^(" + RegexEscape(prefix) + ".*)");
  if (prefix != "VYRO_") {
    fields::EnvMap renamed;
    for (auto& [name, value] : env) renamed["VYRO_" + name.substr(prefix.size())] = value;
    env = std::move(renamed);
  }
  const fields::NameMapper upper = [](std::string_view s) { return Upper(s); };
  try {
    fields::SetInStruct(env, "_", upper, c);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to read environment into config");
  }
  const fields::EnvMap sets = fields::MapValues(settings, "");
  try {
    fields::SetInStruct(sets, ".", upper, c);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to read environment into config");
  }
  try {
    SetDefaults(c, env, sets);
  } catch (const std::exception& e) {
    FailWrap(e, "Error setting default for config");
  }
  return c;
}

Config LoadConfig(std::string_view path, std::span<const std::string> settings,
                  std::string_view prefix) {
  std::string content;
  try {
    content = ReadWholeFile(std::string(path));
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to read config file " + Q(path));
  }
  return ParseConfig(path, content, settings, prefix);
}

}  // namespace vyro::config
