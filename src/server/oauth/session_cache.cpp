/*
 * Keeps checked sessions in one map that belongs to a single cache id at a time. Find copies an
 * entry out under the shared lock and judges it afterwards; a stale one is not returned but stays
 * in the map until a later Put or drop removes it. Put moves the map on to a newer id and makes
 * room when it is full.
 */
#include "server/oauth/session_cache.h"

#include <mutex>

#include "api/user/user_store.h"

namespace vyro::oauth {

std::shared_ptr<const SessionCache::Entry> SessionCache::Find(std::string_view signature,
                                                              int64_t cacheID,
                                                              const global::IPAddr& clientAddr,
                                                              Time now,
                                                              Steady::time_point steadyNow) const {
  if (cacheID == 0) return nullptr;
  std::shared_ptr<const Entry> e;
  {
    // The lock covers just the lookup. The copied pointer keeps the entry alive if another thread
    // erases it, and entries do not change once put.
    std::shared_lock lock(mu_);
    if (cacheID_ != cacheID) return nullptr;
    auto it = entries_.find(std::string(signature));
    if (it == entries_.end()) return nullptr;
    e = it->second;
  }
  // The limits are exclusive: an expiry equal to now is refused, and so is an entry loaded exactly
  // 30 seconds ago.
  if (e->CacheID != cacheID || user::ChangeMark(e->User->Id) > e->MarksBefore ||
      e->ClientAddr != clientAddr || e->ExpiresAt <= now ||
      steadyNow - e->LoadedAt >= kRecheckAfter) {
    return nullptr;
  }
  return e;
}

void SessionCache::Put(const std::string& signature, std::shared_ptr<const Entry> entry) {
  if (entry->CacheID == 0) return;
  std::unique_lock lock(mu_);
  if (entry->CacheID != cacheID_) {
    // Entries of an older id never serve again; a late put of an older id
    // than the cached one is not kept either.
    if (entry->CacheID < cacheID_) return;
    entries_.clear();
    cacheID_ = entry->CacheID;
  }
  // Replacing a signature already present does not grow the map, so it evicts nothing.
  if (entries_.size() >= kMaxEntries && !entries_.contains(signature)) {
    const Steady::time_point now = Steady::now();
    std::erase_if(entries_,
                  [&](const auto& kv) { return now - kv.second->LoadedAt >= kRecheckAfter; });
    if (entries_.size() >= kMaxEntries) {
      auto oldest = entries_.begin();
      // Reached when all entries are younger than the recheck time; the scan walks the whole map
      // under the exclusive lock.
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second->LoadedAt < oldest->second->LoadedAt) oldest = it;
      }
      entries_.erase(oldest);
    }
  }
  entries_[signature] = std::move(entry);
}

void SessionCache::Drop(std::string_view signature) {
  std::unique_lock lock(mu_);
  entries_.erase(std::string(signature));
}

void SessionCache::DropRequest(std::string_view requestID) {
  std::unique_lock lock(mu_);
  // The map is keyed by signature, so finding a grant's tokens takes a walk over all entries.
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second->Requester != nullptr && kv.second->Requester->ID == requestID;
  });
}

size_t SessionCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace vyro::oauth
