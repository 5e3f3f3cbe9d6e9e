/*
 * Turns a token into a logged-in session. The token's signature is checked first and looked up in
 * the provider's session cache; on a miss the grant is read, its user loaded and checked, and an
 * access token's result cached. Both paths then meet at the last-seen update. Cached entries are
 * shared between requests, so a change is made on a copy that replaces the entry. The sessions
 * attached to new grants are made and filled with their user here too.
 */
#include "server/oauth/session.h"

#include "api/user/user_store.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "db/systemconfig/systemconfig.h"
#include "server/answer/errors.h"
#include "server/oauth/login.h"
#include "server/oauth/provider.h"
#include "server/oauth/session_cache.h"
#include "server/oauth/store.h"

namespace vyro::oauth {

namespace {

// Errors carry this in place of the token: no character of it is shown.
constexpr std::string_view kShortToken = "...";

// The comparison is strict: a last-seen time exactly 600 seconds old causes no write, one 601
// seconds old does.
constexpr auto kLastSeenWindow = std::chrono::seconds(600);

}  // namespace

OpenIDSession NewSession(std::string_view subject) {
  // One clock reading serves every time claim, so issue, request and login time are equal and the
  // expiry lies exactly 21600 seconds after them.
  const Time now = std::chrono::system_clock::now();
  OpenIDSession s;
  s.Claims.Issuer = "https://vyro.invalid/";
  s.Claims.Subject = std::string(subject);
  s.Claims.Audience = {"https://vyro.invalid/client"};
  s.Claims.ExpiresAt = now + std::chrono::seconds(21600);
  s.Claims.IssuedAt = now;
  s.Claims.RequestedAt = now;
  s.Claims.AuthTime = now;
  return s;
}

void SetUserInSession(OpenIDSession& s, const user::User& u) {
  s.Username = u.CompileDisplayname();
  s.Claims.Subject = u.OpenIDSubject();
  // Extra is optional and must exist before the two keys are written; claims already in it are
  // kept.
  if (!s.Claims.Extra) s.Claims.Extra.emplace();
  (*s.Claims.Extra)["UserID"] = static_cast<int64_t>(u.Id);
  (*s.Claims.Extra)["name"] = s.Username;
}

namespace {

// The token's user, loaded and checked, with groups and rights compiled
// for this request.
std::shared_ptr<user::User> loadTokenUser(const global::Context& ctx, int64_t userID) {
  const logging::Logger& log = global::Log(ctx);
  return database::ExecReadTX(ctx, [&](database::Tx& tx) {
    std::shared_ptr<user::User> found;
    // The try covers just the lookup, so a missing user and a failed query both end as an invalid
    // token with status 400.
    try {
      auto users = findUsers(tx, "id = ?", {userID});
      if (users.empty()) throw base::Error("user not found");
      found = users.front();
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      log.Warn().Err(e).Msg("Loading user failed");
      throw answer::ErrInvalidToken().Token(std::string(kShortToken)).StatusCode(400).Wrap(e);
    }
    // Stands outside the try so that a login-state error keeps its own type instead of turning
    // into an invalid token.
    found->CheckLogin();
    found->UpdateRightsInContext(tx.Ctx());
    return found;
  });
}

}  // namespace

TokenSession SessionFromToken(const global::Context& ctx, const Provider& provider,
                              std::string_view tokenUse, std::string_view token) {
  const logging::Logger& log = global::Log(ctx);
  const Time now = std::chrono::system_clock::now();
  const bool cached = tokenUse == kAccessToken;
  // Uses other than the access token get id 0, for which Find returns null, so they take the full
  // database path each time.
  const int64_t cacheID = cached ? systemconfig::CurrentCacheID() : 0;
  static const global::IPAddr kNoAddr;
  const global::IPAddr* found = ctx.Find(global::kIPAddrKey);
  // A context without an address uses the empty one for both lookup and entry, so such requests
  // match each other's entries. The object is static because addr refers to it.
  const global::IPAddr& addr = found != nullptr ? *found : kNoAddr;

  std::string signature;
  std::shared_ptr<const SessionCache::Entry> entry;
  try {
    // The signature is also the cache key, so a token whose HMAC does not check out ends here with
    // 401 before any lookup.
    signature = provider.signatureOf(token);
    entry = provider.Sessions().Find(signature, cacheID, addr, now);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    log.Warn().Err(e).Msg("Token introspection failed");
    throw answer::ErrInvalidToken().Token(std::string(kShortToken)).StatusCode(401).Wrap(e);
  }

  if (entry != nullptr) {
    // A hit skips the database but not this check, which is repeated against the current time
    // because the entry may have been loaded seconds ago.
    entry->User->CheckLogin(now);
  } else {
    // Read before the token row: a save that revokes the token after this
    // point changes the mark, and the entry put below never serves.
    const int64_t marksBefore = user::ChangeMarksTaken();
    auto requester = std::make_shared<Request>();
    try {
      *requester = provider.IntrospectToken(ctx, token, tokenUse);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      log.Warn().Err(e).Msg("Token introspection failed");
      throw answer::ErrInvalidToken().Token(std::string(kShortToken)).StatusCode(401).Wrap(e);
    }
    const std::optional<int64_t> userID = UserIDOf(requester->Session);
    if (!userID) {
      log.Warn().Msg("No user stored in oauth2_token");
      throw answer::ErrInvalidToken().Token(std::string(kShortToken)).StatusCode(400);
    }
    auto fresh = std::make_shared<SessionCache::Entry>();
    fresh->MarksBefore = marksBefore;
    fresh->User = loadTokenUser(ctx, *userID);
    fresh->ExpiresAt = provider.ExpiryOf(*requester, tokenUse);
    fresh->Requester = std::move(requester);
    // This is the id read before the load. If the id rises meanwhile, the entry stays filed under
    // the old one and does not serve under the new.
    fresh->CacheID = cacheID;
    fresh->ClientAddr = addr;
    fresh->LoadedAt = SessionCache::Steady::now();
    entry = fresh;
    if (cached) provider.Sessions().Put(signature, entry);
  }

  const user::User& u = *entry->User;
  if (!u.LastSeenAt || now - *u.LastSeenAt > kLastSeenWindow) {
    // Rounded down to whole seconds, so 10:15:07.9 becomes 10:15:07; the row and the cached copy
    // get the same value.
    const Time seen = std::chrono::floor<std::chrono::seconds>(now);
    try {
      database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        tx.Exec(R"(UPDATE "user" SET last_seen_at = ? WHERE id = ?)", {seen, u.Id});
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "user update failed");
    }
    // The cached user is shared by running requests: a copy carries the
    // new time.
    auto updatedUser = std::make_shared<user::User>(u);
    updatedUser->LastSeenAt = seen;
    // The copy keeps LoadedAt, CacheID and MarksBefore, so this update does not prolong the entry:
    // one loaded 20 seconds ago still has less than 10 seconds to serve.
    auto updated = std::make_shared<SessionCache::Entry>(*entry);
    updated->User = std::move(updatedUser);
    entry = updated;
    if (cached) provider.Sessions().Put(signature, entry);
  }

  TokenSession out;
  out.Session.User = entry->User;
  out.Session.UserId = entry->User->Id;
  out.Session.Token = std::string(token);
  out.Requester = entry->Requester;
  return out;
}

global::Context SessionContextFromToken(const global::Context& ctx, Provider* provider,
                                        std::string_view tokenUse, std::string_view token) {
  if (provider == nullptr) throw base::Error("no OAuth2 provider is set up");
  TokenSession ts = SessionFromToken(ctx, *provider, tokenUse, token);
  std::vector<std::string> scopes;
  if (ts.Requester != nullptr) scopes = ts.Requester->GrantedScope;
  // The scopes are set even when there is no requester; the list is then empty rather than absent.
  return ts.Session.Context(ctx).WithValue(kGrantedScopesKey, std::move(scopes));
}

}  // namespace vyro::oauth
