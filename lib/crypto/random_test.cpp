#include "crypto/random.h"

#include <array>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/error.h"
#include "crypto/digest.h"
#include "crypto/uuid.h"

namespace crypto {
namespace {

TEST(RandStr, LettersOnly) {
  EXPECT_EQ(RandStr(0), "");
  std::string s = RandStr(5000);
  ASSERT_EQ(s.size(), 5000u);
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  EXPECT_EQ(seen.size(), 52u);
  EXPECT_NE(RandStr(32), RandStr(32));
}

TEST(GenerateOTP, StaysInItsAlphabet) {
  EXPECT_EQ(GenerateOTP(0, "0123456789"), "");
  std::string digits = GenerateOTP(6, "0123456789");
  ASSERT_EQ(digits.size(), 6u);
  for (char c : digits) EXPECT_TRUE(c >= '0' && c <= '9') << digits;
  EXPECT_THROW(GenerateOTP(3, ""), base::Panic);
  std::string wide(300, 'a');
  wide[299] = 'z';  // beyond the first 256 characters is reachable too
  EXPECT_NE(GenerateOTP(20000, wide).find('z'), std::string::npos);
}

// With 36 characters a modulo over random bytes would make the first 4 of
// them 8/7 times as likely as the others; drawn uniformly, each of the two
// groups stays close to its share.
TEST(GenerateOTP, HasNoModuloBias) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t n = 360000;
  std::string s = GenerateOTP(n, alphabet);
  std::array<std::size_t, 256> count{};
  for (unsigned char c : s) ++count[c];
  double first = 0, rest = 0;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    (i < 4 ? first : rest) += static_cast<double>(count[static_cast<unsigned char>(alphabet[i])]);
  }
  // Uniform: 4/36 of the draws (40000, sd about 190); biased: about 45200.
  EXPECT_NEAR(first, 40000, 1500);
  EXPECT_NEAR(first + rest, static_cast<double>(n), 0.5);
}

TEST(NewUUID, Version4CanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    for (int p : {8, 13, 18, 23}) EXPECT_EQ(u[p], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(MD5, DigestsTheJsonEncoding) {
  // The quotes belong to the digested bytes: md5("\"abc\"").
  EXPECT_EQ(MD5("abc"), "ebd9f4c7b06cb0aaf5d13d80e49d8b90");
  EXPECT_NE(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5(std::string("abc")), MD5("abc"));
  // "&" is written as \u0026 before digesting.
  EXPECT_EQ(MD5("a&b"), "e1e2bb97ad16d2274cf03d2af930a509");

  std::map<std::string, int> a{{"x", 1}, {"y", 2}};
  std::map<std::string, int> b;
  b["y"] = 2;
  b["x"] = 1;
  EXPECT_EQ(MD5(a), MD5(b));
  EXPECT_EQ(MD5(a), MD5(json::ParseStrict(R"({"x":1,"y":2})")));
  EXPECT_EQ(MD5(std::vector<int64_t>{1, 2}).size(), 32u);
}

}  // namespace
}  // namespace crypto
