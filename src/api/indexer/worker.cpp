#include "api/indexer/worker.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>

#include "api/indexer/client.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/db.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/tasks/tasks.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/systemconfig/index_versions_lock.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/turns.h"

namespace vyro::indexer {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using global::Context;

struct Registry {
  std::mutex mu;
  std::map<std::string, BuilderFunc> builders;
  CheckFunc constraints;
  CheckFunc grants;
  std::set<std::string> warned;  // types without a builder, warned of once
};
Registry& Reg() {
  static Registry r;
  return r;
}

BuilderFunc BuilderOf(const std::string& type) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.builders.find(type);
  return it == r.builders.end() ? BuilderFunc{} : it->second;
}

// Whether the type was not warned of before in this process.
bool FirstWarning(const std::string& type) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  return r.warned.insert(type).second;
}

rowsmith::Time NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
}

std::string IdList(std::span<const int64_t> ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

// Ids per priority and type, first-seen order, no duplicates.
struct Groups {
  std::map<int64_t, std::map<std::string, std::vector<int64_t>>> ids;
  std::set<std::tuple<int64_t, std::string, int64_t>> seen;
  void Add(int64_t priority, const std::string& type, int64_t id) {
    if (seen.emplace(priority, type, id).second) ids[priority][type].push_back(id);
  }
};

void AddUnique(std::vector<int64_t>& list, int64_t id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void SaveDropEvent(const Context& ctx, const queue::IndexQueue& row, const std::string& why) {
  base::Recover([&] {
    event::Event ev;
    ev.Type = event::OBJECT_INDEX_ERROR;
    ev.ObjectDbId = row.ObjectID;
    ev.Basetype = row.Type;
    ev.Info = event::Info{{"Error", bj::string(why)},
                          {"Action", bj::string(row.Action)},
                          {"Attempts", row.Attempt + 1}};
    ev.SaveWithTX(ctx);
  });
}

// Inserts the collected rows in a write transaction of their own; a
// failure is logged with the message.
void SaveRows(const Context& ctx, queue::IndexQueuer& q, const char* failure) {
  if (q.Rows().empty()) return;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { q.Save(tx); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg(failure);
  }
}

// Queues the rows again as new rows with one attempt more, or drops those
// that used up their attempts with an error event.
void Requeue(const Context& ctx, const WorkerEnv& env, const std::vector<queue::IndexQueue>& rows,
             const std::string& why) {
  queue::IndexQueuer q = queue::NewIndexQueuer();
  for (const queue::IndexQueue& row : rows) {
    if (row.Attempt + 1 >= kMaxAttempts) {
      global::Log(ctx)
          .Error()
          .Str("Type", row.Type)
          .Int("ObjectID", row.ObjectID)
          .Msgf("Dropping index queue row after %d attempts: %s", row.Attempt + 1, why);
      SaveDropEvent(ctx, row, why);
      continue;
    }
    queue::IndexQueue again;
    again.Type = row.Type;
    again.Action = row.Action;
    again.ObjectID = row.ObjectID;
    again.Priority = row.Priority;
    again.Attempt = row.Attempt + 1;
    // A new row is not claimed before its last status time.
    again.LastStatusAt = NowSeconds() + env.RetryDelay * again.Attempt;
    q.Rows().push_back(again);
  }
  SaveRows(ctx, q, "Error re-queuing failed index rows");
}

// The queue's own bookkeeping (claims, lease reclaims, deletions of done
// rows) commits lazily: losing such a commit to a power failure or system
// crash only sends rows through the index once more, since a lost claim
// leaves them new and a lost deletion leaves them claimed until their lease
// lapses. Rows the workers add (requeues, the switch) commit as usual.
constexpr rowsmith::TxOptions kBookkeeping{.LazyCommit = true};
// The same as a short turn of the SQLite write lock (after the write that
// holds it).
constexpr rowsmith::TxOptions kBookkeepingTurn{.LazyCommit = true, .ShortTurn = true};

struct Claimed {
  std::vector<queue::IndexQueue> rows;  // the claim proper
  std::vector<int64_t> ids;             // its rows and the duplicates taken with them
  bool terms = false;                   // a claim of the rows of words
  std::size_t limit = 0;                // the most rows it could have taken
};

// ---- the claiming process ---------------------------------------------------------

// The start time of a process in clock ticks after boot (field 22 of its
// stat line), or "" when there is no such process.
std::string StartTicks(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  // The command name in parentheses may hold blanks; the fields after it
  // count from the state, field 3.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(line.substr(close + 1));
  std::string f;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> f)) return "";
  }
  return f;
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Who claims: a key that this process holds as a PostgreSQL advisory lock
// for its whole life, and what names the process on its machine (boot id,
// process id, start time). Written into "claimed_by" as four fields
// separated by blanks.
struct Owner {
  int64_t key = 0;
  std::string boot, pid, ticks;
  std::string Text() const { return std::to_string(key) + " " + boot + " " + pid + " " + ticks; }
  static std::optional<Owner> Parse(std::string_view text) {
    std::istringstream in{std::string(text)};
    Owner o;
    if (!(in >> o.key >> o.boot >> o.pid >> o.ticks)) return std::nullopt;
    return o;
  }
};

const Owner& Self() {
  static const Owner self = [] {
    Owner o;
    std::random_device rd;
    o.key = static_cast<int64_t>(((uint64_t(rd()) << 32) | rd()) & INT64_MAX);
    o.boot = BootId();
    o.pid = std::to_string(getpid());
    o.ticks = StartTicks(getpid());
    if (o.boot.empty()) o.boot = "-";
    if (o.ticks.empty()) o.ticks = "-";
    return o;
  }();
  return self;
}

// On PostgreSQL the process holds its key as a session lock on a
// connection of its own, kept until the process ends: the lock goes with
// the process (or its connection), which is how other processes tell that
// its claims are stale. The connection's transaction holds no snapshot
// between statements and so does not hold back vacuum. Each run checks
// the connection (one round trip) and takes the lock again on a new one
// when it was lost or the database changed.
void HoldOwnerLock(const Context& ctx) {
  static std::mutex mu;
  static std::string dsn;
  static std::shared_ptr<rowsmith::DB> conn, tx;
  const std::shared_ptr<rowsmith::DB> db = global::G().DB;
  if (!db) return;
  std::lock_guard lock(mu);
  if (tx && dsn == db->DSN) {
    try {
      tx->Exec(rowsmith::Context{}, "SELECT 1");
      return;
    } catch (const std::exception&) {
    }
  }
  tx.reset();
  conn.reset();
  try {
    conn = rowsmith::Open(db->Driver, db->DSN);
    conn->Pool().SetMaxOpenConns(1);
    tx = conn->Begin(rowsmith::Context{});
    tx->Exec(rowsmith::Context{}, "SELECT pg_advisory_lock(?)", {Self().key});
    dsn = db->DSN;
  } catch (const std::exception& e) {
    // Without the lock other processes take this one's claims for those
    // of a dead process: its rows may then be indexed twice, never lost.
    global::Log(ctx).Warn().Err(e).Msg("Unable to hold the index claim lock");
    tx.reset();
    conn.reset();
  }
}

// Whether the process that wrote the owner text still exists; rows with an
// owner that reads otherwise are left to the lease.
bool OwnerAlive(database::Tx& tx, bool pg, const Owner& o) {
  if (pg) {
    // Free only when its holder is gone; taken for this transaction only.
    bool free = false;
    tx.Query(free, "SELECT pg_try_advisory_xact_lock(?)", {o.key});
    return !free;
  }
  // SQLite's file is shared only by processes of one machine.
  return o.boot == Self().boot && o.ticks != "-" && StartTicks(std::stoll(o.pid)) == o.ticks;
}

// The most ids in one statement of the duplicate claim and the deletions.
constexpr std::size_t kIdsPerStatement = 1000;

// ---- claims held by the process (SQLite) ---------------------------------------

