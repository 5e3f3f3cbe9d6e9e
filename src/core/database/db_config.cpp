/*
 * Fills in, checks and masks the "db" section, and answers what the pools need to know about it.
 * DBDefaults, DBCheck and MaskDB are not called from here: kDBSection at the end hands them to the
 * loader as hooks. DBCheck reads a process-wide counting function, so SetWorkerConnections has to
 * run before the check, or the workers count as zero.
 */
#include "core/database/db_config.h"

#include "core/config/secrets.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/config.h"
#include "core/config/section_json.h"
#include "core/config/sections.h"
#include "http/engine/server.h"

namespace vyro::database {

std::string ConfigDB::LoggableDSN() const {
  if (Driver == "sqlite3") return DSN;
  // Other drivers than postgres cannot be opened, but their data source may
  // still hold a password: mask it the same way.
  return config::MaskDSN(DSN);
}

namespace {
std::atomic<WorkerConnections> gWorkerConnections{nullptr};
}  // namespace

void SetWorkerConnections(WorkerConnections count) { gWorkerConnections.store(count); }

void DBDefaults(ConfigDB& db, config::Loading& loading) {
  if (db.Driver == "sqlite3") {
    // Without a "?", q is npos and substr(0, q) takes the whole string. Only the path part is
    // resolved; "v.db?" ends up as the file alone, its empty query dropped.
    const size_t q = db.DSN.find('?');
    const std::string file = loading.ResolvePath(db.DSN.substr(0, q), {{"DSN"}});
    const std::string query = q == std::string::npos ? "" : db.DSN.substr(q + 1);
    db.DSN = query.empty() ? file : file + "?" + query;
  }
  std::string& baseConfig = db.Init.ConfigFile;
  if (!baseConfig.empty()) {
    baseConfig = loading.ResolvePath(baseConfig, {{"Init"}, {"ConfigFile"}});
    // With the error_code overload a path that cannot be examined counts as not found instead of
    // throwing a filesystem error.
    std::error_code ec;
    if (!std::filesystem::exists(baseConfig, ec)) {
      throw base::Error(base::Sprintf("vyro.db.baseConfig %q not found", baseConfig));
    }
  }
}

void DBCheck(const config::Config& config) {
  const ConfigDB& db = config.Section(kDBSection);
  if (HasDatabase(config) && db.MaxOpenConns > 0) {
    const WorkerConnections workers = gWorkerConnections.load();
    // With 6 worker connections the least accepted limit is 10. A limit of 0 skips this whole
    // block.
    const int64_t required = (workers != nullptr ? workers(config) : 0) + 4;
    if (db.MaxOpenConns < required) {
      throw base::Error(
          base::Sprintf("Config: vyro.db.maxOpenConns (%d) must be at least %d or 0 (unlimited)",
                        db.MaxOpenConns, required));
    }
    // The default of -1 passes, being below any positive limit.
    if (db.MaxIdleConns > db.MaxOpenConns) {
      throw base::Error(base::Sprintf(
          "Config: vyro.db.maxIdleConns (%d) must not be bigger than vyro.db.maxOpenConns (%d)",
          db.MaxIdleConns, db.MaxOpenConns));
    }
  }
  // Stands outside the block above, so it also holds with an unlimited pool.
  if (db.ConnMaxLifetimeSec < 0) {
    throw base::Error(
        base::Sprintf("Config: vyro.db.connMaxLifetimeSec (%d) must not be negative (0: unlimited)",
                      db.ConnMaxLifetimeSec));
  }
}

// Overwrites the section in place: a masked PostgreSQL data source no longer holds the password
// needed to connect.
void MaskDB(ConfigDB& db) {
  config::MaskSecret(db.Init.RootPassword);
  db.DSN = db.LoggableDSN();
  for (auto& [key, value] : db.Init.Config) {
    // A null secret stays null, which shows that none was set.
    if (config::IsSecretKey(key) && !value.is_null()) {
      value = "***";
    } else {
      config::MaskSecretMembers(value);
    }
  }
  for (auto& [name, loc] : db.Init.Locations) {
    if (!loc.Config.S3) continue;
    InitS3Config& s3 = *loc.Config.S3;
    s3.Endpoint = config::MaskURLPassword(s3.Endpoint);
    // An encrypted secret shows as stars whatever SecretKey holds, and the encrypted text is
    // dropped as well.
    if (!s3.SecretKeyEncrypted.empty()) {
      s3.SecretKey = "*****";
      s3.SecretKeyEncrypted.clear();
    } else {
      config::MaskSecret(s3.SecretKey);
    }
  }
}

bool HasDatabase(const config::Config& config) { return !config.Section(kDBSection).DSN.empty(); }

int IdleConns(const config::Config& config) {
  const ConfigDB& db = config.Section(kDBSection);
  // An explicit 0 is returned as 0; only a negative value is derived from the threads.
  if (db.MaxIdleConns >= 0) return db.MaxIdleConns;
  const config::ConfigThreads& t = config.Section(config::kThreadsSection);
  http::engine::Options listener;
  listener.IoThreads = t.IO;
  listener.Workers = t.Workers;
  const http::engine::ThreadCounts n = http::engine::ThreadsOf(listener);
  const int idle = n.io + n.workers;
  // With 4 I/O threads and 16 workers idle is 20; maxOpenConns 12 lowers it to 12, and 0 leaves it
  // at 20.
  return db.MaxOpenConns > 0 ? std::min(idle, db.MaxOpenConns) : idle;
}

// The sections that the header declares.
const config::Section<ConfigDB> kDBSection{
    "DB", "db", {.Defaults = &DBDefaults, .Check = &DBCheck, .Mask = &MaskDB}};

}  // namespace vyro::database

// The JSON form of the sections that the header declares.
template boost::json::value vyro::config::SectionJson<vyro::database::ConfigDB>(const void*);
