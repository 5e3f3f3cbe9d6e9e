/*
 * Fills one user's slots up to the limit and checks that the next is refused with 429, that
 * another user is unaffected and that destroying a slot frees its place.
 */
#include "server/answer/limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "http/request.h"

namespace vyro::answer {
namespace {

TEST(HeavyRequestSlot, AUserHoldsAtMostTheLimitAtOnce) {
  std::vector<std::unique_ptr<HeavyRequestSlot>> ada;
  for (int i = 0; i < 4; ++i) ada.push_back(std::make_unique<HeavyRequestSlot>(7, 4));
  try {
    HeavyRequestSlot fifth(7, 4);
    ADD_FAILURE() << "a fifth slot";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.Status(), 429);
    EXPECT_NE(std::string(e.what()).find("requestLimits.maxHeavyRequestsPerUser"),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(HeavyRequestSlot(8, 4)) << "another user";
  // Destroying one slot takes user 7 from 4 to 3.
  ada.pop_back();
  EXPECT_NO_THROW(HeavyRequestSlot(7, 4)) << "a slot given back";
}

}  // namespace
}  // namespace vyro::answer
