// The data model endpoints from outside: a real engine listener with the
// whole road, asked by curl, on both databases.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "api/acl/system_rights.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"
#include "server/datamodelapi/datamodelapi.h"

namespace vyro::datamodelapi {
namespace {

using DmAnswer = apiserver::testing::CurlAnswer;

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Testdata(const std::string& name) {
  return ReadFileText(std::string(VYRO_SOURCE_DIR) + "/src/api/datamodel/testdata/" + name);
}

// A user holding the system rights (name, and the "level" of
// "system.datamodel" when given).
std::shared_ptr<user::User> DmUser(int64_t id, std::string right, std::string level = "") {
  auto u = std::make_shared<user::User>();
  u->Id = id;
  u->CompiledGroupList = user::GroupList{};
  if (right.empty()) return u;
  acl::SystemRight r;
  if (!level.empty()) {
    acl::SystemRightParam p;
    p.Param = right::Param{.Name = "level", .Type = "string-list-one"};
    p.String = level;
    r.Params["level"] = p;
  }
  u->SystemRights[right] = r;
  return u;
}

// Tokens of this test: "test-token-" and the name of a user with its rights.
class DatamodelEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterL10nRoutes(v1);
    RegisterMaskRoutes(v1);
    RegisterSchemaRoutes(v1, [&s](const global::Context& ctx) { return s.cacheContext(ctx); });
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    users_ = {{"test-token-root", DmUser(1, "system.root")},
              {"test-token-dev", DmUser(2, "system.datamodel", "development")},
              {"test-token-committer", DmUser(3, "system.datamodel", "commit")},
              {"test-token-reader", DmUser(4, "")}};
  }
  void TearDown() override {
    ApiBlackBox::TearDown();
    SetObjectStat(nullptr);
    SetIndexAll(nullptr);
  }

  // curl as the token's user ("" for none), optionally posting the body.
  DmAnswer Curl(const std::string& token, const std::string& method, const std::string& path,
                const std::string& body = "") {
    return ApiBlackBox::Curl(method, path, token.empty() ? "" : "test-token-" + token, body);
  }

  // Saves the test schema and masks as HEAD.
  void SaveTestModel() {
    DmAnswer s = Curl("dev", "POST", "/api/v1/schema/user/HEAD", Testdata("schema_post.json"));
    ASSERT_EQ(s.status, 200) << s.body;
    DmAnswer m = Curl("dev", "POST", "/api/v1/mask/HEAD", Testdata("masks_post.json"));
    ASSERT_EQ(m.status, 200) << m.body;
  }

  int64_t Count(const std::string& sql) {
    return database::ExecReadTX(
        global::Context(), [&](database::Tx& tx) { return tx.Get<int64_t>(sql).value_or(-1); });
  }
};

TEST_P(DatamodelEndpoints, Refusals) {
  struct Case {
    const char* token;
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"", "GET", "/api/v1/schema/user/HEAD", "", 401, "AuthSessRequired"},
      {"", "GET", "/api/v1/mask/CURRENT", "", 401, "AuthSessRequired"},
      {"", "POST", "/api/v1/schema/user/HEAD", "{}", 401, "AuthSessRequired"},
      {"", "POST", "/api/v1/mask/HEAD", "{}", 401, "AuthSessRequired"},
      {"", "POST", "/api/v1/schema/commit", "", 401, "AuthSessRequired"},
      {"reader", "POST", "/api/v1/schema/user/HEAD", "{}", 403, "SystemRightRequired"},
      {"reader", "POST", "/api/v1/mask/HEAD", "{}", 403, "SystemRightRequired"},
      {"dev", "POST", "/api/v1/schema/commit", "", 403, "SystemRightRequired"},
      {"committer", "POST", "/api/v1/schema/user/HEAD", "{}", 403, "SystemRightRequired"},
      {"reader", "GET", "/api/v1/schema/user/0", "", 400, "DatamodelVersionNotFound"},
      {"reader", "GET", "/api/v1/schema/user/-1", "", 400, "DatamodelVersionNotFound"},
      {"reader", "GET", "/api/v1/schema/user/abc", "", 400, "DatamodelVersionNotFound"},
      {"reader", "GET", "/api/v1/schema/user/99", "", 400, "DatamodelVersionNotFound"},
      {"reader", "GET", "/api/v1/mask/99/nosuch", "", 400, "DatamodelVersionNotFound"},
      {"reader", "GET", "/api/v1/mask/HEAD/nosuch", "", 404, "ResourceNotFound"},
      {"dev", "POST", "/api/v1/schema/user/HEAD", "null", 400, "ServerGeneric"},
      {"dev", "POST", "/api/v1/schema/user/HEAD", "{\"tables\": ", 400, "ServerGeneric"},
      {"root", "POST", "/api/v1/mask/HEAD", "[1]", 400, "ServerGeneric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.method + " " + c.path);
    DmAnswer a = Curl(c.token, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Code(), c.code) << a.body;
  }
  DmAnswer missing = Curl("reader", "GET", "/api/v1/mask/HEAD/nosuch");
  EXPECT_NE(missing.body.find("Resource mask: nosuch not found"), std::string::npos)
      << missing.body;
  // Nothing was stored by the refused saves.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\""), 0);
}

