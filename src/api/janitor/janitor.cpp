#include "api/janitor/janitor.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/user/user_collections.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "logcollect/logcollect.h"

namespace vyro::janitor {

namespace {

using Clock = std::chrono::system_clock;

// Now in UTC to the whole second, minus the days.
base::TimeNs CutOff(int64_t days) {
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  return base::TimeNs(now - std::chrono::hours(24) * days);
}

// The cut-off as the event and user selections bind it.
std::string CutOffText(int64_t days) { return base::FormatRfc3339(CutOff(days)); }

const baseconfig::Janitor& Settings(const global::Context& ctx) {
  return ctx.Get(baseconfig::kBaseConfigKey).Janitor;
}

// The referenced files, up each one's version tree to its root and down to
// every file below: the kept files. Computed in the database.
constexpr const char* kFillFileKeep = R"(WITH RECURSIVE
  refs (id) AS (
    SELECT "file_id" FROM "system_file" WHERE "file_id" IS NOT NULL
    UNION SELECT "file_id" FROM "value" WHERE "file_id" IS NOT NULL
    UNION SELECT "watermark_image" FROM "pool" WHERE "watermark_image" IS NOT NULL
    UNION SELECT "xslt_file_id" FROM "export" WHERE "xslt_file_id" IS NOT NULL
    UNION SELECT "picture_file_id" FROM "user" WHERE "picture_file_id" IS NOT NULL
    UNION SELECT "file_id" FROM "export_file" WHERE "file_id" IS NOT NULL
    UNION SELECT "file_id" FROM "plugin" WHERE "file_id" IS NOT NULL),
  up (id, id_parent) AS (
    SELECT f."id", f."id_parent" FROM "file" f JOIN refs r ON f."id" = r.id
    UNION SELECT p."id", p."id_parent" FROM "file" p JOIN up ON p."id" = up.id_parent),
  down (id) AS (
    SELECT id FROM up WHERE id_parent IS NULL
    UNION SELECT c."id" FROM "file" c JOIN down ON c."id_parent" = down.id)
INSERT INTO file_keep (id) SELECT id FROM down)";

// The users of the condition with their memberships and rights, locked.
user::UserList LoadUsers(database::Tx& tx, std::string where, rowsmith::Args args) {
  user::UserList users;
  user::LoadContext lc;
  lc.RightList = true;
  lc.Groups = true;
  lc.ForUpdate = true;
  lc.Where = std::move(where);
  lc.WhereArgs = std::move(args);
  users.Load(tx, lc);
  return users;
}

event::EventList LoadEvents(database::Tx& tx, std::string where, rowsmith::Args args) {
  event::EventList events;
  events.Load(tx, event::LoadContext{
                      .Where = std::move(where), .ForUpdate = true, .WhereArgs = std::move(args)});
  return events;
}

int64_t Size(size_t n) { return static_cast<int64_t>(n); }

}  // namespace

RunResult run(const global::Context& ctx, std::string_view name, int64_t limit,
              const Action& action) {
  const std::string runName(name);
  logcollect::Collect log;
  log.LogFunc = [&ctx, &runName](const std::string& line) {
    global::Log(ctx).Debug().Str("Type", runName).Msg(line);
  };
  log.Add("Starting janitor %q (limit %d)", runName, limit);

  auto ev = std::make_shared<event::Event>();
  ev->Type = event::JANITOR;
  ev->TypeDB = event::ToString(ev->Type);
  ev->Info = event::Info{{"type", boost::json::string(runName)}, {"limit", limit}};

  int64_t count = 0;
  std::shared_ptr<const base::Error> err;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      count = action(tx, *ev, log);
      ev->Info->Set("count", count);
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    err = base::Capture(e);
  }

  if (err != nullptr) {
    event::Info::Map entries = ev->Info->Entries();
    entries.erase("count");
    ev->Info = event::Info(std::move(entries));
    log.Add("error: %s", err->Message());
    ev->Info->Set("error", boost::json::string(err->Message()));
    ev->Type = event::JANITOR_ERROR;
    ev->TypeDB = event::ToString(ev->Type);
  } else if (count == 0) {
    global::Log(ctx).Trace().Msgf("Ran janitor type %q with nothing done", runName);
    return {ev, nullptr};
  } else {
    ev->Type = event::JANITOR;
  }
  global::Log(ctx).Debug().Msgf("Ran janitor type %q with %d affected", runName, count);
  ev->Info->Set("log", boost::json::value_from(log));
  try {
    ev->SaveWithTX(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // logged by the save
  }
  return {ev, err};
}

