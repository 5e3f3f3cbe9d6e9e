/*
 * Reads and writes the key/value rows of the instance record and tracks the cache id in the
 * process. The key updates pass through one upsert in setConfig, while the cache id has its own
 * increment statement, since its new value depends on the stored one. Load turns the rows back
 * into a Config and derives the index names last. Cache ids read from the database end up in one
 * process-wide atomic, at once for plain reads and after the commit for increments made inside a
 * transaction. GoUpdateCacheID repeats that read on a timer, which is how a process learns of
 * increments made by others.
 */
#include "db/systemconfig/systemconfig.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/db.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/index_versions_lock.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

namespace vyro::systemconfig {

namespace {

// These strings are the primary keys of stored rows. After a rename, Load would treat the existing
// row as unknown and leave its field at the default.
constexpr const char* kSchemaVersion = "DB_SCHEMA_VERSION";
constexpr const char* kUUID = "DB_UUID";
constexpr const char* kCacheID = "DB_CACHE_ID";
constexpr const char* kIndexVersions = "INDEX_VERSIONS";
constexpr const char* kBucketName = "BUCKET_NAME";
constexpr const char* kGlobalStatus = "GLOBAL_STATUS";

using configKey = std::string;

// One row of the table.
struct configValue {
  configKey Key;
  std::string Value;
  // Selected by Load along with the other columns but not carried into Config.
  rowsmith::Time CreatedAt{};
  rowsmith::Time UpdatedAt{};
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Key", &configValue::Key).Column("key,pk"),
        record::Field("Value", &configValue::Value).Column("value"),
        record::Field("CreatedAt", &configValue::CreatedAt).Column("created_at"),
        record::Field("UpdatedAt", &configValue::UpdatedAt).Column("updated_at"));
  }
};

// Written only through storeCacheID, so each change of the value passes its trace message.
std::atomic<int64_t> currentCacheID{0};

// Cuts the fraction of a second off, so 12:00:05.900 is stored as 12:00:05.
rowsmith::Time NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
}

// TryParseInt returns something truthy on failure, hence the condition that reads the wrong way
// round.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (base::TryParseInt(s, v)) return std::nullopt;
  return v;
}

// The member names must match those in DecodeVersions, otherwise written versions would read back
// as their defaults.
boost::json::object VersionsJson(const IndexVersions& v) {
  boost::json::object o;
  o["BaseRead"] = v.BaseRead;
  o["BaseWrite"] = v.BaseWrite;
  o["ObjectRead"] = v.ObjectRead;
  o["ObjectWrite"] = v.ObjectWrite;
  return o;
}

// Lenient on purpose of loading: text that is no JSON object leaves v untouched, and a missing or
// non-integer member keeps the value it had. Load passes zeroed versions, so "{}" gives four zeros
// and {"BaseRead":2} gives 2, 0, 0, 0.
void DecodeVersions(std::string_view text, IndexVersions& v) {
  boost::json::value doc;
  try {
    doc = json::ParseStrict(text);
  } catch (const std::exception&) {
    return;
  }
  const boost::json::object* o = doc.if_object();
  if (o == nullptr) return;
  auto member = [o](const char* name, int64_t& out) {
    if (const boost::json::value* m = o->if_contains(name)) {
      // The parser may hold a whole number as signed or unsigned, so both kinds are accepted; a
      // string or a fraction matches neither and is ignored.
      if (m->is_int64()) out = m->as_int64();
      if (m->is_uint64()) out = static_cast<int64_t>(m->as_uint64());
    }
  };
  member("BaseRead", v.BaseRead);
  member("BaseWrite", v.BaseWrite);
  member("ObjectRead", v.ObjectRead);
  member("ObjectWrite", v.ObjectWrite);
}

