#include "api/baseconfig/value.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/baseconfig/errors.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/crypto.h"
#include "crypto/test_support.h"
#include "json/codec.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

namespace vyro::baseconfig {
namespace {

constexpr char kParamKey[] = "0123456789abcdef0123456789abcdef";

ConfigParam ParamDef(std::string type, std::string name = "p") {
  ConfigParam p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  return p;
}

std::string Text(const boost::json::value& v) { return json::Write(v, {.EscapeHtml = false}); }

class Values : public ::testing::Test {
 protected:
  void SetUp() override { SetKey(kParamKey); }
  void TearDown() override { SetKey(""); }
  static void SetKey(std::string key) { global::G().Config.Vyro.EncryptionKey = std::move(key); }

  // Posts the JSON text and cleans the value as an API post does.
  ConfigValue Post(const ConfigParam& p, std::string_view posted,
                   const ConfigValue* current = nullptr) {
    ConfigValue v(&p);
    database::Tx tx(ctx_, database::FindTX(ctx_));
    UnmarshalJSON(tx, json::ParseStrict(posted), v, current);
    v.CleanUp(ctx_, false);
    return v;
  }
  // Reads the stored form and cleans it as a database load does.
  ConfigValue Load(const ConfigParam& p, std::string_view stored) {
    ConfigValue v;
    json::Decode(json::ParseStrict(stored), v);
    v.ConfigParam = &p;
    v.CleanUp(ctx_, true);
    return v;
  }
  std::string Api(const ConfigValue& v) { return Text(v.MarshalJSON(ctx_)); }
  std::string ApiDefault(const ConfigValue& v) {
    return v.DefaultValue() ? Api(*v.DefaultValue()) : "none";
  }
  std::string PostError(const ConfigParam& p, std::string_view posted) {
    return base::test::ErrorText([&] { Post(p, posted); });
  }

