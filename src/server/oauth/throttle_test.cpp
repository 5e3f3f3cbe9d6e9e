#include "server/oauth/throttle.h"

#include <gtest/gtest.h>

namespace vyro::oauth {
namespace {

using namespace std::chrono_literals;

TEST(LoginThrottle, LockDoublesUpToItsLongestAndSuccessClears) {
  LoginThrottle t;
  const auto t0 = LoginThrottle::Clock::time_point{} + 1000h;
  const std::string key = LoginThrottle::LoginKey("Ada");
  EXPECT_EQ(key, LoginThrottle::LoginKey("ada")) << "logins compare without case";
  for (int i = 0; i < 5; ++i) t.Failed(key, 5, t0);
  EXPECT_FALSE(t.Locked(key, t0)) << "five failures are free";
  // failure n past the free ones locks for 2^(n-1) s, at most 30 s
  const std::pair<int, std::chrono::seconds> locks[] = {{6, 1s},   {7, 2s},   {8, 4s},  {9, 8s},
                                                        {10, 16s}, {11, 30s}, {12, 30s}};
  for (const auto& [failure, lock] : locks) {
    SCOPED_TRACE(failure);
    t.Failed(key, 5, t0);
    EXPECT_TRUE(t.Locked(key, t0 + lock - 1ms));
    EXPECT_FALSE(t.Locked(key, t0 + lock));
  }
  EXPECT_FALSE(t.Locked(LoginThrottle::LoginKey("bob"), t0));
  t.Succeeded(key);
  EXPECT_FALSE(t.Locked(key, t0));
}

TEST(LoginThrottle, ThrottledRefusesWhileLockedWithoutChecking) {
  LoginThrottle::Logins().Clear();
  int checks = 0;
  auto attempt = [&](bool right) {
    try {
      return Throttled(
          "eve", "192.0.2.1",
          [&] {
            ++checks;
            if (!right) throw std::runtime_error("wrong");
            return std::string("in");
          },
          [] { throw std::runtime_error("refused"); });
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(false), "wrong");
  EXPECT_EQ(attempt(false), "wrong");  // the sixth locks
  EXPECT_EQ(checks, 6);
  EXPECT_EQ(attempt(true), "refused") << "the right password while locked";
  EXPECT_EQ(checks, 6);
  LoginThrottle::Logins().Clear();
  EXPECT_EQ(attempt(true), "in");
}

}  // namespace
}  // namespace vyro::oauth
