// Searches of users, groups, pools, messages and events through POST
// "/api/v1/search", on documents the real indexer wrote into the base
// index: what root and a plain user find, the limits, the field table's
// refusals, and a user deleted while its document is still indexed.
#include "api/search/base_search.h"

#include "cmd/index_workers_testing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/group/group.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/worker.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/tasks/tasks.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;

class BaseSearch : public indextest::IndexWorkers {
 protected:
  void SetUp() override {
    IndexWorkers::SetUp();
    global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
    InsertBaseData(global::Context(), global::G());
    AddUser("admin", 1000, R"({"system.root": {}})");
    g1_ =
        Id(Curl("POST", "/api/v1/group", "admin", R"([{"group": {"_version": 1, "name": "g1"}}])"),
           "group");
    g2_ =
        Id(Curl("POST", "/api/v1/group", "admin", R"([{"group": {"_version": 1, "name": "g2"}}])"),
           "group");
    u1_ = NewUser("u1", g1_);
    u2_ = NewUser("u2", g1_);
    u3_ = NewUser("u3", g2_);
    if (const int64_t window = Window(); window > 0) {
      // The shipped index settings with a small result window.
      std::string& path = global::G().Config.Section(indexer::kElasticSection).Settings;
      bj::value settings = json::ParseStrict(ReadFile(path));
      settings.at("index").as_object()["max_result_window"] = window;
      path = (dir_.path() / "index_settings.json").string();
      std::ofstream(path) << json::Write(settings);
    }
    const systemconfig::Config sc =
        server_->cacheContext(global::Context()).Get(systemconfig::kSystemConfigKey);
    setup::SetupHooks().SetupIndex(server_->cacheContext(global::Context()), global::G(),
                                   sc.IndexNames.BaseRead, sc.IndexNames.BaseWrite,
                                   sc.IndexNames.ObjectRead, sc.IndexNames.ObjectWrite);
    // The plain user: no system rights, in g1 as its session compiles it.
    plain_ = AddUser("plain", kPlain, "{}");
    // Every user and group as a document, also those added beside the API.
    db_->Exec(
        "INSERT INTO index_queue (type, object_id, action) SELECT 'user', id, 'index' "
        "FROM \"user\" UNION ALL SELECT 'group', id, 'index' FROM \"group\"");
    Drain();
    database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
      plain_->CompiledGroupList = user::GroupList{};
      plain_->CompiledGroupList->push_back(group::LoadGroupById(tx, g1_));
    });
  }
  // The engine's result window of the indexes; 0: the shipped one.
  virtual int64_t Window() const { return 0; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void TearDown() override {
    tasks::StopAll();
    IndexWorkers::TearDown();
  }

  static int64_t Id(const apiserver::testing::CurlAnswer& a, const char* kind) {
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.Json().at(0).at(kind).at("_id").as_int64() : 0;
  }
  int64_t NewUser(const std::string& login, int64_t group) {
    return Id(
        Curl("POST", "/api/v1/user", "admin",
             R"([{"user": {"_version": 1, "login": ")" + login +
                 R"(", "type": "email"}, "_groups": [{"_basetype": "group", "group": {"_id": )" +
                 std::to_string(group) + "}}]}]"),
        "user");
  }
  // Runs the indexer until the queue is empty and refreshes the base index.
  void Drain() {
    indexer::WorkerEnv env;
    env.CacheContext = [&](const global::Context& c) { return server_->cacheContext(c); };
    // Rows are claimed from the second after they were queued.
    for (int i = 0; i < 40 && db_->Count("SELECT COUNT(*) FROM index_queue") > 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      indexer::RunIndexer(global::Context(), env);
    }
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);
    const std::string index = server_->cacheContext(global::Context())
                                  .Get(systemconfig::kSystemConfigKey)
                                  .IndexNames.BaseRead;
    es_->Request(global::Context(), "POST", indexer::IndexPath(index) + "/_refresh", "");
  }
  apiserver::testing::CurlAnswer Search(const std::string& token, const std::string& body) {
    return Curl("POST", "/api/v1/search", token, body);
  }
  // The "<kind>:<id>" of the objects of the answer, in order.
  static std::vector<std::string> Found(const apiserver::testing::CurlAnswer& a) {
    std::vector<std::string> out;
    if (a.status != 200) return {"status " + std::to_string(a.status) + ": " + a.body};
    for (const auto& o : a.Json().at("objects").as_array()) {
      for (const char* kind : {"user", "group", "pool", "collection", "message", "event"}) {
        if (const auto* r = o.as_object().if_contains(kind)) {
          out.push_back(std::string(kind) + ":" + json::Write(r->at("_id")));
        }
      }
    }
    return out;
  }
  static std::set<std::string> Set(const apiserver::testing::CurlAnswer& a) {
    const auto f = Found(a);
    return {f.begin(), f.end()};
  }
  // The user ids of a user list answer, in order.
  static std::vector<int64_t> ListIds(const apiserver::testing::CurlAnswer& a) {
    std::vector<int64_t> out;
    if (a.status != 200) return {-a.status};
    for (const auto& u : a.Json().as_array()) out.push_back(u.at("user").at("_id").as_int64());
    return out;
  }
  // The ids of the users the condition selects, in order.
  std::vector<int64_t> DbIds(const std::string& where) {
    return database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
      std::vector<int64_t> ids;
      tx.Query(ids, "SELECT id FROM \"user\" WHERE " + where + " ORDER BY id");
      return ids;
    });
  }
  std::string U(int64_t id) { return "user:" + std::to_string(id); }
  std::string G(int64_t id) { return "group:" + std::to_string(id); }

  static constexpr int64_t kPlain = 2001;
  int64_t g1_ = 0, g2_ = 0, u1_ = 0, u2_ = 0, u3_ = 0;
  std::shared_ptr<user::User> plain_;
};

