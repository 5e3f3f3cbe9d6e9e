/*
 * Hands out database connections and takes them back, with the counts, the idle list and the
 * closed flag kept under mu_. A lease comes from take, which prefers an idle connection, waits at
 * the open limit and otherwise connects with the lock released. Ending the lease leads to Return,
 * which keeps or closes the connection and wakes a waiter. Write leases on a pool with a writer
 * first win the turn, then use the kept connection or fall back on take. Close wakes all waiters,
 * which then throw.
 */
#include "rowsmith/pool.h"

#include <algorithm>
#include <atomic>

#include "base/error.h"
#include "rowsmith/driver.h"

namespace rowsmith {

namespace {
std::atomic<void (*)()> waitHook{nullptr};
}  // namespace

void SetWaitHook(void (*hook)()) { waitHook.store(hook); }

void internal::BeforeWait() {
  if (auto* hook = waitHook.load(std::memory_order_relaxed)) hook();
}

Pool::~Pool() = default;

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n < 0 ? 0 : n;
  // The idle limit is pulled down with the open limit; raising the open limit later does not
  // restore it.
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  cv_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::lock_guard lock(mu_);
  maxIdle_ = n < 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  // The idle writer counts as one and goes last: with a limit of 1 the plain connections are
  // closed and the writer stays; only 0 closes it too.
  while (!idle_.empty() && static_cast<int>(idle_.size()) + (writer_ != nullptr) > maxIdle_) {
    idle_.pop_back();
    --open_;
  }
  if (writer_ != nullptr && maxIdle_ == 0) {
    writer_.reset();
    --open_;
  }
}

void Pool::SetMaxIdleFloor(int (*floor)()) {
  std::lock_guard lock(mu_);
  idleFloor_ = floor;
}

void Pool::SetConnMaxLifetime(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mu_);
  maxLifetime_ = d < std::chrono::steady_clock::duration::zero()
                     ? std::chrono::steady_clock::duration::zero()
                     : d;
}

bool Pool::expired(const internal::Conn& c, std::chrono::steady_clock::time_point now) const {
  return maxLifetime_ > std::chrono::steady_clock::duration::zero() &&
         now - c.Opened >= maxLifetime_;
}

int Pool::MaxOpenConns() const {
  std::lock_guard lock(mu_);
  return maxOpen_;
}

int Pool::MaxIdleConns() const {
  std::lock_guard lock(mu_);
  return maxIdle_;
}

int Pool::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::IdleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size()) + (writer_ != nullptr ? 1 : 0);
}

bool Pool::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Pool::KeepWriter(std::chrono::milliseconds busy) {
  keepWriter_ = true;
  writerBusy_ = busy;
}

void Pool::ThrowWriterBusy() const { throw base::Error("database is locked"); }

// Entered with the lock held; a return leaves it released and a throw leaves it held, so callers
// must not assume either state.
std::unique_ptr<internal::Conn> Pool::take(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  auto ready = [&] {
    return closed_ || !idle_.empty() || writer_ != nullptr || maxOpen_ == 0 || open_ < maxOpen_;
  };
  if (!ready()) {
    // mu_ is held here, so the hook must not call into this pool.
    internal::BeforeWait();
    bool ok;
    if (ctx.Deadline) {
      ok = cv_.wait_until(lock, ctx.Stop, *ctx.Deadline, ready);
    } else {
      ok = cv_.wait(lock, ctx.Stop, ready);
    }
    if (!ok) throw base::Error(ctx.Err());
  }
  if (closed_) throw base::Error("database is closed");
  // Connections past their lifetime are closed outside the lock; their
  // places go to the one opened below.
  std::vector<std::unique_ptr<internal::Conn>> stale;
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (!expired(*c, now)) {
      lock.unlock();
      return c;
    }
    stale.push_back(std::move(c));
    --open_;
  }
  if (maxOpen_ > 0 && open_ >= maxOpen_ && writer_ != nullptr) {
    // Nothing else is left: the writer serves this lease, and the next
    // write transaction picks a writer anew.
    auto c = std::move(writer_);
    if (!expired(*c, now)) {
      lock.unlock();
      return c;
    }
    stale.push_back(std::move(c));
    --open_;
  }
  // Counted before the lock is released, so that other threads cannot pass the limit while Connect
  // runs; a failure gives the place back and wakes one waiter.
  ++open_;
  lock.unlock();
  stale.clear();
  try {
    internal::BeforeWait();
    auto c = Connect();
    c->Opened = std::chrono::steady_clock::now();
    return c;
  } catch (...) {
    lock.lock();
    --open_;
    cv_.notify_one();
    throw;
  }
}

