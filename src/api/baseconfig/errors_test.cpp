/*
 * Turns typed errors into wire records with NewAPIerror and compares the rendered text, parameters
 * and realm with literal expectations. Further checks cover the error objects themselves:
 * comparison, wrapping a cause, and overrides of status and realm, which must carry over into the
 * record.
 */
#include "api/baseconfig/errors.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"

namespace vyro::baseconfig {
namespace {

using verrors::NewAPIerror;

struct Case {
  verrors::APIerror record;
  std::string error;       // the wire record's "error"
  std::string parameters;  // its "parameters"
};

// The catalogue test of the program checks every code; these rows pin what
// it cannot: stray and empty quotes, quoted numbers and an error parameter.
TEST(Catalogue, UnusualQuotingRendersAsWritten) {
  // The record's text is the filled-in template with the code in brackets at the end. Parameters
  // are keyed by the lowercase field name, next to realm and statuscode. An unset text field, such
  // as Name in the third row, still appears as an empty string, and Int fields stay JSON numbers.
  const Case cases[] = {
      {NewAPIerror(ErrBaseConfigLDAPDial().Err(std::make_shared<base::Error>("refused"))),
       "Unable to connect: refused [BaseConfigLDAPDial]",
       R"({"err":"refused","realm":"api","statuscode":400})"},
      {NewAPIerror(
           ErrProduceConfigExtensionNotUnique().Class("image").Ext("png").OffendingClass("vector")),
       R"(Produce config for class "vector": Extension "png"" is also defined in "image" [ProduceConfigExtensionNotUnique])",
       R"({"class":"image","ext":"png","offendingclass":"vector","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrProduceConfigVersionNameInvalid().Class("c")),
       R"(Produce config for class "c" contains an invalid version "" [ProduceConfigVersionNameInvalid])",
       R"({"class":"c","name":"","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrRecipeParamMaxIntValue().Value(12).Max(10).Param("w").Type("int")),
       "Value '12' is higher than maximum allowed '10' in 'w' for type 'int' "
       "[RecipeParamMaxIntValue]",
       R"({"max":10,"param":"w","realm":"api","statuscode":400,"type":"int","value":12})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record.Err, c.error) << c.record.Code;
    EXPECT_EQ(boost::json::serialize(c.record.Params), c.parameters) << c.record.Code;
    EXPECT_EQ(c.record.Realm, "api") << c.record.Code;
  }
}

TEST(Catalogue, CompareByCodeWrapOnceAndSetters) {
  EXPECT_TRUE(ErrBaseConfigMap().Msg("a").Is(ErrBaseConfigMap().Msg("b")));
  EXPECT_FALSE(ErrBaseConfigMap().Is(ErrBaseConfigPathNotFound()));
  // A plain error whose text equals the code does not match.
  EXPECT_FALSE(ErrBaseConfigMap().Is(base::Error("BaseConfigMap")));

  auto err = ErrBaseConfigMap().Msg("x");
  err.Wrap(base::Error("disk gone"));
  // The cause goes in front of the record's text, while Message leaves it out.
  EXPECT_EQ(NewAPIerror(err).Err, "disk gone: Unable to read base config: x [BaseConfigMap]");
  EXPECT_EQ(err.Message(), "Unable to read base config: x");
  // An error takes one parent only; a second Wrap throws a Panic instead of replacing the first.
  try {
    err.Wrap(base::Error("again"));
    FAIL() << "second Wrap accepted";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Message(), "Unable to wrap ErrBaseConfigMap with already existing parent.");
  }

  auto moved = ErrPasswordIsEmpty();
  moved.SetStatusCode(422);
  moved.SetRealm("plugin");
  auto rec = NewAPIerror(moved);
  EXPECT_EQ(rec.StatusCode, 422);
  EXPECT_EQ(rec.Realm, "plugin");
}

}  // namespace
}  // namespace vyro::baseconfig
