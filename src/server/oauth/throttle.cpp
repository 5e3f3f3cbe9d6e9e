#include "server/oauth/throttle.h"

#include <algorithm>
#include <cctype>

namespace vyro::oauth {

LoginThrottle& LoginThrottle::Logins() {
  static LoginThrottle t;
  return t;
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
  if (keys_.size() >= kMaxKeys && !keys_.contains(key)) {
    std::erase_if(keys_, [&](const auto& kv) {
      return kv.second.LockedUntil <= now && now - kv.second.Last > kLongestLock;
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
  const auto span = kFirstLock * (1LL << std::min(over - 1, 5));
  s.LockedUntil = now + std::min<Clock::duration>(span, kLongestLock);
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
