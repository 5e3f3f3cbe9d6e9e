/*
 * Checks how an access token becomes a session, first through the database and then from memory.
 * The database tests share a fixture that issues tokens, resolves them through SessionFromToken
 * and turns a thrown error into a value that can be compared. Two plain tests do without a
 * database: one covers the signature check of a Provider, the other the lookup rules of
 * SessionCache with hand-made times. Many steps depend on their order, because rows are changed
 * between two calls that resolve the same token.
 */
#include "server/oauth/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/oauth/oauth_testing.h"
#include "server/oauth/provider.h"
#include "server/oauth/session_cache.h"

namespace vyro::oauth {
namespace {

using database::testing::ScopedLogCapture;
using namespace std::chrono_literals;

class TokenSessionDB : public testing::OauthDB {
 protected:
  // A code with status 0 means that the failure was a base::Error caught without an HTTP status.
  // Success leaves the code empty and sets userID.
  struct Outcome {
    std::string code;  // error code or text; "" on success
    int64_t status = 0;
    int64_t userID = 0;
  };
  // The token must not be empty: the error text is searched for its first 8 characters, and an
  // empty string would be found at position 0 and fail the test. Exceptions of other types leave
  // the method and fail the test too.
  Outcome Resolve(const std::string& token) {
    Outcome o;
    try {
      TokenSession s = SessionFromToken(ctx_, *provider_, "access_token", token);
      o.userID = s.Session.UserId;
      EXPECT_EQ(s.Session.Token, token);
    } catch (const verrors::HTTPError& e) {
      o.code = e.ErrorCode();
      o.status = e.GetStatusCode();
      // The error shows no part of the token, nor does any cause.
      EXPECT_EQ(std::string(e.what()).find(token.substr(0, 8)), std::string::npos) << e.what();
    } catch (const base::Error& e) {
      o.code = e.Message();
    }
    return o;
  }
  // The user must exist, since the row is read without a check. An empty result means that the
  // column is null.
  std::optional<Time> LastSeen(int64_t id) {
    return InRead([&](const global::Context& c) {
      auto u = database::TX(c).Get<user::UserRow>(R"(SELECT * FROM "user" WHERE id = ?)", {id});
      return u->LastSeenAt;
    });
  }
  // Runs the grant in a write transaction of its own. An accepted grant gives "" and leaves its
  // rows behind, which GrantRefusals counts at its end.
  std::string GrantError(TokenRequest tr) {
    try {
      InWrite([&](database::Tx& c) { return provider_->PasswordGrant(c, tr); });
    } catch (const OAuthError& e) {
      return e.Name();
    }
    return "";
  }
};

TEST_P(TokenSessionDB, PasswordGrantGivesASession) {
  ScopedLogCapture logs;
  TokenResponse t = Grant("ada", "adapw");
  EXPECT_EQ(t.Scope, "read offline");
  // 86400 seconds are 24 hours.
  EXPECT_EQ(t.ExpiresIn, 86400);
  ASSERT_FALSE(t.RefreshToken.empty());
  // Only the signatures are stored, never a token.
  EXPECT_EQ(Rows("user_id = 2"), 2);
  EXPECT_EQ(Rows("signature = ? OR signature = ?", {t.AccessToken, t.RefreshToken}), 0);
  // The password came in with the request, so the stored form and session are searched for it as
  // well.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM oauth2_token WHERE form_data LIKE '%adapw%'
                          OR session_data LIKE '%adapw%')"),
            0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE user_id = 2"), 1);