  global::Context ctx_;
};

// Each kind posted, then stored, returned and tested for zero.
TEST_F(Values, EveryKindDecodesStoresAndEncodes) {
  struct Case {
    std::string type;
    std::string posted;
    std::string stored;
    std::string api;
    bool zero;
  };
  const Case cases[] = {
      {"text", R"("hi")", R"({"ValueText":"hi"})", R"("hi")", false},
      {"text", R"("")", "{}", R"("")", true},
      {"text-multiline", R"("a\nb")", R"({"ValueText":"a\nb"})", R"("a\nb")", false},
      {"email", R"("Ann <ann@example.org>")", R"({"ValueText":"Ann <ann@example.org>"})",
       R"("Ann <ann@example.org>")", false},
      {"email", R"("")", "{}", R"("")", true},
      {"string-list", R"(["b","a"])", R"({"ValueStringList":["b","a"]})", R"(["b","a"])", false},
      {"string-list-sort", "null", "{}", "[]", true},
      {"text-l10n", R"({"en-US":"x"})", R"({"ValueLoca":{"en-US":"x"}})", R"({"en-US":"x"})",
       false},
      {"text-l10n-multiline", "null", "{}", "{}", true},
      {"bool", "true", R"({"ValueBool":true})", "true", false},
      {"bool", "false", "{}", "false", false},
      {"int", "0", R"({"ValueInt":0})", "0", false},
      {"int", "null", "{}", "null", true},
      {"location-select", "3", R"({"ValueInt":3})", "3", false},
      {"tag-select", "[4,2]", R"({"ValueIntList":[4,2]})", "[4,2]", false},
      {"tag-select", "null", "{}", "[]", true},
      {"tagfilter-select", R"({"any":[1]})",
       R"({"ValueTagFilterSelect":{"any":[1],"all":[],"not":[]}})",
       R"({"any":[1],"all":[],"not":[]})", false},
      {"tagfilter-select", R"({"changed":[5]})",
       R"({"ValueTagFilterSelect":{"any":[],"all":[],"not":[],"changed":[5]}})",
       R"({"any":[],"all":[],"not":[],"changed":[5]})", false},
      {"tagfilter-select", R"({"any":[],"changed":[]})",
       R"({"ValueTagFilterSelect":{"any":[],"all":[],"not":[],"changed":[]}})", "{}", true},
      {"file", R"({"_id":12,"frontend_prefs":{"crop":1}})",
       R"({"ValueFile":{"_id":12,"frontend_prefs":{"crop":1}}})", "null", false},
      {"file", R"({"_id":0})", "{}", "null", true},
      {"json", R"({"k":[1,{"a":null}]})", R"({"ValueJSON":{"k":[1,{"a":null}]}})",
       R"({"k":[1,{"a":null}]})", false},
      {"json", "{}", "{}", "{}", true},
      {"secret", R"("")", "{}", R"("")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.posted);
    ConfigParam p = ParamDef(c.type);
    ConfigValue v = Post(p, c.posted);
    EXPECT_EQ(Text(json::Encode(v)), c.stored);
    EXPECT_EQ(Api(v), c.api);
    EXPECT_EQ(v.IsZero(), c.zero);
    // The stored form reads back to the same value.
    EXPECT_EQ(Api(Load(p, c.stored)), c.api);
  }
}

TEST_F(Values, DecodingRefusesWhatDoesNotFitTheKind) {
  struct Case {
    std::string type;
    std::string posted;
    std::string error;
  };
  const Case cases[] = {
      {"text", "5", R"("p": json: cannot unmarshal number 5 into value of type string)"},
      {"int", "1.5", R"("p": json: cannot unmarshal number 1.5 into value of type integer)"},
      {"bool", R"("yes")", R"("p": json: cannot unmarshal string into value of type bool)"},
      {"table", R"({"a":1})", R"("p": json: cannot unmarshal object into value of type array)"},
      {"form", "[1]",
       R"(Unmarshal ConfigForm "p" failed: json: cannot unmarshal array into value of type object)"},
      {"colour", R"("red")", R"(Unknown type to unmarshal "colour")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PostError(ParamDef(c.type), c.posted), c.error) << c.type;
  }
  try {
    Post(ParamDef("email", "from"), R"("not an address")");
    FAIL() << "invalid address accepted";
  } catch (const ErrBaseConfigInvalidMailAddressError& e) {
    EXPECT_EQ(e.GetAddress(), "not an address");
    EXPECT_EQ(e.GetParam(), "from");
    EXPECT_FALSE(e.GetErr().empty());
  }
}

TEST_F(Values, CleanUpChecksBoundsPicksOptionsAndAttachesDefaults) {
  ConfigParam bounded = ParamDef("int", "limit");
  bounded.Min = 1;
  bounded.Max = 1000;
  EXPECT_EQ(PostError(bounded, "0"), R"(config "limit"."limit" out of bounds: 0, expected >= 1)");
  EXPECT_EQ(PostError(bounded, "1001"),
            R"(config "limit"."limit" out of bounds: 1001, expected <= 1000)");
  EXPECT_EQ(Post(bounded, "1000").CompileValueInt(), 1000);
  EXPECT_EQ(Api(Load(bounded, R"({"ValueInt":0})")), "0");  // a stored value still loads

  ConfigParam select = ParamDef("select");
  select.Options = {"a", "b"};
  EXPECT_EQ(Post(select, R"("x")").ValueText, "a");
  EXPECT_EQ(Load(select, R"({"ValueText":"x"})").ValueText, "a");
  EXPECT_EQ(Post(select, R"("b")").ValueText, "b");

  ConfigParam withDefault = ParamDef("int");
  withDefault.Default = 100;
  EXPECT_EQ(ApiDefault(Post(withDefault, "null")), "100");
  EXPECT_EQ(ApiDefault(Post(withDefault, "0")), "none");  // 0 is a value

  ConfigParam flag = ParamDef("bool");
  flag.Default = true;
  ConfigValue unset = Load(flag, "{}");
  EXPECT_EQ(Api(unset), "false");
  EXPECT_EQ(ApiDefault(unset), "none");

  ConfigParam noDefault = ParamDef("text");
  EXPECT_EQ(ApiDefault(Post(noDefault, R"("")")), R"("")");  // a zero default beside it

  ConfigParam badDefault = ParamDef("int", "n");
  badDefault.Default = "many";
  EXPECT_EQ(PostError(badDefault, "null").substr(0, 40),
            R"(SetDefault failed: Reading default "n" f)");
}

TEST_F(Values, TablesAndFormsFollowTheirDefinitions) {
  ConfigParam table = ParamDef("table", "rows");
  table.TableFields = {ParamDef("text", "name"), ParamDef("int", "size")};
  table.TableFields[1].Default = 7;
  ConfigValue v = Post(table, R"([{"size":2,"name":"b","_id":9},{"name":"a"}])");
  EXPECT_EQ(Api(v), R"([{"name":"b","size":2},{"name":"a","size":null}])");
  ASSERT_EQ(v.ValueTable.size(), 2u);
  EXPECT_EQ(ApiDefault(v.ValueTable[1].at("size")), "7");  // rows are cleaned too
  EXPECT_EQ(PostError(table, R"([{"foo":1}])"), R"("foo" not found in type: table)");

  ConfigParam form = ParamDef("form", "auth");
  form.Parameters.emplace("user", ParamDef("text", "user"));
  form.Parameters.emplace("port", ParamDef("int", "port"));
  form.Parameters.at("port").Min = 1;
  EXPECT_EQ(Api(Post(form, R"({"user":"u"})")), R"({"port":null,"user":"u"})");
  EXPECT_EQ(PostError(form, R"({"_x":1})"), R"("_x" not found in type: form)");
  EXPECT_EQ(PostError(form, R"({"port":0})"),
            R"(cleanUp failed: config "port"."port" out of bounds: 0, expected >= 1)");

  // Group clean-up: unknown names go, missing ones appear.
  ConfigParamMap group;
  group.emplace("a", ParamDef("text", "a"));
  group.emplace("b", ParamDef("bool", "b"));
  ConfigValues stored;
  json::Decode(json::ParseStrict(R"({"a":{"ValueText":"x"},"gone":{"ValueText":"y"}})"), stored);
  ConfigValues cleaned = CleanUp(ctx_, stored, group, true);
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(cleaned.at("a").ValueText, "x");
  EXPECT_EQ(cleaned.at("b").ConfigParam, &group.at("b"));
}

TEST_F(Values, UnrecognisedKindsAreZeroAndEncodeAsNull) {
  ConfigParam p = ParamDef("colour");
  ConfigValue v = Load(p, R"({"ValueText":"red"})");
  EXPECT_TRUE(v.IsZero());
  EXPECT_EQ(Api(v), "null");
  EXPECT_TRUE(ConfigValue().IsZero());
}

TEST_F(Values, LocationSelectTakesANameFromTheTransaction) {
  base::test::TempDir dir;
  auto db = rowsmith::Open("sqlite3", (dir.path() / "db.sqlite").string());
  db->Exec(rowsmith::Context{}, "CREATE TABLE location (id INTEGER PRIMARY KEY, name TEXT)");
  db->Exec(rowsmith::Context{}, "INSERT INTO location (id, name) VALUES (4, 'archive')");
  ctx_ = ctx_.With(database::kTXKey, db);
  ConfigParam p = ParamDef("location-select", "originals");
  EXPECT_EQ(Api(Post(p, R"("archive")")), "4");
  EXPECT_EQ(PostError(p, R"("attic")"), R"(Storage "originals" location "attic" not found)");
  db->Close();
}

TEST_F(Values, SecretsAreStoredEncryptedAndShownMasked) {
  ConfigParam p = ParamDef("secret", "password");
  p.Default = "fallback";
  ConfigValue stored = Post(p, R"("s3cret")");
  EXPECT_TRUE(stored.ValueText.empty());
  EXPECT_FALSE(stored.ValueTextEncrypted.empty());
  EXPECT_EQ(stored.ValueTextEncrypted.find("s3cret"), std::string::npos);
  EXPECT_EQ(stored.ValueTextDecrypted(), "s3cret");
  EXPECT_EQ(Api(stored), R"("*****")");

  // "" and the masks keep the stored text byte for byte; "-" clears it.
  for (std::string_view keep : {R"("")", R"("*****")", R"("***")"}) {
    EXPECT_EQ(Post(p, keep, &stored).ValueTextEncrypted, stored.ValueTextEncrypted) << keep;
  }
  ConfigValue cleared = Post(p, R"("-")", &stored);
  EXPECT_TRUE(cleared.IsZero());
  EXPECT_EQ(Api(cleared), R"("")");
  ASSERT_NE(cleared.DefaultValue(), nullptr);
  EXPECT_EQ(cleared.DefaultValue()->ValueTextDecrypted(), "fallback");

  // A secret stored in the clear before shows the short mask and stays.
  ConfigValue plain = Load(p, R"({"ValueText":"old"})");
  EXPECT_EQ(Api(plain), R"("***")");
  EXPECT_EQ(plain.ValueTextDecrypted(), "old");
  EXPECT_EQ(Post(p, R"("***")", &plain).ValueText, "old");

  // Stored under another key: a load goes on without a readable text, a
  // post fails.
  ConfigValue foreign;
  foreign.ValueTextEncrypted = crypto::EncryptAES("x", "fedcba9876543210");
  foreign.ConfigParam = &p;
  ConfigValue loaded = foreign;
  loaded.CleanUp(ctx_, true);
  EXPECT_EQ(loaded.ValueTextDecrypted(), "");
  EXPECT_EQ(base::test::ErrorText([&] {
              foreign.CleanUp(ctx_, false);
            }).rfind("Unable to decrypt config value: ", 0),
            0u);
}

TEST_F(Values, SecretsWithoutAKeyAreRefusedButDefaultsStayReadable) {
  SetKey("");
  ConfigParam p = ParamDef("secret", "bindpassword");
  p.Default = "d";
  EXPECT_EQ(
      PostError(p, R"("new")"),
      R"(Unable to store secret "bindpassword": secret values need the encryption key (vyro.encryptionKey))");
  ConfigValue empty = Post(p, R"("")");
  ASSERT_NE(empty.DefaultValue(), nullptr);
  EXPECT_EQ(empty.DefaultValue()->ValueText, "d");
  EXPECT_EQ(empty.DefaultValue()->ValueTextDecrypted(), "d");
}

// An independent AES-GCM (Python's cryptography package) reads the stored
// secret, and a secret it encrypted loads.
TEST_F(Values, SecretsMatchAnIndependentImplementation) {
  ConfigParam p = ParamDef("secret");
  const std::string plain = "smtp pässword";
  ConfigValue ours = Post(p, json::Write(boost::json::value(plain)));
  EXPECT_EQ(crypto::test::PythonAESGCM("decrypt", kParamKey, ours.ValueTextEncrypted), plain);

  std::string theirs = crypto::test::PythonAESGCM("encrypt", kParamKey, plain);
  ASSERT_EQ(theirs.rfind("exit", 0), std::string::npos) << theirs;
  ConfigValue loaded = Load(p, json::Write(boost::json::object{{"ValueTextEncrypted", theirs}}));
  EXPECT_EQ(loaded.ValueTextDecrypted(), plain);
}

}  // namespace
}  // namespace vyro::baseconfig