// Root finds every user and group of the database; a plain user finds
// itself and the users of its groups, and its own groups.
TEST_P(BaseSearch, UsersAndGroupsByTheCallersRights) {
  const int64_t users = db_->Count("SELECT COUNT(*) FROM \"user\"");
  const int64_t groups = db_->Count("SELECT COUNT(*) FROM \"group\"");
  struct Case {
    const char* token;
    const char* type;
    int64_t count;  // -1: see want
    std::set<std::string> want;
  } cases[] = {
      {"admin", "user", users, {}},
      {"admin", "group", groups, {}},
      {"admin", "acl", users + groups, {}},
      {"plain", "user", -1, {U(kPlain), U(u1_), U(u2_)}},
      {"plain", "group", -1, {G(g1_)}},
      {"plain", "acl", -1, {U(kPlain), U(u1_), U(u2_), G(g1_)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.type);
    const auto a = Search(c.token, std::string(R"({"type": ")") + c.type + R"(", "limit": 1000})");
    ASSERT_EQ(a.status, 200) << a.body;
    const std::set<std::string> found = Set(a);
    if (c.count >= 0) {
      EXPECT_EQ(a.Json().at("count").as_int64(), c.count);
      EXPECT_EQ(static_cast<int64_t>(found.size()), c.count);
      for (const std::string& f : found) {
        if (std::string(c.type) != "acl") {
          EXPECT_TRUE(f.starts_with(c.type)) << f;
        }
      }
    } else {
      EXPECT_EQ(found, c.want);
    }
  }
}

// Read rights on the system groups "system::all" and "system::non_system"
// let a plain user find every user, or every user whose type is not
// "system".
TEST_P(BaseSearch, ReadRightsOnSystemGroupsShowTheirUsers) {
  const int64_t users = db_->Count("SELECT COUNT(*) FROM \"user\"");
  const int64_t nonSystem = db_->Count("SELECT COUNT(*) FROM \"user\" WHERE type <> 'system'");
  ASSERT_LT(nonSystem, users);
  struct Case {
    const char* group;
    int64_t count;
  } cases[] = {{"system::non_system", nonSystem}, {"system::all", users}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    const int64_t id =
        db_->Count("SELECT id FROM \"group\" WHERE reference = ?", {std::string(c.group)});
    const int64_t version = db_->Count("SELECT version FROM \"group\" WHERE id = ?", {id});
    const auto granted = Curl("POST", "/api/v1/group", "admin",
                              R"([{"group": {"_id": )" + std::to_string(id) + R"(, "_version": )" +
                                  std::to_string(version + 1) +
                                  R"(}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": )" +
                                  std::to_string(kPlain) + R"(}}, "rights": {"read": {}}}]}])");
    ASSERT_EQ(granted.status, 200) << granted.body;
    Drain();
    const auto a = Search("plain", R"({"type": "user", "limit": 1000})");
    EXPECT_EQ(a.Json().at("count").as_int64(), c.count) << a.body;
  }
}

// "system.group[global_custom_bag_read]" finds every group of a custom type.
TEST_P(BaseSearch, GlobalCustomBagReadFindsTheCustomGroups) {
  AddUser("custom", 2002, R"({"system.group": {"global_custom_bag_read": true}})");
  const auto c = Curl("POST", "/api/v1/group", "admin",
                      R"([{"group": {"_version": 1, "name": "c1", "type": "team"}}])");
  ASSERT_EQ(c.status, 200) << c.body;
  Drain();
  const int64_t custom =
      db_->Count("SELECT COUNT(*) FROM \"group\" WHERE type NOT IN ('ambrel', 'system')");
  ASSERT_GT(custom, 0);
  const auto a = Search("custom", R"({"type": "group", "limit": 1000})");
  EXPECT_EQ(a.Json().at("count").as_int64(), custom) << a.body;
  EXPECT_EQ(Search("plain", R"({"type": "group", "limit": 1000})").Json().at("count").as_int64(),
            1);
}

// The limit: none gives at most 100, 5000 is cut to 1000, 0 counts only;
// sorts and term aggregations by the field table's kinds.
TEST_P(BaseSearch, LimitsSortsAndAggregations) {
  struct Case {
    const char* body;
    int status;
    int64_t limit;
    const char* has;  // a text of the answer
  } cases[] = {
      {R"({"type": "user"})", 200, 100, ""},
      {R"({"type": "user", "limit": 5000})", 200, 1000, ""},
      {R"({"type": "user", "limit": 0})", 200, 0, R"("objects":[])"},
      {R"({"type": "user", "sort": [{"field": "user.login", "order": "DESC"}]})", 200, 100, ""},
      {R"({"type": "user", "limit": 0, "aggregations": {"t": {"type": "term", "field": "user.type"}}})",
       200, 0, R"("email")"},
      {R"({"type": "user", "aggregations": {"t": {"type": "term", "field": "user.login"}}})", 400,
       0, "not allowed"},
      {R"({"type": "group", "aggregations": {"t": {"type": "term", "field": "group.displayname"}}})",
       400, 0, "not allowed"},
      {R"({"type": "user", "sort": [{"field": "user.nothing"}]})", 400, 0, "not found"},
      {R"({"type": "group", "search": [{"type": "in", "fields": ["group._id"], "in": [0]}]})", 200,
       100, R"("count":0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto a = Search("admin", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.Json().at("limit").as_int64(), c.limit) << a.body;
    }
    EXPECT_TRUE(a.BodyHas(c.has)) << a.body;
  }
  const auto desc = Found(Search(
      "admin",
      R"({"type": "user", "search": [{"type": "in", "fields": ["_groups.group._id"], "in": [)" +
          std::to_string(g1_) + R"(]}], "sort": [{"field": "user.login", "order": "DESC"}]})"));
  EXPECT_EQ(desc, (std::vector<std::string>{U(u2_), U(u1_)}));
  // The members of the groups that a sub-search of type "group" finds.
  const auto members = Search("admin", R"({"type": "user", "search": [{"type": "in",
      "fields": ["_groups.group._id"], "subsearch": {"type": "group", "field": "group._id",
      "search": [{"type": "in", "fields": ["group.name"], "in": ["g1"]}]}}]})");
  EXPECT_EQ(Set(members), (std::set<std::string>{U(u1_), U(u2_)})) << members.body;
}

