/*
 * Checks how a URL splits into parts, how parse errors begin, and how values pass through Scan and
 * JSON. One test runs in sequence, with later checks relying on the value that earlier ones left
 * in kept.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "json/codec.h"
#include "json/json.h"

namespace url {
namespace {

TEST(URL, ParseScanAndJson) {
  const URL u = URL::Parse("https://user@example.org:8443/a%20b/c?x=1#frag");
  EXPECT_EQ(u.Scheme(), "https");
  EXPECT_EQ(u.User(), "user");
  EXPECT_EQ(u.Host(), "example.org");
  EXPECT_EQ(u.Path(), "/a%20b/c");
  EXPECT_EQ(u.RawQuery(), "x=1");
  EXPECT_EQ(u.Fragment(), "frag");
  EXPECT_EQ(u.Value(), "https://user@example.org:8443/a%20b/c?x=1#frag");
  EXPECT_EQ(URL::Parse("relative/path").Path(), "relative/path");
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // library's reason open.
  EXPECT_EQ(base::test::ErrorText([] {
              URL::Parse("http://a b");
            }).rfind("Could not parse url \"http://a b\": ", 0),
            0u);

  URL kept = u;
  kept.Scan(std::nullopt);
  EXPECT_EQ(kept, u);
  kept.Scan("ftp://h/x");
  EXPECT_EQ(kept.Host(), "h");
  EXPECT_EQ(base::test::ErrorText([&] {
              kept.Scan("%zz");
            }).rfind("Could not parse url from \"%zz\": ", 0),
            0u);
  EXPECT_EQ(kept.Host(), "h");

  EXPECT_EQ(json::Write(json::Encode(u)), "\"https://user@example.org:8443/a%20b/c?x=1#frag\"");
  // Starts from a filled URL, so that Empty() proves null overwrote it.
  URL fromNull = u;
  json::Decode(json::ParseStrict("null"), fromNull);
  EXPECT_TRUE(fromNull.Empty());
  URL fromText;
  json::Decode(json::ParseStrict("\"http://x/y\""), fromText);
  EXPECT_EQ(fromText.Path(), "/y");
  EXPECT_THROW(json::Decode(json::ParseStrict("5"), fromText), base::Error);
}

}  // namespace
}  // namespace url
