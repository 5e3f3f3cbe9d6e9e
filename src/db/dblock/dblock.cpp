#include "db/dblock/dblock.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "rowsmith/rowsmith.h"

namespace vyro::dblock {

namespace {

// A lock name.
using lock = std::string;

// Any failure of the locking select other than "no row".
const base::Error& errLockRowUnreadable() {
  static const base::Error err("Unable to get lock");
  return err;
}

// The names held or awaited at the database by tasks of this process.
class ProcessGate {
 public:
  void Enter(const lock& name) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !busy_.contains(name); });
    busy_.insert(name);
  }
  bool TryEnter(const lock& name) {
    std::lock_guard l(mu_);
    return busy_.insert(name).second;
  }
  void Leave(const lock& name) {
    {
      std::lock_guard l(mu_);
      busy_.erase(name);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards busy_
  std::condition_variable cv_;
  std::set<lock> busy_;
};

ProcessGate& Gate() {
  static ProcessGate gate;
  return gate;
}

// The state of one lock, from the connection to the release.
struct dbLock {
  logging::Logger log;
  lock name;
  std::shared_ptr<rowsmith::DB> db;  // the lock's own connection
  std::shared_ptr<rowsmith::DB> tx;
  lock lockAcquired;
  std::mutex mu;  // guards the release
  bool gateHeld = false;

  // The statements of the lock's transaction, without deadline: a lock is
  // waited for as long as it takes.
  database::Tx Tx() const { return database::Tx(global::Context(), tx); }

  void Release() {
    std::lock_guard l(mu);
    // The row lock ends with the connection whatever the commit's outcome.
    end(true);
    log.Trace().Msgf("Released lock %q", lockAcquired);
  }

  // Clean-up of a failed Lock.
  void Abandon() { end(false); }

  ~dbLock() {
    // A lock whose release function was dropped without a call.
    if (tx || db || gateHeld) Abandon();
  }

 private:
  // Ends the transaction, closes the connection and leaves the gate.
  void end(bool commit) {
    if (tx) {
      try {
        if (commit) {
          tx->Commit();
        } else {
          tx->Rollback();
        }
      } catch (const std::exception&) {
      }
      tx.reset();
    }
    if (db) {
      try {
        db->Close();
      } catch (const std::exception&) {
      }
      db.reset();
    }
    if (gateHeld) {
      gateHeld = false;
      Gate().Leave(name);
    }
  }
};

// The name as it may stand inside an SQL comment.
std::string CommentText(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    out += name[i];
    if (name[i] == '*' && i + 1 < name.size() && name[i + 1] == '/') out += ' ';
  }
  return out;
}

// The row is locked by another transaction (a select with NOWAIT).
const base::Error& errLockHeld() {
  static const base::Error err("Lock held");
  return err;
}

// One attempt to lock the row: nullptr on success, else ErrEmptyResult,
// errLockHeld (nowait only) or errLockRowUnreadable.
std::shared_ptr<const base::Error> lockInternal(dbLock& l, const lock& name, bool nowait) {
  l.log.Trace().Msgf("Acquiring lock %q...", name);
  database::Tx tx = l.Tx();
  const std::string stmt = "SELECT \"name\" FROM \"lock\" WHERE \"name\" = ? /* " +
                           CommentText(name) + " */" + std::string(tx.ForUpdate()) +
                           (nowait ? " NOWAIT" : "");
  std::string got;
  try {
    tx.Query(got, stmt, {name});
  } catch (const std::exception& e) {
    if (rowsmith::IsEmptyResult(e)) return std::make_shared<rowsmith::ErrEmptyResultError>();
    // SQLSTATE 55P03 (lock_not_available): another transaction holds the row.
    if (nowait && std::string_view(e.what()).find("55P03") != std::string_view::npos) {
      return std::shared_ptr<const base::Error>(&errLockHeld(), [](const auto*) {});
    }
    return std::shared_ptr<const base::Error>(&errLockRowUnreadable(), [](const auto*) {});
  }
  l.lockAcquired = name;
  l.log.Trace().Msgf("Acquired lock %q", name);
  return nullptr;
}

void Begin(dbLock& l) { l.tx = l.db->Begin(rowsmith::Context{}); }

}  // namespace

