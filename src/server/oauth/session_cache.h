// oauth session cache: the sessions that SessionFromToken checked lately,
// so that a request with a known access token reads nothing from the
// database.
//
// Contract: one per Provider, used from any thread (a shared mutex guards
// the map; hits take it shared). Entries are keyed by the token's
// signature (an HMAC of its random part), never by the token. An entry
// serves only
//   - under the cache id it was loaded with (user, group and right changes
//     raise that id, and a new id empties the cache),
//   - while its user has no change mark newer than those given before its
//     load (a save or delete of the user through this process ends it at
//     once),
//   - for the client address it was compiled for (groups may filter by
//     address),
//   - before the token's expiry, and
//   - for at most kRecheckAfter after its load: a token revoked through
//     another process is refused here within that time.
// Revocations through this process drop their entries at once. Without a
// known cache id (0) nothing is cached. The cache holds at most
// kMaxEntries; a full cache drops the entries past their recheck time, and
// when that frees nothing, the oldest entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/user/user.h"
#include "core/global/global.h"
#include "server/oauth/protocol.h"

namespace vyro::oauth {

class SessionCache {
 public:
  using Steady = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRecheckAfter{30};
  static constexpr size_t kMaxEntries = 10000;

  // One checked session; immutable once put.
  struct Entry {
    std::shared_ptr<const user::User> User;  // groups and rights compiled
    std::shared_ptr<const Request> Requester;
    int64_t CacheID = 0;
    int64_t MarksBefore = 0;  // user::ChangeMarksTaken before the token was read
    global::IPAddr ClientAddr;
    Time ExpiresAt{};  // the token's
    Steady::time_point LoadedAt{};
  };

  // The entry of the signature when it still serves (see above), else
  // none.
  std::shared_ptr<const Entry> Find(std::string_view signature, int64_t cacheID,
                                    const global::IPAddr& clientAddr, Time now,
                                    Steady::time_point steadyNow = Steady::now()) const;
  // Puts or replaces the entry; an entry under another cache id than the
  // cached ones empties the cache first. Entries with cache id 0 are not
  // kept.
  void Put(const std::string& signature, std::shared_ptr<const Entry> entry);
  void Drop(std::string_view signature);
  // Drops every entry of the grant (all tokens of one request id).
  void DropRequest(std::string_view requestID);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;  // guards the members below
  int64_t cacheID_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace vyro::oauth
