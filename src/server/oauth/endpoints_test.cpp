/*
 * Checks what the OpenID endpoints publish against fixed JSON texts, so the order of the keys
 * counts as much as their content. Each case runs on a context that carries a base configuration
 * with nothing set but a list of user info fields, and that list decides which optional claims
 * appear in the discovery document and in the user record.
 */
#include "server/oauth/endpoints.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/user/user.h"
#include "core/global/context.h"
#include "json/json.h"

namespace vyro::oauth {
namespace {

// The functions under test look the configuration up by its context key, so a list of fields is
// enough to switch claims on.
global::Context WithUserInfoFields(std::vector<std::string> fields) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->OpenIdUserInfo = std::move(fields);
  return global::Context().With(baseconfig::kBaseConfigKey, bc);
}

TEST(Discovery, EndpointsAndPublishedClaims) {
  const global::Context ctx = WithUserInfoFields({"phone", "email"});
  boost::json::object d = OpenIdConfiguration(ctx, "https://vyro.example.org/");
  EXPECT_EQ(d.at("issuer"), "https://vyro.example.org/");
  // The URL is taken as configured: a trailing slash doubles.
  EXPECT_EQ(d.at("token_endpoint"), "https://vyro.example.org//api/oauth2/token");
  // The configured order phone, email does not show: the claims come in an order of their own, and
  // email brings email_verified with it.
  EXPECT_EQ(json::Write(d.at("claims_supported")),
            R"(["sub","name","email","email_verified","phone"])");
  EXPECT_EQ(json::Write(d.at("code_challenge_methods_supported")), R"(["S256"])");
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys.at(1), "token_endpoint");
  EXPECT_EQ(keys.back(), "subject_types_supported");
}

TEST(UserInfoRecord, ClaimsPerConfiguration) {
  user::User u;
  u.Id = 7;
  u.Phone = "+49 1";
  u.Town = "Berlin";
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::optional<std::string> login;
    std::optional<std::string> email;
    bool confirmed;
    const char* want;
  } cases[] = {
      {"nothing listed, no UUID: the id as subject",
       {},
       {},
       {},
       false,
       R"({"sub":"7","name":"User: 7"})"},
      {"the UUID, whatever the login",
       {},
       "ada",
       "ada@example.org",
       false,
       R"({"sub":"uuid-7","name":"ada"})"},
      {"the UUID, whatever the address",
       {},
       {},
       "ada@example.org",
       false,
       R"({"sub":"uuid-7","name":"ada@example.org"})"},
      {"empty address, no verified flag",
       {"email", "phone"},
       "ada",
       {},
       false,
       R"({"sub":"uuid-7","name":"ada","email":"","phone":"+49 1"})"},
      {"confirmed address",
       {"town", "email"},
       "ada",
       "a@b.c",
       true,
       R"({"sub":"uuid-7","name":"ada","email":"a@b.c","email_verified":true,"town":"Berlin"})"},
  };
  for (const Case& c : cases) {
    // With neither login nor email the UUID is empty, and the id 7 becomes the subject.
    u.UUID = c.login || c.email ? "uuid-7" : "";
    u.Login = c.login;
    u.Email = c.email;
    // One user serves all cases, so a confirmation has to be cleared or it would carry over into
    // the next case.
    u.EmailConfirmedAt.reset();
    if (c.confirmed) u.EmailConfirmedAt = std::chrono::system_clock::now();
    EXPECT_EQ(json::Write(UserInfo(WithUserInfoFields(c.fields), u)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vyro::oauth
