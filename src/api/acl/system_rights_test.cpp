/*
 * Drives the system rights table through parsing, loading from the stored form, merging,
 * expression tests and comparison. JSON texts are parsed by ApiToObject against the catalogue that
 * the fixture puts in its context, and the tables that come out are the input of the later steps.
 * Refusals are checked through the names an exception carries, so a wrong message fails as surely
 * as a missing throw. The right and parameter names used here must exist in the catalogue with the
 * types the cases assume.
 */
#include "api/acl/system_rights.h"

#include <gtest/gtest.h>

#include "api/acl/errors.h"
#include "api/acl/rights.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::acl {
namespace {

using global::Context;

// ctx_ has to carry the catalogue before Parse runs, since ApiToObject throws without one.
// GoogleTest builds a new fixture for each test, so no test sees another's context.
class SystemRightsTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = Context().WithValue(kRightsKey, LoadRights({})); }
  // A submitted table parsed; fails the test on a parse error.
  SystemRights Parse(std::string_view text) {
    SystemRightsParse p = ApiToObject(ctx_, json::ParseStrict(text).as_object());
    // The streamed operands are evaluated only when the expectation fails, so a null Err is not
    // dereferenced on success. ASSERT_EQ cannot be used here because it needs a function returning
    // void.
    EXPECT_EQ(p.Err, nullptr) << text << ": " << p.Err->Message();
    return p.Rights;
  }
  std::string Api(const SystemRights& r) { return json::Write(r.ObjectToApi()); }
  // Turns a refusal into the names it lists, and a normal return into "". Other exception types
  // pass through and fail the test.
  static std::string Refusal(const std::function<void()>& fn) {
    try {
      fn();
      return "";
    } catch (const ErrSystemRightRequiredError& e) {
      return e.GetRights();
    }
  }
  // A span cannot view an initializer_list directly, so the pointers go into a vector that lives
  // until the call returns. Order matters: one-of lists take the latest table's choice.
  static SystemRights Merge(std::initializer_list<const SystemRights*> tables) {
    return MergeSystemRights(std::vector<const SystemRights*>(tables));
  }

  Context ctx_;
};

TEST_F(SystemRightsTest, ParseRefusesUnknownNamesWrongTypesAndValues) {
  struct Case {
    const char* body;
    const char* code;
    const char* right;
  } cases[] = {
      {R"({"system.nope": {}})", "UnknownSystemRight", "system.nope"},
      {R"({"system.user": {"fly": true}})", "UnknownSystemRight", "system.user[fly]"},
      {R"({"system.user": {"create": "yes"}})", "SystemRightWrongType", "system.user.create"},
      {R"({"system.datamodel": {"level": "all"}})", "SystemRightWrongValue",
       "system.datamodel.level"},
  };
  // An unknown parameter is named as "right[param]", while a wrong type or value is named as
  // "right.param".
  for (const Case& c : cases) {
    SystemRightsParse p = ApiToObject(ctx_, json::ParseStrict(c.body).as_object());
    // ASSERT stops the test here, because the next lines dereference Err.
    ASSERT_NE(p.Err, nullptr) << c.body;
    EXPECT_EQ(p.Err->ErrorCode(), c.code) << c.body;
    EXPECT_NE(p.Err->Message().find(c.right), std::string::npos)
        << c.body << ": " << p.Err->Message();
  }
  SystemRightsParse wrong =
      ApiToObject(ctx_, json::ParseStrict(R"({"system.user": {"create": "yes"}})").as_object());
  // Err is held as the base type, and the delivered and expected types are reachable only through
  // the concrete error.
  const auto* typed = dynamic_cast<const ErrSystemRightWrongTypeError*>(wrong.Err.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetDeliveredType(), "string");
  EXPECT_EQ(typed->GetExpectedType(), "bool");
  // The known right stays, without the refused parameter.
  ASSERT_TRUE(wrong.Rights.contains("system.user"));
  // operator[] inserts an empty right when the name is missing, which would pass this check; the
  // contains assertion before it rules that out.
  EXPECT_TRUE(wrong.Rights["system.user"].Params.empty());
}

TEST_F(SystemRightsTest, StoredRightsResolveAgainstTheCatalogue) {
  SystemRights stored;
  json::Decode(json::ParseStrict(R"({"system.user": {}, "system.gone": {},
      "system.frontend_features": {"Params": {"collection": {"Bool": false, "Int64": 0,
      "String": "", "StringList": ["sharing"], "Int64List": null}, "gone": {}}}})"),
               stored);
  const SystemRights r = stored.afterLoad(ctx_);
  EXPECT_FALSE(r.contains("system.gone"));
  const SystemRight& user = r.at("system.user");
  // Nothing was stored for this right, so all six come from the catalogue; the number changes with
  // the definition.
  EXPECT_EQ(user.Params.size(), 6u);
  // True is the neutral value under "less", where a merge needs all values true: a missing flag
  // loaded as false would switch the merged one off.
  EXPECT_TRUE(user.Params.at("hide_frontend_app").Bool) << "a \"less\" flag loads as true";
  EXPECT_FALSE(user.Params.at("create").Bool);
  const boost::json::object ff = r.at("system.frontend_features").ObjectToApi();
  EXPECT_FALSE(ff.contains("gone"));
  EXPECT_EQ(json::Write(ff.at("collection")), R"(["sharing"])");
  EXPECT_EQ(ff.at("metadata_export"), nullptr) << "an empty one-or-zero choice shows null";
  EXPECT_EQ(json::Write(ff.at("acl_manager")), "[]");
  // The stored form keeps the values only.
  EXPECT_EQ(json::Write(json::Encode(Parse(R"({"system.datamodel": {"level": "commit"}})"))),
            R"({"system.datamodel":{"Params":{"level":{"Bool":false,"Int64":0,"String":"commit",)"
            R"("StringList":null,"Int64List":null}}}})");
}