// Inserts the row or, if the key exists, replaces value and updated_at; created_at is left out of
// the conflict branch and so keeps the time of the first insert.
void setConfig(database::Tx& tx, std::string_view key, const std::string& value) {
  const global::Context& ctx = tx.Ctx();
  const rowsmith::Time now = NowSeconds();
  try {
    tx.Exec(
        "INSERT INTO \"systemconfig\" (\"key\", \"value\", \"created_at\", \"updated_at\") "
        "VALUES (?, ?, ?, ?) ON CONFLICT (\"key\") DO UPDATE SET \"value\" = EXCLUDED.\"value\", "
        "\"updated_at\" = EXCLUDED.\"updated_at\"",
        {std::string(key), value, now, now});
  } catch (const base::Panic&) {
    // Caught ahead of std::exception so that a programming fault passes through unchanged, without
    // being logged and wrapped as a failed update.
    throw;
  } catch (const std::exception& e) {
    const std::string text = "Update system config key " + base::Quote(key) + " with value " +
                             base::Quote(value) + " failed";
    global::Log(ctx).Error().Err(e).Msg(text);
    throw base::Wrap(e, text);
  }
}

// Puts the caller's text in front of a failure, so that the message names the operation first and
// the key and value after it.
void update(database::Tx& tx, const char* key, const std::string& value, const std::string& wrap) {
  base::WithContext(wrap, [&] { setConfig(tx, key, value); });
}

// Runs after the update it announces. Ordinary failures end here, while base::Panic still reaches
// the caller.
void incAfterUpdate(database::Tx& tx) {
  try {
    IncCacheIDWithTX(tx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // Logged by the increment; the update itself is stored.
  }
}

// Makes id the process's current cache id.
void storeCacheID(const global::Context& ctx, int64_t id) {
  // The exchange returns exactly the value it replaced, so the message stays right when several
  // threads store at once. Ids are not compared for order: the last store wins, even if its id is
  // lower.
  const int64_t old = currentCacheID.exchange(id);
  if (old != id) global::Log(ctx).Trace().Msgf("Updated CacheID from %d to %d", old, id);
}

// The stored cache id as the transaction sees it.
int64_t readCacheID(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  // Ends a read on a finished context with a fixed message before any statement is sent.
  if (ctx.Done()) throw base::Error("getCacheID: Context done");
  std::string text;
  base::WithContext("Cache ID get failed", [&] {
    text =
        tx.Get<std::string>("SELECT \"value\" FROM \"systemconfig\" WHERE \"key\" = ?", {kCacheID})
            .value_or("0");
  });
  // The value column is text. Unlike Load, which turns a bad number into 0, this throws, so the
  // process keeps its current id instead of falling back to 0.
  std::optional<int64_t> id = ParseInt(text);
  if (!id) {
    throw base::Wrap(base::Error("invalid integer " + base::Quote(text)), "Cache ID get failed");
  }
  return *id;
}

// Stores the id only after a successful read; if readCacheID throws, the current id stays as it
// was.
int64_t getCacheID(database::Tx tx) {
  const int64_t id = readCacheID(tx);
  storeCacheID(tx.Ctx(), id);
  return id;
}

// Go's Sscanf(text, "%d@%s", &id, &instance).
struct ScanError : base::ErrorBase<ScanError> {
  using ErrorBase::ErrorBase;
};

// Scans an optional sign and digits, then "@", then a word up to the next white space; whatever
// follows the word is ignored. "-3@local trailing" gives id -3 and instance "local". The id is
// assigned before "@" is checked, so a caller must not use it after an exception.
void ScanGlobalId(std::string_view text, int64_t& id, std::string& instance) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  };
  skipSpace();
  if (i >= text.size()) throw ScanError("unexpected EOF");
  size_t start = i;
  if (text[i] == '+' || text[i] == '-') ++i;
  size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // Reached with no digit after the optional sign, as in "abc@local" or "-@local".
  if (i == digits) throw ScanError("expected integer");
  std::string_view number = text.substr(start, i - start);
  // Only the plus sign is dropped; a minus sign belongs to the number handed to ParseInt.
  if (number.front() == '+') number.remove_prefix(1);
  auto parsed = ParseInt(number);
  // The token is known to be digits with at most a minus sign, so a failure here means that it
  // does not fit int64_t, as with 9223372036854775808.
  if (!parsed) throw ScanError("integer overflow on token " + std::string(number));
  id = *parsed;
  // "12" ends here, while "12#local" goes on to the format error below.
  if (i >= text.size()) throw ScanError("unexpected EOF");
  if (text[i] != '@') throw ScanError("input does not match format");
  ++i;
  skipSpace();
  start = i;
  while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // An instance must have at least one character, so "12@" is rejected and callers never get an
  // empty instance.
  if (i == start) throw ScanError("unexpected EOF");
  instance = std::string(text.substr(start, i - start));
}

}  // namespace

