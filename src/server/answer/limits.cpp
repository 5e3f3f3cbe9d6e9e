/*
 * Fills in and checks the configured request limits, and counts the heavy requests each user has
 * running. The section runs RequestLimitsDefaults on its values; later each HeavyRequestSlot
 * raises its user's count in one process-wide map and lowers it when destroyed. An entry stays
 * only while its count is above 0, so the map does not grow with users who have nothing running.
 */
#include "server/answer/limits.h"

#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/section_json.h"
#include "http/request.h"

namespace vyro::answer {

void RequestLimitsDefaults(ConfigRequestLimits& l, config::Loading&) {
  const ConfigRequestLimits defaults;
  // Checked in this order: with several negative settings, the refusal names the first.
  const std::tuple<const char*, int64_t*, int64_t> members[] = {
      {"maxSearchElements", &l.MaxSearchElements, defaults.MaxSearchElements},
      {"maxInValues", &l.MaxInValues, defaults.MaxInValues},
      {"maxSortEntries", &l.MaxSortEntries, defaults.MaxSortEntries},
      {"maxSubSearches", &l.MaxSubSearches, defaults.MaxSubSearches},
      {"maxFacets", &l.MaxFacets, defaults.MaxFacets},
      {"maxFieldPatterns", &l.MaxFieldPatterns, defaults.MaxFieldPatterns},
      {"maxSaveObjects", &l.MaxSaveObjects, defaults.MaxSaveObjects},
      {"maxHeavyRequestsPerUser", &l.MaxHeavyRequestsPerUser, defaults.MaxHeavyRequestsPerUser}};
  for (const auto& [key, value, fallback] : members) {
    if (*value < 0) {
      throw base::Error(base::Sprintf("%s%s must not be negative", kRequestLimitsPrefix, key));
    }
    if (*value == 0) *value = fallback;
  }
}

namespace {

std::mutex running_mu;
std::unordered_map<int64_t, int64_t> running;  // by user, guarded by running_mu

}  // namespace

HeavyRequestSlot::HeavyRequestSlot(int64_t userId, int64_t limit) : userId_(userId) {
  std::lock_guard lock(running_mu);
  // A new user is inserted with 0, which a refusal at a limit of 0 has to remove again.
  int64_t& n = running[userId];
  if (n >= limit) {
    if (n == 0) running.erase(userId);
    throw http::StatusError(
        base::Sprintf("more than %d searches or saves of one user at once (%s%s)", limit,
                      kRequestLimitsPrefix, "maxHeavyRequestsPerUser"),
        429);
  }
  // Counted only after the test: a constructor that throws gets no destructor call to undo it.
  // With limit 4, counts 0 to 3 pass and 4 is refused.
  ++n;
}

HeavyRequestSlot::~HeavyRequestSlot() {
  std::lock_guard lock(running_mu);
  auto it = running.find(userId_);
  if (it != running.end() && --it->second <= 0) running.erase(it);
}

// The sections that the header declares.
const config::Section<ConfigRequestLimits> kRequestLimitsSection{
    "Services.API.RequestLimits",
    "services.api.requestLimits",
    {.Defaults = &RequestLimitsDefaults}};

}  // namespace vyro::answer

template boost::json::value vyro::config::SectionJson<vyro::answer::ConfigRequestLimits>(
    const void*);
