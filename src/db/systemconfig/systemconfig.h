// systemconfig: the instance record that every server process sharing one
// database agrees on (schema version, instance UUID, cache id, search index
// versions, bucket name, global status), kept as key/value rows of table
// "systemconfig"; the search index names derived from it; and the cache id,
// the instance-wide change counter that tells processes to rebuild their
// per-request cache.
//
// Contract: Config is a value record; each holder has its own copy.
// Config.CacheID is the cache id read together with the record, in the same
// transaction as the record: a cache built from data loaded there keeps
// this id as the id of its data, never the process's current id, which may
// already be newer than what the cache holds. The update operations write
// through the caller's transaction (the caller's write transaction). The
// current cache id of the process is an atomic, read by any thread without
// a lock; every read of the stored id (getCacheID, the refresher,
// IncCacheIDWithTX) stores what it read there.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/fwd.hpp>

#include "core/database/tx.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"

namespace vyro::systemconfig {

// The row of the OAuth2 server's ID-token signing keys (kept by package
// oauth; the record here skips it).
inline constexpr std::string_view kOAuth2SigningKeys = "OAUTH2_SIGNING_KEYS";

// The instance's global status: "" (none), "purge" or "reindex"; the server
// status logic also uses "startup", "busy" and "ready".
using Status = std::string;
inline constexpr std::string_view kStatusPurge = "purge";
inline constexpr std::string_view kStatusReindex = "reindex";

struct IndexVersions {
  int64_t BaseRead = 0;
  int64_t BaseWrite = 0;
  int64_t ObjectRead = 0;
  int64_t ObjectWrite = 0;
  bool operator==(const IndexVersions&) const = default;
};

struct IndexNames {
  std::string BaseRead;
  std::string BaseWrite;
  std::string ObjectRead;
  std::string ObjectWrite;

  // The name of the role "BaseRead", "BaseWrite", "ObjectRead" or
  // "ObjectWrite"; any other role is a programming fault (base::Panic
  // "<role> unsupported").
  const std::string& ByName(std::string_view role) const;
};

class Config {
 public:
  int64_t SchemaVersion = 0;
  std::string UUID;
  int64_t CacheID = 0;
  systemconfig::IndexVersions IndexVersions;
  systemconfig::IndexNames IndexNames;  // derived, never stored
  std::string BucketName;
  Status GlobalStatus;

  // Fills IndexNames: the configured instance name, "-", UUID, then
  // "-base-" or "-object-" and the version.
  void CompileIndexNames();
  // The six stored keys with typed values (for displays).
  std::map<std::string, boost::json::value> Iter() const;
  // The object id of a global object id "<id>@<instance>", where the
  // instance is "local" or this record's UUID. Throws the scanner's error
  // ("expected integer", "unexpected EOF", "input does not match format")
  // or "non-local instance: \"x\". expected: \"<UUID>\"".
  int64_t ParseSystemObjectId(std::string_view globalObjectId) const;
  // A derived context holding a copy of the record.
  global::Context Context(const global::Context& ctx) const;
};

// The context key of the instance record.
inline const global::Key<Config> kSystemConfigKey{"SystemConfig"};

// A copy of the record in the context, or none.
std::optional<Config> FromContext(const global::Context& ctx);

// Reads all rows through db into a fresh record (index names compiled) and
// stores it in dest. On failure dest holds an empty record and "Unable to
// load systemconfig: ..." is thrown. Unknown keys are logged and skipped;
// values that do not parse give 0.
void Load(database::Tx tx, Config& dest);

// Whether the table exists and holds a row. Never throws.
bool HasSystemConfig(database::Tx tx);

// Store one key through the caller's transaction. Failures: "update <KEY>:
// Update system config key ... failed: ..." (UpdateIndexVersions:
// "SetIndexVersions: ..."). UpdateGlobalStatus and UpdateIndexVersions then
// increment the cache id in the same transaction; a failed increment is
// logged and does not fail them.
void UpdateSchemaVersion(database::Tx& tx, int64_t version);
void UpdateUUID(database::Tx& tx, const std::string& uuid);
void UpdateBucketName(database::Tx& tx, const std::string& name);
void UpdateGlobalStatus(database::Tx& tx, const Status& status);
void UpdateIndexVersions(database::Tx& tx, const systemconfig::IndexVersions& versions);

// Increments the stored cache id through db in one statement (the row is
// created with 1) and returns the value then stored (inside a transaction:
// the uncommitted value). Throws "Update system config 'DB_CACHE_ID' failed:
// ...".
int64_t IncCacheIDWithTX(database::Tx tx);
// The same through Global.DB outside any transaction; failures are logged
// only. Fits an after-commit hook.
void IncCacheID();

// The stored cache id through Global.DB, with a 10 s time-out; a missing row
// is 0. Throws "getCacheID: Context done" or "Cache ID get failed: ...".
int64_t GetCacheID(const global::Context& ctx);
// The process's current cache id (0 until the first read).
int64_t CurrentCacheID();

// Starts the refresher: every interval it reads the stored cache id in a
// read transaction on ctx. A failing pass is logged and the next pass
// follows after the interval. It ends when ctx is cancelled (or ends) or
// the returned thread is asked to stop; the thread's owner joins it.
std::jthread GoUpdateCacheID(const global::Context& ctx, std::chrono::milliseconds interval);

}  // namespace vyro::systemconfig