// On SQLite every write waits for the one write lock, which the saves hold
// most of the time under load: a claim that writes a status per row and a
// deletion per claim made each worker wait for saves twice per claim. The
// process that indexes alone on its database file therefore claims rows in
// memory (they stay new in the table, and its own claims step over them,
// each for the lease) and deletes the done rows in few large writes; a kill
// leaves them new, so they are claimed again after a restart. Several
// indexing processes on one file claim in the written form (a status and
// an owner per row), which excludes them from one another.
//
// The form is settled by open-file-description locks on a file beside the
// database ("<file>-claims"): byte 0 is held shared by every indexing
// process for its life (its presence), byte 1 exclusively by the process
// that claims in memory and shared by those that claim in the written
// form, so the two forms never run at once. A process that claims in
// memory and sees another one present stops claiming, deletes its done
// rows once its claims in flight are done and turns to the written form,
// which lets the other one in. One in the written form that finds itself
// alone again turns to the memory form. One that finds the memory form
// held by another claims nothing until it is handed over; the other claims
// the rows of its saves meanwhile. PostgreSQL claims in the written form:
// its row locks do not queue the workers behind the saves.
enum class Form { kWritten, kMemory, kWait };

// The rows claimed in memory, each with the end of its lease (a claim
// whose run failed to send is taken again after it), counted per kind
// (rows of words or not) for the claims that read past them.
class HeldRows {
 public:
  void Put(int64_t id, Clock::time_point until, bool terms) {
    auto [it, fresh] = rows_.try_emplace(id, Hold{until, terms});
    if (!fresh) {
      --count_[it->second.terms];
      it->second = Hold{until, terms};
    }
    ++count_[terms];
  }
  void Erase(int64_t id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    --count_[it->second.terms];
    rows_.erase(it);
  }
  void Clear() {
    rows_.clear();
    count_ = {};
  }
  bool Holds(int64_t id, Clock::time_point now) const {
    auto it = rows_.find(id);
    return it != rows_.end() && it->second.until > now;
  }
  // The rows of the kind, also those whose lease ran out.
  std::size_t Count(bool terms) const { return count_[terms]; }
  // Calls fn(id) for each row whose lease runs.
  template <class Fn>
  void EachLive(Clock::time_point now, Fn fn) const {
    for (const auto& [id, h] : rows_) {
      if (h.until > now) fn(id);
    }
  }

 private:
  struct Hold {
    Clock::time_point until;
    bool terms = false;
  };
  std::unordered_map<int64_t, Hold> rows_;
  std::array<std::size_t, 2> count_{};
};

struct ProcessClaims {
  std::mutex mu;            // guards the members; taken after ClaimTurn() where both are
  std::string dsn;          // the database the lock file belongs to
  int fd = -1;              // the lock file; -1: the written form only
  Form form = Form::kWait;  // kWait: none held yet
  // The rows claimed in memory and not yet deleted.
  HeldRows held;
  // Done rows of either form waiting for their deletion, since when.
  std::vector<int64_t> done;
  Clock::time_point doneSince;
  // On SQLite: the events of the documents the engine accepted, written
  // together with the deletion of the done rows (see FlushDone).
  event::EventList events;
  bool flushing = false;  // a flush task runs
  std::condition_variable flushed;
};
ProcessClaims& Process() {
  static ProcessClaims p;
  return p;
}

// Done rows are deleted once this many wait, or the oldest waited this long.
constexpr std::size_t kDeleteBatch = 5000;
constexpr auto kDeleteEvery = std::chrono::seconds(1);
// On SQLite the deletion runs as a task of its own, so that no worker
// waits for the write lock; a worker waits for it only once this many done
// rows (or their events) are waiting.
constexpr std::size_t kDeleteBacklog = 4 * kDeleteBatch;

// Sets (or, with F_UNLCK, drops) this process's lock on one byte without
// waiting; false when another process holds one that conflicts.
bool LockByte(int fd, short type, off_t at) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Whether another process holds a lock on the byte.
bool OthersOn(int fd, off_t at) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;
  return l.l_type != F_UNLCK;
}

// The database file of an SQLite DSN; "" for one in memory.
std::string SqliteFile(const std::string& dsn) {
  std::string path = dsn.substr(0, dsn.find('?'));
  if (path.starts_with("file:")) path.erase(0, 5);
  return path == ":memory:" ? "" : path;
}

// Under p.mu: the lock file of the database in use, opened (with the
// presence taken) when the database changed.
void Attach(const Context& ctx, ProcessClaims& p, const std::string& dsn) {
  if (p.fd >= 0) ::close(p.fd);  // drops its locks
  p.fd = -1;
  p.form = Form::kWait;
  p.held.Clear();
  p.done.clear();
  p.events = {};  // of the earlier database's documents
  p.dsn = dsn;
  const std::string file = SqliteFile(dsn);
  if (file.empty()) return;
  const std::string path = file + "-claims";
  p.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (p.fd >= 0 && !LockByte(p.fd, F_RDLCK, 0)) {
    ::close(p.fd);
    p.fd = -1;
  }
  if (p.fd < 0) {
    global::Log(ctx)
        .Warn()
        .Str("File", path)
        .Msgf(
            "Unable to lock the index claim file (%s); index rows are claimed in the written form",
            std::strerror(errno));
  }
}

// Whether a row is held in memory by this process.
bool Held(const ProcessClaims& p, int64_t id, Clock::time_point now) {
  return p.held.Holds(id, now);
}

// The events of accepted documents, each with the name of its index.
event::EventList SuccessEvents(const Context& ctx, const std::string& index,
                               std::span<const IndexDoc* const> docs) {
  event::EventList events;
  for (const IndexDoc* doc : docs) {
    global::Log(ctx)
        .Trace()
        .Str("table", doc->Table)
        .Int("id", doc->ID)
        .Msgf("Index %q doc %q", index, doc->DocID);
    if (!doc->Event) continue;
    auto ev = std::make_shared<event::Event>(*doc->Event);
    if (!ev->Info) ev->Info = event::Info{};
    ev->Info->Set("IndexName", bj::string(index));
    events.Add(std::move(ev));
  }
  return events;
}

// Saves each event in a write transaction of its own, logging failures.
void SaveApart(const Context& ctx, const event::EventList& events) {
  for (const auto& ev : events) {
    try {
      ev->Id = 0;
      ev->SaveWithTX(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Error saving event for indexed doc");
    }
  }
}

// The accepted callback of the workers on SQLite: the events wait for the
// next deletion of done rows and are written in its transaction. Their
// rows are done only after the documents were sent, so a deletion never
// goes without the events of its documents, and rows whose deletion was
// lost are indexed again with their events.
void DeferSuccesses(const Context& ctx, const std::string& index,
                    std::span<const IndexDoc* const> docs) {
  base::Recover([&] {
    event::EventList events = SuccessEvents(ctx, index, docs);
    if (events.Empty()) return;
    ProcessClaims& p = Process();
    std::lock_guard lock(p.mu);
    for (const auto& ev : events) p.events.Add(ev);
  });
}

// Deletes the done rows and writes the waiting events in one write (a
// short turn of the write lock); false when that failed (the rows stay
// done and held, and the next flush tries again; the events are then
// written one by one).
bool FlushDone(const Context& ctx) {
  ProcessClaims& p = Process();
  std::vector<int64_t> ids;
  event::EventList events;
  {
    std::lock_guard lock(p.mu);
    ids.swap(p.done);
    std::swap(events, p.events);
  }
  if (ids.empty() && events.Empty()) return true;
  try {
    database::ExecWriteTX(
        ctx,
        [&](database::Tx& tx) {
          if (!events.Empty()) events.Save(tx);
          for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
            const std::vector<int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              ids.size(), at + kIdsPerStatement)));
            tx.Exec(R"(DELETE FROM "index_queue" WHERE "id" IN ?)", {part});
          }
        },
        kBookkeepingTurn);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Warn().Err(e).Msg("index worker problem");
    if (!events.Empty()) SaveApart(ctx, events);
    std::lock_guard lock(p.mu);
    if (p.done.empty()) p.doneSince = Clock::now();
    p.done.insert(p.done.end(), ids.begin(), ids.end());
    return false;
  }
  std::lock_guard lock(p.mu);
  for (int64_t id : ids) p.held.Erase(id);
  return true;
}

