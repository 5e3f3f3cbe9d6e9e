// system: the instance's public settings record and its statistics, and
// the process-wide build and start values.
//
// Contract: BuildRevision and BuildTime are written once by SetBuildInfo
// before any listener runs; StartTime is set when the program starts;
// CacheEpoch is replaced by an instance purge while requests read it, as
// one indivisible value.
#pragma once

#include <chrono>
#include <string>

namespace vyro::system {

using Time = std::chrono::system_clock::time_point;

// The source revision and commit time the program was built from.
const std::string& BuildRevision();
Time BuildTime();
// The instant the process started (UTC).
Time StartTime();
// The start time, replaced by the time of an instance purge.
Time CacheEpoch();
void SetCacheEpoch(Time t);

}  // namespace vyro::system
