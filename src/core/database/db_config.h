// database configuration: the section "db" of the start-up configuration
// (driver, data source, pool limits, the data of a new instance) and its
// loggable data source.
//
// Registered with the loader by this header; read with
// cfg.Section(database::kDBSection) on any thread once loading is done.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/config/section.h"
#include "fields/fields.h"

namespace vyro::database {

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
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Bucket", &InitS3Config::Bucket).Conf("bucket"),
                            Field("Endpoint", &InitS3Config::Endpoint).Conf("endpoint"),
                            Field("AccessKey", &InitS3Config::AccessKey).Conf("accesskey"),
                            Field("SecretKey", &InitS3Config::SecretKey).Conf("secretkey"),
                            Field("Region", &InitS3Config::Region).Conf("region"),
                            Field("SSL", &InitS3Config::SSL).Conf("ssl"));
  }
};

struct InitFileConfig {
  std::string Dir;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Dir", &InitFileConfig::Dir).Conf("dir"));
  }
};

struct InitLocationConfig {
  std::optional<InitS3Config> S3;
  std::optional<InitFileConfig> File;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("S3", &InitLocationConfig::S3).Conf("s3"),
                            Field("File", &InitLocationConfig::File).Conf("file"));
  }
};

// One entry of db.init.locations (the map key is the location's name).
struct InitLocation {
  std::string Kind;  // "s3" or "file"
  std::string Prefix;
  InitLocationConfig Config;
  bool AllowPurge = false;
  bool AllowRedirect = false;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Kind", &InitLocation::Kind).Conf("kind"),
        Field("Prefix", &InitLocation::Prefix).Conf("prefix"),
        Field("Config", &InitLocation::Config).Conf("config"),
        Field("AllowPurge", &InitLocation::AllowPurge).Conf("allow_purge"),
        Field("AllowRedirect", &InitLocation::AllowRedirect).Conf("allow_redirect"));
  }
};

struct ConfigDBInit {
  std::string ConfigFile;
  // Base configuration values for a new instance, as read from YAML.
  std::map<std::string, boost::json::value> Config;
  std::map<std::string, InitLocation> Locations;
  std::string RootPassword;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ConfigFile", &ConfigDBInit::ConfigFile).Conf("configFile"),
        Field("Config", &ConfigDBInit::Config).Conf("config"),
        Field("Locations", &ConfigDBInit::Locations).Conf("locations"),
        Field("RootPassword", &ConfigDBInit::RootPassword).Conf("rootPassword"));
  }
};

struct ConfigDB {
  std::string Driver;  // "postgres" or "sqlite3"
  std::string DSN;
  int MaxOpenConns = 0;
  // Negative (the default): as many as the threads of a listener that may
  // hold a connection at once (services.threads), within MaxOpenConns.
  int MaxIdleConns = -1;
  // PostgreSQL: a connection older than this is closed when it comes back
  // (0: never), so that no backend grows for ever.
  int ConnMaxLifetimeSec = 1800;
  ConfigDBInit Init;

  // The data source with every password replaced by "***" (SQLite data
  // sources are file paths and stay unchanged).
  std::string LoggableDSN() const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Driver", &ConfigDB::Driver).Conf("driver"), Field("DSN", &ConfigDB::DSN).Conf("dsn"),
        Field("MaxOpenConns", &ConfigDB::MaxOpenConns).Conf("maxOpenConns"),
        Field("MaxIdleConns", &ConfigDB::MaxIdleConns).Conf("maxIdleConns"),
        Field("ConnMaxLifetimeSec", &ConfigDB::ConnMaxLifetimeSec).Conf("connMaxLifetimeSec"),
        Field("Init", &ConfigDB::Init).Conf("init"));
  }
};

// Resolves the SQLite file and db.init.configFile, which must exist.
void DBDefaults(ConfigDB& db, config::Loading& loading);
// The pool limits against the connections of the workers
// (SetWorkerConnections).
void DBCheck(const config::Config& config);
// The data source in its loggable form, the root password and the secrets
// of the initial locations.
void MaskDB(ConfigDB& db);

extern const config::Section<ConfigDB> kDBSection;

// Whether a database is configured: db.dsn is not empty.
bool HasDatabase(const config::Config& config);

// How many database connections the workers hold at once beside the
// listeners', counted from the sections of the packages that run them.
// DBCheck requires db.maxOpenConns (when set) to leave room for them and
// four more. The program's section list sets it; unset, no worker counts.
using WorkerConnections = int64_t (*)(const config::Config& config);
void SetWorkerConnections(WorkerConnections count);

// The idle connections that Global.DB keeps: db.maxIdleConns, or when that
// is negative the I/O and spare threads of a listener (services.threads,
// sized from the cores), at most db.maxOpenConns when that is set.
int IdleConns(const config::Config& config);

}  // namespace vyro::database
