/*
 * Creates database backups in the background, keeps their rows and log lines, and lists, serves
 * and deletes them. New commits a row with status running and hands a separate copy to a
 * background task, which runs Backup::start and records the outcome as an event. Rows and log
 * lines of a run are written through the global handle, so they outlast a rollback of the request.
 * Load and Get read them back, while Delete and Download also reach the stored object through its
 * location. FailAbandoned closes rows that still say running but have logged nothing for an hour.
 */
#include "api/backup/backup.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "api/user/who_user.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/tasks/tasks.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "http/client/httpclient.h"
#include "http/headers.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "storage/location.h"

namespace vyro::backup {
namespace {

using Clock = std::chrono::system_clock;
// Measured from the newest log line, not from the start, so a long run stays alive as long as it
// keeps logging.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

Time Now() { return Clock::now(); }

// The process-wide handle, outside any request transaction: each statement
// commits at once.
database::Tx Global(const global::Context& ctx) {
  return database::Tx(global::Context().WithValuesOf(ctx), global::G().DB);
}

std::string TimeText(Time t) { return base::FormatRfc3339(t); }

struct FormatInfo {
  std::string_view format, contentType, suffix;
};
// New accepts exactly these names. The views point at string literals, so they stay valid for the
// whole run of the program.
constexpr std::array<FormatInfo, 3> kFormats{{
    {"postgres", "application/gzip", ".sql.gz"},
    {"sqlite3", "application/gzip", ".sql.gz"},
    {"sqlite3_db", "application/vnd.sqlite3; charset=binary", ".db"},
}};

// The match is exact and case-sensitive. Null means unknown: New refuses such a format, and
// BackupFilename leaves the suffix out.
const FormatInfo* FindFormat(std::string_view format) {
  for (const FormatInfo& f : kFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

// A null failure means success; otherwise its text goes into the event as "Error" and the type
// becomes BACKUP_FAILED.
void RecordEvent(const global::Context& ctx, const Backup& b, Time started,
                 const std::string* failure) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = failure == nullptr ? event::BACKUP_DONE : event::BACKUP_FAILED;
  ev->Basetype = "backup";
  const std::time_t secs = Clock::to_time_t(std::chrono::time_point_cast<Clock::duration>(started));
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would use a buffer shared between threads; this runs
  // on a background task. The result is UTC.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  event::Info info{
      {"Elapsed", boost::json::value(base::DurationString(Now() - started))},
      {"Started", boost::json::value(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                 tm.tm_hour, tm.tm_min, tm.tm_sec))},
      {"BackupOpts", boost::json::object{{"format", b.Opts.Format}}},
  };
  if (failure != nullptr) info.Set("Error", boost::json::value(*failure));
  ev->AddInfo(info);
  ev->SaveWithTX(ctx);
}

// The background task of New.
void Run(const global::Context& ctx, std::shared_ptr<Backup> b) {
  base::Recover([&] {
    // Cut to whole seconds, so the elapsed time in the event can be up to a second too long: a run
    // from 10:00:05.9 to 10:00:07.1 counts from 10:00:05 and gives 2.1s.
    const Time started = std::chrono::floor<std::chrono::seconds>(Now());
    global::Log(ctx).Info().Msg(
        base::Sprintf("Backup #%d started. Opts {Format:%q}", b->ID, b->Opts.Format));
    // start reports an ordinary failure as text and success as an empty optional.
    const std::optional<std::string> failure = b->start(ctx);
    if (!failure) {
      RecordEvent(ctx, *b, started, nullptr);
      global::Log(ctx).Info().Msg(base::Sprintf("Backup #%d done", b->ID));
      return;
    }
    RecordEvent(ctx, *b, started, &*failure);
    global::Log(ctx).Error().Str("error", *failure).Msg(base::Sprintf("Backup #%d failed", b->ID));
  });
}

}  // namespace

