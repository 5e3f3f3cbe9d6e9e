// The template section rule and the signed inspect-user header.
#include "server/inspectapi/inspect.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace vyro::inspectapi {
namespace {

// Checks splitTemplate and the signature pair SignInspectUser and VerifyInspectUser with tables of
// cases. Each row is tried under a SCOPED_TRACE, so a failure names its input.
TEST(InspectTemplate, ANameWithOneSlashCarriesItsSectionOthersKeepTheWrappers) {
  struct Case {
    std::string section, name, wantSection, wantName;
  };
  const Case cases[] = {
      {"files", "pools", "files", "pools"},
      {"files", "exports/csv", "exports", "csv"},
      {"files", "a/b/c", "files", "a/b/c"},
      {"", "instance", "", "instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [s, n] = splitTemplate(c.section, c.name);
    EXPECT_EQ(s, c.wantSection);
    EXPECT_EQ(n, c.wantName);
  }
}

// Signs user 7 at one fixed now and verifies against that same now, so the outcome doesn't depend
// on how long the test runs.
TEST(InspectSignature, OnlyAFreshValueOfTheKeyNamesTheUser) {
  const std::string key = "k0123456789abcdefghijklmnopqrstu";
  const auto now = std::chrono::system_clock::now();
  const std::string good = SignInspectUser(key, 7, now);
  EXPECT_EQ(good.substr(0, 2), "7.");
  std::string otherId = good;
  // Changes the id in front of the dot and keeps the rest, so the signature has to cover the id.
  otherId[0] = '8';
  struct Case {
    std::string name, value;
    int64_t want;
  };
  // The 59 s and 61 s rows place the age limit between them; 0 stands for no user.
  const Case cases[] = {
      {"fresh", good, 7},
      {"59 s old", SignInspectUser(key, 7, now - std::chrono::seconds(59)), 7},
      {"61 s old", SignInspectUser(key, 7, now - std::chrono::seconds(61)), 0},
      {"from the future", SignInspectUser(key, 7, now + std::chrono::seconds(120)), 0},
      {"other key", SignInspectUser("another key", 7, now), 0},
      {"id changed", otherId, 0},
      {"plain id", "7", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyInspectUser(c.value, now, key), c.want);
  }
}

}  // namespace
}  // namespace vyro::inspectapi
