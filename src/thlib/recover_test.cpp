/*
 * Lets the body and then the handler throw, and checks the log lines this leaves and their order.
 */
#include "thlib/recover.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyro::thlib {
namespace {

TEST(Recover, StopsAFailureInsideTheHandler) {
  std::vector<std::pair<corekit::RecoverLevel, std::string>> lines;
  corekit::SetRecoverLog([&](corekit::RecoverLevel level, std::string_view line) {
    lines.emplace_back(level, std::string(line));
  });
  std::string got;
  Recover([] { throw corekit::Panic("body"); },
          [&](const corekit::Error& e) {
            got = e.Message();
            throw corekit::Panic("handler");
          });
  // The installed sink refers to the local lines, so it is taken out before they go.
  corekit::SetRecoverLog({});
  EXPECT_EQ(got, "Panic: body");
  ASSERT_EQ(lines.size(), 3u);
  // The stack trace follows the text after a line break, so just the first line is compared.
  EXPECT_EQ(lines[0].second.substr(0, lines[0].second.find('\n')), "Panic: body");
  EXPECT_EQ(lines[1].first, corekit::RecoverLevel::kError);
  EXPECT_EQ(lines[1].second, "Panic inside recover: handler");
  EXPECT_EQ(lines[2].first, corekit::RecoverLevel::kDebug);

  bool ran = false;
  Recover([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vyro::thlib