  // Issuing a token does not count as being seen; the time appears with the first Resolve.
  EXPECT_FALSE(LastSeen(2).has_value());
  Outcome ok = Resolve(t.AccessToken);
  EXPECT_EQ(ok.code, "");
  EXPECT_EQ(ok.userID, 2);
  // Updated to the current second, then left alone within 10 minutes.
  std::optional<Time> seen = LastSeen(2);
  ASSERT_TRUE(seen.has_value());
  EXPECT_LT(std::chrono::system_clock::now() - *seen, 5s);
  // Cut to whole seconds, so that the equality check below does not hang on fractions surviving
  // the column. Five minutes lies inside the 10-minute window, eleven minutes outside it.
  const Time fiveMinutes =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 5min);
  const Time elevenMinutes =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 11min);
  InWrite([&](const global::Context& c) {
    database::TX(c).Exec(R"(UPDATE "user" SET last_seen_at = ? WHERE id = 2)", {fiveMinutes});
    return 0;
  });
  Resolve(t.AccessToken);
  EXPECT_EQ(LastSeen(2), fiveMinutes);
  InWrite([&](const global::Context& c) {
    database::TX(c).Exec(R"(UPDATE "user" SET last_seen_at = ? WHERE id = 2)", {elevenMinutes});
    return 0;
  });
  Resolve(t.AccessToken);
  // The row held a time 11 minutes back, so a value later than fiveMinutes proves that Resolve
  // wrote a new one.
  EXPECT_GT(*LastSeen(2), fiveMinutes);

  // The refresh token is no access token.
  EXPECT_EQ(Resolve(t.RefreshToken).status, 401);
  // The capture began before the grant, so the lines logged while issuing and resolving are all
  // searched.
  for (const auto& l : logs->Lines()) {
    EXPECT_EQ(l.error.find(t.AccessToken), std::string::npos);
    EXPECT_EQ(l.message.find(t.AccessToken), std::string::npos);
  }
}

TEST_P(TokenSessionDB, RefusedTokens) {
  // Without "offline" in the scope the grant gives no refresh token.
  TokenResponse t = Grant("ada", "adapw", "read");
  EXPECT_TRUE(t.RefreshToken.empty());
  std::string tampered = t.AccessToken;
  // The swap has to change the character whatever the token holds: 'a' becomes 'b', anything else
  // becomes 'a'.
  tampered[3] = tampered[3] == 'a' ? 'b' : 'a';
  EXPECT_EQ(Resolve(tampered).status, 401);
  EXPECT_EQ(Resolve("no-dot-at-all").status, 401);

  // A token whose user was disabled afterwards.
  db_->Exec(R"(UPDATE "user" SET login_disabled = TRUE WHERE id = 2)");
  EXPECT_EQ(Resolve(t.AccessToken).code, "LoginDisabled");
  // Enabled again because the same token must resolve below, next to the expired one.
  db_->Exec(R"(UPDATE "user" SET login_disabled = FALSE WHERE id = 2)");

  // Expired, then revoked.
  TokenResponse shortLived = [&] {
    // The short lifetime applies to this one grant; it is reset before the lambda returns, so
    // later grants get the default again.
    bc_->OAuth2.Expirations.AccessToken = 1s;
    TokenResponse r = Grant("bob", "bobpw", "read");
    bc_->OAuth2.Expirations.AccessToken = {};
    return r;
  }();
  EXPECT_EQ(shortLived.ExpiresIn, 1);
  // 1100 ms outlasts the 1 s lifetime, while the token of ada, issued earlier with the default,
  // must still resolve.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Resolve(shortLived.AccessToken).status, 401);
  EXPECT_EQ(Resolve(t.AccessToken).code, "");
  db_->Exec("DELETE FROM oauth2_token WHERE user_id = 2");
  Outcome revoked = Resolve(t.AccessToken);
  EXPECT_EQ(revoked.code, "InvalidToken");
  EXPECT_EQ(revoked.status, 401);

  // A grant that names no user.
  Request r;
  // The row is written by hand under a real signature, with an hour left to run. The token
  // therefore passes those checks and is refused for the missing user, with 400 where the other
  // refusals give 401.
  r.ID = "req-x";
  r.Client = std::make_shared<const Client>(provider_->Store().GetClient("web"));
  r.Session = NewSession("");
  r.Session.ExpiresAt["access_token"] = std::chrono::system_clock::now() + 1h;
  auto [token, sig] = provider_->generate();
  InWrite([&](database::Tx& c) {
    provider_->Store().CreateAccessTokenSession(c, sig, r);
    return 0;
  });
  Outcome noUser = Resolve(token);
  EXPECT_EQ(noUser.code, "InvalidToken");
  EXPECT_EQ(noUser.status, 400);
}

