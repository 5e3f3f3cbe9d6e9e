// webdavapi password logins: HTTP Basic credentials checked as login and
// password by the internal password login (with its login throttle), a
// success kept for 60 seconds under a keyed digest of the credentials, so
// that a client's bursts of requests do not hash the password each time.
//
// Contract: one object per registered router, used from any request thread
// (a mutex guards the kept successes). Passwords are never stored, logged
// or compared outside the login; a kept success holds the user's record as
// loaded, and each request gets a session on a copy of it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/global/context_fwd.h"
#include "crypto/hmac.h"

namespace vyro::user {
struct User;
}

namespace vyro::webdavapi {

class PasswordLogins {
 public:
  PasswordLogins();

  // The context with the session of the user, or none when the login
  // fails (throttled logins included).
  std::optional<global::Context> Session(const global::Context& ctx, std::string_view login,
                                         std::string_view password);

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::shared_ptr<const user::User> user;
    Clock::time_point until;
  };
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr size_t kMaxKept = 1000;

  // Fixed after construction.
  const crypto::HmacSha256Key key_;

  std::mutex mu_;  // guards kept_
  std::map<std::string, Kept> kept_;
};

}  // namespace vyro::webdavapi
