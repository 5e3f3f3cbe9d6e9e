/*
 * Checks the method list parser and runs the login methods against a real database, once per
 * driver. LoginDB reduces each login to one string, the user's login or the error, so that
 * successes and failures can sit in the same table. Each of its logins runs in a write transaction
 * of its own, so later logins see what earlier ones stored.
 */
#include "server/oauth/login.h"

#include <gtest/gtest.h>

#include "api/acl/errors.h"
#include "api/user/action_code.h"
#include "json/json.h"
#include "server/oauth/oauth_testing.h"

namespace vyro::oauth {
namespace {

using database::testing::ScopedLogCapture;

// Covers empty pieces, kept duplicates, case sensitivity and the error's untrimmed piece.
TEST(AuthMethods, Parse) {
  struct Case {
    const char* text;
    const char* want;  // joined names, or the error
  } cases[] = {
      {"", "auto"},
      {"ldap, ambrel", "ldap,ambrel"},
      {"ldap,,saml", "ldap,auto,saml"},
      {"email,email", "email,email"},
      {"LDAP", R"(Unknown auth method "LDAP")"},
      {"ambrel, x ", R"(Unknown auth method " x ")"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = NewAuthMethods(c.text).String();
    } catch (const base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

class LoginDB : public testing::OauthDB {
 protected:
  // The login's user login, or the code (else the text) of its error.
  std::string Login(const LoginMethod& m) {
    try {
      // Login is dereferenced, so this helper fits only users that have one.
      return InWrite([&](database::Tx& tx) { return *m.Login(tx)->Login; });
    } catch (const base::Error& e) {
      // Errors without a code, such as those of the anonymous method, are compared by their
      // message.
      std::string code = e.ErrorCode();
      return code.empty() ? e.Message() : code;
    }
  }
  static LoginMethodAmbrel Ambrel(std::string login, std::string password) {
    LoginMethodAmbrel m;
    m.CredLogin = std::move(login);
    m.CredPassword = std::move(password);
    return m;
  }
};

TEST_P(LoginDB, AmbrelAndActingForAUser) {
  // The warnings column separates failures with the same answer: "ghost/x" names no user and logs
  // nothing, while "bob/wrong" names a real one and logs a warning.
  struct Case {
    const char* login;
    const char* password;
    const char* want;
    int warnings;
  } cases[] = {
      {"ada", "adapw", "ada", 0},
      {"ada@example.org", "adapw", "ada", 0},
      {"ada", "nope", "WrongPassword", 0},
      {"ada", "root/rootpw", "ada", 0},
      {"ada", "bob/bobpw", "SystemRightRequired", 1},
      {"ada", "ghost/x", "WrongPassword", 0},
      {"ada", "bob/wrong", "WrongPassword", 1},
      {"nobody", "x", "UserNotFound", 0},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps the warning counts from adding up.
    ScopedLogCapture logs;
    EXPECT_EQ(Login(Ambrel(c.login, c.password)), c.want) << c.login << " " << c.password;
    EXPECT_EQ(logs->Count("Unable to use system.root user as password"), c.warnings) << c.password;
  }
  // Acting needs a user that may log in.
  db_->Exec(R"(UPDATE "user" SET login_disabled = TRUE WHERE id = 1)");
  // The acting password still matches; the refusal comes from the check of user 1, not of "ada".
  EXPECT_EQ(Login(Ambrel("ada", "root/rootpw")), "LoginDisabled");
}

TEST_P(LoginDB, EmailCollectionAnonymousAndActionCode) {
  LoginMethodEmail email;
  email.CredEmail = "eve@example.org";
  email.CredUUID = "uuid-eve@example.org";
  EXPECT_EQ(Login(email), "eve@example.org");
  // Changing only the UUID shows that a matching address is not enough.
  email.CredUUID = "uuid-other";
  EXPECT_EQ(Login(email), "UserNotFound");

  LoginMethodAnonymous anon;
  anon.BrowserClient = {"browser-1", loca::LanguageTag::Parse("de-DE")};
  EXPECT_EQ(Login(anon), "Unable to authenticate guests, this needs to be configured");
  bc_->AllowGuest = true;
  EXPECT_EQ(Login(anon), "browser-1");
  // The second login must find the guest made by the first; the count of 1 below proves that no
  // other was created.
  EXPECT_EQ(Login(anon), "browser-1");
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE type = 'anonymous' AND
                          frontend_language = 'de-DE' AND owner_user_id = 1)"),
            1);
  // Guests are still allowed here, so the refusal is due to the empty id alone.
  anon.BrowserClient.UUID = "";
  EXPECT_EQ(Login(anon), "Unable to login anonymously with no client id in session");

  auto eve = std::make_shared<user::User>();
  eve->Id = 4;
  user::UserActionCode code =
      user::NewUserActionCode(user::kActionLogin, std::chrono::hours(1), "eve", eve);
  // Saved in an earlier transaction, so the login has to find the code in the database.
  InWrite([&](database::Tx& tx) {
    code.Save(tx);
    return 0;
  });
  LoginMethodActionCode byCode;
  byCode.Secret = code.Secret;
  byCode.Code = code.Code;
  EXPECT_EQ(Login(byCode), "eve@example.org");
  // Passes only if the first login's mark was stored with its transaction.
  EXPECT_EQ(Login(byCode), "UserNotFound");  // used up
  EXPECT_EQ(byCode.EventInfo(ctx_).Entries().count("action_code"), 1u);
}

TEST_P(LoginDB, EventOfARolledBackRequestIsKeptOnce) {
  LoginMethodAmbrel m = Ambrel("ada", "adapw");
  // The exception leaves the transaction after the event was registered, so the event can only
  // come from the hook that runs afterwards.
  EXPECT_THROW(InWrite([&](database::Tx& tx) {
                 std::shared_ptr<user::User> u = m.Login(tx);
                 event::Info facts{{"client", boost::json::value("web")}};
                 UserEvent(tx, *u, event::USER_LOGIN, &m, &facts);
                 throw base::Error("request failed");
                 // Never reached; it gives the lambda its int result type.
                 return 0;
               }),
               base::Error);
  // An assertion, because the lines below need exactly one row to read.
  ASSERT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE user_id = 2"), 1);
  std::string info;
  db_->db().Query(rowsmith::Context{}, info, "SELECT info FROM event WHERE user_id = 2");
  boost::json::object o = json::ParseStrict(info).as_object();
  EXPECT_EQ(o.at("client"), "web");
  EXPECT_EQ(o.at("method"), "ambrel");
  EXPECT_EQ(o.at("login"), "ada");
  EXPECT_TRUE(o.at("groups").is_array());
  // Searches the raw text, so the password would be noticed under any key.
  EXPECT_EQ(info.find("adapw"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Drivers, LoginDB, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::oauth
