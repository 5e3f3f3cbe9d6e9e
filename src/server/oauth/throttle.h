// oauth login throttle: failed password and secret checks counted per
// guessed thing (a login, a client) together with the client address, and
// per address alone, so that guessing costs the guesser time whatever the
// method (password grant, login form, LDAP, the client's basic
// authentication) without locking anybody else out.
//
// Contract: one process-wide table (Logins()), used from any thread (a
// mutex guards it). After a guess key's free failures every further
// failure locks that key (the login or client from that address) for a
// time that doubles from the first lock (1 s) up to the longest (30 s).
// During a lock the check still runs, but the attempt is refused whatever
// it gives; only a wrong one counts (and extends the lock), so a client
// retrying with the right secret gets in once the lock ends. A success
// clears its guess key. An address alone is never refused: past its free
// failures its attempts are answered late, by a delay that doubles from
// the first lock up to longestAddressDelayMs; an address's failures are
// forgotten once none came for the longest lock. Refusals look like any
// other failure to the caller. The table keeps at most kMaxKeys; when full
// it forgets keys whose lock has run out, then the oldest. The limits come
// from the section vyro.services.api.loginThrottle (Configure, at
// start-up).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/config/section.h"

namespace vyro::oauth {

// The throttle's limits. Failures before the first lock are counted per
// login (or client) and address; failures before the first delay per
// address (an address may be shared by many honest users). A configured 0
// takes the default that LoginThrottleDefaults fills in.
struct ConfigLoginThrottle {
  int FreeLoginFailures = 5;
  int FreeAddressFailures = 20;
  int FirstLockMs = 1000;
  int LongestLockSec = 30;
  int LongestAddressDelayMs = 2000;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("FreeLoginFailures", &ConfigLoginThrottle::FreeLoginFailures)
            .Conf("freeLoginFailures"),
        Field("FreeAddressFailures", &ConfigLoginThrottle::FreeAddressFailures)
            .Conf("freeAddressFailures"),
        Field("FirstLockMs", &ConfigLoginThrottle::FirstLockMs).Conf("firstLockMs"),
        Field("LongestLockSec", &ConfigLoginThrottle::LongestLockSec).Conf("longestLockSec"),
        Field("LongestAddressDelayMs", &ConfigLoginThrottle::LongestAddressDelayMs)
            .Conf("longestAddressDelayMs"));
  }
};

// Fills the defaults of members left 0; refuses negative values and a
// longest lock or delay shorter than the first lock.
void LoginThrottleDefaults(ConfigLoginThrottle& t, config::Loading& loading);
extern const config::Section<ConfigLoginThrottle> kLoginThrottleSection;

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxKeys = 100000;

  static LoginThrottle& Logins();

  // Takes the limits; keys already counted keep their locks.
  void Configure(const ConfigLoginThrottle& limits);
  int FreeLoginFailures() const;
  int FreeAddressFailures() const;

  // The key of a login or client name (compared without case) guessed
  // from the address.
  static std::string GuessKey(std::string_view guessed, std::string_view address);
  static std::string AddressKey(std::string_view address);

  // Whether the key is locked at the time.
  bool Locked(const std::string& key, Clock::time_point now = Clock::now()) const;
  // Counts a failure; past the free ones the key locks.
  void Failed(const std::string& key, int freeFailures, Clock::time_point now = Clock::now());
  // Counts a failure of the address key, forgetting those before a quiet
  // spell of the longest lock.
  void AddressFailed(const std::string& key, Clock::time_point now = Clock::now());
  // How long an attempt from the address key waits before it is checked.
  std::chrono::milliseconds AddressDelay(const std::string& key,
                                         Clock::time_point now = Clock::now()) const;
  void Succeeded(const std::string& key);
  void Clear();

 private:
  struct State {
    int Failures = 0;
    Clock::time_point LockedUntil{};
    Clock::time_point Last{};
  };
  // The key's state, made room for when the table is full. Under mu_.
  State& entry(const std::string& key, Clock::time_point now);

  mutable std::mutex mu_;  // guards what follows
  ConfigLoginThrottle limits_;
  std::unordered_map<std::string, State> keys_;
};

// Runs check (a password or secret comparison that throws on a mismatch)
// under the throttle of what is guessed from the client address: first
// delayed as the address's failures say, then checked; refused with
// failure() while the guess key is locked, whatever the check gave; a
// failed check counts for the guess key and the address, a passed one
// outside a lock clears the guess key.
template <class Check, class Failure>
auto Throttled(std::string_view guessed, std::string_view address, Check&& check,
               Failure&& failure) {
  LoginThrottle& t = LoginThrottle::Logins();
  const std::string guessKey = LoginThrottle::GuessKey(guessed, address);
  const std::string addrKey = LoginThrottle::AddressKey(address);
  if (!address.empty()) {
    if (auto delay = t.AddressDelay(addrKey); delay.count() > 0) std::this_thread::sleep_for(delay);
  }
  const bool locked = t.Locked(guessKey);
  std::optional<decltype(check())> out;
  try {
    out.emplace(check());
  } catch (...) {
    t.Failed(guessKey, t.FreeLoginFailures());
    if (!address.empty()) t.AddressFailed(addrKey);
    if (locked) failure();
    throw;
  }
  // The right secret during a lock neither counts nor lifts it.
  if (locked) failure();
  t.Succeeded(guessKey);
  return std::move(*out);
}

}  // namespace vyro::oauth
