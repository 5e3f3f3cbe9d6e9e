// The private state of the server record's own status and request cache,
// shared by the source files of the request wrapper and the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/global/context.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

// One generation of the request cache: the values its loads produced, as
// context values, for the cache id it was loaded for. Immutable once
// published, except for the answers kept for it, which have their own lock.
struct CacheGeneration {
  int64_t cacheID = 0;
  global::Context values;

  mutable std::mutex keptMu;  // guards kept
  mutable std::map<std::string, reqCache> kept;
};

struct Server::CacheState {
  // The own status: "" when none. Replaced as a whole.
  std::atomic<std::shared_ptr<const std::string>> localStatus;

  // The current generation (never null; cache id 0 before the first load).
  // Requests read it without a lock; only a rebuild replaces it.
  std::atomic<std::shared_ptr<const CacheGeneration>> current;

  // Held by the one rebuild that runs; callers that find the generation
  // stale wait here and then check again.
  std::mutex rebuildMu;

  CacheState()
      : localStatus(std::make_shared<const std::string>(kStatusStartup)),
        current(std::make_shared<const CacheGeneration>()) {}
};

}  // namespace vyro::apiserver
