/*
 * Checks the oauth store in two parts. The plain tests need no database: they fill Config by hand,
 * look clients up and read user ids out of session claims. The OauthStoreDB tests create session
 * rows in write transactions, read them back in separate read transactions and count them with SQL
 * conditions, once per database driver. Expected refusals are compared by error name through
 * oauthName.
 */
#include "server/oauth/store.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "json/json.h"
#include "server/oauth/oauth_testing.h"
#include "server/oauth/session.h"

namespace vyro::oauth {
namespace {

// An exception of another type is not caught here and so fails the calling test, instead of being
// mistaken for the expected refusal.
std::string oauthName(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const OAuthError& e) {
    return e.Name();
  }
  return "";
}

TEST(OauthStoreClients, ScopesAndTypes) {
  OauthStore s;
  s.Config["none"] = {};
  s.Config["two"].Scopes = {"read", "openid"};
  // Filling Config checks nothing; the entry is refused when GetClient reads it. "read" passes in
  // the entry above, so it is the capital in "Write" that is not accepted.
  s.Config["bad"].Scopes = {"read", "Write"};
  EXPECT_EQ(s.GetClient("none").Scopes,
            (std::vector<std::string>{"read", "write", "openid", "offline"}));
  Client two = s.GetClient("two");
  EXPECT_EQ(two.Scopes, (std::vector<std::string>{"read", "openid"}));
  EXPECT_EQ(two.GrantTypes.size(), 5u);
  EXPECT_EQ(two.ResponseTypes.size(), 7u);
  EXPECT_EQ(oauthName([&] { s.GetClient("bad"); }), "scope_not_granted");
  EXPECT_EQ(oauthName([&] { s.GetClient("nobody"); }), "not_found");
  // The refusing JWT operations.
  EXPECT_FALSE(s.IsJWTUsed({}, "j"));
  EXPECT_EQ(oauthName([&] { s.GetPublicKeys({}, "i", "s"); }), "not_found");
  try {
    s.MarkJWTUsedForTime({}, "j", {});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Unimplemented");
  }
}

TEST(OauthStoreClients, UserIDOfStoredSession) {
  OpenIDSession s = NewSession("");
  EXPECT_EQ(UserIDOf(s), std::nullopt);
  // What a JSON round trip of another writer may leave: a float.
  s.Claims.Extra = boost::json::object{{"UserID", 42.0}};
  EXPECT_EQ(UserIDOf(s), 42);
  // A string is not converted, even when it spells a number, so the session counts as having no
  // user.
  s.Claims.Extra = boost::json::object{{"UserID", "42"}};
  EXPECT_EQ(UserIDOf(s), std::nullopt);
}

class OauthStoreDB : public testing::OauthDB {
 protected:
  // Builds a request for the client "web", which must be in the fixture's store or GetClient
  // throws. Without a userID the session names no user, and the stored row then has a NULL
  // user_id.
  Request NewRequest(const std::string& id, std::optional<int64_t> userID) {
    Request r;
    r.ID = id;
    r.Client = std::make_shared<const Client>(provider_->Store().GetClient("web"));
    r.RequestedScope = r.GrantedScope = {"read"};
    r.Form = {{"grant_type", {"password"}}};
    r.Session = NewSession("");
    if (userID) {
      user::User u;
      u.Id = *userID;
      SetUserInSession(r.Session, u);
    }
    return r;
  }
  const OauthStore& store() { return provider_->Store(); }
};

TEST_P(OauthStoreDB, RowsRoundTripAndKeys) {
  InWrite([&](database::Tx& c) {
    store().CreateAccessTokenSession(c, "sig-a", NewRequest("req-1", 2));
    store().CreateRefreshTokenSession(c, "sig-r", NewRequest("req-1", 2));
    store().CreateAuthorizeCodeSession(c, "sig-c", NewRequest("req-2", std::nullopt));
    store().CreateOpenIDConnectSession(c, "the-code", NewRequest("req-2", 2));
    return 0;
  });
  // The access, refresh and OpenID Connect rows carry user 2; the code row of req-2 was created
  // without a user.
  EXPECT_EQ(Rows("user_id = 2"), 3);
  EXPECT_EQ(Rows("type = 'authorize_code' AND user_id IS NULL"), 1);
  // The OpenID Connect row never holds the authorization code.
  EXPECT_EQ(Rows("signature = ?", {std::string("the-code")}), 0);
  EXPECT_EQ(Rows("signature = ?", {crypto::Sha256Hex("the-code")}), 1);

  auto read = [&](auto get) { return InRead([&](database::Tx& tx) { return get(tx); }); };
  Request back = read([&](database::Tx& tx) { return store().GetAccessTokenSession(tx, "sig-a"); });
  EXPECT_EQ(back.ID, "req-1");
  EXPECT_EQ(back.Client->ID, "web");
  EXPECT_EQ(back.Form.at("grant_type"), std::vector<std::string>{"password"});
  EXPECT_EQ(UserIDOf(back.Session), 2);
  EXPECT_EQ(UserIDOf(read([&](database::Tx& tx) {
                       return store().GetOpenIDConnectSession(tx, "the-code");
                     }).Session),
            2);
  // The signature exists, but as a refresh token: a lookup matches the type as well as the
  // signature.
  EXPECT_EQ(oauthName([&] {
              read([&](database::Tx& tx) { return store().GetAccessTokenSession(tx, "sig-r"); });
            }),
            "not_found");

  // An invalidated code stays, and reads as invalidated.
  InWrite([&](database::Tx& c) {
    store().InvalidateAuthorizeCodeSession(c, "sig-c");
    return 0;
  });
  EXPECT_EQ(oauthName([&] {
              read([&](database::Tx& tx) { return store().GetAuthorizeCodeSession(tx, "sig-c"); });
            }),
            "invalid_grant");
  EXPECT_EQ(Rows("type = 'authorize_code'"), 1);

  // Revocation by request id; the signature given is ignored.
  InWrite([&](database::Tx& c) {
    store().RevokeRefreshTokenMaybeGracePeriod(c, "req-1", "whatever");
    store().RevokeAccessToken(c, "req-1");
    return 0;
  });
  EXPECT_EQ(Rows("request_id = 'req-1'"), 0);

  // A second row for the same request and type is refused.
  EXPECT_ANY_THROW(InWrite([&](database::Tx& c) {
    // The signatures differ, so it is the shared request id within one type that clashes; req-1
    // above had rows of two types without trouble.
    store().CreatePKCERequestSession(c, "p1", NewRequest("req-3", 2));
    store().CreatePKCERequestSession(c, "p2", NewRequest("req-3", 2));
    return 0;
  }));
  // ... and the endpoint's rollback took the first one with it.
  EXPECT_EQ(Rows("type = 'authorize_code_pkce'"), 0);

  // Deleting the user deletes its rows.
  db_->Exec(R"(DELETE FROM "user" WHERE id = 2)");
  EXPECT_EQ(Rows(), 1);
}

TEST_P(OauthStoreDB, RemovedClientMakesRowsUnreadable) {
  InWrite([&](database::Tx& c) {
    store().CreateAccessTokenSession(c, "sig-a", NewRequest("req-1", 2));
    return 0;
  });
  // A copy of the configuration without "web" reads the same database. The row is still there, but
  // its client is looked up in Config on reading, and that lookup gives the not_found.
  OauthStore without;
  without.Config = store().Config;
  without.Config.erase("web");
  EXPECT_EQ(oauthName([&] {
              InRead([&](database::Tx& tx) { return without.GetAccessTokenSession(tx, "sig-a"); });
            }),
            "not_found");
}

INSTANTIATE_TEST_SUITE_P(Drivers, OauthStoreDB, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::oauth
