// rowsmith pools: the connections of one Open.
//
// A Pool hands out connections to one task at a time and takes them back.
// It opens new ones while fewer than the open limit are out (0: no limit),
// keeps up to the idle limit of returned ones (default 2; 0 keeps none) and
// closes the rest. With a lifetime set, a connection older than that is
// closed instead of being handed out or kept (a server-side backend then
// starts afresh now and then). Every member is safe for concurrent use.
//
// A pool whose database takes one writer at a time (SQLite) keeps one of
// its connections for the write transactions: they take turns on it, so
// its page cache, which the database discards whenever another connection
// has written, stays warm from one write to the next. The writer is one of
// the idle connections while no write holds it; a plain lease takes it
// only when no other connection is idle and no new one may be opened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rowsmith/context.h"

namespace rowsmith {

namespace internal {
class Conn;
}

// Called on the thread that is about to wait for the database (an answer
// of PostgreSQL, a new connection, a free connection of a full pool, the
// SQLite write lock), so that an event loop running there can move its
// other work elsewhere first. Set once at start-up; none by default.
void SetWaitHook(void (*hook)());

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  virtual ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  // With a floor, a returned connection is kept while fewer than floor()
  // are idle, also above the idle limit (never above the open limit): a
  // limit that follows the threads that may each hold a connection, so
  // that a burst of them does not open and close connections all along.
  void SetMaxIdleFloor(int (*floor)());
  // 0: connections live as long as they stay healthy.
  void SetConnMaxLifetime(std::chrono::steady_clock::duration d);
  int MaxOpenConns() const;
  int MaxIdleConns() const;
  int OpenConnections() const;
  int IdleConnections() const;

  // A connection leased from the pool; returned when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Conn> conn, bool writer = false);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    internal::Conn* get() const { return conn_.get(); }
    internal::Conn* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    void Release();

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<internal::Conn> conn_;
    bool writer_ = false;  // the writer's turn, given back with the connection
  };

  // Waits for a connection while the open limit is reached; throws when
  // the context ends first or the pool is closed.
  Lease Acquire(const Context& ctx);
  // A connection for a write transaction: the writer's turn where the pool
  // keeps a writer (waiting while another write holds it), else as Acquire.
  // A wait in which the turn does not change hands for the database's busy
  // time-out ends with the database's busy error, as a wait for its write
  // lock would.
  Lease AcquireWriter(const Context& ctx);
  // Closes the idle connections and refuses further leases; leased ones
  // are closed when they come back.
  void Close();
  bool Closed() const;

 protected:
  Pool() = default;
  virtual std::unique_ptr<internal::Conn> Connect() = 0;
  // Called once by a pool of a single-writer database before its first
  // lease: write transactions take turns on one connection, and a wait for
  // the turn gives up after `busy` without a handover.
  void KeepWriter(std::chrono::milliseconds busy);
  // Throws the database's own error for a write lock held too long.
  [[noreturn]] virtual void ThrowWriterBusy() const;

 private:
  // Under mu_ (held by `lock`): an idle or a new connection; waits while
  // the open limit is reached; takes the idle writer only when nothing else
  // is left.
  std::unique_ptr<internal::Conn> take(std::unique_lock<std::mutex>& lock, const Context& ctx);
  void Return(std::unique_ptr<internal::Conn> conn, bool writer);
  // Under mu_: whether the connection has outlived the lifetime.
  bool expired(const internal::Conn& c, std::chrono::steady_clock::time_point now) const;

  // Fixed before the first lease.
  bool keepWriter_ = false;
  std::chrono::milliseconds writerBusy_{0};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<internal::Conn>> idle_;
  // The writer while idle (counted among the idle connections); whether a
  // write holds the turn, and how often the turn changed hands.
  std::unique_ptr<internal::Conn> writer_;
  bool writerHeld_ = false;
  uint64_t writerTurns_ = 0;
  std::condition_variable_any writerCv_;
  int open_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  int (*idleFloor_)() = nullptr;
  std::chrono::steady_clock::duration maxLifetime_{};
  bool closed_ = false;
};

}  // namespace rowsmith
