/*
 * Checks FilepathAbs case by case, among them an absolute path left uncleaned, ".." stopping at
 * the root or climbing out of a relative base, and an empty base or path, then CleanPath giving
 * ".".
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FilepathAbs, JoinsAndCleans) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"/base", "/abs/../kept", "/abs/../kept"},
      {"/base", "a/./b//c", "/base/a/b/c"},
      {"/base/x", "../y", "/base/y"},
      {"/", "../../etc", "/etc"},
      {"rel", "a/..", "rel"},
      {"rel", "../../a", "../a"},
      {"", "a/b/", "a/b"},
      {"/base", "", "/base"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilepathAbs(c.base, c.path), c.want) << c.path;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/.."), ".");
}

}  // namespace
}  // namespace base