// The time is in UTC and to the minute: format "sqlite3", instance "demo" and 2024-03-05 07:09:30
// give "vyro-backup-sqlite3-demo-2024-03-05 07:09.sql.gz". Two backups of one format within a
// minute share the name, so use the id to tell them apart.
std::string BackupFilename(std::string_view format, std::string_view instanceName, Time created) {
  const std::time_t secs = Clock::to_time_t(std::chrono::time_point_cast<Clock::duration>(created));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const FormatInfo* f = FindFormat(format);
  return fmt::format("vyro-backup-{}-{}-{:04}-{:02}-{:02} {:02}:{:02}{}", format, instanceName,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     f != nullptr ? f->suffix : "");
}

// ID 0 marks a record without a row and selects the insert; any other ID updates that row. Errors
// are logged and passed on, so the caller must not go on as if the row were stored.
void Backup::save(const global::Context& ctx) {
  try {
    database::Tx tx = Global(ctx);
    if (ID == 0) {
      tx.Insert("backup", *this);
    } else {
      tx.Update("backup", *this);
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("saving backup failed");
    throw;
  }
}

// Needs a saved backup, since the line refers to it by ID. A failure to store the line is only
// logged, so a lost log entry does not end the backup. FailAbandoned reads these rows as the sign
// that a run is alive.
void Backup::addLog(const global::Context& ctx, const std::string& text) {
  global::Log(ctx).Debug().Msg(text);
  BackupLog line{.ID = 0, .BackupID = ID, .CreatedAt = Now(), .Msg = text};
  try {
    Global(ctx).Insert("backup_log", line);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Unable to save backup log entry");
  }
  // Appended whether or not the insert worked, and only after it, because the move empties line.
  Log.push_back(std::move(line));
}

// Returns as soon as the task is started. The returned object is a snapshot that stays at status
// running; progress has to be read again with Get.
std::shared_ptr<Backup> New(const global::Context& ctx, std::string_view format,
                            std::shared_ptr<const user::User> u) {
  auto b = std::make_shared<Backup>();
  b->CreatedAt = Now();
  b->Status = kStatusRunning;
  b->Opts.Format = std::string(format);
  b->Opts.User = u;
  // The user and format checks come before save, so a throw from them leaves no row and starts no
  // task.
  if (u == nullptr) throw base::Error("backup: no user");
  u->HasSystemRoot();
  b->CreateUser = u;
  b->CreateUserID = u->Id;
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  const FormatInfo* f = FindFormat(format);
  if (f == nullptr) throw ErrFormatNotSupported().Format(std::string(format));
  b->Stats.Filename = BackupFilename(format, bc.General.Name, b->CreatedAt);
  b->Stats.ContentType = std::string(f->contentType);
  // The row must be stored before the task starts, because log lines and later updates refer to
  // it; if save throws, no task is started.
  b->save(ctx);
  const global::Context bg = tasks::Background(ctx, "backup");
  // The task changes its own copy, so the caller can read the returned object without a lock. The
  // copy is taken after save, so that it matches the stored record.
  auto running = std::make_shared<Backup>(*b);
  tasks::Go(bg, "backup", [bg, running](std::stop_token) { Run(bg, running); });
  return b;
}

// An ID above 0 selects one row; any other ID lists all rows, newest first. Limit 0 stands for
// 100. Log lines are not loaded here.
BackupList Load(database::Tx& tx, const LoadOpts& options) {
  std::vector<Backup> rows;
  const int64_t limit = options.Limit == 0 ? 100 : options.Limit;
  if (options.ID > 0) {
    tx.Query(rows, R"(SELECT * FROM "backup" WHERE "id" = ? ORDER BY "id" DESC LIMIT ? OFFSET ?)",
             {options.ID, limit, options.Offset});
  } else {
    tx.Query(rows, R"(SELECT * FROM "backup" ORDER BY "id" DESC LIMIT ? OFFSET ?)",
             {limit, options.Offset});
  }
  BackupList out;
  user::UserList users;
  std::map<int64_t, std::shared_ptr<user::User>> byId;
  for (Backup& r : rows) {
    // Creates one user object per distinct creator: backups by users 4, 4 and 9 put two users in
    // the list. A creator id of 0 gets none.
    if (r.CreateUserID != 0 && !byId.contains(r.CreateUserID)) {
      auto u = std::make_shared<user::User>();
      u->Id = r.CreateUserID;
      byId[r.CreateUserID] = u;
      // The list and the map share the same object, so loading the list also fills the users that
      // byId hands out below.
      users.push_back(u);
    }
    out.push_back(std::make_shared<Backup>(std::move(r)));
  }
  if (!users.empty()) users.Load(tx, user::LoadContext{});
  for (const auto& b : out) {
    // Backups without a creator id find nothing here and keep a null CreateUser, which ObjectToApi
    // leaves out.
    if (auto it = byId.find(b->CreateUserID); it != byId.end()) b->CreateUser = it->second;
  }
  return out;
}

std::shared_ptr<Backup> Get(database::Tx& tx, int64_t id) {
  // Below 1 the list query would have no id filter and yield the newest.
  if (id < 1) throw ErrBackupNotFound().BackupID(id);
  BackupList list = Load(tx, LoadOpts{.Offset = 0, .Limit = 0, .ID = id});
  if (list.empty()) throw ErrBackupNotFound().BackupID(id);
  std::shared_ptr<Backup> b = list[0];
  b->Log.clear();
  // Log lines come oldest first, the reverse of the order of the backup list.
  tx.Query(b->Log, R"(SELECT * FROM "backup_log" WHERE "backup_id" = ? ORDER BY "id")", {id});
  return b;
}

// Refuses a backup that is neither done nor failed, as its run may still be writing. The row goes
// within the caller's transaction and the stored object only after the commit, so a rollback keeps
// both.
void Backup::Delete(database::Tx& tx) const {
  if (Status != kStatusDone && Status != kStatusError) {
    throw ErrDeleteNotSupported().BackupID(ID).Status(Status);
  }
  tx.Exec(R"(DELETE FROM "backup" WHERE "id" = ?)", {ID});
  const global::Context ctx = tx.Ctx();
  // Everything is captured by value, because this Backup may be gone by the time the transaction
  // commits.
  tx.AfterCommit([ctx, id = ID, locationId = LocationID, key = LocationKey] {
    try {
      // A backup without a location has no stored object to remove.
      if (locationId) {
        const auto list = storage::StorageLocations().Snapshot();
        auto loc = storage::ByID(*list, *locationId, storage::kStatusConnected);
        base::WithContext(base::Sprintf("Could not delete object %q", key),
                          [&] { loc->Delete(ctx, key); });
      }
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // The row is already gone for good at this point, so a storage failure is logged instead of
      // being thrown to the caller.
      global::Log(ctx).Error().Err(e).Msg(base::Sprintf("Delete backup %d from S3 failed", id));
    }
    // Also reached after a logged storage failure: it speaks of the row, not of the object.
    global::Log(ctx).Info().Msg(base::Sprintf("Removed backup %d", id));
  });
}

void Backup::Download(const global::Context& ctx, http::ResponseWriter& w) const {
  if (!LocationID) throw base::Error("Backup not found");
  const auto list = storage::StorageLocations().Snapshot();
  auto loc = storage::ByID(*list, *LocationID, storage::kStatusConnected);
  // Kept as a function so that both paths set the headers only once the source has opened or
  // answered; an earlier error leaves the response untouched.
  auto sendHeaders = [&] {
    // A whole database dump: no shared cache may keep it.
    w.Header().Set("Cache-Control", "private, no-store");
    w.Header().Set("Content-Type", Stats.ContentType);
    const auto [name, value] = http::ContentDisposition("attachment", Stats.Filename);
    w.Header().Set(name, value);
  };
  if (loc->Kind == "file") {
    // The signed URLs of a local directory name a backend route that this
    // build does not serve: the file is read through the location itself.
    auto r = loc->NewRangeReader(ctx, LocationKey, 0, -1);
    sendHeaders();
    w.WriteHeader(200);
    char buf[1 << 16];
    // The last read usually comes up short and turns the stream false, yet gcount still holds its
    // bytes. For 100000 bytes the first read gives 65536 and the second fails with 34464, which
    // the second condition still writes; the next read gives 0 and ends the loop.
    while (r->read(buf, sizeof buf) || r->gcount() > 0) {
      w.Write(std::string_view(buf, static_cast<size_t>(r->gcount())));
    }
    return;
  }
  const std::string url = loc->GetURL(ctx, LocationKey, std::chrono::hours(24));
  http::client::Options o;
  o.Timeout = std::chrono::milliseconds(0);
  const http::client::Client client(o);
  http::client::Request req;
  req.Method = "GET";
  req.Url = url;
  // The first callback checks the status and sends the headers, the second passes each chunk
  // straight on, so this code never holds the whole dump in memory.
  client.Stream(
      req,
      [&](const http::client::Response& r) {
        // An error page of the storage must not reach the client as a backup.
        if (r.Status != 200) {
          throw base::Error(base::Sprintf(
              "Unable to download backup %d: storage answered status %d", ID, r.Status));
        }
        sendHeaders();
        w.WriteHeader(200);
      },
      [&](std::string_view data) { w.Write(data); });
}

// finished_at is null until the run ends, while create_user and log are left out when there is
// nothing to show. Backups from Load therefore carry no log; those from Get do if lines exist.
boost::json::object Backup::ObjectToApi() const {
  boost::json::object o;
  o["id"] = ID;
  o["created_at"] = TimeText(CreatedAt);
  o["finished_at"] = FinishedAt ? boost::json::value(TimeText(*FinishedAt)) : nullptr;
  if (CreateUser != nullptr) {
    o["create_user"] =
        boost::json::object{{"_basetype", "user"}, {"user", user::WhoUserApi(*CreateUser)}};
  }
  o["status"] = Status;
  o["stats"] = boost::json::object{
      {"filesize", Stats.Filesize}, {"mimetype", Stats.ContentType}, {"filename", Stats.Filename}};
  o["opts"] = boost::json::object{{"format", Opts.Format}};
  if (!Log.empty()) {
    boost::json::array lines;
    for (const BackupLog& l : Log) {
      lines.push_back(boost::json::object{{"created_at", TimeText(l.CreatedAt)}, {"msg", l.Msg}});
    }
    o["log"] = std::move(lines);
  }
  return o;
}

boost::json::array BackupList::ObjectToApi() const {
  boost::json::array out;
  out.reserve(size());
  for (const auto& b : *this) out.push_back(b->ObjectToApi());
  return out;
}

// Errors are logged and not thrown, so a failed pass does not stop the caller; only base::Panic
// gets through.
void FailAbandoned(const global::Context& ctx) {
  try {
    database::Tx tx = Global(ctx);
    std::vector<Backup> running;
    tx.Query(running, R"(SELECT * FROM "backup" WHERE "status" = ?)",
             {std::string(kStatusRunning)});
    // Taken once, so all rows are judged against the same moment. At 10:30 the cutoff is 09:30: a
    // run last heard of at 09:10 is closed, one at 09:40 is left alone.
    const Time cutoff = Now() - kAbandonedAfter;
    for (Backup& b : running) {
      auto last = tx.Get<Time>(
          R"(SELECT "created_at" FROM "backup_log" WHERE "backup_id" = ? ORDER BY "id" DESC LIMIT 1)",
          {b.ID});
      // A run that has not logged anything yet is judged by its creation time.
      if (last.value_or(b.CreatedAt) >= cutoff) continue;
      b.addLog(ctx, "Error: backup stopped without finishing");
      b.Status = kStatusError;
      // An end time already stored is kept; either way the value is set before the statement below
      // dereferences it.
      if (!b.FinishedAt) b.FinishedAt = Now();
      // Only a row still running is changed: its own run may have ended.
      tx.Exec(
          R"(UPDATE "backup" SET "status" = ?, "finished_at" = ? WHERE "id" = ? AND "status" = ?)",
          {b.Status, *b.FinishedAt, b.ID, std::string(kStatusRunning)});
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Unable to mark abandoned backups");
  }
}

}  // namespace vyro::backup
