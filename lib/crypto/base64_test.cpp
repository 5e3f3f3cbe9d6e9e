/*
 * Checks that the URL form round-trips, the empty string included, and that its decoder throws on
 * near misses.
 */
#include "crypto/base64.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace crypto {
namespace {

TEST(Base64Url, RoundTripsAndRefusesOtherForms) {
  for (const std::string bytes : {"", "a", "ab", "abc", "\xff\xfe\xfd\xfc", "{\"after\":5}"}) {
    EXPECT_EQ(Base64UrlDecode(Base64Url(bytes)), bytes) << Base64Url(bytes);
  }
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
  // The last entry fails only for its stray bits: 9 stands for 61, whose low two bits are 01.
  for (const char* bad : {"-_8=", "+/8", "-_8\n", "a", "ab c", "-_9"}) {
    EXPECT_THROW(Base64UrlDecode(bad), base::Error) << bad;
  }
}

}  // namespace
}  // namespace crypto