// Starts the flush as a task unless one runs (under p.mu).
void FlushLater(const Context& ctx, ProcessClaims& p) {
  if (p.flushing) return;
  p.flushing = true;
  try {
    tasks::Go(ctx, "index queue bookkeeping", [ctx](std::stop_token) {
      ProcessClaims& p = Process();
      struct Done {
        ProcessClaims& p;
        ~Done() {
          {
            std::lock_guard lock(p.mu);
            p.flushing = false;
          }
          p.flushed.notify_all();
        }
      } done{p};
      FlushDone(ctx);
    });
  } catch (const std::exception&) {
    // Not started (the instance stops): the run's end or the next
    // deletion flushes.
    p.flushing = false;
  }
}

// FlushDone once the flush task in flight, if any, has ended: every row
// done before the call is deleted (or the write failed).
bool FlushAll(const Context& ctx) {
  ProcessClaims& p = Process();
  {
    std::unique_lock lock(p.mu);
    p.flushed.wait(lock, [&] { return !p.flushing; });
  }
  return FlushDone(ctx);
}

// Hands the rows of a finished claim over for deletion; on SQLite they
// wait for the next large write (deleted at once when enough waited or
// the oldest waited long enough), on PostgreSQL they go at once. False when
// a deletion failed.
bool Retire(const Context& ctx, std::vector<int64_t>& ids) {
  if (ids.empty()) return true;
  ProcessClaims& p = Process();
  const bool sqlite = database::DialectOf(*global::G().DB) == database::Dialect::kSqlite;
  bool now = !sqlite;
  {
    std::lock_guard lock(p.mu);
    if (p.done.empty()) p.doneSince = Clock::now();
    p.done.insert(p.done.end(), ids.begin(), ids.end());
    if (sqlite && (p.done.size() >= kDeleteBacklog || p.events.Size() >= kDeleteBacklog)) {
      now = true;
    } else if (sqlite &&
               (p.done.size() >= kDeleteBatch || Clock::now() - p.doneSince >= kDeleteEvery)) {
      FlushLater(ctx, p);
    }
  }
  ids.clear();
  return !now || FlushDone(ctx);
}

// Under ClaimTurn(): the form of the next claim (see ProcessClaims); a
// hand-over to another process deletes the done rows first.
Form DecideForm(const Context& ctx) {
  ProcessClaims& p = Process();
  const std::string& dsn = global::G().DB->DSN;
  std::unique_lock lock(p.mu);
  if (p.dsn != dsn) {
    // Rows held for an earlier database are forgotten with it.
    Attach(ctx, p, dsn);
  }
  if (p.fd < 0) return Form::kWritten;
  const auto now = Clock::now();
  switch (p.form) {
    case Form::kMemory: {
      if (!OthersOn(p.fd, 0)) return Form::kMemory;
      // Another process wants to index: hand over once nothing held in
      // memory is in flight, and the done rows are deleted.
      const std::unordered_set<int64_t> done(p.done.begin(), p.done.end());
      bool inFlight = false;
      p.held.EachLive(now, [&](int64_t id) { inFlight = inFlight || !done.contains(id); });
      if (inFlight) return Form::kWait;
      lock.unlock();
      if (!FlushAll(ctx)) return Form::kWait;
      lock.lock();
      if (!p.done.empty()) return Form::kWait;
      p.held.Clear();
      LockByte(p.fd, F_RDLCK, 1);  // turns the exclusive lock into a shared one
      p.form = Form::kWritten;
      global::Log(ctx).Info().Msg(
          "Another process indexes this database: index rows are claimed in the written form");
      return Form::kWritten;
    }
    case Form::kWritten:
    case Form::kWait:
      if (!OthersOn(p.fd, 0) && LockByte(p.fd, F_WRLCK, 1)) {
        p.form = Form::kMemory;
        return Form::kMemory;
      }
      if (p.form == Form::kWritten || LockByte(p.fd, F_RDLCK, 1)) {
        p.form = Form::kWritten;
        return Form::kWritten;
      }
      return Form::kWait;
  }
  return Form::kWait;
}

// The process's turn for the rows of words: one worker at a time claims
// them, so that the others stay with the rows of objects. Guarded by
// ClaimTurn().
struct TermTurn {
  bool busy = false;
  Clock::time_point last{};  // the start of the last claim of words
};
TermTurn& Terms() {
  static TermTurn t;
  return t;
}

// How many times the claim limit a claim of words takes: their documents
// are small, and the more ids one claim holds, the more of their repeats
// are built once.
constexpr std::size_t kTermClaimFactor = 10;

// Claims with the claimed "index" rows the new rows that ask for the same
// work again: the same type, record and priority, due, and without a
// waiting row of another action for that record (whose order must hold).
// Their changes committed before this claim does, so the documents built
// after it cover them. Without this a record saved again and again while
// the queue is long (a common word's term, say) is built once per row.
// Rows that another process's claim holds are left to it.
// In the memory form (held: the process's claims, locked by the caller)
// nothing is written and the rows held already are left out.
void ClaimDuplicates(database::Tx& tx, bool pg, rowsmith::Time runTime, const std::string& owner,
                     Claimed& c, const ProcessClaims* held = nullptr) {
  const auto now = Clock::now();
  std::map<std::string, std::vector<int64_t>> records;       // type: record ids, claim order
  std::set<std::tuple<std::string, int64_t, int64_t>> work;  // type, record, priority
  for (const auto& r : c.rows) {
    if (r.Action != "index") continue;
    if (work.emplace(r.Type, r.ObjectID, r.Priority).second) records[r.Type].push_back(r.ObjectID);
  }
  const std::unordered_set<int64_t> claimed(c.ids.begin(), c.ids.end());
  std::vector<int64_t> more;
  for (const auto& [type, ids] : records) {
    for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
      const std::vector<int64_t> part(
          ids.begin() + static_cast<std::ptrdiff_t>(at),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerStatement)));
      std::vector<queue::IndexQueue> rows;
      // SQLite would read this by the status index, stepping over every
      // waiting row of the queue; "+" keeps it on the record index.
      tx.Query(rows,
               std::string(R"(SELECT "id", "object_id", "action", "type", "priority")"
                           R"( FROM "index_queue" WHERE )") +
                   (pg ? R"("status")" : R"(+"status")") +
                   R"( = ? AND "type" = ? AND "object_id" IN ? AND "last_status_at" <= ?)" +
                   (pg && !held ? " FOR UPDATE SKIP LOCKED" : ""),
               {int64_t(queue::kStatusNew), type, part, runTime});
      std::set<int64_t> ordered;  // records with a waiting row of another action
      for (const auto& r : rows) {
        if (r.Action != "index") ordered.insert(r.ObjectID);
      }
      for (const auto& r : rows) {
        if (r.Action == "index" && !ordered.contains(r.ObjectID) && !claimed.contains(r.ID) &&
            work.contains({type, r.ObjectID, r.Priority}) && !(held && Held(*held, r.ID, now))) {
          more.push_back(r.ID);
        }
      }
    }
  }
  for (std::size_t at = 0; !held && at < more.size(); at += kIdsPerStatement) {
    const std::vector<int64_t> part(
        more.begin() + static_cast<std::ptrdiff_t>(at),
        more.begin() + static_cast<std::ptrdiff_t>(std::min(more.size(), at + kIdsPerStatement)));
    tx.Exec(R"(UPDATE "index_queue" SET "status" = ?, "last_status_at" = ?, "claimed_by" = ?)"
            R"( WHERE "id" IN ?)",
            {int64_t(queue::kStatusProcessing), runTime, owner, part});
  }
  c.ids.insert(c.ids.end(), more.begin(), more.end());
}

