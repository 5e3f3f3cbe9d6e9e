// The request cache: generations of the registered cache loads, their
// validity test, their rebuild, and the answers kept per generation.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/cache_load.h"
#include "core/global/run.h"
#include "core/tasks/tasks.h"
#include "db/systemconfig/systemconfig.h"
#include "server/apiserver/cache_state.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

namespace {

using Clock = global::Context::Clock;

constexpr std::chrono::seconds kCacheIDTimeout{10};

// The cache id could not be read before its deadline.
class CacheTimeoutError : public base::ErrorBase<CacheTimeoutError, base::WrapError> {
 public:
  using ErrorBase::ErrorBase;
};

// The stored cache id, within kCacheIDTimeout and the caller's deadline.
// A read that ended because that deadline passed throws CacheTimeoutError.
int64_t ReadCacheID(const global::Context& ctx) {
  Clock::time_point deadline = Clock::now() + kCacheIDTimeout;
  if (auto own = ctx.Deadline()) deadline = std::min(deadline, *own);
  try {
    return systemconfig::GetCacheID(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (!ctx.StopToken().stop_requested() && Clock::now() >= deadline) {
      throw CacheTimeoutError("Reading the cache id timed out", base::Capture(e));
    }
    throw;
  }
}

bool Valid(const CacheGeneration& gen) {
  const int64_t id = systemconfig::CurrentCacheID();
  return id > 0 && gen.cacheID == id;
}

}  // namespace

bool Server::IsCacheTimeout(const std::exception& err) {
  const auto* e = dynamic_cast<const base::Error*>(&err);
  return e != nullptr && base::As<CacheTimeoutError>(*e) != nullptr;
}

bool Server::checkCache() const { return Valid(*cache_->current.load()); }

void Server::updateCache(const global::Context& ctx) {
  std::lock_guard rebuild(cache_->rebuildMu);
  const std::shared_ptr<const CacheGeneration> old = cache_->current.load();
  if (Valid(*old)) return;  // built by the caller that held the lock before
  const int64_t id = ReadCacheID(ctx);
  if (id > 0 && id == old->cacheID) return;
  g.Log(ctx).Trace().Msgf("Updating cache from %d to %d", old->cacheID, id);

  // The rebuild does not end with the request that asked for it.
  global::Context work;
  if (std::shared_ptr<logging::Logger> logger = ctx.FindShared(global::kLoggerKey)) {
    work = global::WithLog(work, std::move(logger));
  }
  work = database::ReadTX(work);
  const global::Context base = work;
  try {
    const database::Tx rebuild = database::TX(work);
    for (const global::CacheLoad& load : CacheLoads) {
      try {
        database::Tx tx = rebuild.For(work);
        work = load.load(work, tx);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        if (load.failureMessage.empty()) throw;
        throw base::Wrap(e, load.failureMessage);
      }
    }
  } catch (...) {
    try {
      database::RollbackTX(base);
    } catch (const std::exception& e) {
      g.Log(ctx).Error().Err(e).Msg("Unable to roll back the cache rebuild");
    }
    throw;
  }
  database::CommitTX(work);

  auto gen = std::make_shared<CacheGeneration>();
  gen->cacheID = id;
  // One flat table, which every request attaches as it is.
  gen->values = global::Context().WithValuesOf(work.With(tasks::kBackgroundKey, background_), base);
  cache_->current.store(std::move(gen));
}

global::Context Server::cacheContext(const global::Context& ctx) {
  std::shared_ptr<const CacheGeneration> gen = cache_->current.load();
  if (!Valid(*gen)) {
    updateCache(ctx);
    gen = cache_->current.load();
  }
  return ctx.WithValuesOf(gen->values);
}

int64_t Server::CacheID() const { return cache_->current.load()->cacheID; }

void Server::invalidateCache() {
  std::lock_guard rebuild(cache_->rebuildMu);
  cache_->current.store(std::make_shared<const CacheGeneration>());
}

std::optional<reqCache> Server::keptAnswer(const std::string& key) {
  const std::shared_ptr<const CacheGeneration> gen = cache_->current.load();
  std::lock_guard lock(gen->keptMu);
  auto it = gen->kept.find(key);
  if (it == gen->kept.end()) return std::nullopt;
  return it->second;
}

void Server::keepAnswer(const std::string& key, reqCache answer) {
  const std::shared_ptr<const CacheGeneration> gen = cache_->current.load();
  std::lock_guard lock(gen->keptMu);
  gen->kept[key] = std::move(answer);
}

reqCache Server::keepFirstAnswer(int64_t cacheID, const std::string& key, reqCache answer) {
  const std::shared_ptr<const CacheGeneration> gen = cache_->current.load();
  if (gen->cacheID != cacheID) return answer;
  std::lock_guard lock(gen->keptMu);
  // The keys come from request paths (one localization bundle per
  // language asked for): past the bound an answer is sent without being
  // kept, so that requests cannot grow the map without end.
  if (gen->kept.size() >= kMaxKeptAnswers && !gen->kept.contains(key)) return answer;
  return gen->kept.try_emplace(key, std::move(answer)).first->second;
}

global::Context Server::pluginContext(const global::Context& ctx) {
  std::shared_ptr<baseconfig::PluginList> plugins =
      cache_->current.load()->values.FindShared(baseconfig::kPluginListKey);
  if (!plugins) {
    static const auto kNone = std::make_shared<baseconfig::PluginList>();
    plugins = kNone;
  }
  return ctx.With(baseconfig::kPluginListKey, std::move(plugins));
}

}  // namespace vyro::apiserver
