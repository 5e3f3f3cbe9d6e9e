#include "server/oauth/throttle.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/section_json.h"

namespace vyro::oauth {

void LoginThrottleDefaults(ConfigLoginThrottle& t, config::Loading&) {
  const ConfigLoginThrottle defaults;
  const std::tuple<const char*, int*, int> members[] = {
      {"freeLoginFailures", &t.FreeLoginFailures, defaults.FreeLoginFailures},
      {"freeAddressFailures", &t.FreeAddressFailures, defaults.FreeAddressFailures},
      {"firstLockMs", &t.FirstLockMs, defaults.FirstLockMs},
      {"longestLockSec", &t.LongestLockSec, defaults.LongestLockSec}};
  for (const auto& [key, value, fallback] : members) {
    if (*value < 0) {
      throw base::Error(
          base::Sprintf("vyro.services.api.loginThrottle.%s must not be negative", key));
    }
    if (*value == 0) *value = fallback;
  }
  if (static_cast<int64_t>(t.LongestLockSec) * 1000 < t.FirstLockMs) {
    throw base::Error(
        "vyro.services.api.loginThrottle.longestLockSec must not be shorter than firstLockMs");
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

std::string LoginThrottle::LoginKey(std::string_view login) {
  std::string key = "login:";
  for (char c : login) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

void LoginThrottle::Failed(const std::string& key, int freeFailures, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const std::chrono::milliseconds firstLock{limits_.FirstLockMs};
  const std::chrono::milliseconds longestLock{int64_t{limits_.LongestLockSec} * 1000};
  if (keys_.size() >= kMaxKeys && !keys_.contains(key)) {
    std::erase_if(keys_, [&](const auto& kv) {
      return kv.second.LockedUntil <= now && now - kv.second.Last > longestLock;
    });
    if (keys_.size() >= kMaxKeys) {
      auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
        return a.second.Last < b.second.Last;
      });
      keys_.erase(oldest);
    }
  }
  State& s = keys_[key];
  ++s.Failures;
  s.Last = now;
  const int over = s.Failures - freeFailures;
  if (over <= 0) return;
  // Doubling stops once the lock would pass the longest anyway.
  auto span = firstLock;
  for (int i = 1; i < over && span < longestLock; ++i) span *= 2;
  s.LockedUntil = now + std::min<Clock::duration>(span, longestLock);
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

void LoginThrottle::Clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

}  // namespace vyro::oauth

template boost::json::value vyro::config::SectionJson<vyro::oauth::ConfigLoginThrottle>(
    const void*);
