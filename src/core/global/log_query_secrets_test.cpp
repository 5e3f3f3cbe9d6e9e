/*
 * Checks that LogQuery masks the values of secret-like query parameters while leaving their names
 * and the other parameters readable. Each name goes into a raw query beside a harmless pair, and
 * the logged text is searched for both the marker and the mask.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/global/run.h"

namespace vyro::global {
namespace {

TEST(LogQuery, MasksEveryNameThatLooksLikeASecretInAnyCase) {
  for (const char* name : {"signature",
                           "Signature",
                           "X-Amz-Signature",
                           "x-amz-signature",
                           "X-Amz-Credential",
                           "X-AMZ-CREDENTIAL",
                           "X-Amz-Security-Token",
                           "X-Amz-Date",
                           "apikey",
                           "ApiKey",
                           "pw",
                           "PW",
                           "passwd",
                           "user_pass",
                           "api_key",
                           "code_verifier",
                           "SAMLResponse",
                           "RelayState_saml",
                           "session_id",
                           "Authorization",
                           "id_jwt",
                           "otp",
                           "pin",
                           "assertion",
                           "credentials"}) {
    const std::string q = std::string("a=1&") + name + "=SECRET-MARKER";
    const std::string logged = LogQuery(q);
    EXPECT_EQ(logged.find("SECRET-MARKER"), std::string::npos) << logged;
    // The name keeps its own letter case, and the mask *** is itself query-encoded, so
    // PW=SECRET-MARKER is logged as PW=%2A%2A%2A.
    EXPECT_NE(logged.find(std::string(name) + "=%2A%2A%2A"), std::string::npos) << logged;
  }
  // Names are compared decoded.
  EXPECT_EQ(LogQuery("pass%77ord=SECRET-MARKER&q=x"), "password=%2A%2A%2A&q=x");
  // Ordinary values stay as they are, but the pairs come back sorted by name: limit moves ahead of
  // q.
  EXPECT_EQ(LogQuery("q=find+me&limit=5"), "limit=5&q=find+me");
}

}  // namespace
}  // namespace vyro::global