// A user deleted in the database while its document is still indexed is
// left out of the answer and its document queued for deletion.
TEST_P(BaseSearch, AUserGoneFromTheDatabaseIsLeftOutAndQueued) {
  ASSERT_EQ(Curl("DELETE", "/api/v1/user/" + std::to_string(u2_) + "?delete_policy=delete", "admin")
                .status,
            200);
  db_->Exec("DELETE FROM index_queue");
  const auto a = Search("plain", R"({"type": "user"})");
  EXPECT_EQ(Set(a), (std::set<std::string>{U(kPlain), U(u1_)}));
  EXPECT_EQ(a.Json().at("count").as_int64(), 3);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'user' AND action = "
                       "'delete' AND object_id = ?",
                       {u2_}),
            1);
}

// Pools by their "bag_read" rights, messages for "system.message" only,
// events through the search only with the events' right.
TEST_P(BaseSearch, PoolsMessagesAndEventsByTheirRights) {
  const int64_t group = g1_;
  auto m = Curl("POST", "/api/v1/message", "admin",
                R"([{"_groups": [{"group": {"_id": )" + std::to_string(group) +
                    R"(}}], "message": {"_version": 1, "start_time": {"value": "2030-01-01"}}}])");
  ASSERT_EQ(m.status, 200) << m.body;
  const int64_t message = m.Json().at(0).at("message").at("_id").as_int64();
  ASSERT_EQ(Curl("POST", "/api/v1/event", "admin", R"({"event": {"type": "SEARCH"}})").status, 200);
  Drain();
  const int64_t pools = db_->Count("SELECT COUNT(*) FROM pool");
  auto a = Search("admin", R"({"type": "pool"})");
  EXPECT_EQ(a.Json().at("count").as_int64(), pools) << a.body;
  a = Search("plain", R"({"type": "pool"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Found(a).empty()) << a.body;

  a = Search("admin", R"({"type": "message", "sort": [{"field": "message.start_time"}]})");
  EXPECT_EQ(Found(a), (std::vector<std::string>{"message:" + std::to_string(message)})) << a.body;
  EXPECT_NE(Search("plain", R"({"type": "message"})").status, 200);

  a = Search("admin", R"({"type": "event", "limit": 0,
                          "aggregations": {"types": {"type": "term", "field": "event.type"}}})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.BodyHas(R"("SEARCH")")) << a.body;
  EXPECT_NE(Search("plain", R"({"type": "event"})").status, 200);
}