TEST_P(DatamodelEndpoints, SchemaAndMasksSavedAndRead) {
  const std::string before =
      Curl("reader", "GET", "/api/v1/schema/user/HEAD").Header("X-Vyro-Cache-Id");
  ASSERT_NE(before, "");
  DmAnswer saved = Curl("dev", "POST", "/api/v1/schema/user/HEAD", Testdata("schema_post.json"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The answer carries the raised cache id.
  EXPECT_NE(saved.Header("X-Vyro-Cache-Id"), before) << saved.headers;
  EXPECT_NE(saved.Header("X-Vyro-Cache-Id"), "") << saved.headers;
  // The answer is the stored schema: the golden document of the schema.
  EXPECT_EQ(saved.Json(), json::ParseStrict(Testdata("schema.json")));
  DmAnswer head = Curl("reader", "GET", "/api/v1/schema/user/HEAD");
  ASSERT_EQ(head.status, 200) << head.body;
  EXPECT_EQ(head.Json(), saved.Json());
  // HEAD is the stored row 1, readable by number too.
  EXPECT_EQ(Curl("reader", "GET", "/api/v1/schema/user/1").Json(), saved.Json());

  DmAnswer masks = Curl("root", "POST", "/api/v1/mask/HEAD", Testdata("masks_post.json"));
  ASSERT_EQ(masks.status, 200) << masks.body;
  EXPECT_EQ(masks.Json(), json::ParseStrict(Testdata("masks.json")));
  // "format" other than exactly "long" reads the short form.
  EXPECT_EQ(Curl("reader", "GET", "/api/v1/mask/HEAD?format=LONG").Json(), masks.Json());
  DmAnswer longForm = Curl("reader", "GET", "/api/v1/mask/HEAD?format=long");
  EXPECT_NE(longForm.body, masks.body);

  DmAnswer one = Curl("reader", "GET", "/api/v1/mask/HEAD/short");
  ASSERT_EQ(one.status, 200) << one.body;
  const boost::json::value listDoc = one.Json();
  const auto& list = listDoc.as_object().at("masks").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("name"), "short");

  DmAnswer all = Curl("reader", "GET", "/api/v1/mask/HEAD/_all_fields");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Json().as_object().at("max_mask_id"), 0);
  // One per top-level table.
  EXPECT_EQ(all.Json().as_object().at("masks").as_array().size(), 4u);

  // Nothing is committed yet.
  DmAnswer current = Curl("reader", "GET", "/api/v1/mask/CURRENT");
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_TRUE(current.Json().as_object().at("masks").as_array().empty()) << current.body;
}

TEST_P(DatamodelEndpoints, CommitWithConfirmation) {
  SaveTestModel();
  // New tables need a reindex: the commit asks first, also when a reindex
  // is chosen, and stores nothing.
  DmAnswer ask = Curl("committer", "POST", "/api/v1/schema/commit?reindex=reindex");
  ASSERT_EQ(ask.status, 202) << ask.body;
  const boost::json::value tasksDoc = ask.Json();
  const auto& tasks = tasksDoc.as_object().at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 1u) << ask.body;
  const auto& task = tasks[0].as_object();
  EXPECT_EQ(task.at("form").as_array()[0].as_object().at("name"), "reindex");
  EXPECT_EQ(task.at("buttons").as_array()[0].as_object().at("name"), "confirm");
  EXPECT_EQ(task.at("buttons").as_array()[0].as_object().at("value"), "yes");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"objecttype\""), 0);

  int reindexed = 0;
  bool blocked = false;
  SetIndexAll([&](const global::Context& ctx, bool block) {
    ++reindexed;
    blocked = block;
    // The reindex sees the committed version as CURRENT.
    EXPECT_EQ(ctx.Get(datamodel::kCurrentKey).Tables.size(), 4u);
  });
  DmAnswer done =
      Curl("committer", "POST", "/api/v1/schema/commit?confirm=yes&reindex=reindex_block");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Json(), json::ParseStrict(R"({"status":"ok"})"));
  EXPECT_EQ(reindexed, 1);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"objecttype\""), 4);
  DmAnswer current = Curl("reader", "GET", "/api/v1/schema/user/CURRENT");
  EXPECT_EQ(current.Json(), json::ParseStrict(Testdata("schema.json")));

  // HEAD is committed now: a second commit has nothing to store.
  DmAnswer again = Curl("root", "POST", "/api/v1/schema/commit");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\""), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"objecttype\""), 4);
  EXPECT_EQ(reindexed, 1);
}

