/*
 * Opens, limits and closes the database handles kept in the global state, and adapts id lists,
 * contexts and SQLite DSNs to what the driver expects. Opening leads from the config section
 * through the DSN and the pool limits to a version query, which proves that the handle answers.
 * Postgres gets a second, small pool besides the main one. If either fails to open, neither is
 * kept.
 */
#include "core/database/db.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/error.h"
#include "base/query.h"
#include "base/text.h"
#include "base/text_color.h"
#include "core/database/db_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "http/engine/server.h"
#include "rowsmith/rowsmith.h"

namespace vyro::database {

// Names must match exactly; anything else, such as "sqlite", gives nullopt.
std::optional<Dialect> DialectOf(std::string_view driver) {
  if (driver == "postgres") return Dialect::kPostgres;
  if (driver == "sqlite3") return Dialect::kSqlite;
  return std::nullopt;
}

// rowsmith::Open refuses every other driver, so an open handle is one of
// the two.
Dialect DialectOf(const rowsmith::DB& db) {
  return db.Driver == "postgres" ? Dialect::kPostgres : Dialect::kSqlite;
}

// Packs all ids into one text argument, so the statement has a single placeholder however many
// there are. Ids 3 and 15 become {3,15} for Postgres and [3,15] for SQLite; an empty span gives {}
// or [], which matches no row.
IdsParam IdsParamOf(Dialect dialect, std::span<const int64_t> ids) {
  const bool pg = dialect == Dialect::kPostgres;
  IdsParam out{pg ? std::string_view("= ANY (?::bigint[])")
                  : std::string_view("IN (SELECT value FROM json_each(?))"),
               {}};
  // Room for the brackets and about eight characters per id; longer ids merely make the string
  // grow.
  out.Arg.reserve(2 + ids.size() * 8);
  out.Arg += pg ? '{' : '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.Arg += ',';
    out.Arg += std::to_string(ids[i]);
  }
  out.Arg += pg ? '}' : ']';
  return out;
}

rowsmith::Context DbContext(const global::Context& ctx) {
  rowsmith::Context c;
  c.Stop = ctx.StopToken();
  // Without a deadline the field keeps the value it was constructed with.
  if (auto d = ctx.Deadline()) c.Deadline = *d;
  return c;
}

// Rebuilds the DSN with the parameters this program relies on: a bare vyro.db gains
// _foreign_keys=1, _journal=wal and _busy_timeout=10000.
std::string SqliteDSN(std::string_view dsn) {
  std::string_view path = dsn;
  std::string_view query;
  if (size_t q = dsn.find('?'); q != std::string_view::npos) {
    path = dsn.substr(0, q);
    query = dsn.substr(q + 1);
  }
  std::string parseError;
  base::UrlValues params = base::ParseQuery(query, &parseError);
  if (!parseError.empty()) throw base::Error(parseError);
  // Replaces whatever the DSN said, so _foreign_keys=0 becomes 1 without an error.
  params["_foreign_keys"] = {"1"};
  // A missing or empty _journal is filled in below, but another mode such as delete is refused
  // rather than silently changed.
  if (auto it = params.find("_journal"); it != params.end() && !it->second.empty() &&
                                         !it->second.front().empty() &&
                                         it->second.front() != "wal") {
    throw base::Error("sqlite needs to use _journal=wal to work with VYRO");
  }
  params["_journal"] = {"wal"};
  // A non-empty time-out from the DSN is kept; only a missing or empty one gets the default.
  if (auto it = params.find("_busy_timeout");
      it == params.end() || it->second.empty() || it->second.front().empty()) {
    params["_busy_timeout"] = {"10000"};
  }
  std::string out(path);
  out += '?';
  bool first = true;
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      if (!first) out += '&';
      first = false;
      base::AppendQueryEscaped(out, name);
      out += '=';
      base::AppendQueryEscaped(out, value);
    }
  }
  return out;
}