// The user list reads the user search of the caller, in user id order,
// filtered by type, group, change and archive time.
TEST_P(BaseSearch, TheUserListFiltersWhatTheCallerMayRead) {
  ASSERT_EQ(
      Curl("DELETE", "/api/v1/user/" + std::to_string(u3_) + "?delete_policy=archive", "admin")
          .status,
      200);
  Drain();
  const std::vector<int64_t> all = DbIds("1=1");
  ASSERT_LT(all.size(), 100u);
  const std::string g1 = std::to_string(g1_), g2 = std::to_string(g2_);
  struct Case {
    const char* token;
    std::string query;
    std::vector<int64_t> want;  // {-status}: refused
  } cases[] = {
      {"admin", "", all},
      {"admin", "?limit=5000", all},
      {"admin", "?limit=2&offset=1", {all[1], all[2]}},
      {"admin", "?limit=0&offset=" + std::to_string(all.size() - 1), {all.back()}},
      {"admin", "?type=email", DbIds("type = 'email'")},
      {"admin", "?type=email,system", DbIds("type IN ('email', 'system')")},
      {"admin", "?group_ids=" + g1, {u1_, u2_}},
      {"admin", "?group_ids=%22" + g1 + "," + g2 + "%22", {u1_, u2_, u3_}},
      {"admin", "?archived_since=null", DbIds("archived_at IS NULL")},
      {"admin", "?archived_since=2020-01", {u3_}},
      {"admin", "?archived_since=2999", {}},
      {"admin", "?changed_since=2020-01-01T10:00:00", all},
      {"admin", "?changed_since=2999-12", {}},
      {"admin", "?changed_since=soon", {-400}},
      {"admin", "?archived_since=later", {-400}},
      {"plain", "", {u1_, u2_, kPlain}},
      {"plain", "?include_password=true", {-403}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.query);
    EXPECT_EQ(ListIds(Curl("GET", "/api/v1/user" + c.query, c.token)), c.want);
  }
  EXPECT_TRUE(Curl("GET", "/api/v1/user?changed_since=soon", "admin")
                  .BodyHas("Unable to parse changed_since"));
}