TEST_P(DatamodelEndpoints, DroppedTablesMustBeEmpty) {
  SaveTestModel();
  ASSERT_EQ(Curl("root", "POST", "/api/v1/schema/commit?confirm=yes").status, 200);
  std::vector<int64_t> asked;
  SetObjectStat([&](database::Tx&, const std::vector<int64_t>& ids) {
    asked = ids;
    return std::vector<std::string>{"3 Review", "1 Person"};
  });
  // The stored schema without "review" and the reverse link to it.
  boost::json::value doc = Curl("reader", "GET", "/api/v1/schema/user/HEAD").Json();
  auto& tables = doc.as_object().at("tables").as_array();
  boost::json::array kept;
  for (auto& t : tables) {
    if (t.as_object().at("name") == "review") continue;
    boost::json::array columns;
    for (auto& c : t.as_object().at("columns").as_array()) {
      if (c.as_object().contains("other_table_name_hint") &&
          c.as_object().at("other_table_name_hint") == "review") {
        continue;
      }
      columns.push_back(c);
    }
    t.as_object()["columns"] = std::move(columns);
    kept.push_back(t);
  }
  tables = std::move(kept);
  // The edit of the committed version 1 is version 2.
  doc.as_object()["version"] = 2;
  DmAnswer refused = Curl("dev", "POST", "/api/v1/schema/user/HEAD", json::Write(doc));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Code(), "ObjecttypeNotEmpty") << refused.body;
  EXPECT_NE(refused.body.find("3 Review, 1 Person"), std::string::npos) << refused.body;
  EXPECT_EQ(asked, std::vector<int64_t>{5});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\""), 1);

  // Without objects the table goes, and the commit takes its object type
  // out of the registry.
  SetObjectStat(nullptr);
  DmAnswer saved = Curl("dev", "POST", "/api/v1/schema/user/HEAD", json::Write(doc));
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(Curl("root", "POST", "/api/v1/schema/commit?confirm=yes").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"objecttype\" WHERE \"id\" = 5"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"current_mask\" WHERE \"objecttype_id\" = 5"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"objecttype\""), 3);
}

TEST_P(DatamodelEndpoints, LocalizationRoundTrip) {
  SaveTestModel();
  const std::string posted = R"({
    "schema.book.name": {"de-DE": "Buch", "en-US": "", "_comment": "kept out"},
    "mask.1.standard.name": {"en-US": "Standard"},
    "schema.nosuch.name": {"de-DE": "ignored"}
  })";
  DmAnswer refused = Curl("reader", "POST", "/api/v1/l10n/user/HEAD", posted);
  EXPECT_EQ(refused.status, 403) << refused.body;
  DmAnswer saved = Curl("dev", "POST", "/api/v1/l10n/user/HEAD", posted);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const boost::json::value want = json::ParseStrict(
      R"({"mask.1.standard.name": {"en-US": "Standard"}, "schema.book.name": {"de-DE": "Buch"}})");
  EXPECT_EQ(saved.Json(), want);
  EXPECT_NE(saved.Header("X-Vyro-Cache-Id"), "");
  DmAnswer read = Curl("reader", "GET", "/api/v1/l10n/user/HEAD");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.Json(), want);
  // The schema save carries the texts over; the committed version has them.
  ASSERT_EQ(Curl("root", "POST", "/api/v1/schema/commit?confirm=yes").status, 200);
  EXPECT_EQ(Curl("reader", "GET", "/api/v1/l10n/user/CURRENT").Json(), want);
  EXPECT_EQ(Curl("reader", "GET", "/api/v1/l10n/user/abc").Code(), "DatamodelVersionNotFound");
  EXPECT_EQ(Curl("", "GET", "/api/v1/l10n/user/HEAD").status, 401);

  // JSON null is the empty document: every text goes.
  DmAnswer cleared = Curl("dev", "POST", "/api/v1/l10n/user/HEAD", "null");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.Json(), boost::json::object{});
  EXPECT_EQ(Curl("reader", "GET", "/api/v1/l10n/user/HEAD").Json(), boost::json::object{});
}

TEST_P(DatamodelEndpoints, StaticTextsWithoutSession) {
  DmAnswer a = Curl("", "GET", "/api/v1/l10n/static/zz-ZZ.json");
  ASSERT_EQ(a.status, 200) << a.body;
  const boost::json::value oDoc = a.Json();
  const auto& o = oDoc.as_object();
  ASSERT_EQ(o.size(), 1u) << a.body;
  EXPECT_TRUE(o.contains("zz-ZZ")) << a.body;
  EXPECT_EQ(Curl("", "GET", "/api/v1/l10n/static/de-DE").status, 400);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DatamodelEndpoints, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::datamodelapi
