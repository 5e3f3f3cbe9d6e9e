// database configuration: the section "db" of the start-up configuration
// (driver, data source, pool limits, the data of a new instance) and its
// loggable data source.
//
// Registered with the loader by this header; read with
// cfg.Section(database::kDBSection) on any thread once loading is done.
#pragma once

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

// Resolves the SQLite file and db.init.configFile, which must exist.
void DBDefaults(ConfigDB& db, config::Loading& loading);
// The pool limits against the workers of the other sections, and the
// search index's need of a database.
void DBCheck(const config::Config& config);
// The data source in its loggable form, the root password and the secrets
// of the initial locations.
void MaskDB(ConfigDB& db);

inline const config::Section<ConfigDB> kDBSection{
    "DB", "db", {.Defaults = &DBDefaults, .Check = &DBCheck, .Mask = &MaskDB}};

// Whether a database is configured: db.dsn is not empty.
bool HasDatabase(const config::Config& config);

}  // namespace vyro::database