baseconfig::FileList findFilesToDelete(database::Tx& tx, int64_t limit) {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::Janitor& j = Settings(ctx);
  if (!j.FileExpireDays) return {};
  std::vector<int64_t> ids;
  base::WithContext("Finding unreferenced files", [&] {
    // PostgreSQL joins against the analysed table by hash, SQLite by its
    // key.
    const bool pg = tx.Dialect() == database::Dialect::kPostgres;
    tx.Exec(pg ? "CREATE TEMPORARY TABLE file_keep (id INTEGER)"
               : "CREATE TEMPORARY TABLE file_keep (id INTEGER PRIMARY KEY)");
    tx.Exec(kFillFileKeep);
    if (pg) tx.Exec("ANALYZE file_keep");
    tx.Query(ids,
             R"(SELECT f."id" FROM "file" f WHERE NOT EXISTS )"
             R"((SELECT 1 FROM file_keep k WHERE k.id = f."id") AND f."created_at" <= ? LIMIT ?)",
             {rowsmith::Time(CutOff(*j.FileExpireDays)), limit});
    tx.Exec("DROP TABLE file_keep");
  });
  baseconfig::FileList files;
  files.reserve(ids.size());
  for (int64_t id : ids) {
    auto f = std::make_shared<baseconfig::File>();
    f->Id = id;
    files.push_back(std::move(f));
  }
  // A file that another process deleted meanwhile is missing from the
  // locked load and left out.
  baseconfig::Load(tx, files, {.Parent = true, .IgnoreMissing = true, .ForUpdate = true});
  baseconfig::FileList loaded = files.Filter([](const baseconfig::File& f) { return f.Loaded; });
  loaded.SortByDepthAndIdDESC();
  return loaded;
}

event::EventList findEventsToDelete(database::Tx& tx, int64_t limit) {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::Janitor& j = Settings(ctx);
  event::EventList out;
  if (j.EventExpireDays.empty()) return out;
  const event::EventSettings* settings = event::SettingsFromContext(ctx);
  if (settings == nullptr) throw base::Error("No event settings in context");
  for (const auto& [group, days] : j.EventExpireDays) {
    if (days < 0) continue;
    const std::vector<std::string> names = settings->Events.ByGroup(group).Names();
    if (names.empty()) {
      const auto g = event::GroupsByNumber().find(group);
      global::Log(ctx).Debug().Msgf("Janitor skips event group %q: it has no event types",
                                    g == event::GroupsByNumber().end() ? std::string() : g->second.Name);
      continue;
    }
    const event::EventList found =
        LoadEvents(tx, R"("type" IN ? AND "timestamp" <= ? LIMIT ?)",
                   {names, CutOffText(days), limit});
    for (const auto& e : found) out.Add(e);
  }
  return out;
}

event::EventList findEventsToDeleteRemoteAddr(database::Tx& tx, int64_t limit) {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::Janitor& j = Settings(ctx);
  if (!j.EventRemoteAddrExpireDays) return {};
  return LoadEvents(tx,
                    R"("remote_addr" IS NOT NULL AND "remote_addr" <> '' AND "timestamp" <= ? )"
                    R"(LIMIT ?)",
                    {CutOffText(*j.EventRemoteAddrExpireDays), limit});
}

// System users are never archived or deleted, and archived users never
// archived again: the user list would refuse them and fail the whole run.
user::UserList findUsersToArchive(database::Tx& tx, int64_t limit) {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::Janitor& j = Settings(ctx);
  if (!j.ArchiveInactiveAfterDays || j.ArchiveUserTypes.empty()) return {};
  return LoadUsers(tx,
                   R"("archived_at" IS NULL AND COALESCE("last_seen_at", "created_at") <= ? )"
                   R"(AND "type" IN ? AND "type" <> 'system' LIMIT ?)",
                   {CutOffText(*j.ArchiveInactiveAfterDays), j.ArchiveUserTypes, limit});
}

