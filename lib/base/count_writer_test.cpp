/*
 * Checks that copies share one count, where exactly the limit starts to bite, and the cases
 * without a limit or counter.
 */
#include "base/count_writer.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

TEST(CountWriter, LimitAndSharedCounter) {
  CountWriter w(10);
  CountWriter copy = w;
  EXPECT_EQ(w.Write("12345"), 5u);
  EXPECT_EQ(copy.Write("12345"), 5u);  // exactly at the limit: fine
  EXPECT_EQ(w.Count(), 10);
  try {
    // The eleventh byte against a limit of 10, written through the other copy than the last.
    w.Write("x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), "Limit exceeded");
  }
  EXPECT_EQ(copy.Count(), 11);  // the bytes stay counted

  CountWriter unlimited(0);
  unlimited.Write(std::string(1 << 20, 'x'));
  EXPECT_EQ(unlimited.Count(), 1 << 20);
  EXPECT_EQ(CountWriter().Count(), 0);
}

}  // namespace
}  // namespace base
