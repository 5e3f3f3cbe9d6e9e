/*
 * Checks how the typed errors turn into text and data: message, code, status, realm and serialized
 * parameters first, then the API record built from an error, then comparison and wrapping. The
 * expected values are literal texts, so a change to a template or to the time format shows up here
 * as a plain difference. The tests share no state.
 */
#include "api/acl/errors.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"
#include "json/codec.h"

namespace vyro::acl {
namespace {

using namespace std::chrono;

// The error is held through its base class; params is the exact serialized JSON, with its keys in
// alphabetical order.
struct Case {
  std::shared_ptr<const base::Error> error;
  const char* code;
  int64_t status;
  const char* message;
  const char* params;
};

// The catalogue test of the program checks every code; these rows pin what
// it cannot: time texts and brackets around a quoted list.
TEST(Errors, TimesAndBracketsRenderAsWritten) {
  // The 250 ms have to come out as .25, without the trailing zero, while the whole second in `to`
  // gets no fraction.
  const auto from = sys_days(2024y / March / 5) + 10h + 20min + 30s + 250ms;
  const auto to = sys_days(2023y / December / 31) + 23h + 59min + 59s;
  const Case cases[] = {
      {ErrLoginValidFrom().From(from).Clone(), "LoginValidFrom", 400,
       "Login valid from 2024-03-05 10:20:30.25 +0000 UTC",
       R"({"from":"2024-03-05T10:20:30.25Z","realm":"api","statuscode":400})"},
      {ErrLoginValidTo().To(to).Clone(), "LoginValidTo", 400,
       "Login expired on 2023-12-31 23:59:59 +0000 UTC",
       R"({"realm":"api","statuscode":400,"to":"2023-12-31T23:59:59Z"})"},
      {ErrSystemRightRequired().Rights("system.user, system.root").Clone(), "SystemRightRequired",
       403, R"(One of the system rights ["system.user, system.root"] is required.)",
       R"({"realm":"api","rights":"system.user, system.root","statuscode":403})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto* e = dynamic_cast<const verrors::HTTPError*>(c.error.get());
    // Ends the test on a failed cast, since the lines below dereference e.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrorCode(), c.code);
    EXPECT_EQ(e->GetStatusCode(), c.status);
    EXPECT_EQ(e->GetRealm(), "api");
    EXPECT_EQ(e->Message(), c.message);
    EXPECT_EQ(boost::json::serialize(e->Params()), c.params);
    EXPECT_EQ(e->Unwrap(), nullptr);
  }
}

TEST(Errors, UnsetTimeRendersAsTheZeroTime) {
  // Without a call of From the time is the first day of year 1, not 1970.
  const auto e = ErrLoginValidFrom();
  EXPECT_EQ(e.Message(), "Login valid from 0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(boost::json::serialize(e.Params()),
            R"({"from":"0001-01-01T00:00:00Z","realm":"api","statuscode":400})");
  const auto nanos = ErrLoginValidTo().To(sys_days(1999y / January / 2) + 1ns);
  EXPECT_EQ(nanos.Message(), "Login expired on 1999-01-02 00:00:00.000000001 +0000 UTC");
}

TEST(Errors, WireRecordCarriesMessageAndCode) {
  const auto rec = json::Encode(verrors::NewAPIerror(ErrWrongPassword()));
  EXPECT_EQ(rec.as_object().at("error").as_string(), "Wrong password. [WrongPassword]");
  EXPECT_EQ(rec.as_object().at("statuscode").as_int64(), 400);
  auto wrapped = ErrUserNotFound();
  // The wrapped text goes in front of the error's own message.
  wrapped.Wrap(base::Error("no rows"));
  EXPECT_EQ(json::Encode(verrors::NewAPIerror(wrapped)).as_object().at("error").as_string(),
            "no rows: User not found. [UserNotFound]");
}

TEST(Errors, ComparedByCodeAndWrappedOnce) {
  EXPECT_TRUE(base::Is(ErrWrongPassword(), ErrWrongPassword()));
  EXPECT_TRUE(base::Is(base::Wrap(ErrUserNotFound(), "login"), "UserNotFound"));
  EXPECT_FALSE(base::Is(ErrUserNotFound(), ErrWrongPassword()));
  // Equal text is not enough for a match, the code decides.
  EXPECT_FALSE(base::Is(base::Error("Wrong password."), ErrWrongPassword()));

  auto e = ErrWrongPassword();
  e.Wrap(base::Error("first"));
  try {
    // A second parent raises base::Panic; the first one is not replaced.
    e.Wrap(base::Error("second"));
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "Unable to wrap ErrWrongPassword with already existing parent.");
  }
}

}  // namespace
}  // namespace vyro::acl
