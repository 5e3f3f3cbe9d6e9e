// rowsmith pools: the connections of one Open.
//
// A Pool hands out connections to one task at a time and takes them back.
// It opens new ones while fewer than the open limit are out (0: no limit),
// keeps up to the idle limit of returned ones (default 2; 0 keeps none) and
// closes the rest. With a lifetime set, a connection older than that is
// closed instead of being handed out or kept (a server-side backend then
// starts afresh now and then). Every member is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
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
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Conn> conn);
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
  };

  // Waits for a connection while the open limit is reached; throws when
  // the context ends first or the pool is closed.
  Lease Acquire(const Context& ctx);
  // Closes the idle connections and refuses further leases; leased ones
  // are closed when they come back.
  void Close();
  bool Closed() const;

 protected:
  Pool() = default;
  virtual std::unique_ptr<internal::Conn> Connect() = 0;

 private:
  void Return(std::unique_ptr<internal::Conn> conn);
  // Under mu_: whether the connection has outlived the lifetime.
  bool expired(const internal::Conn& c, std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<internal::Conn>> idle_;
  int open_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  int (*idleFloor_)() = nullptr;
  std::chrono::steady_clock::duration maxLifetime_{};
  bool closed_ = false;
};

}  // namespace rowsmith
