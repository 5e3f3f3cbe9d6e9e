#include <gtest/gtest.h>

#include "base/error.h"

namespace base {

// A function without code (its body cannot be reached) followed, alone in
// their section, by one that throws: both start at one address, and the
// throw must still find the unwind entry of the thrower and reach its
// handler. A linker that puts the empty function's entry in the unwinder's
// search table in its place makes the throw end the program.
#define VYRO_UNWIND_TEST_SECTION __attribute__((section(".text.vyro_unwind_test"), noinline))

VYRO_UNWIND_TEST_SECTION void UnwindTestNothing() { __builtin_unreachable(); }

VYRO_UNWIND_TEST_SECTION std::string UnwindTestThrowAndCatch() {
  try {
    throw Panic("caught");
  } catch (const Panic& e) {
    return e.what();
  }
}

TEST(Unwind, AThrowNextToAFunctionWithoutCodeReachesItsHandler) {
  EXPECT_EQ(UnwindTestThrowAndCatch(), "caught");
}

}  // namespace base