// The session answer lists the event types and user types of the indexed
// events, for a user without the events' right as for root.
TEST_P(BaseSearch, TheSessionListsTheIndexedEventTerms) {
  ASSERT_EQ(Curl("POST", "/api/v1/event", "admin", R"({"event": {"type": "SEARCH"}})").status, 200);
  // Events keep no user here unless given one.
  db_->Exec("UPDATE event SET user_id = " + std::to_string(u1_) + " WHERE type = 'SEARCH'");
  Drain();
  const auto texts = [&](const std::string& sql) {
    return database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
      std::vector<std::string> out;
      tx.Query(out, sql);
      return out;
    });
  };
  const std::vector<std::string> types = texts("SELECT DISTINCT type FROM event ORDER BY type");
  const std::vector<std::string> userTypes =
      texts("SELECT DISTINCT u.type FROM event e JOIN \"user\" u ON u.id = e.user_id ORDER BY 1");
  ASSERT_EQ(userTypes, std::vector<std::string>{"email"});
  for (const char* token : {"admin", "plain"}) {
    SCOPED_TRACE(token);
    const auto a = Curl("GET", "/api/v1/user/session", token);
    ASSERT_EQ(a.status, 200) << a.body;
    const bj::value& events = a.Json().at_pointer("/config/defaults/server/events");
    const auto list = [&](const char* key) {
      std::vector<std::string> out;
      for (const auto& t : events.at(key).as_array()) out.emplace_back(t.as_string());
      return out;
    };
    EXPECT_EQ(list("searchable_events"), types);
    EXPECT_EQ(list("searchable_event_user_types"), userTypes);
  }
}

// A sort by a text kept per front-end language orders by the caller's
// language first; every sortable text of groups, pools, collections and
// messages sorts, also before any document of its kind was indexed.
TEST_P(BaseSearch, SortsByTheCallersFrontendLanguage) {
  AddUser("reader-de", 3001, R"({"system.root": {}})")->FrontendLanguage = "de-DE";
  AddUser("reader-en", 3002, R"({"system.root": {}})")->FrontendLanguage = "en-US";
  const auto named = [&](const char* de, const char* en) {
    return Id(
        Curl("POST", "/api/v1/group", "admin",
             std::string(R"([{"group": {"_version": 1, "name": "n", "displayname": {"de-DE": ")") +
                 de + R"(", "en-US": ")" + en + R"("}}}])"),
        "group");
  };
  const int64_t a = named("Zebra", "Apple"), b = named("Affe", "Zoo");
  Drain();
  const std::string body = R"({"type": "group", "search": [{"type": "in", "fields": ["group._id"],
      "in": [)" + std::to_string(a) +
                           ", " + std::to_string(b) +
                           R"(]}], "sort": [{"field": "group.displayname"}]})";
  EXPECT_EQ(Found(Search("reader-de", body)), (std::vector<std::string>{G(b), G(a)}));
  EXPECT_EQ(Found(Search("reader-en", body)), (std::vector<std::string>{G(a), G(b)}));

  for (const char* sort :
       {R"("type": "group", "sort": [{"field": "group.name"}, {"field": "group.comment"}])",
        R"("type": "pool", "sort": [{"field": "pool.name"}, {"field": "pool.description"},
            {"field": "pool.shortname"}, {"field": "pool.reference"}])",
        R"("type": "collection", "sort": [{"field": "collection.displayname"},
            {"field": "collection.description"}, {"field": "collection.shortname"},
            {"field": "collection.reference"}])",
        R"("type": "message", "sort": [{"field": "message.title"}, {"field": "message.reference"},
            {"field": "message.end_time", "order": "DESC"}])",
        R"("type": "event", "sort": [{"field": "event.user_generated_displayname"}])"}) {
    SCOPED_TRACE(sort);
    const auto r = Search("reader-de", std::string("{") + sort + "}");
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// Collections: root finds every one in the order asked, a user without
// rights on them none.
TEST_P(BaseSearch, CollectionsByTheCallersRights) {
  Drain();
  std::vector<std::string> all;
  database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
    std::vector<int64_t> ids;
    tx.Query(ids, "SELECT id FROM collection ORDER BY id DESC");
    for (int64_t id : ids) all.push_back("collection:" + std::to_string(id));
  });
  ASSERT_FALSE(all.empty());
  const std::string body =
      R"({"type": "collection", "limit": 1000, "sort": [{"field": "collection._id", "order": "DESC"}]})";
  const auto a = Search("admin", body);
  EXPECT_EQ(Found(a), all) << a.body;
  EXPECT_EQ(a.Json().at("count").as_int64(), static_cast<int64_t>(all.size()));
  const auto p = Search("plain", body);
  EXPECT_EQ(p.status, 200) << p.body;
  EXPECT_TRUE(Found(p).empty()) << p.body;
}