// The match is case-sensitive. The result refers to a member of this object, so it must not
// outlive it.
const std::string& IndexNames::ByName(std::string_view role) const {
  if (role == "BaseRead") return BaseRead;
  if (role == "BaseWrite") return BaseWrite;
  if (role == "ObjectRead") return ObjectRead;
  if (role == "ObjectWrite") return ObjectWrite;
  throw base::Panic(std::string(role) + " unsupported");
}

// The names are a snapshot: after a change of UUID or IndexVersions this must run again, or they
// still point at the old indexes. Equal read and write versions give equal names; during a switch
// from 1 to 2 the base pair ends in "-base-1" and "-base-2".
void Config::CompileIndexNames() {
  const std::string prefix = global::G().Config.Vyro.Name + "-" + UUID;
  IndexNames.BaseRead = prefix + "-base-" + std::to_string(IndexVersions.BaseRead);
  IndexNames.BaseWrite = prefix + "-base-" + std::to_string(IndexVersions.BaseWrite);
  IndexNames.ObjectRead = prefix + "-object-" + std::to_string(IndexVersions.ObjectRead);
  IndexNames.ObjectWrite = prefix + "-object-" + std::to_string(IndexVersions.ObjectWrite);
}

// Builds a new map on each call, ordered by key. The versions appear as a nested object, and the
// derived index names are left out.
std::map<std::string, boost::json::value> Config::Iter() const {
  return {
      {kSchemaVersion, SchemaVersion},
      {kUUID, boost::json::value(UUID)},
      {kCacheID, CacheID},
      {kIndexVersions, VersionsJson(IndexVersions)},
      {kBucketName, boost::json::value(BucketName)},
      {kGlobalStatus, boost::json::value(GlobalStatus)},
  };
}

int64_t Config::ParseSystemObjectId(std::string_view globalObjectId) const {
  int64_t id = 0;
  std::string instance;
  ScanGlobalId(globalObjectId, id, instance);
  // The scanner never returns an empty instance, so a record without a UUID accepts only "local".
  if (instance == "local" || instance == UUID) return id;
  throw base::Error("non-local instance: " + base::Quote(instance) +
                    ". expected: " + base::Quote(UUID));
}

global::Context Config::Context(const global::Context& ctx) const {
  return ctx.WithValue(kSystemConfigKey, *this);
}

std::optional<Config> FromContext(const global::Context& ctx) {
  // Find gives a pointer to the value in the context; copying it frees the caller from the
  // context's lifetime.
  if (const Config* c = ctx.Find(kSystemConfigKey)) return *c;
  return std::nullopt;
}

