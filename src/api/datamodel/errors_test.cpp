/*
 * Pins how the typed errors of the data model look and behave once built. The first test renders
 * an error through the HTTPError interface and compares message, parameters and status; the next
 * encodes it as the record sent to clients. The others cover the rules that callers rely on when
 * errors are wrapped: comparison goes by code and sees through wrappers, a typed error accepts one
 * parent, and the skip signal is still found below another error.
 */
#include "api/datamodel/errors.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"
#include "json/codec.h"

namespace vyro::datamodel {
namespace {

struct Case {
  std::shared_ptr<const base::Error> error;
  const char* code;
  const char* message;
  const char* params;
};

// The catalogue test of the program checks every code; this row pins what it
// cannot: a stray quote.
TEST(Errors, StrayQuoteRendersAsWritten) {
  // Clone() yields a shared pointer to the base type, so the loop has to cast back to HTTPError
  // before it can read code, status and parameters.
  const Case cases[] = {
      {ErrTypeChangeUnsupported().Column("obj.n").Current("number").Head("boolean").Clone(),
       "TypeChangeUnsupported",
       R"(The type change in column "obj.n" from "number" to "boolean"" is not supported.)",
       R"({"column":"obj.n","current":"number","head":"boolean","realm":"api","statuscode":400})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto* typed = dynamic_cast<const verrors::HTTPError*>(c.error.get());
    ASSERT_NE(typed, nullptr);
    const auto& e = *typed;
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_EQ(e.GetStatusCode(), 400);
    EXPECT_EQ(e.GetRealm(), "api");
    EXPECT_EQ(e.Message(), c.message);
    // The comparison is textual, so the order of the keys counts as well as their values.
    EXPECT_EQ(boost::json::serialize(e.Params()), c.params);
    // The error was never thrown, yet it must carry a stack already.
    EXPECT_FALSE(e.Stack().empty());
    EXPECT_EQ(e.Unwrap(), nullptr);
  }
}

TEST(Errors, WireRecordCarriesParentAndCode) {
  auto e = ErrDatamodelVersionNotFound().Version("x");
  // The text of the parent comes first in the record, then the error's own message, then its code
  // in brackets.
  e.Wrap(base::Error("no rows"));
  const auto rec = boost::json::serialize(json::Encode(verrors::NewAPIerror(e)));
  EXPECT_NE(
      rec.find(
          R"("error":"no rows: Data model with version \"x\" was not found [DatamodelVersionNotFound]")"),
      std::string::npos)
      << rec;
  EXPECT_NE(rec.find(R"("statuscode":400)"), std::string::npos) << rec;
}

TEST(Errors, ComparedByCodeOnly) {
  const auto a = ErrInvalidIdentifier().Identifier("table=a");
  const auto b = ErrInvalidIdentifier().Identifier("mask=b");
  EXPECT_TRUE(base::Is(a, b));
  EXPECT_TRUE(base::Is(base::Wrap(a, "posting schema"), "InvalidIdentifier"));
  EXPECT_FALSE(base::Is(a, ErrLinkMaskNotFound()));
  // A plain error has no code, so a text that resembles the message does not match.
  EXPECT_FALSE(base::Is(base::Error("Identifier"), a));
}

TEST(Errors, SecondWrapIsAProgrammingFault) {
  auto e = ErrTypeChangeUnsupported();
  e.Wrap(base::Error("first"));
  try {
    // The refusal is a base::Panic and not a typed API error; an exception of another type would
    // leave this try block uncaught.
    e.Wrap(base::Error("second"));
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "Unable to wrap ErrTypeChangeUnsupported with already existing parent.");
  }
}

TEST(Errors, SkipNestedIsRecognisedWrapped) {
  EXPECT_STREQ(ErrSkipNested().what(), "skip nested");
  const auto wrapped = base::Wrap(ErrSkipNested(), "visitor");
  EXPECT_NE(base::As<SkipNestedError>(wrapped), nullptr);
}

}  // namespace
}  // namespace vyro::datamodel
