#include <gtest/gtest.h>

#include <string>

#include "core/global/run.h"

namespace vyro::global {
namespace {

TEST(LogQuery, MasksCapabilitiesAndKeysInAnyCase) {
  for (const char* name :
       {"signature", "Signature", "X-Amz-Signature", "x-amz-signature", "X-Amz-Credential",
        "X-AMZ-CREDENTIAL", "X-Amz-Security-Token", "apikey", "ApiKey", "pw", "PW"}) {
    const std::string q = std::string("a=1&") + name + "=SECRET-MARKER";
    const std::string logged = LogQuery(q);
    EXPECT_EQ(logged.find("SECRET-MARKER"), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::string(name) + "=%2A%2A%2A"), std::string::npos) << logged;
  }
  EXPECT_EQ(LogQuery("X-Amz-Date=20240101&X-Amz-Expires=60"),
            "X-Amz-Date=20240101&X-Amz-Expires=60");
}

}  // namespace
}  // namespace vyro::global
