/*
 * Checks the throttle at two levels. The LoginThrottle tests use a table of their own and pass
 * time points in, so spans of seconds are checked without waiting. The ThrottledAttempts tests go
 * through Throttled, which uses the shared Logins() table and the real clock; their fixture
 * therefore resets table and limits around each test and takes a short first lock.
 */
#include "server/oauth/throttle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vyro::oauth {
namespace {

using namespace std::chrono_literals;

TEST(LoginThrottle, LockDoublesUpToItsLongestAndSuccessClears) {
  LoginThrottle t;
  const auto t0 = LoginThrottle::Clock::time_point{} + 1000h;
  const std::string key = LoginThrottle::GuessKey("Ada", "192.0.2.1");
  EXPECT_EQ(key, LoginThrottle::GuessKey("ada", "192.0.2.1")) << "logins compare without case";
  for (int i = 0; i < 5; ++i) t.Failed(key, 5, t0);
  EXPECT_FALSE(t.Locked(key, t0)) << "five failures are free";
  // failure n past the free ones locks for 2^(n-1) s, at most 30 s
  const std::pair<int, std::chrono::seconds> locks[] = {{6, 1s},   {7, 2s},   {8, 4s},  {9, 8s},
                                                        {10, 16s}, {11, 30s}, {12, 30s}};
  // Each row adds one failure, so the rows must follow on from the five above without gaps.
  // Failure 11 would double 16 s to 32 s and is cut to 30 s.
  for (const auto& [failure, lock] : locks) {
    SCOPED_TRACE(failure);
    t.Failed(key, 5, t0);
    // The lock ends exactly at its span: Locked compares with a strict less-than.
    EXPECT_TRUE(t.Locked(key, t0 + lock - 1ms));
    EXPECT_FALSE(t.Locked(key, t0 + lock));
  }
  EXPECT_FALSE(t.Locked(LoginThrottle::GuessKey("bob", "192.0.2.1"), t0));
  EXPECT_FALSE(t.Locked(LoginThrottle::GuessKey("ada", "192.0.2.2"), t0))
      << "the same login from another address";
  // The 30 s lock is still running at t0, so only removal of the key can make it free.
  t.Succeeded(key);
  EXPECT_FALSE(t.Locked(key, t0));
}

TEST(LoginThrottle, ConfiguredLimitsSetFreeFailuresAndLockSpans) {
  LoginThrottle t;
  t.Configure({.FreeLoginFailures = 2,
               .FreeAddressFailures = 7,
               .FirstLockMs = 250,
               .LongestLockSec = 1,
               .LongestAddressDelayMs = 600});
  EXPECT_EQ(t.FreeLoginFailures(), 2);
  EXPECT_EQ(t.FreeAddressFailures(), 7);
  const auto t0 = LoginThrottle::Clock::time_point{} + 1000h;
  const std::string key = LoginThrottle::GuessKey("ada", "");
  for (int i = 0; i < 2; ++i) t.Failed(key, t.FreeLoginFailures(), t0);
  EXPECT_FALSE(t.Locked(key, t0));
  // The first lock of 250 ms doubles to 500 ms and 1000 ms, which is LongestLockSec, and stays
  // there.
  const std::pair<int, std::chrono::milliseconds> locks[] = {
      {3, 250ms}, {4, 500ms}, {5, 1000ms}, {6, 1000ms}};
  for (const auto& [failure, lock] : locks) {
    SCOPED_TRACE(failure);
    t.Failed(key, t.FreeLoginFailures(), t0);
    EXPECT_TRUE(t.Locked(key, t0 + lock - 1ms));
    EXPECT_FALSE(t.Locked(key, t0 + lock));
  }
}

// An address alone is slowed, never locked: its delay doubles past the
// free failures up to its longest, and is forgotten after a quiet spell.
TEST(LoginThrottle, AddressIsDelayedNotLocked) {
  LoginThrottle t;
  t.Configure({.FreeLoginFailures = 5,
               .FreeAddressFailures = 3,
               .FirstLockMs = 100,
               .LongestLockSec = 2,
               .LongestAddressDelayMs = 300});
  const auto t0 = LoginThrottle::Clock::time_point{} + 1000h;
  const std::string addr = LoginThrottle::AddressKey("192.0.2.9");
  const std::pair<int, std::chrono::milliseconds> delays[] = {{1, 0ms},   {3, 0ms},   {4, 100ms},
                                                              {5, 200ms}, {6, 300ms}, {9, 300ms}};
  int failures = 0;
  for (const auto& [upTo, delay] : delays) {
    SCOPED_TRACE(upTo);
    // upTo is a running total: the loop adds just the failures still missing, so rows may skip
    // counts. Failure 3 is the last free one; failure 6 would give 400 ms and is cut to 300 ms.
    while (failures < upTo) {
      t.AddressFailed(addr, t0);
      ++failures;
    }
    EXPECT_EQ(t.AddressDelay(addr, t0), delay);
    EXPECT_FALSE(t.Locked(addr, t0));
  }
  // One millisecond past the 2 s, since a gap of exactly the longest lock does not yet count as
  // quiet.
  EXPECT_EQ(t.AddressDelay(addr, t0 + 2001ms), 0ms) << "quiet for the longest lock";
  // Nine failures came before; had they been kept, this tenth would be delayed by 300 ms.
  t.AddressFailed(addr, t0 + 2001ms);
  EXPECT_EQ(t.AddressDelay(addr, t0 + 2001ms), 0ms) << "counting starts afresh";
}

class ThrottledAttempts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Configure alone leaves counted keys in place, so failures from an earlier test would carry
    // over.
    LoginThrottle::Logins().Clear();
    LoginThrottle::Logins().Configure({.FreeLoginFailures = 5,
                                       .FreeAddressFailures = 20,
                                       .FirstLockMs = 200,
                                       .LongestLockSec = 30,
                                       .LongestAddressDelayMs = 200});
  }
  void TearDown() override {
    LoginThrottle::Logins().Clear();
    LoginThrottle::Logins().Configure({});
  }
  // "in", "wrong" or "refused"; counts the checks.
  std::string Attempt(const std::string& login, const std::string& address, bool right) {
    try {
      return Throttled(
          login, address,
          [&] {
            ++checks;
            if (!right) throw std::runtime_error("wrong");
            return std::string("in");
          },
          [] { throw std::runtime_error("refused"); });
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  int checks = 0;
};

TEST_F(ThrottledAttempts, AGuesserLocksOnlyItsOwnLoginAtItsAddress) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Attempt("eve", "192.0.2.1", false), "wrong");
  // The sixth attempt answered "wrong" because Throttled reads the lock before the check. This
  // seventh one finds the lock and, being wrong, also extends it to 400 ms, which the next attempt
  // must fall into.
  EXPECT_EQ(Attempt("eve", "192.0.2.1", false), "refused") << "the sixth locked";
  EXPECT_EQ(Attempt("eve", "192.0.2.1", true), "refused") << "the right password while locked";
  EXPECT_EQ(Attempt("eve", "192.0.2.2", true), "in") << "the same login from elsewhere";
  EXPECT_EQ(Attempt("ada", "192.0.2.1", true), "in") << "another login from the same address";
}

TEST_F(ThrottledAttempts, RightSecretDuringALockNeitherCountsNorExtendsIt) {
  for (int i = 0; i < 6; ++i) Attempt("client:web", "192.0.2.1", false);
  const auto start = std::chrono::steady_clock::now();
  // A client retrying with its right secret gets in when the first lock
  // (200 ms) ends; counting its retries would double the lock each time.
  std::string got;
  while ((got = Attempt("client:web", "192.0.2.1", true)) == "refused" &&
         std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, "in");
  // Were the retries counted, the second would lock for 800 ms, past this bound; as they are not,
  // one 200 ms lock and a 20 ms polling step fit well below it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
}

}  // namespace
}  // namespace vyro::oauth
