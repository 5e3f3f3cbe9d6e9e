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

TEST(Catalogue, EveryCodeRendersItsWireRecord) {
  const Case cases[] = {
      {NewAPIerror(
           ErrBaseConfigInvalidMailAddress().Address("a@").Err("mail: no domain").Param("from")),
       R"(The mail address "a@" in parameter "from" is invalid: mail: no domain [BaseConfigInvalidMailAddress])",
       R"({"address":"a@","err":"mail: no domain","param":"from","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrBaseConfigLDAPDial().Err(std::make_shared<base::Error>("refused"))),
       "Unable to connect: refused [BaseConfigLDAPDial]",
       R"({"err":"refused","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrBaseConfigLanguageNoAutomaticRegionFormat().Lang("xx")),
       "Unable to find locale for language xx [BaseConfigLanguageNoAutomaticRegionFormat]",
       R"({"lang":"xx","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrBaseConfigLanguageUnknownRegionFormat().Format("fr")),
       "Unable to find region fr [BaseConfigLanguageUnknownRegionFormat]",
       R"({"format":"fr","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrBaseConfigLanguageWrongFormat().Lang("xx-invalid!")),
       "Unable to parse language xx-invalid!. Please use a BCP 47 compatible notation. "
       "[BaseConfigLanguageWrongFormat]",
       R"({"lang":"xx-invalid!","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrBaseConfigLocationNotFound().Location("7")),
       R"(Storage location "7" not found [BaseConfigLocationNotFound])",
       R"({"location":"7","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrBaseConfigMap()), "Unable to read base config:  [BaseConfigMap]",
       R"({"msg":"","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrBaseConfigPathNotFound().Path("system.x")),
       R"(The config path "system.x" is unknown [BaseConfigPathNotFound])",
       R"({"path":"system.x","realm":"api","statuscode":404})"},
      {NewAPIerror(ErrBaseConfigUnableToParseClientCA().URL("ldap://h")),
       "Unable to parse client CA for connection ldap://h [BaseConfigUnableToParseClientCA]",
       R"({"realm":"api","statuscode":400,"url":"ldap://h"})"},
      {NewAPIerror(ErrCustomDataFileWrongFormat().Path("a.0.f").Err("bad")),
       R"(The custom data path "a.0.f" cannot be parsed as file: bad [CustomDataFileWrongFormat])",
       R"({"err":"bad","path":"a.0.f","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrPasswordHasWhitespace()),
       "Password cannot contain whitesapce. [PasswordHasWhitespace]",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrPasswordIsEmpty()), "Password cannot be empty. [PasswordIsEmpty]",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrPasswordMatchCond().Cond("[0-9]")),
       "Password does not match the condition [0-9]. [PasswordMatchCond]",
       R"({"cond":"[0-9]","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrPluginInvalid().Plugin("p.zip").Err("manifest.yml not found in ZIP")),
       "Plugin p.zip is invalid: manifest.yml not found in ZIP [PluginInvalid]",
       R"({"err":"manifest.yml not found in ZIP","plugin":"p.zip","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrProduceConfigDuplicateExtension().Class("image").Ext("jpg")),
       R"(Produce config for class "image": contains a duplicate extension "jpg" [ProduceConfigDuplicateExtension])",
       R"({"class":"image","ext":"jpg","realm":"api","statuscode":400})"},
      {NewAPIerror(
           ErrProduceConfigExtensionNotUnique().Class("image").Ext("png").OffendingClass("vector")),
       R"(Produce config for class "vector": Extension "png"" is also defined in "image" [ProduceConfigExtensionNotUnique])",
       R"({"class":"image","ext":"png","offendingclass":"vector","realm":"api","statuscode":400})"},
      {NewAPIerror(
           ErrProduceConfigMissingUploadEnabledExtension().Class("c").Ext("e").Version("v")),
       "Produce config for class \"c\" misses upload enable for extension \"e\" which is "
       "defined\nfor version \"v\". [ProduceConfigMissingUploadEnabledExtension]",
       R"({"class":"c","ext":"e","realm":"api","statuscode":400,"version":"v"})"},
      {NewAPIerror(ErrProduceConfigVersionNameInvalid().Class("c")),
       R"(Produce config for class "c" contains an invalid version "" [ProduceConfigVersionNameInvalid])",
       R"({"class":"c","name":"","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrProduceConfigVersionSettingsContradict().Class("c").Name("preview")),
       R"(Produce config for class "c": contains contradicting settings for version "preview" [ProduceConfigVersionSettingsContradict])",
       R"({"class":"c","name":"preview","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrRecipeParamMaxIntValue().Value(12).Max(10).Param("w").Type("int")),
       "Value '12' is higher than maximum allowed '10' in 'w' for type 'int' "
       "[RecipeParamMaxIntValue]",
       R"({"max":10,"param":"w","realm":"api","statuscode":400,"type":"int","value":12})"},
      {NewAPIerror(ErrRecipeParamMinIntValue().Value(-3).Min(0).Param("w").Type("int")),
       "Value '-3' is lower than minimum allowed '0' in 'w' for type 'int' "
       "[RecipeParamMinIntValue]",
       R"({"min":0,"param":"w","realm":"api","statuscode":400,"type":"int","value":-3})"},
      {NewAPIerror(ErrRecipeParamRegexMatch().Param("f").Regex("^a$").Type("string").Value("b")),
       "Passed value 'b' not matching regex '^a$' in 'f' for type 'string' [RecipeParamRegexMatch]",
       R"({"param":"f","realm":"api","regex":"^a$","statuscode":400,"type":"string","value":"b"})"},
      {NewAPIerror(ErrRecipeParamRegexParse().Param("f").Type("string").Value("[")),
       "Error parsing regex value '[' in 'f' for type 'string' [RecipeParamRegexParse]",
       R"({"param":"f","realm":"api","statuscode":400,"type":"string","value":"["})"},
      {NewAPIerror(ErrRecipeParamUnknownType().Param("f").Type("float")),
       "Unsupported param type: 'float' for 'f' [RecipeParamUnknownType]",
       R"({"param":"f","realm":"api","statuscode":400,"type":"float"})"},
      {NewAPIerror(ErrRecipeParamUnsupportedValue().Param("f").Type("int").Value("x1")),
       "Unsupported param value 'x1' in 'f' for type 'int' [RecipeParamUnsupportedValue]",
       R"({"param":"f","realm":"api","statuscode":400,"type":"int","value":"x1"})"},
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
  EXPECT_FALSE(ErrBaseConfigMap().Is(base::Error("BaseConfigMap")));

  auto err = ErrBaseConfigMap().Msg("x");
  err.Wrap(base::Error("disk gone"));
  EXPECT_EQ(NewAPIerror(err).Err, "disk gone: Unable to read base config: x [BaseConfigMap]");
  EXPECT_EQ(err.Message(), "Unable to read base config: x");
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
