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
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  cv_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::lock_guard lock(mu_);
  maxIdle_ = n < 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    idle_.pop_back();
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
  return static_cast<int>(idle_.size());
}

bool Pool::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Pool::Lease Pool::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !idle_.empty() || maxOpen_ == 0 || open_ < maxOpen_; };
  if (!ready()) {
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
      return Lease(shared_from_this(), std::move(c));
    }
    stale.push_back(std::move(c));
    --open_;
  }
  ++open_;
  lock.unlock();
  stale.clear();
  try {
    internal::BeforeWait();
    auto c = Connect();
    c->Opened = std::chrono::steady_clock::now();
    return Lease(shared_from_this(), std::move(c));
  } catch (...) {
    lock.lock();
    --open_;
    cv_.notify_one();
    throw;
  }
}

void Pool::Return(std::unique_ptr<internal::Conn> conn) {
  const bool healthy = conn->Healthy();
  std::unique_lock lock(mu_);
  int keep = maxIdle_;
  if (idleFloor_ != nullptr) {
    keep = std::max(keep, idleFloor_());
    if (maxOpen_ > 0) keep = std::min(keep, maxOpen_);
  }
  if (healthy && !closed_ && static_cast<int>(idle_.size()) < keep &&
      !expired(*conn, std::chrono::steady_clock::now())) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<internal::Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
}

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Pool::Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Pool::Lease::~Lease() { Release(); }

void Pool::Lease::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

}  // namespace rowsmith
