// oauth login throttle: failed password checks counted per login name and
// per client address, so that guessing costs time whatever the method
// (password grant, login form, LDAP, the client's basic authentication).
//
// Contract: one process-wide table (Logins()), used from any thread (a
// mutex guards it). After a key's free failures every further failure
// locks the key for a time that doubles from the first lock (1 s) up to
// the longest (30 s); an attempt under a locked key is refused without
// checking anything and counts as a failure. A success clears the key.
// Refusals of a locked key look like any other failure to the caller. The
// table keeps at most kMaxKeys; when full it forgets keys whose lock has
// run out, then the oldest. The limits come from the section
// vyro.services.api.loginThrottle (Configure, at start-up).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config/section.h"

namespace vyro::oauth {

// The throttle's limits. Failures before the first lock are counted per
// login and per client address (an address may be shared by many honest
// users). A configured 0 takes the default that LoginThrottleDefaults
// fills in.
struct ConfigLoginThrottle {
  int FreeLoginFailures = 5;
  int FreeAddressFailures = 20;
  int FirstLockMs = 1000;
  int LongestLockSec = 30;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("FreeLoginFailures", &ConfigLoginThrottle::FreeLoginFailures)
            .Conf("freeLoginFailures"),
        Field("FreeAddressFailures", &ConfigLoginThrottle::FreeAddressFailures)
            .Conf("freeAddressFailures"),
        Field("FirstLockMs", &ConfigLoginThrottle::FirstLockMs).Conf("firstLockMs"),
        Field("LongestLockSec", &ConfigLoginThrottle::LongestLockSec).Conf("longestLockSec"));
  }
};

// Fills the defaults of members left 0; refuses negative values and a
// longest lock shorter than the first.
void LoginThrottleDefaults(ConfigLoginThrottle& t, config::Loading& loading);
inline const config::Section<ConfigLoginThrottle> kLoginThrottleSection{
    "Services.API.LoginThrottle",
    "services.api.loginThrottle",
    {.Defaults = &LoginThrottleDefaults}};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxKeys = 100000;

  static LoginThrottle& Logins();

  // Takes the limits; keys already counted keep their locks.
  void Configure(const ConfigLoginThrottle& limits);
  int FreeLoginFailures() const;
  int FreeAddressFailures() const;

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
  mutable std::mutex mu_;  // guards what follows
  ConfigLoginThrottle limits_;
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
    t.Failed(loginKey, t.FreeLoginFailures());
    if (!address.empty()) t.Failed(addrKey, t.FreeAddressFailures());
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
