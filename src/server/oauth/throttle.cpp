/*
 * Counts failures per key in one map and derives waiting times from the counts. Failed stores the
 * end of a lock that Locked later compares with the clock, while AddressFailed stores only count
 * and time, from which AddressDelay works out the delay when asked. Both counting methods get
 * their state through entry, which bounds the map. The public methods that touch limits_ or keys_
 * take mu_ themselves; entry relies on its caller holding it.
 */
#include "server/oauth/throttle.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/section_json.h"

namespace vyro::oauth {

// Zeros are filled in before the pairs are compared, so a default can clash with a configured
// value: firstLockMs 3000 with longestAddressDelayMs left 0 gives a longest delay of 2000 and is
// refused. A 0 thus cannot mean no free failures.
void LoginThrottleDefaults(ConfigLoginThrottle& t, config::Loading&) {
  const ConfigLoginThrottle defaults;
  const std::tuple<const char*, int*, int> members[] = {
      {"freeLoginFailures", &t.FreeLoginFailures, defaults.FreeLoginFailures},
      {"freeAddressFailures", &t.FreeAddressFailures, defaults.FreeAddressFailures},
      {"firstLockMs", &t.FirstLockMs, defaults.FirstLockMs},
      {"longestLockSec", &t.LongestLockSec, defaults.LongestLockSec},
      {"longestAddressDelayMs", &t.LongestAddressDelayMs, defaults.LongestAddressDelayMs}};
  for (const auto& [key, value, fallback] : members) {
    if (*value < 0) {
      throw base::Error(
          base::Sprintf("vyro.services.api.loginThrottle.%s must not be negative", key));
    }
    if (*value == 0) *value = fallback;
  }
  // Widened before multiplying: from 2147484 seconds on, the product no longer fits in a 32-bit
  // int.
  if (static_cast<int64_t>(t.LongestLockSec) * 1000 < t.FirstLockMs) {
    throw base::Error(
        "vyro.services.api.loginThrottle.longestLockSec must not be shorter than firstLockMs");
  }
  if (t.LongestAddressDelayMs < t.FirstLockMs) {
    throw base::Error(
        "vyro.services.api.loginThrottle.longestAddressDelayMs must not be shorter than "
        "firstLockMs");
  }
}

LoginThrottle& LoginThrottle::Logins() {
  static LoginThrottle t;
  return t;
}

void LoginThrottle::Configure(const ConfigLoginThrottle& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

int LoginThrottle::FreeLoginFailures() const {
  std::lock_guard lock(mu_);
  return limits_.FreeLoginFailures;
}

int LoginThrottle::FreeAddressFailures() const {
  std::lock_guard lock(mu_);
  return limits_.FreeAddressFailures;
}

std::string LoginThrottle::GuessKey(std::string_view guessed, std::string_view address) {
  std::string key = "guess:";
  for (char c : guessed) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The address last: a guessed name may hold any character but NUL.
  key += '\0';
  key += address;
  return key;
}

std::string LoginThrottle::AddressKey(std::string_view address) {
  return "addr:" + std::string(address);
}

bool LoginThrottle::Locked(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it != keys_.end() && now < it->second.LockedUntil;
}

LoginThrottle::State& LoginThrottle::entry(const std::string& key, Clock::time_point now) {
  const std::chrono::milliseconds longestLock{int64_t{limits_.LongestLockSec} * 1000};
  if (keys_.size() >= kMaxKeys && !keys_.contains(key)) {
    // A key still within its free failures has a LockedUntil at the clock's epoch, so the first
    // test alone would drop it; the second keeps counts whose last failure is recent.
    std::erase_if(keys_, [&](const auto& kv) {
      return kv.second.LockedUntil <= now && now - kv.second.Last > longestLock;
    });
    if (keys_.size() >= kMaxKeys) {
      // No key was stale, so the one with the oldest last failure goes, even if it is still
      // locked.
      auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
        return a.second.Last < b.second.Last;
      });
      keys_.erase(oldest);
    }
  }
  return keys_[key];
}

namespace {

// The span of the over-th failure past the free ones: first, doubled per
// failure, at most longest.
std::chrono::milliseconds Doubled(int over, std::chrono::milliseconds first,
                                  std::chrono::milliseconds longest) {
  // With first 1 s and longest 30 s, over 1 gives 1 s, over 5 gives 16 s, and over 6 reaches 32 s,
  // which the final min cuts to 30 s.
  auto span = first;
  // Doubling stops once the span would pass the longest anyway.
  for (int i = 1; i < over && span < longest; ++i) span *= 2;
  return std::min(span, longest);
}

}  // namespace

// The count kept here does not fade with time; Succeeded, Clear or eviction in entry ends it. With
// five free failures the fifth leaves over at 0 and sets no lock, the sixth gives 1 and locks for
// the first span from now.
void LoginThrottle::Failed(const std::string& key, int freeFailures, Clock::time_point now) {
  std::lock_guard lock(mu_);
  State& s = entry(key, now);
  ++s.Failures;
  s.Last = now;
  const int over = s.Failures - freeFailures;
  if (over <= 0) return;
  s.LockedUntil = now + Doubled(over, std::chrono::milliseconds{limits_.FirstLockMs},
                                std::chrono::milliseconds{int64_t{limits_.LongestLockSec} * 1000});
}

void LoginThrottle::AddressFailed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  State& s = entry(key, now);
  // Must come before Last is overwritten, as the quiet spell is measured from the previous
  // failure.
  if (s.Failures > 0 && now - s.Last > std::chrono::seconds{limits_.LongestLockSec}) s.Failures = 0;
  ++s.Failures;
  s.Last = now;
}

std::chrono::milliseconds LoginThrottle::AddressDelay(const std::string& key,
                                                      Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end() || now - it->second.Last > std::chrono::seconds{limits_.LongestLockSec}) {
    return std::chrono::milliseconds{0};
  }
  const int over = it->second.Failures - limits_.FreeAddressFailures;
  if (over <= 0) return std::chrono::milliseconds{0};
  return Doubled(over, std::chrono::milliseconds{limits_.FirstLockMs},
                 std::chrono::milliseconds{limits_.LongestAddressDelayMs});
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

void LoginThrottle::Clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

// The sections that the header declares.
const config::Section<ConfigLoginThrottle> kLoginThrottleSection{
    "Services.API.LoginThrottle",
    "services.api.loginThrottle",
    {.Defaults = &LoginThrottleDefaults}};

}  // namespace vyro::oauth

// An explicit instantiation must stand in a namespace enclosing its template's, which vyro::oauth
// does not do for vyro::config.
template boost::json::value vyro::config::SectionJson<vyro::oauth::ConfigLoginThrottle>(
    const void*);
