/*
 * Checks the random letters for alphabet, even spread, length and separate seeds per thread.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace base {
namespace {

TEST(RandLetters, LettersOnlyEvenlySpreadAndDifferentPerThread) {
  std::map<char, int> counts;
  const int n = 52 * 2000;
  for (char c : RandLetters(n)) ++counts[c];
  ASSERT_EQ(counts.size(), 52u);
  for (const auto& [c, k] : counts) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
    // 2000 expected per letter; 5 standard deviations either way.
    EXPECT_NEAR(k, 2000, 5 * 45) << c;
  }
  EXPECT_EQ(RandLetters(0), "");
  // 23 is no multiple of the 11 letters one draw yields, so the last draw is used in part.
  EXPECT_EQ(RandLetters(23).size(), 23u);

  std::string a, b;
  std::thread t1([&a] { a = RandLetters(16); });
  std::thread t2([&b] { b = RandLetters(16); });
  // Both joins must come before a and b are read.
  t1.join(), t2.join();
  EXPECT_NE(a, b) << "threads start from different seeds";
}

}  // namespace
}  // namespace base