std::shared_ptr<rowsmith::DB> ConnectDatabase(const config::Config& config,
                                              const logging::Logger& log, int idle, int open) {
  const ConfigDB& cfg = config.Section(kDBSection);
  std::string dsn = cfg.DSN;
  if (cfg.Driver == "sqlite3") dsn = SqliteDSN(dsn);

  // A handler that waits for the database lets its listener thread's other
  // connections go on elsewhere meanwhile.
  rowsmith::SetWaitHook(&http::engine::WillBlock);
  std::shared_ptr<rowsmith::DB> db;
  try {
    db = rowsmith::Open(cfg.Driver, dsn);
  } catch (const std::exception&) {
    // Logs the loggable form, not the DSN used for opening, and then passes the exception on
    // unchanged.
    log.Error().Msgf("Database %q: %q unable to connect", cfg.Driver, cfg.LoggableDSN());
    throw;
  }
  // Shown at info level: the handle's debug settings already asked for them.
  db->DebugLog = [log](std::string_view line) { log.Info().Msg(line); };
  db->Pool().SetMaxIdleConns(idle);
  db->Pool().SetMaxOpenConns(open);
  // An SQLite connection is opened once: its schema is parsed anew by every
  // new one.
  if (cfg.Driver == "postgres") {
    db->Pool().SetConnMaxLifetime(std::chrono::seconds(cfg.ConnMaxLifetimeSec));
  }

  std::string version;
  try {
    db->Query(rowsmith::Context{}, version,
              cfg.Driver == "sqlite3" ? "SELECT sqlite_version()" : "SELECT version()");
  } catch (const std::exception& e) {
    // A handle that cannot answer is of no use to anybody: close it.
    try {
      // An error from closing is dropped, so that the caller sees why the version query failed.
      db->Close();
    } catch (const std::exception&) {
    }
    throw base::Wrap(e, "reading database version failed");
  }
  log.Info().Msgf("Database %s [%s]: %s connected. Version %q. Max connections: idle %d, open: %d",
                  base::ColorFormatter().Magenta(cfg.Driver), base::PointerText(db.get()),
                  cfg.LoggableDSN(), version, idle, open);
  return db;
}

void ConnectDatabase(global::Global& g, const global::Context& ctx) {
  const bool postgres = g.Config.Section(kDBSection).Driver == "postgres";
  int open = g.Config.Section(kDBSection).MaxOpenConns;
  // Sets aside the two connections of the second pool opened below: a limit of 20 gives 18 here
  // and 2 there.
  if (open > 0 && postgres) open -= 2;
  const logging::Logger& log = g.Log(ctx);
  try {
    int idle = IdleConns(g.Config);
    // Idle connections are capped by the open limit, but only when that limit is positive.
    if (open > 0) idle = std::min(idle, open);
    g.DB = ConnectDatabase(g.Config, log, idle, open);
    // By default a connection is kept for each handler thread: the spares
    // that run while handlers wait hold one each too.
    if (g.Config.Section(kDBSection).MaxIdleConns < 0 && idle > 0) {
      // Applies only when the setting is negative, that is, left to the program; an explicit idle
      // count gets no floor.
      g.DB->Pool().SetMaxIdleFloor(&http::engine::HandlerThreads);
    }
    // Runs after the main handle is set, so a failure here still finds g.DB in the catch block and
    // closes it.
    if (g.DB->Driver == "postgres") g.DB2 = ConnectDatabase(g.Config, log, 2, 2);
  } catch (const std::exception& e) {
    // Either both handles are open or neither.
    if (g.DB) {
      try {
        g.DB->Close();
      } catch (const std::exception& closeErr) {
        log.Error().Err(closeErr).Msg("Close database failed");
      }
      // Dropped even if closing failed, so a later CloseDatabase finds nothing to close.
      g.DB.reset();
    }
    throw base::Wrap(e, "Server.init connect db failed");
  }
}

void CloseDatabase(global::Global& g, const global::Context& ctx) {
  const logging::Logger& log = g.Log(ctx);
  // Catches per handle: a failure on the first is logged and the second is still closed.
  auto close = [&log](rowsmith::DB& db, std::string_view name) {
    try {
      db.Close();
      log.Info().Msgf("Database %s closed", name);
    } catch (const std::exception& e) {
      log.Error().Err(e).Msg("Close database failed");
    }
  };
  if (g.DB) close(*g.DB, "g.DB");
  if (g.DB2) close(*g.DB2, "g.DB2");
}

}  // namespace vyro::database
