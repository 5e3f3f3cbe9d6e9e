/*
 * Checks catalogue errors in two forms: as the API record that NewAPIerror builds, with status,
 * text and parameters, and as error objects that can be compared and wrapped. The first test runs
 * its rows through one loop; the second works on the errors directly.
 */
#include "server/answer/errors.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"

namespace vyro::answer {
namespace {

using verrors::NewAPIerror;

struct Case {
  verrors::APIerror record;
  int64_t status;
  std::string error;
  std::string parameters;
};

// The catalogue test of the program checks every code; these rows pin what
// it cannot: messages quoted as a whole and an unset parameter.
TEST(ServerCatalogue, QuotedAndEmptyMessagesRenderAsWritten) {
  // Three messages are wrapped in quotes before the bracketed code, so the quotes around abc come
  // out escaped. The last is not wrapped, and its unset resource leaves two spaces in the text yet
  // still appears as an empty parameter.
  const Case cases[] = {
      {NewAPIerror(ErrDeepLinkAccessDisabled()), 400,
       R"("The deep link access needs to be enabled in the base config." [DeepLinkAccessDisabled])",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrInsufficientRights().Resource("File")), 403,
       R"("Insufficient rights to access resource File" [InsufficientRights])",
       R"({"realm":"api","resource":"File","statuscode":403})"},
      {NewAPIerror(ErrInvalidToken().Token("abc")), 400,
       R"("Invalid token: \"abc\"" [InvalidToken])",
       R"({"realm":"api","statuscode":400,"token":"abc"})"},
      {NewAPIerror(ErrResourceNotFound()), 404, "Resource  not found [ResourceNotFound]",
       R"({"realm":"api","resource":"","statuscode":404})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record.StatusCode, c.status) << c.record.Code;
    EXPECT_EQ(c.record.Err, c.error) << c.record.Code;
    // boost::json keeps insertion order, so parameters in another order fail this comparison too.
    EXPECT_EQ(boost::json::serialize(c.record.Params), c.parameters) << c.record.Code;
  }
}

TEST(ServerCatalogue, CompareByCodeAndParentOutsideTheMessage) {
  // The plugin names differ, but Is does not look at parameters.
  EXPECT_TRUE(ErrPluginNotFound().Plugin("a").Is(ErrPluginNotFound().Plugin("b")));
  EXPECT_FALSE(ErrPluginNotFound().Is(ErrPluginDisabled()));
  auto err = ErrResourceNotFound().Resource("Pool 3");
  err.Wrap(base::Error("no row"));
  EXPECT_EQ(err.Message(), "Resource Pool 3 not found");
  ASSERT_NE(err.Unwrap(), nullptr);
  EXPECT_EQ(err.Unwrap()->Message(), "no row");
}

}  // namespace
}  // namespace vyro::answer
