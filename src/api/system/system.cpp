#include "api/system/system.h"

#include <atomic>

namespace vyro::system {

namespace {
const Time kStart = std::chrono::system_clock::now();
std::atomic<Time::rep> epoch{kStart.time_since_epoch().count()};
std::string revision = "<no vcs info>";
Time buildTime{};
}  // namespace

const std::string& BuildRevision() { return revision; }
Time BuildTime() { return buildTime; }
Time StartTime() { return kStart; }
Time CacheEpoch() { return Time(Time::duration(epoch.load())); }
void SetCacheEpoch(Time t) { epoch.store(t.time_since_epoch().count()); }

}  // namespace vyro::system
