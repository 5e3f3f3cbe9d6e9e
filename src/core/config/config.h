// The start-up configuration: the record read from vyro.yml (top-level key
// "vyro"), overridden by environment variables with a prefix and by
// path=value settings, completed with defaults and checked.
//
// Contract: LoadConfig runs once on the start-up thread; afterwards the
// record is only read, by any thread, without a lock. Every section
// publishes a field table (fields/fields.h): declared names are matched by
// environment variables and settings (upper-cased), keys by the YAML file.
// Members marked "derived" are set by the loader and never read from the
// file or from overrides. RemoveSensitiveInformation gives the copy that
// may be shown or logged.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "datasize/datasize.h"
#include "fields/fields.h"

namespace vyro::config {

struct ConfigLogger {
  std::string Format;  // "console" (or empty) or "json"
  std::string Level;   // "info" when empty
  std::string TimeFormat;
  bool NoColor = false;
  bool AddHostname = false;
  static const fields::RecordType& FieldTable();
};

struct ConfigDebug {
  bool SkipTerms = false;
  bool NoPluginsBundle = false;
  std::string LocalStatus;
  bool UxoDownloadSkipCheckRights = false;
  static const fields::RecordType& FieldTable();
};

// S3 settings of a storage location created with a new instance.
struct InitS3Config {
  std::string Bucket;
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  // The secret encrypted with encryptionKey; never read from the file.
  std::string SecretKeyEncrypted;
  std::string Region;
  bool SSL = false;
  static const fields::RecordType& FieldTable();
};

struct InitFileConfig {
  std::string Dir;
  static const fields::RecordType& FieldTable();
};

struct InitLocationConfig {
  std::optional<InitS3Config> S3;
  std::optional<InitFileConfig> File;
  static const fields::RecordType& FieldTable();
};

// One entry of db.init.locations (the map key is the location's name).
struct InitLocation {
  std::string Kind;  // "s3" or "file"
  std::string Prefix;
  InitLocationConfig Config;
  bool AllowPurge = false;
  bool AllowRedirect = false;
  static const fields::RecordType& FieldTable();
};

struct ConfigDBInit {
  std::string ConfigFile;
  // Base configuration values for a new instance, as read from YAML.
  std::map<std::string, boost::json::value> Config;
  std::map<std::string, InitLocation> Locations;
  std::string RootPassword;
  static const fields::RecordType& FieldTable();
};

struct ConfigDB {
  std::string Driver;  // "postgres" or "sqlite3"
  std::string DSN;
  int MaxOpenConns = 0;
  int MaxIdleConns = 0;
  ConfigDBInit Init;

  // The data source with every password replaced by "***" (SQLite data
  // sources are file paths and stay unchanged).
  std::string LoggableDSN() const;

  static const fields::RecordType& FieldTable();
};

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
  static const fields::RecordType& FieldTable();
};

// The request logger of the search engine client.
enum class ElasticRequestLogger { kNone, kText, kColor, kCurl, kJSON };

// The search engine client's settings derived from the elastic section.
struct ElasticClientSettings {
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;
  ElasticRequestLogger RequestLogger = ElasticRequestLogger::kNone;
};

struct ConfigExecserver {
  int Parallel = 0;
  std::vector<std::string> Addresses;
  std::string CallbackBackendInternalURL;
  std::string CallbackApiInternalURL;
  int PluginJobTimeoutSec = 0;
  int ConnectTimeoutSec = 0;

  // derived
  std::optional<boost::urls::url> CallbackBackendInternalURLParsed;
  std::optional<boost::urls::url> CallbackApiInternalURLParsed;
  std::chrono::seconds PluginJobTimeoutDur{0};
  std::chrono::seconds ConnectTimeoutDur{0};

  static const fields::RecordType& FieldTable();
};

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

struct TLSLetsEncrypt {
  std::string Email;
  std::string ForwardHttpAddr;
  bool UseStagingCA = false;
  static const fields::RecordType& FieldTable();
};

// The tls section of a listener; the listeners interpret it.
struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::optional<TLSLetsEncrypt> LetsEncrypt;
  static const fields::RecordType& FieldTable();
};

// The web application's OAuth2 client.
struct OAuth2Client {
  std::string ClientID;
  std::string ClientSecret;
  static const fields::RecordType& FieldTable();
};

// User name to password.
using BasicAuth = std::map<std::string, std::string>;

struct ConfigReverseProxy {
  std::string API;
  std::optional<boost::urls::url> APIParsed;  // derived
  std::string Backend;
  std::optional<boost::urls::url> BackendParsed;  // derived

  // Parses the non-empty targets into the derived members; throws
  // "vyro.services.webapp.reverseProxy.api invalid URL %q: <cause>" (or
  // .backend).
  void Check();

  static const fields::RecordType& FieldTable();
};

struct MatchResult {
  std::string target;
  bool matched = false;
};

// A redirect rule of the web application listener.
struct Redirect {
  std::string From;
  std::string To;
  int StatusCode = 0;

