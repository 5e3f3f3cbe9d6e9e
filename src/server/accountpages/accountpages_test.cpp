#include "server/accountpages/accountpages.h"

#include <gtest/gtest.h>

namespace vyro::accountpages {
namespace {

TEST(SafeRedirect, KeepsOnlyTargetsOnThisServer) {
  const struct {
    const char* target;
    bool kept;
  } cases[] = {
      {"/api/oauth2/auth?client_id=cli&state=x", true},
      {"https://vyro.example.org/api/oauth2/auth", true},
      {"https://vyro.example.org:443/x", true},      // the scheme's port
      {"HTTPS://Vyro.Example.org/x", true},          // case of scheme and host
      {"http://vyro.example.org/x", false},          // another scheme
      {"https://vyro.example.org:8443/x", false},    // another port
      {"https://vyro.example.org.evil.example/x", false},
      {"https://evil.example@vyro.example.org/x", false},  // user info
      {"//evil.example/x", false},                   // another host, scheme-relative
      {"/\\evil.example", false},
      {"javascript:alert(1)", false},
      {"api/oauth2/auth", false},                    // relative to the page's base
      {"/x\r\nSet-Cookie: a=b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeRedirect(c.target, "https://vyro.example.org/base"), c.kept ? c.target : "")
        << c.target;
  }
}

}  // namespace
}  // namespace vyro::accountpages
