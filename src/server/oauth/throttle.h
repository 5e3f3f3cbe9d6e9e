// oauth login throttle: failed password checks counted per login name and
// per client address, so that guessing costs time whatever the method
// (password grant, login form, LDAP, the client's basic authentication).
//
// Contract: one process-wide table (Logins()), used from any thread (a
// mutex guards it). After a key's free failures every further failure
// locks the key for a time that doubles from 1 s up to 30 s; an attempt
// under a locked key is refused without checking anything and counts as
// a failure. A success clears the key. Refusals of a locked key look like
// any other failure to the caller. The table keeps at most kMaxKeys; when
// full it forgets keys whose lock has run out, then the oldest.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vyro::oauth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxKeys = 100000;
  static constexpr std::chrono::milliseconds kFirstLock{1000};
  static constexpr std::chrono::milliseconds kLongestLock{30000};
  // Failures before the first lock: per login, and per client address
  // (an address may be shared by many honest users).
  static constexpr int kFreeLoginFailures = 5;
  static constexpr int kFreeAddressFailures = 20;

  static LoginThrottle& Logins();

  static std::string LoginKey(std::string_view login);
  static std::string AddressKey(std::string_view address);

  // Whether the key is locked at the time.
  bool Locked(const std::string& key, Clock::time_point now = Clock::now()) const;
  // Counts a failure; past the free ones the key locks.
  void Failed(const std::string& key, int freeFailures, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& key);
  void Clear();

 private:
  struct State {
    int Failures = 0;
    Clock::time_point LockedUntil{};
    Clock::time_point Last{};
  };
  mutable std::mutex mu_;  // guards keys_
  std::unordered_map<std::string, State> keys_;
};

// Runs check (a password or secret comparison that throws on a mismatch)
// under the throttle of the login and the client address: refused at once
// with failure() while either is locked, counted when check throws,
// cleared for the login when it passes.
template <class Check, class Failure>
auto Throttled(std::string_view login, std::string_view address, Check&& check, Failure&& failure) {
  LoginThrottle& t = LoginThrottle::Logins();
  const std::string loginKey = LoginThrottle::LoginKey(login);
  const std::string addrKey = LoginThrottle::AddressKey(address);
  auto failed = [&] {
    t.Failed(loginKey, LoginThrottle::kFreeLoginFailures);
    if (!address.empty()) t.Failed(addrKey, LoginThrottle::kFreeAddressFailures);
  };
  if (t.Locked(loginKey) || (!address.empty() && t.Locked(addrKey))) {
    failed();
    failure();
  }
  try {
    auto out = check();
    t.Succeeded(loginKey);
    return out;
  } catch (...) {
    failed();
    throw;
  }
}

}  // namespace vyro::oauth
