// request limits: what one request of a search or a save may ask for beyond
// its body size, and how many of those one user runs at once, so that no
// user makes the server hold more than a bounded multiple of what the
// configuration allows. The section vyro.services.api.requestLimits; a
// configured 0 takes the default.
//
// Contract: HeavyRequestSlot is used from any handler thread (a mutex
// guards the counts); a slot is held until its scope ends.
#pragma once

#include <cstdint>

#include "core/config/section.h"

namespace vyro::answer {

struct ConfigRequestLimits {
  int64_t MaxSearchElements = 1024;
  int64_t MaxInValues = 65536;
  int64_t MaxSortEntries = 100;
  int64_t MaxSubSearches = 100;
  int64_t MaxFacets = 100;
  int64_t MaxFieldPatterns = 1000;
  int64_t MaxSaveObjects = 10000;
  int64_t MaxHeavyRequestsPerUser = 4;
  static constexpr auto Fields() {
    using record::Field;
    using L = ConfigRequestLimits;
    return record::Describe(
        Field("MaxSearchElements", &L::MaxSearchElements).Conf("maxSearchElements"),
        Field("MaxInValues", &L::MaxInValues).Conf("maxInValues"),
        Field("MaxSortEntries", &L::MaxSortEntries).Conf("maxSortEntries"),
        Field("MaxSubSearches", &L::MaxSubSearches).Conf("maxSubSearches"),
        Field("MaxFacets", &L::MaxFacets).Conf("maxFacets"),
        Field("MaxFieldPatterns", &L::MaxFieldPatterns).Conf("maxFieldPatterns"),
        Field("MaxSaveObjects", &L::MaxSaveObjects).Conf("maxSaveObjects"),
        Field("MaxHeavyRequestsPerUser", &L::MaxHeavyRequestsPerUser)
            .Conf("maxHeavyRequestsPerUser"));
  }
};

// Fills the defaults of members left 0; refuses negative values by name.
void RequestLimitsDefaults(ConfigRequestLimits& limits, config::Loading& loading);
extern const config::Section<ConfigRequestLimits> kRequestLimitsSection;

// The prefix of the settings' names in refusals.
inline constexpr const char* kRequestLimitsPrefix = "vyro.services.api.requestLimits.";

// One of the user's searches or saves, for the scope's time: more than
// limit of them at once are refused with 429 (http::StatusError, naming
// maxHeavyRequestsPerUser). A user id of 0 (no session) counts as one user.
class HeavyRequestSlot {
 public:
  HeavyRequestSlot(int64_t userId, int64_t limit);
  ~HeavyRequestSlot();
  HeavyRequestSlot(const HeavyRequestSlot&) = delete;
  HeavyRequestSlot& operator=(const HeavyRequestSlot&) = delete;

 private:
  int64_t userId_;
};

}  // namespace vyro::answer
