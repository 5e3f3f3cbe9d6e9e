// webdav locks: rows of table "webdav_lock", one live lock per href, each
// with an opaque token and an expiry 600 seconds after it was taken or last
// refreshed.
//
// Contract: taking and releasing locks runs in the request's write
// transaction while the caller's LockHold holds the database lock
// "webdav"; the hold must outlive the transaction (declare it before
// ExecWriteTX), so that no other request decides on the same href before
// this one's row is committed or rolled back. The table's unique index on
// "url" keeps a second live lock of one href out on both databases. The
// expired rows of a href are deleted when it is locked again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}

namespace vyro::webdav {

struct Resource;

using Time = std::chrono::system_clock::time_point;

// How long a lock lasts after its last LOCK.
inline constexpr std::chrono::seconds kLockTimeout{600};

struct Lock {
  int64_t ID = 0;  // 0 until stored
  std::string URL;
  std::string Token;  // "urn:uuid:" and a version-4 UUID: 45 characters
  Time CreatedAt{};
  Time ExpiresAt{};
  bool Created = false;  // this request inserted the row; not stored

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &Lock::ID).Column("id,pk,omitempty"),
                            Field("URL", &Lock::URL).Column("url"),
                            Field("Token", &Lock::Token).Column("token"),
                            Field("CreatedAt", &Lock::CreatedAt).Column("created_at"),
                            Field("ExpiresAt", &Lock::ExpiresAt).Column("expires_at"));
  }

  // Whether the token, with "<" and ">" trimmed from both ends, is this
  // lock's token (exactly).
  bool MatchToken(std::string_view token) const;
  // Deletes the row by ID.
  void Delete(database::Tx& tx) const;
  // The lock discovery document for the token.
  std::string ToXML() const;
};

// The lock discovery document of a token: 14 lines, tab-indented, without a
// final line feed; it announces the lock's real time-out and depth 0.
std::string LockDiscoveryXML(std::string_view token);

// The database lock "webdav", taken at most once and released when the
// hold goes out of scope. Not shared between requests or threads.
class LockHold {
 public:
  LockHold() = default;
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

  void Take(const global::Context& ctx);

 private:
  std::function<void()> release_;
};

// The live lock of the href (expires_at later than now), or none.
std::optional<Lock> FindLock(database::Tx& tx, std::string_view href);

// Takes or refreshes the lock of r.href: ErrResourceLocked when a live lock
// of another token holds it (also one stored since r was resolved), else the
// stored lock (Created when this call inserted it).
Lock TakeLock(database::Tx& tx, const Resource& r, std::string_view token, LockHold& hold);
// Releases the lock of r.href: ErrResourceNotFound without a live lock,
// ErrResourceLocked for another token, else the row is deleted.
void Unlock(database::Tx& tx, const Resource& r, std::string_view token, LockHold& hold);

}  // namespace vyro::webdav
