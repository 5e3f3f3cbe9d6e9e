// backup: database backups — the records of table "backup" with their log
// lines ("backup_log"), the operations that start, list, show, delete and
// download them, their JSON form and errors, and the dump itself: the whole
// database as a gzip-compressed PostgreSQL or SQLite script, or as a ready
// SQLite file, uploaded into the storage location configured for "backups".
//
// Contract: New checks "system.root", stores the record "running" and starts
// the dump as a task (tasks::Go) in a background context of the request's;
// the request does not wait. Load, Get and Delete run in the transaction
// they are handed; the task writes its log lines and its final record
// through the process-wide handle (Global.DB), each committed at once, so
// that a poller of Get sees the log grow. Delete removes the stored file
// only after its transaction committed. Failures are thrown as the typed
// errors below or as base::Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace http {
class ResponseWriter;
}
namespace vyro::database {
class Tx;
enum class Dialect;
}  // namespace vyro::database
namespace vyro::user {
struct User;
}

namespace vyro::backup {

// clang-format off
VYRO_ERR(BackupNotFound, 404, "Backup #{{ .BackupID }} was not found", (BackupID, Int))
VYRO_ERR(DeleteNotSupported, 400,
         "Backup #{{ .BackupID }} is in status {{ .Status }} and cannot be deleted",
         (BackupID, Int), (Status, Text))
VYRO_ERR(FormatNotSupported, 400, "\"Format \"{{ .Format }}\" not supported.\"", (Format, Text))
// clang-format on

using Time = rowsmith::Time;

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusError = "error";

struct NewOpts {
  std::string Format;  // "postgres", "sqlite3" or "sqlite3_db"
  // The requesting user; never written to JSON or to the column.
  std::shared_ptr<const user::User> User;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Format", &NewOpts::Format).Json("format"));
  }
};

struct Stats {
  int64_t Filesize = 0;  // 0 until the dump file is complete
  std::string ContentType;
  std::string Filename;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Filesize", &Stats::Filesize).Json("filesize"),
                            Field("ContentType", &Stats::ContentType).Json("mimetype"),
                            Field("Filename", &Stats::Filename).Json("filename"));
  }
};

struct BackupLog {
  int64_t ID = 0;
  int64_t BackupID = 0;
  Time CreatedAt{};
  std::string Msg;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &BackupLog::ID).Column("id,pk,omitempty"),
                            Field("BackupID", &BackupLog::BackupID).Column("backup_id"),
                            Field("CreatedAt", &BackupLog::CreatedAt).Column("created_at"),
                            Field("Msg", &BackupLog::Msg).Column("msg"));
  }
};

struct LoadOpts {
  int64_t Offset = 0;
  int64_t Limit = 0;  // 0: 100
  int64_t ID = 0;     // > 0: only this backup; never read from JSON

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Offset", &LoadOpts::Offset).Json("offset"),
                            Field("Limit", &LoadOpts::Limit).Json("limit"));
  }
};

class Backup {
 public:
  int64_t ID = 0;
  Time CreatedAt{};
  int64_t CreateUserID = 0;
  std::optional<Time> FinishedAt;
  std::string Status;
  backup::Stats Stats;
  std::optional<int64_t> LocationID;
  std::string LocationKey;
  NewOpts Opts;
  std::vector<BackupLog> Log;  // filled by Get
  // The creating user; filled by New and Load.
  std::shared_ptr<const user::User> CreateUser;

  static constexpr auto Fields() {
    using record::Field;
    using B = Backup;
    return record::Describe(Field("ID", &B::ID).Column("id,pk,omitempty"),
                            Field("CreatedAt", &B::CreatedAt).Column("created_at"),
                            Field("CreateUserID", &B::CreateUserID).Column("create_user_id"),
                            Field("FinishedAt", &B::FinishedAt).Column("finished_at"),
                            Field("Status", &B::Status).Column("status"),
                            Field("Stats", &B::Stats).Column("stats,json"),
                            Field("LocationID", &B::LocationID).Column("location_id"),
                            Field("LocationKey", &B::LocationKey).Column("location_key"),
                            Field("Opts", &B::Opts).Column("opts,json"));
  }

  // Removes a finished backup in the transaction; its stored file goes
  // after the commit (a failure then is only logged). A running one:
  // DeleteNotSupported.
  void Delete(database::Tx& tx) const;
  // Streams the stored file as an attachment: "Backup not found" without
  // one; the location must be connected; a storage answer other than 200
  // fails before any header is written.
  void Download(const global::Context& ctx, http::ResponseWriter& w) const;
  // The JSON form: "id", "created_at", "finished_at", "create_user" (when
  // loaded), "status", "stats", "opts", "log" (when not empty).
  boost::json::object ObjectToApi() const;

  // The dump (dump.cpp), run by New's task: sets the final status, the
  // statistics, the storage fields and the finish time, and stores them.
  // Returns the failure's text, none on success.
  std::optional<std::string> start(const global::Context& ctx);

  // Inside the package: inserts (ID 0) or updates the row through the
  // process-wide handle; logs "saving backup failed" and rethrows.
  void save(const global::Context& ctx);
  // Inside the package: appends one log line through the process-wide
  // handle; a failed insert is logged, not passed on.
  void addLog(const global::Context& ctx, const std::string& text);
};

class BackupList : public base::List<std::shared_ptr<Backup>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  boost::json::array ObjectToApi() const;
};

// Starts a backup of the format for the user (see the contract).
// The right check's error, FormatNotSupported or the insert's failure stop
// it before anything runs; nothing is stored then.
std::shared_ptr<Backup> New(const global::Context& ctx, std::string_view format,
                            std::shared_ptr<const user::User> user);
// One page, newest first, with the creating users; a limit of 0 means 100.
BackupList Load(database::Tx& tx, const LoadOpts& options);
// One backup with its log lines; BackupNotFound for an id without a row
// (and for any id below 1).
std::shared_ptr<Backup> Get(database::Tx& tx, int64_t id);

// Marks backups left "running" whose newest log line (or creation, without
// one) is older than an hour as "error", with the log line "Error: backup
// stopped without finishing": a run ended by a server stop. Fresh ones may
// belong to another server process on the same database and stay as they
// are. Writes through the process-wide handle; failures are logged.
void FailAbandoned(const global::Context& ctx);

// The file name: "vyro-backup-<format>-<name>-<YYYY-MM-DD HH:MM><suffix>"
// with the creation time in UTC.
std::string BackupFilename(std::string_view format, std::string_view instanceName, Time created);

// One entry of the dump's table list, in dump order.
struct BackupTable {
  std::string_view TableName;
  int64_t PageSize = 0;  // 0: the whole table in one statement
  std::string_view KeyColumn;
  bool SerialID = false;
};
const std::vector<BackupTable>& BackupTables();
// The tables of the set-up script that are not dumped.
const std::vector<std::string_view>& UndumpedTables();

// How the dump writes one column value: SQL literal for the dialect;
// boolColumn for a column declared BOOLEAN (an integer of SQLite is then
// written TRUE or FALSE). Throws "Unsupported type in database <type>" for
// a list value.
void AppendLiteral(std::string& out, const rowsmith::Value& v, database::Dialect dialect,
                   bool boolColumn);

}  // namespace vyro::backup