// An index whose result window is 4 hits.
class BaseSearchSmallWindow : public BaseSearch {
 protected:
  int64_t Window() const override { return 4; }
};

// Pages reaching past the result window still answer: the user list paged
// as the backup tool pages it, a page larger than the window, a page past
// the end, the count alone, and a deep page of a mixed search.
TEST_P(BaseSearchSmallWindow, PagesPastTheResultWindow) {
  const std::vector<int64_t> all = DbIds("1=1");
  ASSERT_GT(all.size(), 8u);
  std::vector<int64_t> paged;
  for (size_t offset = 0; offset <= all.size(); offset += 3) {
    const std::vector<int64_t> page =
        ListIds(Curl("GET", "/api/v1/user?limit=3&offset=" + std::to_string(offset), "admin"));
    paged.insert(paged.end(), page.begin(), page.end());
    if (page.size() < 3) break;
  }
  EXPECT_EQ(paged, all);
  EXPECT_EQ(ListIds(Curl("GET", "/api/v1/user", "admin")), all);

  const int64_t groups = db_->Count("SELECT COUNT(*) FROM \"group\"");
  auto a = Search("admin", R"({"type": "user", "offset": 50, "limit": 3})");
  EXPECT_TRUE(Found(a).empty()) << a.body;
  EXPECT_EQ(a.Json().at("count").as_int64(), static_cast<int64_t>(all.size())) << a.body;
  a = Search("admin", R"({"type": "group", "offset": 10, "limit": 0})");
  EXPECT_EQ(a.Json().at("count").as_int64(), groups) << a.body;

  const std::vector<std::string> whole =
      Found(Search("admin", R"({"type": "acl", "limit": 1000})"));
  ASSERT_EQ(static_cast<int64_t>(whole.size()), static_cast<int64_t>(all.size()) + groups);
  const std::vector<std::string> deep =
      Found(Search("admin", R"({"type": "acl", "offset": 6, "limit": 5})"));
  EXPECT_EQ(deep, std::vector<std::string>(whole.begin() + 6, whole.begin() + 11));
}

INSTANTIATE_TEST_SUITE_P(Drivers, BaseSearchSmallWindow, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

// Also on Elasticsearch 7.17 (the embedded engine stands in for it in the
// other runs).
INSTANTIATE_TEST_SUITE_P(Drivers, BaseSearch,
                         ::testing::Values("sqlite3", "postgres", "sqlite3/es717"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "sqlite3/es717"
                                      ? std::string("SqliteOnElasticsearch717")
                                      : database::testing::DriverName(info);
                         });

}  // namespace
}  // namespace vyro::cmd