void Load(database::Tx tx, Config& dest) {
  const global::Context& ctx = tx.Ctx();
  std::vector<configValue> rows;
  try {
    tx.Query(rows,
             "SELECT \"key\", \"value\", \"created_at\", \"updated_at\" FROM "
             "\"systemconfig\"");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Cleared before the throw, so that a caller who catches the error does not go on with values
    // from an earlier load.
    dest = Config();
    throw base::Wrap(e, "Unable to load systemconfig");
  }
  // Filled apart from dest, which therefore never shows a half-read record.
  Config c;
  for (const configValue& row : rows) {
    if (row.Key == kUUID) {
      c.UUID = row.Value;
    } else if (row.Key == kBucketName) {
      c.BucketName = row.Value;
    } else if (row.Key == kGlobalStatus) {
      c.GlobalStatus = row.Value;
    } else if (row.Key == kCacheID) {
      c.CacheID = ParseInt(row.Value).value_or(0);
    } else if (row.Key == kSchemaVersion) {
      c.SchemaVersion = ParseInt(row.Value).value_or(0);
    } else if (row.Key == kIndexVersions) {
      DecodeVersions(row.Value, c.IndexVersions);
    } else if (row.Key == kOAuth2SigningKeys) {
      // the OAuth2 server's
    } else {
      // A row with an unfamiliar key must not keep the record from loading.
      global::Log(ctx).Warn().Msgf("Unknown systemconfig %q: skipping", row.Key);
    }
  }
  // Has to follow the loop: the names need both UUID and versions, and the query sets no row
  // order.
  c.CompileIndexNames();
  dest = std::move(c);
}

