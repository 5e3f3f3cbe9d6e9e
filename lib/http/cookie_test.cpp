/*
 * Checks the exact text of a written cookie and the lookup in request headers. The first test also
 * drives the store of date texts past its size, which works because the calls of one test share a
 * thread.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(Cookie, SetCookieForm) {
  Cookie c;
  c.Name = "a";
  c.Value = "x y";
  c.Path = "/";
  c.Expires = std::chrono::system_clock::time_point{};
  c.HttpOnly = true;
  c.SameSite = "Lax";
  EXPECT_EQ(c.String(),
            "a=\"x y\"; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
  Cookie plain;
  plain.Name = "b";
  plain.Value = "1";
  EXPECT_EQ(plain.String(), "b=1");
  // Expiry texts are kept per second: more seconds than are kept, in turns,
  // each still with its own text.
  const std::pair<int64_t, const char*> kSeconds[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {86400 * 366, "Sat, 02 Jan 1971 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1797566429, "Fri, 18 Dec 2026 04:00:29 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}};
  // Six seconds go through four slots in the same order, so in the second round each has already
  // been replaced and its text is made anew.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [at, text] : kSeconds) {
      plain.Expires = std::chrono::system_clock::time_point{} + std::chrono::seconds(at);
      EXPECT_EQ(plain.String(), std::string("b=1; Expires=") + text);
    }
  }
}

TEST(Cookie, FindTakesTheFirstOfAName) {
  Headers h;
  h.Add("Cookie", "other=1; sid=\"first\"");
  h.Add("Cookie", "sid=second");
  EXPECT_EQ(FindCookie(h, "sid").value_or("-"), "first");
  EXPECT_EQ(FindCookie(h, "other").value_or("-"), "1");
  // "si" is only the start of "sid", so this fails if names are compared by prefix.
  EXPECT_FALSE(FindCookie(h, "si").has_value());
  Headers empty;
  empty.Add("Cookie", "sid=");
  // The fallback "-" tells a cookie found with an empty value from one not found.
  EXPECT_EQ(FindCookie(empty, "sid").value_or("-"), "");
}

}  // namespace
}  // namespace http