namespace {

// Lock, or with nowait TryLock (none: held elsewhere).
std::optional<ReleaseFunc> lockName(const global::Context& ctx, const rowsmith::DB* db,
                                    std::string_view name, bool nowait) {
  const global::Global& g = global::G();
  if (!database::HasDatabase(g.Config) ||
      database::DialectOf(g.Config.Section(database::kDBSection).Driver) !=
          database::Dialect::kPostgres) {
    if (!nowait) return ReleaseFunc([] {});
    // Within this process the gate alone keeps the name.
    const lock held(name);
    if (!Gate().TryEnter(held)) return std::nullopt;
    auto released = std::make_shared<std::once_flag>();
    return ReleaseFunc(
        [held, released] { std::call_once(*released, [&] { Gate().Leave(held); }); });
  }

  auto l = std::make_shared<dbLock>();
  l->log = global::Log(ctx);
  l->name = lock(name);

  // One task of this process at a time waits at the database for a name.
  if (nowait) {
    if (!Gate().TryEnter(l->name)) return std::nullopt;
  } else {
    Gate().Enter(l->name);
  }
  l->gateHeld = true;

  try {
    if (db != nullptr) {
      l->db = rowsmith::Open(db->Driver, db->DSN);
      l->db->Pool().SetMaxIdleConns(0);
      l->db->Pool().SetMaxOpenConns(1);
    } else {
      l->db = database::ConnectDatabase(g.Config, l->log, 0, 1);
    }
  } catch (const std::exception& e) {
    l->Abandon();
    throw base::Wrap(e, "Unable to connect to database");
  }
  try {
    Begin(*l);
  } catch (const std::exception& e) {
    l->Abandon();
    throw base::Wrap(e, "Unable to start transaction");
  }

  auto fail = [&](const std::exception& err) -> std::optional<ReleaseFunc> {
    l->log.Error().Err(err).Msgf("Acquired lock %q error", l->name);
    l->Abandon();
    if (auto* e = dynamic_cast<const base::Error*>(&err)) e->Rethrow();
    throw base::Error(err.what());
  };
  auto restart = [&] {
    try {
      if (l->tx) l->tx->Rollback();
    } catch (const std::exception&) {
    }
    l->tx.reset();
    try {
      Begin(*l);
    } catch (const std::exception& e) {
      fail(base::Wrap(e, "Unable to start transaction"));
    }
  };

  int retry = 0;
  for (;;) {
    std::shared_ptr<const base::Error> miss = lockInternal(*l, l->name, nowait);
    if (!miss) return ReleaseFunc([l] { l->Release(); });
    if (miss.get() == &errLockHeld()) {
      l->Abandon();
      return std::nullopt;
    }

    restart();
    std::optional<base::WrapError> stepErr;
    if (miss.get() == &errLockRowUnreadable()) {
      try {
        l->Tx().Exec("CREATE TABLE \"lock\" (\"name\" TEXT NOT NULL);");
        l->log.Trace().Msg("Created table \"lock\"");
      } catch (const std::exception& e) {
        stepErr = base::Wrap(e, "Unable to create table \"lock\"");
      }
    }
    if (!stepErr) {
      try {
        l->Tx().Exec("INSERT INTO \"lock\" (\"name\") VALUES (?)", {l->name});
        l->log.Trace().Msgf("Inserted %q into \"lock\" table", l->name);
      } catch (const std::exception& e) {
        stepErr = base::Wrap(
            e, "Unable to insert rows " + std::to_string(retry) + " into table \"lock\"");
      }
    }
    if (stepErr) {
      if (retry > 0) return fail(*stepErr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      retry = 1;
    } else {
      try {
        l->tx->Commit();
      } catch (const std::exception&) {
        // A lost race (a row inserted twice is harmless); the select decides.
      }
      l->tx.reset();
    }
    restart();
  }
}

}  // namespace

ReleaseFunc Lock(const global::Context& ctx, const rowsmith::DB* db, std::string_view name) {
  return *lockName(ctx, db, name, false);
}

std::optional<ReleaseFunc> TryLock(const global::Context& ctx, const rowsmith::DB* db,
                                   std::string_view name) {
  return lockName(ctx, db, name, true);
}

}  // namespace vyro::dblock
