/*
 * Looks for a kept success under the credentials' digest and, on a miss, runs the login in a read
 * transaction and keeps its user; both ways end in a session on a copy.
 */
#include "server/webdavapi/password_logins.h"

#include <exception>
#include <utility>

#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/random.h"
#include "server/oauth/login.h"

namespace vyro::webdavapi {

PasswordLogins::PasswordLogins() : key_(crypto::RandStr(32)) {}

std::optional<global::Context> PasswordLogins::Session(const global::Context& ctx,
                                                       std::string_view login,
                                                       std::string_view password) {
  std::string credentials(login);
  // The zero byte marks the boundary: "ab" with "c" and "a" with "bc" would otherwise share a
  // digest.
  credentials += '\0';
  credentials += password;
  const std::string digest = key_.Sum(credentials);
  const Clock::time_point now = Clock::now();
  std::shared_ptr<const user::User> u;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(digest);
    if (it != kept_.end() && it->second.until > now) u = it->second.user;
  }
  if (u == nullptr) {
    // The mutex is free during the login, so simultaneous misses may each log in; the last one's
    // entry stays.
    try {
      u = database::ExecReadTX(ctx, [&](database::Tx& tx) {
        oauth::LoginMethodAmbrel method;
        method.CredLogin = std::string(login);
        method.CredPassword = std::string(password);
        std::shared_ptr<user::User> found = method.Login(tx);
        found->CheckLogin();
        return std::shared_ptr<const user::User>(std::move(found));
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // A failed login is no session; the login logged its reason.
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.size() >= kMaxKept) {
      std::erase_if(kept_, [&](const auto& e) { return e.second.until <= now; });
      // With 1000 unexpired entries nothing was erased above, so all go and their users log in
      // afresh.
      if (kept_.size() >= kMaxKept) kept_.clear();
    }
    // The time dates from before the login, and hits don't extend it.
    kept_[digest] = Kept{u, now + kKeep};
  }
  return user::SessionWithUser(ctx, std::make_shared<user::User>(*u));
}

}  // namespace vyro::webdavapi
