#include "api/baseconfig/base_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "api/baseconfig/errors.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

using global::Context;

// A list of two groups of the named mappers, with a default on "b.n".
struct Fixture {
  ConfigDefTopLevel defs;
  ConfigList list;

  Fixture() {
    ConfigParam text;
    text.Name = "t";
    text.Type = "text";
    ConfigParam withDefault = text;
    withDefault.Name = "n";
    withDefault.Default = "fallback";
    for (auto [name, param] : {std::pair{"a", text}, {"b", withDefault}, {"c", text}}) {
      ConfigDef def;
      def.Name = name;
      def.Scope = "system";
      def.Parameters.emplace(param.Name, param);
      defs.System.Defs.push_back(def);
    }
    list = ConfigList().cleanUp(Context(), std::make_shared<const ConfigDefTopLevel>(defs), true,
                                true);
  }
};

TEST(MapBaseConfig, EveryFailureIsCollectedAndTheRestMapped) {
  std::vector<std::string> seen;
  RegisterMapper("a", [&](const Context&, BaseConfig& bc, const ConfigValues&) {
    bc.LogLevel = "partial";
    throw base::Error("a.t: broken");
  });
  RegisterMapper("b", [&](const Context&, BaseConfig& bc, const ConfigValues& v) {
    seen.push_back(v.at("n").ValueText);
    bc.General.Name = "mapped";
  });
  RegisterMapper("c", [&](const Context&, BaseConfig&, const ConfigValues&) {
    throw base::Error("c.t: broken too");
  });
  Fixture f;
  BaseConfig partial;
  try {
    mapBaseConfig(Context(), f.list, &partial);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, "BaseConfigMap"));
    EXPECT_EQ(
        std::string(e.what()),
        R"(Unable to read base config: Item "a", Error: a.t: broken; Item "c", Error: c.t: broken too)");
  }
  // The mapper saw the default; what the failing one set stays.
  EXPECT_EQ(seen, (std::vector<std::string>{"fallback"}));
  EXPECT_EQ(partial.LogLevel, "partial");
  EXPECT_EQ(partial.General.Name, "mapped");
  EXPECT_EQ(partial.ConfigList.size(), 3u);
  for (const char* name : {"a", "b", "c"}) RegisterMapper(name, nullptr);
}

// Every secret text carries the marker; the masked copy carries none of it
// and the shared record keeps its texts.
TEST(BaseConfigRecord, MaskedCopyHoldsNoSecret) {
  const std::string marker = "m4rker";
  BaseConfig bc;
  bc.Email.PlainAuth = {"id", "user", marker + "1", true};
  bc.Email.LoginAuth = {"", "user", marker + "2", false};
  bc.Email.CRAMMD5Auth = {"", "user", "", true};
  bc.LoginLDAP.Config.BindPassword = marker + "3";
  bc.LoginLDAP.Config.bindPasswordEncrypted = true;
  bc.LoginSAML.IDP.LDAP.Config.BindPassword = marker + "4";
  bc.LoginSAML.IDP.Key = marker + "5";
  bc.Docs.GithubToken = marker + "6";
  bc.Docs.githubTokenEncrypted = true;
  bc.TransitionWebhooks["hook"].Secret = marker + "7";
  bc.LoginSAML.IDP.SamlSP = std::make_shared<SamlSP>();

  const BaseConfig masked = bc.RemoveSensitiveInformation();
  EXPECT_EQ(masked.LoginSAML.IDP.SamlSP, nullptr);
  const std::vector<std::pair<std::string, std::string>> got{
      {masked.Email.PlainAuth.Password, "*****"},
      {masked.Email.LoginAuth.Password, "***"},
      {masked.Email.CRAMMD5Auth.Password, ""},
      {masked.LoginLDAP.Config.BindPassword, "*****"},
      {masked.LoginSAML.IDP.LDAP.Config.BindPassword, "***"},
      {masked.LoginSAML.IDP.Key, "***"},
      {masked.Docs.GithubToken, "*****"},
      {masked.TransitionWebhooks.at("hook").Secret, "***"},
  };
  for (const auto& [text, want] : got) {
    EXPECT_EQ(text, want);
    EXPECT_EQ(text.find(marker), std::string::npos);
  }
  EXPECT_EQ(bc.Email.PlainAuth.Password, marker + "1");
  EXPECT_EQ(bc.TransitionWebhooks.at("hook").Secret, marker + "7");
}