bool HasSystemConfig(database::Tx tx) {
  // The table's existence is asked first: a failing statement would spoil a
  // PostgreSQL transaction that the caller may still need.
  try {
    int64_t tables = 0;
    // The PostgreSQL query is limited to the current schema, so a table of the same name in
    // another schema does not count.
    tx.Query(tables, tx.Dialect() == database::Dialect::kPostgres
                         ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = "
                           "'systemconfig' AND table_schema = current_schema()"
                         : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                           "'systemconfig'");
    if (tables == 0) return false;
    int64_t rows = 0;
    tx.Query(rows, "SELECT COUNT(*) FROM \"systemconfig\"");
    return rows > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Leaves the cache id alone, as do the UUID and bucket name updates.
void UpdateSchemaVersion(database::Tx& tx, int64_t version) {
  update(tx, kSchemaVersion, std::to_string(version), std::string("update ") + kSchemaVersion);
}

void UpdateUUID(database::Tx& tx, const std::string& uuid) {
  update(tx, kUUID, uuid, std::string("update ") + kUUID);
}

void UpdateBucketName(database::Tx& tx, const std::string& name) {
  update(tx, kBucketName, name, std::string("update ") + kBucketName);
}

void UpdateGlobalStatus(database::Tx& tx, const Status& status) {
  update(tx, kGlobalStatus, status, std::string("update ") + kGlobalStatus);
  incAfterUpdate(tx);
}

// Replaces all four versions as one value. A caller that changes just one should start from what
// LockIndexVersions returned, or it writes back old values for the others.
void UpdateIndexVersions(database::Tx& tx, const systemconfig::IndexVersions& versions) {
  update(tx, kIndexVersions, json::Write(VersionsJson(versions)), "SetIndexVersions");
  incAfterUpdate(tx);
}

// The conflict branch sets the value to itself: nothing changes, yet the update locks the row in
// PostgreSQL, which DO NOTHING would not do for an existing row.
IndexVersions LockIndexVersions(database::Tx& tx) {
  const rowsmith::Time now = NowSeconds();
  base::WithContext("Lock index versions failed", [&] {
    tx.Exec(
        "INSERT INTO \"systemconfig\" (\"key\", \"value\", \"created_at\", \"updated_at\") "
        "VALUES (?, ?, ?, ?) ON CONFLICT (\"key\") DO UPDATE SET \"value\" = "
        "\"systemconfig\".\"value\"",
        {std::string(kIndexVersions), json::Write(VersionsJson(IndexVersions{})), now, now});
  });
  Config sc;
  // Must come after the upsert: versions read before the lock was granted could already have been
  // replaced by its previous holder.
  Load(tx, sc);
  return sc.IndexVersions;
}

int64_t IncCacheIDWithTX(database::Tx tx) {
  const rowsmith::Time now = NowSeconds();
  // The id is stored as text. PostgreSQL needs explicit casts to add to it, while SQLite converts
  // the operand itself; either way "7" becomes 8. Adding inside the statement keeps two processes
  // from both computing 8 from the same 7.
  const char* increment = tx.Dialect() == database::Dialect::kPostgres
                              ? "(\"systemconfig\".\"value\"::bigint + 1)::text"
                              : "\"systemconfig\".\"value\" + 1";
  try {
    tx.Exec(std::string("INSERT INTO \"systemconfig\" (\"key\", \"value\", \"created_at\", "
                        "\"updated_at\") VALUES (?, '1', ?, ?) ON CONFLICT (\"key\") DO "
                        "UPDATE SET \"value\" = ") +
                increment + ", \"updated_at\" = EXCLUDED.\"updated_at\"",
            {kCacheID, now, now});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::G().Logger.Error().Err(e).Msg("Update system config 'DB_CACHE_ID' failed");
    throw base::Wrap(e, "Update system config 'DB_CACHE_ID' failed");
  }
  // Read through the same tx, so that inside a transaction it sees the increment that is not yet
  // committed.
  const int64_t id = readCacheID(tx);
  // Inside a transaction the process takes the new id once it is committed:
  // until then other connections still read the old one, and a reader that
  // stored it over an early new one would leave the change unseen until the
  // next poll (while the change, an index switch say, is already in force).
  if (tx.Handle().ActiveTX()) {
    // Captures the context and id by value, because the hook runs later than this call. After a
    // rollback it does not run, and the process keeps its old id.
    tx.AfterCommit([ctx = tx.Ctx(), id] { storeCacheID(ctx, id); });
  } else {
    storeCacheID(tx.Ctx(), id);
  }
  return id;
}

void IncCacheID() {
  if (!global::G().DB) {
    global::G().Logger.Error().Msg("IncCacheID: no database connected");
    return;
  }
  try {
    // Uses a fresh context, so the increment carries no transaction and storeCacheID runs at once.
    IncCacheIDWithTX(database::Tx(global::Context(), global::G().DB));
  } catch (const std::exception&) {
    // Logged by the increment. A hook must not fail the commit it follows.
  }
}

int64_t GetCacheID(const global::Context& ctx) {
  auto [timed, cancel] = ctx.WithTimeout(std::chrono::seconds(10));
  // Calls the cancel function on every way out, including an exception from the read.
  struct Release {
    global::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  // A missing database counts as a programming fault here, whereas IncCacheID only logs it.
  if (!global::G().DB) throw base::Panic("No database connected");
  return getCacheID(database::Tx(timed, global::G().DB));
}

int64_t CurrentCacheID() { return currentCacheID.load(); }

// The first pass runs at once, before any wait. Destroying the returned thread object also
// requests the stop and joins.
std::jthread GoUpdateCacheID(const global::Context& ctx, std::chrono::milliseconds interval) {
  return std::jthread([ctx, interval](std::stop_token stop) {
    // The server's cancellation ends the wait at once.
    std::stop_source wake;
    // The wait takes a single token, so both stop requests are funnelled into wake. A request made
    // before this point still counts, since the callback then runs during its construction.
    std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
    std::stop_callback onCancel(ctx.StopToken(), [&wake] { wake.request_stop(); });
    std::mutex mu;
    std::condition_variable_any cv;
    while (!wake.stop_requested() && !ctx.Done()) {
      // A pass that fails in any way is logged by the guard; the next pass
      // follows after the interval all the same.
      base::Recover([&] {
        const auto& db = global::G().DB;
        // Without an open database the pass is skipped quietly and tried again after the interval.
        if (!db || db->IsClosed()) return;
        database::ExecReadTX(ctx, [&](database::Tx& tx) {
          try {
            getCacheID(tx);
          } catch (const base::Panic&) {
            throw;
          } catch (const std::exception& e) {
            global::Log(ctx).Error().Err(e).Msg("Updated CacheID");
          }
        });
      });
      std::unique_lock lock(mu);
      // The predicate is constantly false, so a spurious wake-up does not shorten the interval;
      // only the time-out or a stop request ends the wait.
      cv.wait_for(lock, wake.get_token(), interval, [] { return false; });
    }
  });
}

}  // namespace vyro::systemconfig