  // Matches the request URL text (path, query, fragment) against From, in
  // which "{name}" (ASCII letters) matches any text and everything else is
  // literal; on a match returns To with each placeholder replaced by its
  // captured text. Without a match returns the URL unchanged and false.
  // Throws "From %q doesn't compile: <cause>".
  MatchResult Match(std::string_view url) const;

  static const fields::RecordType& FieldTable();
};

struct OAuth2ClientConfig {
  std::string Secret;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> Scopes;
  bool Public = false;
  static const fields::RecordType& FieldTable();
};

using OAuth2Clients = std::map<std::string, OAuth2ClientConfig>;

struct ConfigWebapp {
  std::string Addr;
  std::optional<TLSConfig> TLS;
  std::string Path;
  OAuth2Client OAuth2;
  config::BasicAuth BasicAuth;
  ConfigReverseProxy ReverseProxy;
  std::vector<Redirect> Redirects;
  static const fields::RecordType& FieldTable();
};

struct ConfigOAuth2Server {
  OAuth2Clients Clients;
  std::string SigningSecret;
  static const fields::RecordType& FieldTable();
};

struct ConfigAPI {
  std::string Addr;
  std::optional<TLSConfig> TLS;
  ConfigOAuth2Server OAuth2Server;
  static const fields::RecordType& FieldTable();
};

struct ConfigInspectBackup {
  std::string Path;
  static const fields::RecordType& FieldTable();
};

struct ConfigInspect {
  ConfigInspectBackup Backup;
  static const fields::RecordType& FieldTable();
};

struct ConfigBackend {
  std::string Addr;
  std::optional<TLSConfig> TLS;
  ConfigInspect Inspect;
  static const fields::RecordType& FieldTable();
};

// The exec server's section as read from the file; the exec server checks
// and completes it when it starts.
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

struct ExecserverConfig {
  std::string Addr;
  std::string TokenResponseSendServerIP;
  std::string JobRemovalPolicy;
  std::string JanitorFileAge;
  std::map<std::string, ExecWaitgroup> Waitgroups;
  std::map<std::string, ExecService> Services;
  std::string TempDir;
  static const fields::RecordType& FieldTable();
};

struct ConfigServices {
  ConfigWebapp Webapp;
  ConfigAPI API;
  ConfigBackend Backend;
  ExecserverConfig Execserver;
  static const fields::RecordType& FieldTable();
};

// Everything below the key "vyro".
struct ConfigVyro {
  ConfigLogger Logger;
  std::string EncryptionKey;
  std::string URLSigningKey;
  ConfigDebug Debug;
  std::string Name;
  ConfigDB DB;
  std::string TempDir;
  ConfigS3 S3;
  std::string Resources;
  ConfigElastic Elastic;
  ConfigExecserver Execserver;
  ConfigPlugin Plugin;
  bool AllowPurge = false;
  std::string ExternalURL;
  ConfigServices Services;

  // derived
  std::optional<boost::urls::url> ExternalURLParsed;
  ElasticClientSettings ElasticParsed;

  static const fields::RecordType& FieldTable();
};

class Config {
 public:
  ConfigVyro Vyro;

  // The configuration file's path as given to LoadConfig.
  const std::string& CfgFile() const { return cfgFile_; }

  // A copy in which every secret reads "***" (see the .cpp for the list) and
  // the DSN is its loggable form. The source is not changed.
  Config RemoveSensitiveInformation() const;

  bool HasDatabase() const { return !Vyro.DB.DSN.empty(); }
  bool HasElastic() const { return !Vyro.Elastic.Addresses.empty(); }
  bool HasAPI() const { return !Vyro.Services.API.Addr.empty(); }
  bool HasBackend() const { return !Vyro.Services.Backend.Addr.empty(); }
  bool HasWebapp() const { return !Vyro.Services.Webapp.Addr.empty(); }
  bool HasExecserver() const { return !Vyro.Services.Execserver.Addr.empty(); }
  // The web application listener without the backend: the process serves
  // only the front end and its proxy.
  bool IsWebOnly() const { return HasWebapp() && !HasBackend(); }

  static const fields::RecordType& FieldTable();

 private:
  friend Config ParseConfig(std::string_view, std::string_view, std::span<const std::string>,
                            std::string_view);
  std::string cfgFile_;
};

// Reads the file at path, applies the environment (variables whose names
// begin with prefix, default "VYRO_") and then the settings ("path=value",
// path below "vyro." with "." separators), fills defaults, resolves paths
// and checks the result. Throws base::Error with the message of the
// failing step; no partial record is returned.
Config LoadConfig(std::string_view path, std::span<const std::string> settings,
                  std::string_view prefix);

// LoadConfig on file content already read; path names the file for the
// path rule and messages.
Config ParseConfig(std::string_view path, std::string_view yaml,
                   std::span<const std::string> settings, std::string_view prefix);

// The record as a JSON document keyed by declared member names (public
// members only), as printed by the configuration dump.
boost::json::value ConfigToJson(const Config& config);

}  // namespace vyro::config