TEST_P(TokenSessionDB, CheckedSessionsServeFromMemory) {
  // SessionCache gives no hit for a cache id of 0, so the id is raised before anything can be
  // kept.
  systemconfig::IncCacheID();
  TokenResponse t = Grant("ada", "adapw", "read");
  TokenResponse other = Grant("bob", "bobpw", "read");
  ASSERT_EQ(Resolve(t.AccessToken).userID, 2);
  ASSERT_EQ(Resolve(other.AccessToken).userID, 3);
  // Only what this process does reaches a cached session at once: rows
  // changed behind its back count from the next cache id.
  db_->Exec("DELETE FROM oauth2_token WHERE user_id = 2");
  db_->Exec(R"(UPDATE "user" SET login = 'renamed' WHERE id = 2)");
  EXPECT_EQ(Resolve(t.AccessToken).userID, 2) << "from memory";
  EXPECT_EQ(provider_->Sessions().Size(), 2u);

  // Another client address compiles the groups anew.
  const global::Context saved = ctx_;
  // The entry was kept for the old address, so this call goes back to the database and finds the
  // row gone. The entry itself stays and serves again once the address is restored.
  ctx_ = global::WithIPAddr(ctx_, {192, 0, 2, 1});
  EXPECT_EQ(Resolve(t.AccessToken).code, "InvalidToken");
  ctx_ = saved;

  // Revoking through this process ends the session at once.
  InWrite([&](database::Tx& c) {
    TokenRequest tr;
    tr.ClientID = "web";
    tr.ClientSecret = testing::kClientSecret;
    return provider_->Revoke(c, tr, other.AccessToken, "");
  });
  EXPECT_EQ(Resolve(other.AccessToken).code, "InvalidToken");

  // A new cache id drops everything.
  EXPECT_EQ(Resolve(t.AccessToken).userID, 2);
  // The row deleted near the start of the test counts from here.
  systemconfig::IncCacheID();
  EXPECT_EQ(Resolve(t.AccessToken).code, "InvalidToken");
}

// Each thread keeps the tokens it found valid: a kept token serves only
// its own key, and a token that shares its random part or most of its
// text is still checked in full.
TEST(TokenSignature, KeptTokensServeOnlyTheirOwnKey) {
  ConfigOAuth2Server cfgA, cfgB;
  cfgA.SigningSecret = std::string(32, 'a');
  cfgB.SigningSecret = std::string(32, 'b');
  auto a = std::make_unique<Provider>(cfgA, "");
  Provider b(cfgB, "");
  const auto [token, sig] = a->generate();
  // The second round may be answered from what the thread kept in the first, and must give the
  // same signature.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a->signatureOf(token), sig) << "check " << i;

  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  const std::string part = token.substr(0, token.find('.'));
  const auto [other, otherSig] = b.generate();
  const struct {
    const char* name;
    const Provider* provider;
    std::string token;
  } refused[] = {
      {"the token under another key", &b, token},
      {"another signature of the same part", a.get(), tampered},
      {"the part with another key's signature", a.get(), part + "." + otherSig},
      {"the part alone", a.get(), part + "."},
  };
  // The genuine token has been accepted by now, so each refusal is tested while the thread may
  // still remember it.
  for (const auto& c : refused) {
    EXPECT_THROW(c.provider->signatureOf(c.token), OAuthError) << c.name;
  }
  EXPECT_EQ(b.signatureOf(other), otherSig);

  // A provider made after the first one ended, with another key, does not
  // take the first one's token from the thread's memory.
  a.reset();
  Provider c(cfgB, "");
  EXPECT_THROW(c.signatureOf(token), OAuthError);
}