// Held around the claim transactions of this process. All claims select
// the head of the same order, so two workers claiming at once always meet:
// on PostgreSQL the loser's run would end until its next period, on
// SQLite it would sleep on the busy lock. Taking turns here leaves the row
// locks to exclude the workers of other processes.
std::mutex& ClaimTurn() {
  static std::mutex mu;
  return mu;
}

// One claim: the rows of words, or the other rows; throws the
// transaction's failure. The rows of words have claims of their own, by
// one worker of the process at a time and in groups of kTermClaimFactor
// times the limit: every save queues thousands of them, and the objects it
// saved must not wait while their words are built. A worker takes them
// when no other row waits or when none were claimed for TermEvery, so that
// they follow while saves go on.
Claimed Claim(const Context& ctx, const WorkerEnv& env, rowsmith::Time runTime) {
  const std::size_t limit = env.ObjectsPerJob > 0 ? env.ObjectsPerJob : 100;
  const std::string owner = Self().Text();
  Claimed c;
  c.limit = limit;
  std::lock_guard turn(ClaimTurn());
  const bool sqlite = database::DialectOf(*global::G().DB) == database::Dialect::kSqlite;
  const Form form = sqlite ? DecideForm(ctx) : Form::kWritten;
  if (form == Form::kWait) return c;
  const bool memory = form == Form::kMemory;
  ProcessClaims& p = Process();
  std::unique_lock held(p.mu, std::defer_lock);
  if (memory) held.lock();
  TermTurn& terms = Terms();
  const auto now = Clock::now();
  if (terms.last == Clock::time_point{}) terms.last = now;
  auto select = [&](database::Tx& tx, bool words, std::size_t n) {
    c.rows.clear();
    c.terms = words;
    c.limit = n;
    const bool pg = tx.Dialect() == database::Dialect::kPostgres;
    // "i3" in order: the kind is its second column. Each planner matches
    // that column only in its own spelling (PostgreSQL turns "= FALSE" into
    // "<> 'term'", SQLite reads "IS" as no index term).
    const char* kind = pg ? (words ? " IS TRUE" : " IS FALSE") : (words ? " = TRUE" : " = FALSE");
    const std::string sql =
        R"(SELECT "id", "object_id", "action", "type", "status", "priority", "attempt")"
        R"( FROM "index_queue" WHERE "status" = ? AND ("type" = 'term'))" +
        std::string(kind) + R"( AND "last_status_at" <= ? ORDER BY "priority" DESC, "id" ASC)";
    if (!memory) {
      tx.Query(c.rows, sql + " LIMIT ?" + (pg ? " FOR UPDATE NOWAIT" : ""),
               {int64_t(queue::kStatusNew), runTime, int64_t(n)});
      return;
    }
    // The rows this process holds lead the order of their kind: read past
    // them, in pages that grow.
    std::size_t offset = 0, page = n + p.held.Count(words);
    for (;;) {
      std::vector<queue::IndexQueue> rows;
      tx.Query(rows, sql + " LIMIT ? OFFSET ?",
               {int64_t(queue::kStatusNew), runTime, int64_t(page), int64_t(offset)});
      for (auto& r : rows) {
        if (c.rows.size() < n && !Held(p, r.ID, now)) c.rows.push_back(std::move(r));
      }
      if (c.rows.size() >= n || rows.size() < page) return;
      offset += page;
      page *= 2;
    }
  };
  auto work = [&](database::Tx& tx) {
    const bool pg = tx.Dialect() == database::Dialect::kPostgres;
    // A queue filled faster than autovacuum analyses it (a reindex) keeps
    // the statistics of a nearly empty table, and the planner then sorts
    // every new row for each claim instead of reading the claim index in
    // order: tens of milliseconds per claim of 100.
    if (pg) tx.Exec("SET LOCAL enable_sort = off");
    const bool termsDue = !terms.busy && now - terms.last >= env.TermEvery;
    if (termsDue) select(tx, true, limit * kTermClaimFactor);
    if (c.rows.empty()) select(tx, false, limit);
    if (c.rows.empty() && !termsDue && !terms.busy) {
      select(tx, true, limit * kTermClaimFactor);
    }
    c.ids.clear();
    for (const auto& r : c.rows) c.ids.push_back(r.ID);
    if (c.ids.empty()) return;
    if (memory) {
      ClaimDuplicates(tx, pg, runTime, owner, c, &p);
      return;
    }
    tx.Exec(R"(UPDATE "index_queue" SET "status" = ?, "last_status_at" = ?, "claimed_by" = ?)"
            R"( WHERE "id" IN ?)",
            {int64_t(queue::kStatusProcessing), runTime, owner, c.ids});
    ClaimDuplicates(tx, pg, runTime, owner, c);
  };
  if (memory) {
    // A claim in memory only reads: it never waits for the write lock.
    database::ExecReadTX(ctx, work);
    const auto until = now + env.Lease;
    for (int64_t id : c.ids) p.held.Put(id, until, c.terms);
  } else {
    database::ExecWriteTX(ctx, work, kBookkeeping);
  }
  if (c.terms) {
    terms.last = now;
    terms.busy = !c.rows.empty();
  }
  return c;
}

// Gives the turn for the rows of words back after the claim's work.
void EndTermTurn(const Claimed& c) {
  if (!c.terms || c.rows.empty()) return;
  std::lock_guard turn(ClaimTurn());
  Terms().busy = false;
}

// Logs the waits of the SQLite writes for their turn of the write lock, per
// kind, at most every kTurnLogEvery and only when there were new ones.
constexpr auto kTurnLogEvery = std::chrono::seconds(10);
void LogTurnWaits(const Context& ctx) {
  static std::mutex mu;
  static Clock::time_point last;
  static uint64_t seen = 0;
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  if (now - last < kTurnLogEvery) return;
  last = now;
  const rowsmith::TurnWaits ordinary = rowsmith::WriteTurnWaits(false);
  const rowsmith::TurnWaits bookkeeping = rowsmith::WriteTurnWaits(true);
  if (ordinary.count + bookkeeping.count == seen) return;
  seen = ordinary.count + bookkeeping.count;
  auto text = [](const rowsmith::TurnWaits& w) {
    return base::Sprintf("%d waits, mean %.1f ms, p50 %.1f ms, p95 %.1f ms, max %.1f ms", w.count,
                         w.count ? 1e3 * w.totalSeconds / double(w.count) : 0.0, 1e3 * w.p50Seconds,
                         1e3 * w.p95Seconds, 1e3 * w.maxSeconds);
  };
  global::Log(ctx)
      .Info()
      .Str("Writes", text(ordinary))
      .Str("IndexBookkeeping", text(bookkeeping))
      .Msg("Write lock turns");
}

// ---- delivery failures ------------------------------------------------------------

// The records whose documents the engine did not take, gathered over the
// claims whose documents travel together until their rows are settled;
// filled from the bulk sender's threads.
class Undelivered {
 public:
  struct Outcome {
    std::map<std::string, std::set<int64_t>> records;  // type → record ids
    std::shared_ptr<const base::Error> cause;          // of the first; null: none
    bool sent = false;                                 // something went to the engine
  };