TEST_F(SystemRightsTest, MergeAndExpressions) {
  const SystemRights own = Parse(R"({"system.group": {"create": true},
      "system.user": {"hide_frontend_app": true}, "system.datamodel": {"level": "development"}})");
  const SystemRights group = Parse(R"({"system.group": {"create": false},
      "system.user": {"hide_frontend_app": false}, "system.datamodel": {"level": "commit"},
      "system.message": {}})");
  // create gives true or false = true, hide_frontend_app gives true and false = false, and level
  // becomes "commit" because group comes second.
  const SystemRights merged = Merge({&own, &group});
  EXPECT_TRUE(merged.at("system.user").Params.at("hide_frontend_app").Bool == false)
      << "a \"less\" flag needs all";
  // A bare name needs only the right to be present, so the parameterless system.message counts. A
  // flag in brackets must also be true, which is why hide_frontend_app is not held although it is
  // there.
  struct Case {
    const char* expr;
    bool want;
  } cases[] = {
      {"system.group[create]", true},
      {"system.message", true},
      {"system.datamodel[level=commit]", true},
      {"system.datamodel[level=development]", false},
      {"system.user[hide_frontend_app]", false},
      {"system.config", false},
      {"system.group[nothing]", false},
      // Outside the expression form: not held, never a fault.
      {"plugin.x2.right", false},
      {"System.Group", false},
      {"system.group[create", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(merged.has(c.expr), c.want) << c.expr;

  EXPECT_EQ(Refusal([&] {
              merged.HasSystemRight(std::vector<std::string>{"system.config", "system.root"});
            }),
            "system.config, system.root");
  // One held expression is enough, even after one that is not held.
  EXPECT_EQ(Refusal([&] {
              merged.HasSystemRight(std::vector<std::string>{"system.root", "system.message"});
            }),
            "");

  const SystemRights root = Parse(R"({"system.root": {}})");
  const SystemRights cfg = Parse(R"({"system.config": {}})");
  const SystemRights rootMerged = Merge({&cfg, &root});
  EXPECT_EQ(Api(rootMerged), R"({"system.root":{}})");
  // has looks only at what the table lists; system.root does not imply other rights. A check that
  // root should pass has to name "system.root" among its expressions.
  EXPECT_FALSE(rootMerged.has("system.config"));
}

TEST_F(SystemRightsTest, MergeOfIdLists) {
  auto param = [](const char* type, std::vector<int64_t> ids) {
    SystemRightParam p;
    // The optional must hold a definition before Type is set, and mergeParams picks its rule by
    // that type.
    p.Param = right::Param{};
    p.Param->Type = type;
    p.Int64List = std::move(ids);
    return p;
  };
  // The same input {5} and {} gives {} for pool-select but {5} for objecttype-select, whose union
  // ignores an empty list.
  struct Case {
    const char* type;
    std::vector<int64_t> a, b, want;
  } cases[] = {
      {"pool-select", {5}, {}, {}},
      {"pool-select", {5}, {7, 5}, {5, 7}},
      {"objecttype-select", {5}, {}, {5}},
  };
  for (const Case& c : cases) {
    std::vector<SystemRightParam> values{param(c.type, c.a), param(c.type, c.b)};
    std::vector<int64_t> got = *mergeParams("x", values).Int64List;
    // Sorted so that the check does not depend on the order of the union.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.type;
  }
}

TEST_F(SystemRightsTest, LessOrEqualAndRemoved) {
  const SystemRights createTrue = Parse(R"({"system.group": {"create": true}})");
  const SystemRights createFalse = Parse(R"({"system.group": {"create": false}})");
  const SystemRights none = Parse("{}");
  // The receiver is what is being granted and the argument is the granter. A right the granter has
  // with a smaller value is refused by parameter, a right he lacks by its bare name.
  EXPECT_EQ(Refusal([&] { createTrue.IsLessOrEqual(createFalse); }), "system.group[create]");
  EXPECT_EQ(Refusal([&] { createTrue.IsLessOrEqual(none); }), "system.group");
  EXPECT_EQ(Refusal([&] { createFalse.IsLessOrEqual(createTrue); }), "");
  const SystemRights commit = Parse(R"({"system.datamodel": {"level": "commit"}})");
  const SystemRights current = Parse(R"({"system.datamodel": {"level": "current"}})");
  EXPECT_EQ(Refusal([&] { commit.IsLessOrEqual(current); }), "system.datamodel[level]");
  EXPECT_EQ(Refusal([&] { current.IsLessOrEqual(commit); }), "");

  const SystemRights newer = Parse(R"({"system.search": {"has_own_collections": false}})");
  const SystemRights stored =
      Parse(R"({"system.search": {"has_own_collections": true}, "system.docs": {}})");
  const SystemRights removed = newer.Removed(stored);
  // show_fixed_searches appears only because ObjectToApi adds an empty value for each defined
  // parameter; the size check below shows that Removed kept one parameter.
  EXPECT_EQ(Api(removed), R"({"system.docs":{},"system.search":{"has_own_collections":true,)"
                          R"("show_fixed_searches":false}})");
  EXPECT_EQ(removed.at("system.search").Params.size(), 1u);
}

}  // namespace
}  // namespace vyro::acl
