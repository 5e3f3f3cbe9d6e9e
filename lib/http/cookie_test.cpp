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
}

TEST(Cookie, FindTakesTheFirstOfAName) {
  Headers h;
  h.Add("Cookie", "other=1; sid=\"first\"");
  h.Add("Cookie", "sid=second");
  EXPECT_EQ(FindCookie(h, "sid").value_or("-"), "first");
  EXPECT_EQ(FindCookie(h, "other").value_or("-"), "1");
  EXPECT_FALSE(FindCookie(h, "si").has_value());
  Headers empty;
  empty.Add("Cookie", "sid=");
  EXPECT_EQ(FindCookie(empty, "sid").value_or("-"), "");
}

}  // namespace
}  // namespace http