  UndeliveredCallback Callback() {
    return [this](const Context&, const std::string&, std::span<const IndexDoc* const> docs,
                  const base::Error& cause) {
      std::lock_guard lock(mu_);
      if (!cause_) cause_ = cause.Clone();
      for (const IndexDoc* d : docs) records_[d->Table].insert(d->Record != 0 ? d->Record : d->ID);
    };
  }
  // A send came back (the engine answered it unless it reported documents
  // here).
  void Sent() {
    std::lock_guard lock(mu_);
    sent_ = true;
  }
  Outcome Take() {
    std::lock_guard lock(mu_);
    Outcome o{std::exchange(records_, {}), std::exchange(cause_, nullptr), sent_};
    sent_ = false;
    return o;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::set<int64_t>> records_;
  std::shared_ptr<const base::Error> cause_;
  bool sent_ = false;
};

constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(60);
// While the workers pause, each looks this often whether the engine
// answers again (one small request), so that the queue moves soon after
// it is back, whatever the pause reached.
constexpr auto kProbeEvery = std::chrono::seconds(2);

// The search engine as the workers of this process last met it. While it
// is away they pause before they send again: 1 s after the first failed
// delivery, doubling with each failed try up to 60 s, until a delivery
// goes through. While it does not answer at all, a probe ends the pause
// as soon as it answers; an engine that answers but does not take the
// work (busy, its shards not ready) gets the whole pause, which starts
// again from 1 s when it was silent before. Both ends of an outage are
// logged once.
class EngineState {
 public:
  void Failed(const Context& ctx, const base::Error& cause) {
    std::shared_ptr<ESClient> client = global::G().Find(kElasticKey);
    const bool silent = client && client->Unreachable(ctx) != nullptr;
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!away_) {
      away_ = true;
      pause_ = kFirstPause;
      global::Log(ctx).Warn().Err(cause).Msg(
          "Search engine unreachable: index rows stay queued until it answers again");
    } else if (now < next_ && silent == silent_) {
      return;  // another worker's try within the same pause
    } else if (silent_ && !silent) {
      pause_ = kFirstPause;
    } else {
      pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestPause);
    }
    silent_ = silent;
    next_ = now + pause_;
  }

  void Delivered(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (!away_) return;
      away_ = false;
    }
    cv_.notify_all();
    int64_t waiting = -1;
    try {
      database::ExecReadTX(ctx, [&](database::Tx& tx) {
        tx.Query(waiting, R"(SELECT COUNT(*) FROM "index_queue")");
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // the count only informs the log line
    }
    global::Log(ctx)
        .Warn()
        .Int("Waiting", waiting)
        .Msgf("Search engine answers again: %d index rows waiting", waiting);
  }

  // Waits until the pause has passed or a probe finds the engine
  // answering; false when stopped first.
  bool Wait(const Context& ctx, std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!away_ || Clock::now() >= next_) return true;
        const auto until = silent_ ? std::min(next_, Clock::now() + kProbeEvery) : next_;
        cv_.wait_until(lock, stop, until, [&] { return !away_; });
        if (stop.stop_requested()) return false;
        if (!away_ || Clock::now() >= next_) return true;
      }
      std::shared_ptr<ESClient> client = global::G().Find(kElasticKey);
      if (client && !client->Unreachable(ctx)) return true;
    }
  }

  bool Away() {
    std::lock_guard lock(mu_);
    return away_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool away_ = false;
  bool silent_ = false;  // the last failed try found the engine not answering at all
  std::chrono::milliseconds pause_{0};
  Clock::time_point next_;
};

EngineState& Engine() {
  static EngineState state;
  return state;
}

// Settles a send of the carried claims: tells the engine state what the
// send showed, and sets the rows among ids whose records had documents the
// engine did not take back to new, so that they are claimed again; those
// leave ids, the rest are done. Returns how many went back; throws when
// they could not be set back (ids are then unchanged).
std::size_t Settle(const Context& ctx, std::vector<int64_t>& ids, Undelivered& undelivered) {
  Undelivered::Outcome o = undelivered.Take();
  if (o.cause) {
    Engine().Failed(ctx, *o.cause);
  } else if (o.sent) {
    Engine().Delivered(ctx);
  }
  if (o.records.empty() || ids.empty()) return 0;
  std::vector<int64_t> back;
  database::ExecWriteTX(
      ctx,
      [&](database::Tx& tx) {
        back.clear();
        for (const auto& [type, records] : o.records) {
          const std::vector<int64_t> recs(records.begin(), records.end());
          for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
            const std::vector<int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              ids.size(), at + kIdsPerStatement)));
            for (std::size_t r = 0; r < recs.size(); r += kIdsPerStatement) {
              const std::vector<int64_t> some(
                  recs.begin() + static_cast<std::ptrdiff_t>(r),
                  recs.begin() +
                      static_cast<std::ptrdiff_t>(std::min(recs.size(), r + kIdsPerStatement)));
              std::vector<int64_t> found;
              tx.Query(found,
                       R"(SELECT "id" FROM "index_queue" WHERE "id" IN ? AND "type" = ?)"
                       R"( AND "object_id" IN ?)",
                       {part, type, some});
              back.insert(back.end(), found.begin(), found.end());
            }
          }
        }
        for (std::size_t at = 0; at < back.size(); at += kIdsPerStatement) {
          const std::vector<int64_t> part(back.begin() + static_cast<std::ptrdiff_t>(at),
                                          back.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             back.size(), at + kIdsPerStatement)));
          tx.Exec(R"(UPDATE "index_queue" SET "status" = ?, "claimed_by" = '' WHERE "id" IN ?)",
                  {int64_t(queue::kStatusNew), part});
        }
      },
      kBookkeeping);
  const std::unordered_set<int64_t> gone(back.begin(), back.end());
  std::erase_if(ids, [&](int64_t id) { return gone.contains(id); });
  {
    // Rows claimed in memory are free for the next claim at once, not
    // after their lease.
    ProcessClaims& p = Process();
    std::lock_guard lock(p.mu);
    for (int64_t id : back) p.held.Erase(id);
  }
  return back.size();
}

// How long the documents of a run's claims may wait for more to join them.
constexpr auto kCarryTime = std::chrono::seconds(1);

// The written documents of successive claims of one run, sent as one bulk
// instead of one small request per claim: each request costs the engine a
// log sync, which dwarfs indexing a claim's documents. Batches that delete
// go out at once after what is pending, and a document that is pending
// already sends the rest first, so that no two versions of one document
// travel in parallel requests and the order of writes and deletions holds.
// Used by the run's thread only.
class Carry {
 public:
  Carry(const WorkerEnv& env, Undelivered& undelivered)
      : bulk_(env.Bulk), undelivered_(undelivered) {
    bulk_.Undelivered = undelivered.Callback();
    // On SQLite the events of the accepted documents wait for the deletion
    // of their rows instead of a write of their own, for which the sender
    // (and so the worker) would wait behind the saves.
    if (!bulk_.Accepted && database::DialectOf(*global::G().DB) == database::Dialect::kSqlite) {
      bulk_.Accepted = DeferSuccesses;
    }
  }

  // The index job handed to the builders.
  void Job(const Context& ctx, int kind, const IndexDocList& docs) {
    bool writes = kind == kBaseIndex || kind == kObjectIndex;
    for (const auto& d : docs) {
      if (d->Delete) writes = false;
      if (d->DocID.empty()) d->DocID = d->CompileDocID();
    }
    if (!writes) {
      Send();
      IndexJob(ctx, kind, docs, bulk_);
      undelivered_.Sent();
      return;
    }
    const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
    if (!sc) throw base::Panic("indexJob: systemconfig not in context");
    if (ctx_ && (sc->IndexNames.BaseWrite != base_ || sc->IndexNames.ObjectWrite != object_)) {
      Send();
    }
    for (const auto& d : docs) {
      if (ids_.contains(d->DocID)) {
        Send();
        break;
      }
    }
    if (!ctx_) {
      ctx_ = ctx;
      base_ = sc->IndexNames.BaseWrite;
      object_ = sc->IndexNames.ObjectWrite;
      since_ = Clock::now();
    }
    for (const auto& d : docs) {
      ids_.insert(d->DocID);
      bytes_ += d->Doc.size();
      pending_[kind].push_back(d);
    }
  }

  bool Pending() const { return ctx_.has_value(); }
  // Whether the pending documents should go now; drained: the last claim
  // did not fill its limit.
  bool Due(bool drained) const {
    return ctx_ && (drained || bytes_ >= bulk_.FlushBytes || Clock::now() - since_ >= kCarryTime);
  }