TEST(BaseConfigRecord, SmallOperations) {
  // Display name: blanks count as unset; one non-blank language keeps all.
  BaseConfig bc;
  EXPECT_EQ(json::Write(json::Encode(CompileDisplayname(nullptr))), R"({"und":"vyro"})");
  bc.General.Displayname.Set("de-DE", "  ");
  EXPECT_EQ(json::Write(json::Encode(CompileDisplayname(&bc))), R"({"und":"vyro"})");
  bc.General.Displayname.Set("en-US", "Archive");
  EXPECT_EQ(json::Write(json::Encode(CompileDisplayname(&bc))),
            R"({"de-DE":"  ","en-US":"Archive"})");

  // Colours.
  auto red = BaseConfigColorFromHex("#f00");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->Hex, "#ff0000");
  EXPECT_EQ(red->H, 0);
  EXPECT_EQ(red->S, 1);
  EXPECT_EQ(red->L, 0.5);
  auto teal = BaseConfigColorFromHex(" #008080 ");
  EXPECT_EQ(teal->Hex, "#008080");
  EXPECT_DOUBLE_EQ(teal->H, 180);
  auto grey = BaseConfigColorFromHex("#808080");
  EXPECT_EQ(grey->H, 0);
  EXPECT_EQ(grey->S, 0);
  EXPECT_EQ(BaseConfigColorFromHex("  "), nullptr);
  for (const char* bad : {"red", "#12", "#gg0000"}) {
    EXPECT_EQ(base::test::ErrorText([&] {
                BaseConfigColorFromHex(bad);
              }).rfind(base::Sprintf("Color not parsable %q: ", std::string(bad)), 0),
              0u)
        << bad;
  }

  // Passwords.
  PasswordCheck check;
  check.Regexp = {std::make_shared<const re2::RE2>("[0-9]"),
                  std::make_shared<const re2::RE2>("[A-Z]")};
  struct Case {
    std::string password;
    std::string code;
  };
  for (const Case& c : {Case{" Abc1", "PasswordHasWhitespace"}, Case{"", "PasswordIsEmpty"},
                        Case{"abc1", "PasswordMatchCond"}, Case{"Abc1", ""}}) {
    std::string got;
    try {
      check.Valid(c.password);
    } catch (const verrors::HTTPError& e) {
      got = e.ErrorCode();
      if (got == "PasswordMatchCond") {
        EXPECT_EQ(std::string(e.what()), "Password does not match the condition [A-Z].");
      }
    }
    EXPECT_EQ(got, c.code) << c.password;
  }
  PasswordCheck none;
  EXPECT_NO_THROW(none.Valid("x"));

  // Lookups.
  IndexerConfigLang german;
  german.Language = "de-DE";
  german.AnalyzerText = "german";
  IndexerConfigLangs langs{german};
  EXPECT_EQ(langs.ByLang("de-DE").AnalyzerText, "german");
  EXPECT_EQ(langs.ByLang("de-DE").AnalyzerSort, "type: icu_collation_keyword");
  EXPECT_EQ(langs.ByLang("fr-FR").Language, "");
  EXPECT_EQ(langs.ByLang("fr-FR").AnalyzerText, "icu_text");
  OAIpmh oai;
  EXPECT_EQ(oai.NamespacePrefix(), "oai:");
  oai.NamespaceIdentifier = "example.org";
  EXPECT_EQ(oai.NamespacePrefix(), "oai:example.org:");
  EXPECT_TRUE(UserRegisterFormType("require").Request());
  EXPECT_FALSE(UserRegisterFormType("show").Require());
  EXPECT_FALSE(UserRegisterFormType("hide").Request());
}

}  // namespace
}  // namespace vyro::baseconfig