user::UserList findUsersToDelete(database::Tx& tx, int64_t limit) {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::Janitor& j = Settings(ctx);
  if (!j.DeleteArchivedAfterDays) return {};
  return LoadUsers(tx,
                   R"("archived_at" IS NOT NULL AND "archived_at" <= ? AND "type" <> 'system' )"
                   R"(LIMIT ?)",
                   {CutOffText(*j.DeleteArchivedAfterDays), limit});
}

RunResult RunFilesDelete(const global::Context& ctx, int64_t limit) {
  return run(ctx, kFilesDelete, limit,
             [limit](database::Tx& tx, event::Event&, logcollect::Collect& log) {
               const baseconfig::FileList files = findFilesToDelete(tx, limit);
               log.Add("Found %d files which will be deleted", Size(files.size()));
               baseconfig::Delete(tx, files);
               log.Add("%d files deleted", Size(files.size()));
               return Size(files.size());
             });
}

RunResult RunEventsDelete(const global::Context& ctx, int64_t limit) {
  return run(ctx, kEventsDelete, limit,
             [limit](database::Tx& tx, event::Event&, logcollect::Collect& log) {
               const event::EventList events = findEventsToDelete(tx, limit);
               log.Add("Found %d events which will be deleted", Size(events.Size()));
               if (!events.Empty()) {
                 event::DeleteById(tx, events.Ids());
               }
               log.Add("%d events deleted", Size(events.Size()));
               return Size(events.Size());
             });
}

RunResult RunEventsDeleteRemoteAddr(const global::Context& ctx, int64_t limit) {
  return run(ctx, kEventsDeleteRemoteAddr, limit,
             [limit](database::Tx& tx, event::Event&, logcollect::Collect& log) {
               const event::EventList events = findEventsToDeleteRemoteAddr(tx, limit);
               log.Add("Found %d events whose remote addr will be deleted",
                       Size(events.Size()));
               if (!events.Empty()) {
                 event::DeleteRemoteAddrById(tx, events.Ids());
               }
               log.Add("%d event's remote addrs deleted", Size(events.Size()));
               return Size(events.Size());
             });
}

RunResult RunUsersArchive(const global::Context& ctx, int64_t limit) {
  return run(ctx, kUsersArchive, limit,
             [limit](database::Tx& tx, event::Event&, logcollect::Collect& log) {
               user::UserList users = findUsersToArchive(tx, limit);
               log.Add("Found %d users which will be archived", Size(users.size()));
               if (users.empty()) return int64_t{0};
               user::DeleteUserCollections(tx, users);
               log.Add("Collections of %d users deleted", Size(users.size()));
               users.Delete(tx, "archive");
               log.Add("%d users archived", Size(users.size()));
               return Size(users.size());
             });
}

RunResult RunUsersDelete(const global::Context& ctx, int64_t limit) {
  return run(ctx, kUsersDelete, limit,
             [limit](database::Tx& tx, event::Event&, logcollect::Collect& log) {
               user::UserList users = findUsersToDelete(tx, limit);
               log.Add("Found %d users which will be deleted", Size(users.size()));
               if (users.empty()) return int64_t{0};
               user::DeleteUserCollections(tx, users);
               log.Add("Collections of %d users deleted", Size(users.size()));
               users.Delete(tx, "delete");
               log.Add("%d users deleted", Size(users.size()));
               return Size(users.size());
             });
}

void RunAll(const global::Context& ctx, int64_t limit) {
  for (RunFunc f : {&RunFilesDelete, &RunEventsDelete, &RunEventsDeleteRemoteAddr,
                    &RunUsersArchive, &RunUsersDelete}) {
    (void)f(ctx, limit);
  }
}

RunFunc RunByName(std::string_view name) {
  if (name == kFilesDelete) return &RunFilesDelete;
  if (name == kUsersDelete) return &RunUsersDelete;
  if (name == kEventsDelete) return &RunEventsDelete;
  if (name == kUsersArchive) return &RunUsersArchive;
  if (name == kEventsDeleteRemoteAddr) return &RunEventsDeleteRemoteAddr;
  return nullptr;
}

}  // namespace vyro::janitor