  // Sends what is pending; throws the index job's failure, after which
  // nothing is pending either.
  void Send() {
    if (!ctx_) return;
    const Context ctx = *ctx_;
    std::array<IndexDocList, 2> lists = std::move(pending_);
    pending_ = {};
    ids_.clear();
    bytes_ = 0;
    ctx_.reset();
    for (int kind : {kBaseIndex, kObjectIndex}) {
      if (!lists[kind].empty()) IndexJob(ctx, kind, lists[kind], bulk_);
    }
    undelivered_.Sent();
  }

 private:
  BulkOptions bulk_;  // the run's, with the undelivered callback
  Undelivered& undelivered_;
  std::optional<Context> ctx_;  // of the first pending batch; empty: nothing pending
  std::string base_, object_;   // its write indexes
  Clock::time_point since_;
  std::array<IndexDocList, 2> pending_;
  std::unordered_set<std::string> ids_;
  std::size_t bytes_ = 0;
};

// The context with the system configuration as stored: a reindex moves the
// write indexes, and a cached configuration learns of that only at its next
// renewal, so the documents of a claim go where the stored one says. When
// it cannot be read, the cached one stands.
Context WithStoredConfig(const Context& ctx) {
  systemconfig::Config sc;
  try {
    database::ExecReadTX(ctx, [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Warn().Err(e).Msg("index worker problem");
    return ctx;
  }
  return sc.Context(ctx);
}

// Whether the switch row is still queued (a reindex that begins deletes
// the switch rows of the one before it).
bool SwitchRowQueued(database::Tx& tx, int64_t switchRow) {
  int64_t n = 0;
  tx.Query(n, R"(SELECT COUNT(*) FROM "index_queue" WHERE "id" = ?)", {switchRow});
  return n > 0;
}

// Whether rows of the reindex priority remain besides the claimed ones.
bool ReindexRowsLeft(const Context& ctx, const std::vector<int64_t>& claimed) {
  return database::ExecReadTX(ctx, [&](database::Tx& tx) {
    int64_t n = 0;
    tx.Query(n, R"(SELECT COUNT(*) FROM "index_queue" WHERE "priority" = ? AND "id" NOT IN ?)",
             {int64_t(queue::kPriorityReindex), claimed});
    return n > 0;
  });
}

// On SQLite every save holds the one write lock while it runs, so a save
// slowed by the workers' work on the same processors slows every save
// queued behind it. The workers' threads (and the bulk senders they
// start, which index into an embedded engine) therefore run at a lower
// processor priority there: they take what the saves leave, and all of
// it while nothing is saved.
constexpr int kWorkerNice = 5;
void LowerWorkerPriority() {
  static thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) ::setpriority(PRIO_PROCESS, self, now + kWorkerNice);
}

}  // namespace

void RegisterBuilder(const std::string& type, BuilderFunc builder) {
  std::lock_guard lock(Reg().mu);
  Reg().builders[type] = std::move(builder);
}
void RegisterConstraintCheck(CheckFunc check) {
  std::lock_guard lock(Reg().mu);
  Reg().constraints = std::move(check);
}
void RegisterCollectionGrantCheck(CheckFunc check) {
  std::lock_guard lock(Reg().mu);
  Reg().grants = std::move(check);
}
void ClearRegistrations() {
  std::lock_guard lock(Reg().mu);
  Reg().builders.clear();
  Reg().constraints = nullptr;
  Reg().grants = nullptr;
  Reg().warned.clear();
}

int64_t ReclaimStale(const Context& ctx, std::chrono::seconds lease) {
  const rowsmith::Time before = NowSeconds() - lease;
  // Looked for first without the write lock: there are rarely any.
  const bool any = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    return tx
        .Get<int64_t>(R"(SELECT "id" FROM "index_queue" WHERE "status" = ?)"
                      R"( AND "last_status_at" < ? LIMIT 1)",
                      {int64_t(queue::kStatusProcessing), before})
        .has_value();
  });
  if (!any) return 0;
  return database::ExecWriteTX(
      ctx,
      [&](database::Tx& tx) {
        std::vector<int64_t> ids;
        tx.Query(ids,
                 R"(SELECT "id" FROM "index_queue" WHERE "status" = ? AND "last_status_at" < ?)",
                 {int64_t(queue::kStatusProcessing), before});
        if (!ids.empty()) {
          tx.Exec(R"(UPDATE "index_queue" SET "status" = ?, "claimed_by" = '' WHERE "id" IN ?)",
                  {int64_t(queue::kStatusNew), ids});
        }
        return static_cast<int64_t>(ids.size());
      },
      kBookkeeping);
}

int64_t ReclaimDead(const Context& ctx) {
  const std::string self = Self().Text();
  const bool any = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    return tx
        .Get<int64_t>(R"(SELECT "id" FROM "index_queue" WHERE "status" = ?)"
                      R"( AND "claimed_by" <> '' AND "claimed_by" <> ? LIMIT 1)",
                      {int64_t(queue::kStatusProcessing), self})
        .has_value();
  });
  if (!any) return 0;
  return database::ExecWriteTX(
      ctx,
      [&](database::Tx& tx) {
        const bool pg = tx.Dialect() == database::Dialect::kPostgres;
        std::vector<std::string> owners;
        tx.Query(owners,
                 R"(SELECT DISTINCT "claimed_by" FROM "index_queue" WHERE "status" = ?)"
                 R"( AND "claimed_by" <> '' AND "claimed_by" <> ?)",
                 {int64_t(queue::kStatusProcessing), self});
        int64_t n = 0;
        for (const std::string& text : owners) {
          const std::optional<Owner> o = Owner::Parse(text);
          if (!o || OwnerAlive(tx, pg, *o)) continue;
          std::vector<int64_t> ids;
          tx.Query(ids, R"(SELECT "id" FROM "index_queue" WHERE "status" = ? AND "claimed_by" = ?)",
                   {int64_t(queue::kStatusProcessing), text});
          for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
            const std::vector<int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              ids.size(), at + kIdsPerStatement)));
            tx.Exec(R"(UPDATE "index_queue" SET "status" = ?, "claimed_by" = '' WHERE "id" IN ?)",
                    {int64_t(queue::kStatusNew), part});
          }
          n += static_cast<int64_t>(ids.size());
        }
        return n;
      },
      kBookkeeping);
}

