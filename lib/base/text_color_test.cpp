#include "base/text_color.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Color, OnByDefaultAndReplaceable) {
  EXPECT_EQ(Color().Green("ok"), "\x1b[32mok\x1b[0m");
  SetColor(ColorFormatter(false));
  EXPECT_EQ(Color().Green("ok"), "ok");
  SetColor(ColorFormatter(true));
}

}  // namespace
}  // namespace base
