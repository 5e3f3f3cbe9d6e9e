/*
 * Checks that a BrowserClient survives Serialize and NewBrowserClientFromValue unchanged, that its
 * cookie has the expected name, path and lifetime, and that malformed values throw instead of
 * yielding a client.
 */
#include "server/oauth/browser_client.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "crypto/base64.h"

namespace vyro::oauth {
namespace {

TEST(BrowserClient, RoundTripAndWireForm) {
  BrowserClient bc{"0b1c", loca::LanguageTag::Parse("de-DE")};
  EXPECT_EQ(crypto::Base64StdDecode(bc.Serialize()), R"({"UUID":"0b1c","Language":"de-DE"})");
  BrowserClient back = NewBrowserClientFromValue(bc.Serialize());
  EXPECT_EQ(back.UUID, "0b1c");
  EXPECT_EQ(back.Language.String(), "de-DE");
  EXPECT_EQ(bc.String(), R"(UUID: "0b1c" Lang: "de-DE")");
  // A UUID read from a cookie may hold anything: written escaped, and read
  // back the same.
  for (std::string uuid : {std::string("a\"b\\c</d>&"), std::string("caf\xc3\xa9 \x01")}) {
    BrowserClient odd{uuid, loca::LanguageTag::Parse("en-US")};
    EXPECT_EQ(NewBrowserClientFromValue(odd.Serialize()).UUID, uuid);
  }
  BrowserClient odd{"a\"b", {}};
  EXPECT_EQ(crypto::Base64StdDecode(odd.Serialize()), R"({"UUID":"a\"b","Language":"und"})");

  http::Cookie c = bc.Cookie();
  EXPECT_EQ(c.Name, "vyro-browser-id");
  EXPECT_EQ(c.Path, "/");
  ASSERT_TRUE(c.Expires.has_value());
  auto days =
      std::chrono::duration_cast<std::chrono::hours>(*c.Expires - std::chrono::system_clock::now())
          .count() /
      24;
  // Cookie() took its time slightly before now() was read, so the difference is just short of 360
  // * 24 = 8640 hours. The cast cuts it to 8639, and 8639 / 24 gives 359.
  EXPECT_EQ(days, 359);  // 360 days less the moments since
}

TEST(BrowserClient, BadValues) {
  // One value for each stage of decoding: text that is not base64, valid JSON that is not an
  // object, and an object whose UUID has the wrong type.
  for (std::string_view bad :
       {"not base64!", "bnVsbA==" /* null */, "eyJVVUlEIjoxfQ==" /* {"UUID":1} */}) {
    try {
      NewBrowserClientFromValue(bad);
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Unable to unmarshal browserClient", 0), 0u) << bad;
    }
  }
  // The root language reads back as no language.
  BrowserClient none{"u", {}};
  EXPECT_TRUE(NewBrowserClientFromValue(none.Serialize()).Language.IsUndetermined());
}

}  // namespace
}  // namespace vyro::oauth