RunReport RunIndexer(const Context& worker, const WorkerEnv& env) {
  RunReport report;
  Clock::time_point reclaimed;
  auto reclaim = [&] {
    reclaimed = Clock::now();
    try {
      if (const int64_t n = ReclaimDead(worker); n > 0) {
        global::Log(worker).Warn().Int("Rows", n).Msg(
            "Reclaimed index queue rows of a process that ended");
      }
      if (const int64_t n = ReclaimStale(worker, env.Lease); n > 0) {
        global::Log(worker).Warn().Int("Rows", n).Msg("Reclaimed index queue rows of a lapsed run");
      }
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(worker).Warn().Err(e).Msg("index worker problem");
    }
  };
  if (database::DialectOf(*global::G().DB) == database::Dialect::kPostgres) {
    HoldOwnerLock(worker);
  } else {
    LowerWorkerPriority();
  }
  reclaim();
  CheckFunc constraints, grants;
  {
    std::lock_guard lock(Reg().mu);
    constraints = Reg().constraints;
    grants = Reg().grants;
  }
  Undelivered undelivered;
  Carry carry(env, undelivered);
  // Rows of finished claims whose documents are still carried.
  std::vector<int64_t> carried;
  // Sends the carried documents, sets the rows whose documents the engine
  // did not take back to new, then hands the other rows of their claims
  // over for deletion (Retire; flush: deleting every done row at once);
  // false when a step failed (the rows then stay claimed until the lease
  // passes, but for rows claimed in memory whose settling failed: they are
  // still new in the table and free for the next claim at once, so that a
  // write that met a busy database does not hold them for the lease).
  auto finish = [&](const Context& ctx, bool flush = false) {
    try {
      carry.Send();
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Index job");
      undelivered.Take();
      carried.clear();
      return false;
    }
    try {
      report.Undelivered += Settle(ctx, carried, undelivered);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Warn().Err(e).Msg("index worker problem");
      {
        ProcessClaims& p = Process();
        std::lock_guard lock(p.mu);
        for (int64_t id : carried) p.held.Erase(id);
      }
      carried.clear();
      return false;
    }
    if (!Retire(ctx, carried)) return false;
    return !flush || FlushAll(ctx);
  };
  for (;;) {
    if (worker.Done() || (report.Undelivered > 0 && !env.WaitForEngine)) {
      finish(worker, true);
      return report;
    }
    // While the engine is away, the pause of the back-off first.
    if (!Engine().Wait(worker, worker.StopToken())) {
      finish(worker, true);
      return report;
    }
    Context ctx;
    try {
      ctx = env.CacheContext ? env.CacheContext(worker) : worker;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(worker).Error().Err(e).Msg("Unable to start context");
      finish(worker, true);
      return report;
    }
    // A run goes on as long as rows come; the rows of lapsed runs must not
    // wait for its end.
    if (Clock::now() - reclaimed >= env.ReclaimEvery) reclaim();
    if (database::DialectOf(*global::G().DB) == database::Dialect::kSqlite) LogTurnWaits(ctx);
    const rowsmith::Time runTime = NowSeconds();
    // Rows committed after this point wake an idle wait at once.
    const uint64_t committed = queue::CommittedCount();
    Claimed c;
    try {
      c = Claim(ctx, env, runTime);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      if (std::string_view(e.what()).find("could not obtain lock") != std::string_view::npos) {
        report.LockConflict = true;
        global::Log(ctx).Trace().Msg("index worker could not obtain lock");
      } else {
        global::Log(ctx).Warn().Err(e).Msg("index worker problem");
      }
      finish(ctx, true);
      return report;
    }
    // The turn for the rows of words ends with this claim's work, however
    // the run goes on.
    struct TurnEnd {
      const Claimed& c;
      ~TurnEnd() { EndTermTurn(c); }
    } turnEnd{c};
    report.Claims.push_back(c.rows.size());
    if (c.rows.empty()) {
      if (!finish(ctx, true)) return report;
      // Rows saved while the queue is drained are claimed as they commit,
      // not one worker period later.
      if (env.IdleWait.count() > 0 &&
          queue::WaitCommitted(committed, env.IdleWait, worker.StopToken())) {
        continue;
      }
      return report;
    }
    global::Log(ctx)
        .Trace()
        .Int("JobCount", static_cast<int64_t>(c.rows.size()))
        .Msg("Picked up jobs");
    ctx = WithStoredConfig(ctx);

    Groups index, del;
    std::vector<int64_t> constraintIds, grantIds;
    const queue::IndexQueue* switchRow = nullptr;
    for (const auto& row : c.rows) {
      if (row.Action == "index") {
        index.Add(row.Priority, row.Type, row.ObjectID);
      } else if (row.Action == "delete") {
        del.Add(row.Priority, row.Type, row.ObjectID);
      } else if (row.Action == "constraints") {
        AddUnique(constraintIds, row.ObjectID);
      } else if (row.Action == "switch_index") {
        switchRow = &row;
      } else if (row.Action == "collection_acl_check") {
        AddUnique(grantIds, row.ObjectID);
      } else {
        global::Log(ctx).Error().Msgf("Unknown action %q in index_queue, skipping", row.Action);
      }
    }
    auto rowsOf = [&](const std::string& action, auto&& match) {
      std::vector<queue::IndexQueue> out;
      for (const auto& row : c.rows) {
        if (row.Action == action && match(row)) out.push_back(row);
      }
      return out;
    };

    // Deletions and the switch see the index as the earlier claims left it.
    // The switch counts the rows left, so the done ones go first.
    if ((!del.ids.empty() || switchRow != nullptr) && !finish(ctx, switchRow != nullptr)) {
      return report;
    }
    const IndexJobFunc job = [&carry](const Context& jc, int kind, const IndexDocList& docs) {
      carry.Job(jc, kind, docs);
    };
    for (const auto& [priority, types] : index.ids) {
      for (const auto& [type, ids] : types) {
        const BuilderFunc builder = BuilderOf(type);
        if (!builder) {
          if (FirstWarning(type)) {
            global::Log(ctx)
                .Warn()
                .Str("Table", type)
                .Msgf("No index builder for type %q in this build, deleting its rows", type);
          }
          continue;
        }
        const auto start = Clock::now();
        try {
          const IndexDocsStat st = builder(ctx, ids, priority, job);
          global::Log(ctx)
              .Trace()
              .Str("Table", type)
              .Str("TotalTime", base::DurationString(Clock::now() - start))
              .Int("Bytes", static_cast<int64_t>(st.TotalBytes))
              .Int("Count", static_cast<int64_t>(st.TotalCount))
              .Str("ElasticTime", base::DurationString(st.ElasticInjectTime))
              .Str("DocBuildTime", base::DurationString(st.DocBuildTime))
              .Msgf("Indexed %d %q with %s", st.TotalCount, type,
                    base::HumanByteSize(st.TotalBytes));
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          global::Log(ctx).Error().Err(e).Msg("Index job");
          const int64_t p = priority;
          Requeue(ctx, env,
                  rowsOf("index", [&](const auto& r) { return r.Priority == p && r.Type == type; }),
                  e.what());
        }
      }
    }
    const UndeliveredCallback undeliveredCallback = undelivered.Callback();
    for (const auto& [priority, types] : del.ids) {
      for (const auto& [type, ids] : types) {
        try {
          Delete(ctx, type, ids, nullptr, IndexError, undeliveredCallback);
          undelivered.Sent();
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception&) {
          // Delete logged it; each refused document went to IndexError.
        }
      }
    }
    if (!constraintIds.empty()) {
      try {
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          try {
            if (!constraints) throw base::Error("no constraint check in this build");
            constraints(tx, constraintIds);
          } catch (const base::Panic&) {
            throw;
          } catch (const std::exception& e) {
            global::Log(ctx).Error().Err(e).Msg("DBconstraintCheck error");
            throw;
          }
        });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Warn().Err(e).Msg("index worker problem");
        Requeue(ctx, env, rowsOf("constraints", [](const auto&) { return true; }), e.what());
      }
    }
    if (!grantIds.empty()) {
      global::Log(ctx).Debug().Msgf("collection acl check for ids %s", IdList(grantIds));
      try {
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          if (!grants) throw base::Error("no collection grant check in this build");
          grants(tx, grantIds);
        });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Error().Err(e).Msg("Collection ACL check error");
      }
    }
    if (switchRow != nullptr) {
      bool later = false;
      try {
        later = ReindexRowsLeft(ctx, c.ids);
        // The switch deletes the old indexes: not while the engine is away.
        if (!later && Engine().Away()) later = true;
        if (!later) {
          std::shared_ptr<ESClient> client = global::G().Find(kElasticKey);
          if (client && client->Unreachable(ctx)) later = true;
        }
        if (!later) SwitchIndex(env, switchRow->ID);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Error().Err(e).Msg("Index switch");
        later = true;
      }
      if (later) {
        queue::IndexQueue again = *switchRow;
        again.ID = 0;
        again.CreatedAt = {};
        again.Status = queue::kStatusNew;
        again.LastStatusAt = NowSeconds() + env.SwitchWait;
        queue::IndexQueuer q = queue::NewIndexQueuer();
        q.Rows().push_back(again);
        // Only while the row is still queued: a reindex that has begun
        // since took it away, and a copy would switch to that reindex's
        // indexes before its rows are queued.
        try {
          database::ExecWriteTX(ctx, [&](database::Tx& tx) {
            systemconfig::LockIndexVersions(tx);
            if (SwitchRowQueued(tx, switchRow->ID)) q.Save(tx);
          });
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          global::Log(ctx).Error().Err(e).Msg("Error re-queuing the index switch");
        }
      }
    }
    carried.insert(carried.end(), c.ids.begin(), c.ids.end());
    if (carry.Pending() && !carry.Due(c.rows.size() < c.limit)) continue;
    if (!finish(ctx)) return report;
  }
}

