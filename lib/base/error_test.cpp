/*
 * Builds error chains from a small typed error and checks their composed messages, the searches by
 * code, target and type, and what capturing and WithContext do to different exceptions. The chains
 * are made from temporaries, so the tests also depend on Wrap keeping copies of its causes.
 */
#include "base/error.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/with_context.h"

namespace base {
namespace {

// Typed error whose message differs from its code, so a match on the code cannot come from
// comparing texts.
class CodedError : public ErrorBase<CodedError> {
 public:
  explicit CodedError(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return "coded " + code_; }
  std::string ErrorCode() const override { return code_; }
  bool IsTyped() const override { return true; }

 private:
  std::string code_;
};

TEST(Error, WrapComposesMessagesAndKeepsTheCauseReachable) {
  // Both inner errors are gone after this statement; outer holds clones of them. The message reads
  // outermost context first.
  WrapError outer = Wrap(Wrap(CodedError("NotFound"), "Unable to load pool 12"), "Unable to save");
  EXPECT_EQ(outer.Message(), "Unable to save: Unable to load pool 12: coded NotFound");
  EXPECT_STREQ(outer.what(), "Unable to save: Unable to load pool 12: coded NotFound");
  EXPECT_TRUE(Is(outer, "NotFound"));
  EXPECT_FALSE(Is(outer, "Other"));
  const CodedError* found = As<CodedError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ErrorCode(), "NotFound");
}

TEST(Error, ChainTestAgainstTargets) {
  const WrapError chain = Wrap(Wrap(CodedError("NotFound"), "Unable to load"), "Unable to save");
  const CodedError sameCode("NotFound");
  const CodedError otherCode("Other");
  const Error plainWithCodeText("NotFound");
  // This is the inner WrapError, which is untyped, so it can match only by being the same object.
  const Error& element = *chain.Unwrap();
  struct Case {
    const char* name;
    const Error& target;
    bool want;
  };
  const Case cases[] = {
      {"typed target with the code", sameCode, true},
      {"typed target with another code", otherCode, false},
      {"untyped target whose text is the code", plainWithCodeText, false},
      {"an element of the chain itself", element, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(chain, c.target), c.want) << c.name;
    // The cast picks the std::exception overload, which must find the Error again by dynamic_cast.
    EXPECT_EQ(Is(static_cast<const std::exception&>(chain), c.target), c.want) << c.name;
  }
  // Not an Error at all, so the result is false although the text equals the code.
  EXPECT_FALSE(Is(std::runtime_error("NotFound"), sameCode));
}

// A failed step reads with its context and keeps its cause; a programming
// fault stays one.
TEST(Error, WithContextWrapsFailuresAndLetsPanicsPass) {
  // Without a failure the callable's result comes back unchanged.
  EXPECT_EQ(WithContext("step", [] { return 7; }), 7);
  try {
    WithContext("Unable to save", [] { throw CodedError("NotFound"); });
    ADD_FAILURE() << "no failure";
  } catch (const WrapError& e) {
    EXPECT_EQ(e.Message(), "Unable to save: coded NotFound");
    EXPECT_TRUE(Is(e, "NotFound"));
  }
  try {
    // An exception from outside the Error hierarchy is wrapped as well, with its what() as the
    // cause's message.
    WithContext("Unable to save", [] { throw std::runtime_error("disk full"); });
    ADD_FAILURE() << "no failure";
  } catch (const WrapError& e) {
    EXPECT_EQ(e.Message(), "Unable to save: disk full");
  }
  try {
    WithContext("Unable to save", [] { throw Panic("nil list"); });
    ADD_FAILURE() << "no failure";
  } catch (const WrapError& e) {
    // Panic does not derive from WrapError, so this handler runs only if the fault was wrapped.
    ADD_FAILURE() << "wrapped: " << e.what();
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "nil list");
  }
}

TEST(Error, CaptureKeepsDynamicTypeAndForeignExceptions) {
  try {
    try {
      throw CodedError("X");
    } catch (...) {
      auto captured = CaptureCurrent();
      // Throws the clone with its dynamic type; a copy sliced to Error would miss the CodedError
      // handler below.
      captured->Rethrow();
    }
  } catch (const CodedError& e) {
    EXPECT_EQ(e.ErrorCode(), "X");
  }
  // A foreign exception has no code to keep, so just its text survives, in an untyped Error.
  auto foreign = Capture(std::runtime_error("boom"));
  EXPECT_EQ(foreign->Message(), "boom");
  EXPECT_FALSE(foreign->IsTyped());
}

}  // namespace
}  // namespace base