Pool::Lease Pool::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  return Lease(shared_from_this(), take(lock, ctx));
}

Pool::Lease Pool::AcquireWriter(const Context& ctx) {
  if (!keepWriter_) return Acquire(ctx);
  std::unique_lock lock(mu_);
  if (writerHeld_ && !closed_) {
    internal::BeforeWait();
    // Waits while the turn keeps changing hands; a holder that keeps it
    // for the busy time-out fails this wait, as SQLite's lock would.
    while (writerHeld_ && !closed_) {
      // Each new turn raises writerTurns_ and starts a fresh time-out. With a busy time of 5 s, a
      // waiter may spend 12 s behind three holders of 4 s each, but fails once a single holder
      // keeps the turn for 5 s.
      const uint64_t turns = writerTurns_;
      auto until = std::chrono::steady_clock::now() + writerBusy_;
      const bool byDeadline = ctx.Deadline && *ctx.Deadline < until;
      if (byDeadline) until = *ctx.Deadline;
      writerCv_.wait_until(lock, ctx.Stop, until,
                           [&] { return !writerHeld_ || closed_ || writerTurns_ != turns; });
      if (ctx.Stop.stop_requested()) throw base::Error(ctx.Err());
      if (!writerHeld_ || closed_ || writerTurns_ != turns) continue;
      if (byDeadline) throw base::Error(ctx.Err());
      ThrowWriterBusy();
    }
  }
  if (closed_) throw base::Error("database is closed");
  // Set before take can release the lock, so that no second write gets in; the catch below has to
  // give the turn back, or later writes would wait for a holder that does not exist.
  writerHeld_ = true;
  ++writerTurns_;
  std::unique_ptr<internal::Conn> c = std::move(writer_);
  std::unique_ptr<internal::Conn> stale;
  if (c != nullptr && expired(*c, std::chrono::steady_clock::now())) {
    stale = std::move(c);
    --open_;
    cv_.notify_one();
  }
  try {
    if (c == nullptr) c = take(lock, ctx);
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    writerHeld_ = false;
    writerCv_.notify_one();
    throw;
  }
  if (lock.owns_lock()) lock.unlock();
  stale.reset();
  return Lease(shared_from_this(), std::move(c), true);
}

void Pool::Return(std::unique_ptr<internal::Conn> conn, bool writer) {
  const bool healthy = conn->Healthy();
  std::unique_lock lock(mu_);
  // With an idle limit of 2, a floor of 8 and an open limit of 5, up to 5 are kept.
  int limit = maxIdle_;
  if (idleFloor_ != nullptr) {
    limit = std::max(limit, idleFloor_());
    if (maxOpen_ > 0) limit = std::min(limit, maxOpen_);
  }
  const int idle = static_cast<int>(idle_.size()) + (writer_ != nullptr ? 1 : 0);
  const bool keep =
      healthy && !closed_ && idle < limit && !expired(*conn, std::chrono::steady_clock::now());
  if (keep && writer) {
    writer_ = std::move(conn);
  } else if (keep) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    // Closed without the lock, so that other tasks can go on; a writer's turn passes on only after
    // its connection is gone.
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  if (writer) {
    writerHeld_ = false;
    writerCv_.notify_one();
  }
  cv_.notify_one();
}

void Pool::Close() {
  // Declared outside the locked block, so the connections are destroyed after mu_ is released.
  // Leased ones stay counted in open_ until Return.
  std::vector<std::unique_ptr<internal::Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    if (writer_ != nullptr) idle.push_back(std::move(writer_));
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
    writerCv_.notify_all();
  }
}

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Conn> conn, bool writer)
    : pool_(std::move(pool)), conn_(std::move(conn)), writer_(writer) {}

Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), writer_(o.writer_) {}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    writer_ = o.writer_;
  }
  return *this;
}

Pool::Lease::~Lease() { Release(); }

// A second call does nothing, as both pointers are then null; the same holds for a moved-from
// lease. pool_ is dropped after the return because it may be the last reference to the pool.
void Pool::Lease::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_), writer_);
  conn_.reset();
  pool_.reset();
  writer_ = false;
}

}  // namespace rowsmith