// ---- index job and outcomes ------------------------------------------------------

void IndexJob(const Context& ctx, int kind, const IndexDocList& docs, const BulkOptions& bulk) {
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Panic("indexJob: systemconfig not in context");
  IndexDocList writes, deletes;
  for (const auto& d : docs) {
    if (d->DocID.empty()) d->DocID = d->CompileDocID();
    (d->Delete ? deletes : writes).push_back(d);
  }
  const std::string& index =
      kind == kObjectIndex ? sc->IndexNames.ObjectWrite : sc->IndexNames.BaseWrite;
  std::shared_ptr<ESClient> client = global::G().Find(kElasticKey);
  if (!client) throw base::Panic("indexJob: no search client");
  if (!writes.empty()) {
    base::WithContext("sending to index failed", [&] {
      BulkOptions options = bulk;
      if (!options.Accepted) options.Accepted = IndexSuccesses;
      IndexDocs(*client, ctx, index, writes, IndexSuccess, IndexError, options);
    });
  }
  if (!deletes.empty()) {
    base::WithContext("sending to delete index failed", [&] {
      DeleteDocs(*client, ctx, index, deletes, IndexSuccess, IndexError, bulk.Undelivered);
    });
  }
  global::G().LogMem(ctx);
}

void IndexSuccess(const Context& ctx, const std::string& index, const IndexDoc& doc) {
  base::Recover([&] {
    global::Log(ctx)
        .Trace()
        .Str("table", doc.Table)
        .Int("id", doc.ID)
        .Msgf("Index %q doc %q", index, doc.DocID);
    if (!doc.Event) return;
    event::Event ev = *doc.Event;
    if (!ev.Info) ev.Info = event::Info{};
    ev.Info->Set("IndexName", bj::string(index));
    try {
      ev.SaveWithTX(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Error saving event for indexed doc");
    }
  });
}

void IndexSuccesses(const Context& ctx, const std::string& index,
                    std::span<const IndexDoc* const> docs) {
  base::Recover([&] {
    // One commit for the request's events instead of one per document:
    // each commit waits for the disk.
    event::EventList events = SuccessEvents(ctx, index, docs);
    if (events.Empty()) return;
    try {
      // The worker's own write: a short turn of the write lock.
      database::ExecWriteTX(
          ctx, [&](database::Tx& tx) { events.Save(tx); }, rowsmith::TxOptions{.ShortTurn = true});
      return;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msgf(
          "Error saving the events of %d indexed docs, saving "
          "them one by one",
          events.Size());
    }
    SaveApart(ctx, events);
  });
}

void IndexError(const Context& ctx, const std::string& index, const IndexDoc& doc,
                const base::Error& err) {
  base::Recover([&] {
    global::Log(ctx)
        .Error()
        .Err(err)
        .Str("table", doc.Table)
        .Int("id", doc.ID)
        .Str("DocID", doc.DocID)
        .Msgf("Index %q error", index);
    const std::string text = err.Message();
    event::Event ev;
    ev.Type = event::OBJECT_INDEX_ERROR;
    ev.ObjectDbId = doc.ID;
    ev.GlobalObjectId = doc.DocID;
    ev.Info = event::Info{{"IndexName", bj::string(index)},
                          {"DocID", bj::string(doc.DocID)},
                          {"Error", bj::string(text)}};
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      const std::size_t colon = doc.DocID.find(':', at);
      parts.push_back(doc.DocID.substr(at, colon == std::string::npos ? colon : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (parts[0] == "object") {
      if (parts.size() > 1) ev.Objecttype = parts[1];
      const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
      if (parts.size() > 3) ev.GlobalObjectId = parts[3] + "@" + (sc ? sc->UUID : std::string());
      if (text.find("es_rejected_execution_exception") != std::string::npos) {
        ev.Type = event::OBJECT_INDEX_REQUEUE;
        queue::IndexQueuer q = queue::NewIndexQueuer();
        q.AddIDs("object", {doc.ID}, "index");
        SaveRows(ctx, q, "Error re-queuing failed index job");
      }
    } else {
      ev.Basetype = parts[0];
      ev.ObjectId = doc.ID;
    }
    try {
      ev.SaveWithTX(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Error writing index error event");
    }
  });
}

// ---- index switch ----------------------------------------------------------------

void SwitchIndex(const WorkerEnv& env, int64_t switchRow) {
  Context ctx = global::G().LogContext(Context::Background(), "indexer");
  if (env.CacheContext) ctx = env.CacheContext(ctx);
  // The versions as stored, not as cached, read and written under their
  // lock: a later reindex may have raised the write versions since the
  // cache was built, and one that has begun since the row was claimed has
  // taken the row away (its own switch follows its own rows).
  std::optional<systemconfig::Config> sc(std::in_place);
  std::vector<std::string> deleted;
  bool superseded = false;
  bool loaded = false;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      deleted.clear();
      systemconfig::LockIndexVersions(tx);
      superseded = !SwitchRowQueued(tx, switchRow);
      if (superseded) return;
      systemconfig::Load(tx, *sc);
      loaded = true;
      systemconfig::IndexVersions& v = sc->IndexVersions;
      if (v.BaseRead < v.BaseWrite) {
        deleted.push_back(sc->IndexNames.BaseRead);
        v.BaseRead = v.BaseWrite;
      }
      if (v.ObjectRead < v.ObjectWrite) {
        deleted.push_back(sc->IndexNames.ObjectRead);
        v.ObjectRead = v.ObjectWrite;
      }
      if (!deleted.empty()) systemconfig::UpdateIndexVersions(tx, v);
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (!loaded) throw;
    global::Log(ctx).Error().Err(base::Wrap(e, "Save failed")).Msg("Save failed");
    deleted.clear();
  }
  if (superseded) {
    global::Log(ctx).Info().Msg("Index switch skipped: a later reindex took its place");
    return;
  }
  const bool stored = !deleted.empty();
  const systemconfig::IndexVersions& v = sc->IndexVersions;
  if (stored) {
    global::Log(ctx).Info().Msgf(
        "Index switched to: {BaseRead:%d BaseWrite:%d ObjectRead:%d ObjectWrite:%d}", v.BaseRead,
        v.BaseWrite, v.ObjectRead, v.ObjectWrite);
  }
  sc->CompileIndexNames();
  // The global status as stored too, which the status below reads.
  ctx = sc->Context(ctx);
  bj::array errors;
  if (!deleted.empty()) {
    if (stored) {
      std::shared_ptr<ESClient> client = global::G().Find(kElasticKey);
      for (const std::string& name : deleted) {
        try {
          if (!client) throw base::Error("no search client");
          client->PurgeIndex(ctx, name);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          errors.emplace_back(bj::string(e.what()));
        }
      }
    } else {
      deleted.clear();
    }
  }
  try {
    if (env.CompileStatus && env.CompileStatus(ctx) == systemconfig::kStatusReindex) {
      database::ExecWriteTX(ctx,
                            [&](database::Tx& tx) { systemconfig::UpdateGlobalStatus(tx, ""); });
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    errors.emplace_back(bj::string(e.what()));
  }
  bj::array names;
  for (const std::string& n : deleted) names.emplace_back(bj::string(n));
  event::Event ev;
  ev.Type = event::INDEX_SWITCH;
  ev.Info = event::Info{
      {"Deleted", names},
      {"IndexNames", bj::object{{"BaseRead", bj::string(sc->IndexNames.BaseRead)},
                                {"BaseWrite", bj::string(sc->IndexNames.BaseWrite)},
                                {"ObjectRead", bj::string(sc->IndexNames.ObjectRead)},
                                {"ObjectWrite", bj::string(sc->IndexNames.ObjectWrite)}}},
      {"Errors", errors}};
  try {
    ev.SaveWithTX(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("event save failed");
  }
}

}  // namespace vyro::indexer