TEST(SessionCache, ServesOnlyWhatStillHolds) {
  using Steady = SessionCache::Steady;
  const Time now = std::chrono::system_clock::now();
  const Steady::time_point t0 = Steady::now();
  // Entries differ in cache id and request id; address, expiry in one hour and load time are the
  // same for all.
  auto entry = [&](int64_t cacheID, std::string requestID) {
    auto e = std::make_shared<SessionCache::Entry>();
    e->User = std::make_shared<user::User>();
    auto r = std::make_shared<Request>();
    r->ID = std::move(requestID);
    e->Requester = r;
    e->CacheID = cacheID;
    e->ClientAddr = {10, 0, 0, 1};
    e->ExpiresAt = now + 1h;
    e->LoadedAt = t0;
    return e;
  };
  SessionCache c;
  c.Put("a", entry(5, "req-a"));
  c.Put("b", entry(5, "req-b"));
  const global::IPAddr addr{10, 0, 0, 1};
  struct Case {
    const char* name;
    std::string sig;
    int64_t cacheID;
    global::IPAddr addr;
    Time now;
    Steady::time_point steady;
    bool hit;
  } cases[] = {
      {"hit", "a", 5, addr, now, t0 + 1s, true},
      {"unknown signature", "x", 5, addr, now, t0, false},
      {"other cache id", "a", 6, addr, now, t0, false},
      {"no cache id", "a", 0, addr, now, t0, false},
      {"other address", "a", 5, {10, 0, 0, 2}, now, t0, false},
      {"token expired", "a", 5, addr, now + 2h, t0, false},
      {"due for a recheck", "a", 5, addr, now, t0 + SessionCache::kRecheckAfter, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.Find(k.sig, k.cacheID, k.addr, k.now, k.steady) != nullptr, k.hit) << k.name;
  }
  // Drops by request id, not by signature, so "a" must survive.
  c.DropRequest("req-b");
  EXPECT_EQ(c.Find("b", 5, addr, now, t0), nullptr);
  EXPECT_NE(c.Find("a", 5, addr, now, t0), nullptr);
  // The size is 1 twice for different reasons: first "a" stays and "old" is turned away, then "a"
  // goes and "new" takes its place.
  c.Put("old", entry(4, "req-old"));
  EXPECT_EQ(c.Size(), 1u) << "an older id is not kept";
  c.Put("new", entry(6, "req-new"));
  EXPECT_EQ(c.Size(), 1u) << "a newer id empties the cache";

  // Bounded: a full cache makes room.
  for (size_t i = 0; i < SessionCache::kMaxEntries + 50; ++i) {
    c.Put("s" + std::to_string(i), entry(6, "r"));
  }
  EXPECT_EQ(c.Size(), SessionCache::kMaxEntries);
}

TEST_P(TokenSessionDB, GrantRefusals) {
  TokenRequest tr;
  tr.GrantType = "password";
  tr.ClientID = "web";
  tr.ClientSecret = testing::kClientSecret;
  tr.Username = "ada";
  tr.Password = "adapw";
  struct Case {
    const char* name;
    std::function<void(TokenRequest&)> change;
    const char* want;
  } cases[] = {
      {"accepted", [](TokenRequest&) {}, ""},
      {"wrong client secret", [](TokenRequest& t) { t.ClientSecret = "guess"; }, "invalid_client"},
      {"unknown client", [](TokenRequest& t) { t.ClientID = "nobody"; }, "invalid_client"},
      {"public client", [](TokenRequest& t) { t.ClientID = "spa"; }, "unauthorized_client"},
      {"scope outside the client's", [](TokenRequest& t) { t.Scope = "openid"; }, "invalid_scope"},
      {"wrong password", [](TokenRequest& t) { t.Password = "nope"; }, "invalid_grant"},
      {"disabled user", [](TokenRequest& t) { t.Username = "bob"; }, "invalid_grant"},
      {"other grant", [](TokenRequest& t) { t.GrantType = "client_credentials"; },
       "unsupported_grant_type"},
  };
  db_->Exec(R"(UPDATE "user" SET login_disabled = TRUE WHERE id = 3)");
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    TokenRequest t = tr;
    c.change(t);
    EXPECT_EQ(GrantError(t), c.want) << c.name;
  }
  // Only the accepted grant stored a row and an event.
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TokenSessionDB, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::oauth
