// The pool endpoints from outside: a real listener asked by curl.
#include "server/poolapi/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/pool/pool_store.h"
#include "api/user/session.h"
#include "core/database/tx.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::poolapi {
// The handlers speak the pool package's own types.
using namespace pool;
namespace {

using apiserver::testing::CurlAnswer;

// Serves the pool routes beside those of the base fixture and adds three users: root with
// system.root, reader without a system right, and manager with the pool manager right but no right
// in a pool. The ids are fixed because the ACL that NewPool posts names user 2.
class PoolEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterPoolRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    AddUser("reader", 2);
    AddUser("manager", 3, R"({"system.poolmanager": {}})");
    // The system pools are stored before a test adds its own, so they come first in the list. The
    // tests count on that when they page by offset and when they take pool 2 for a system pool.
    database::ExecWriteTX(user::SessionWithUser(global::Context(), root_), [](database::Tx& tx) {
      PoolList system = NewSystemPools(1);
      for (const auto& p : system) p->Name = loca::LocaValue{{"en-US", *p->Reference}};
      Save(tx, system);
    });
  }
  void TearDown() override {
    // The installed function outlives the fixture object. Left in place, the one from the delete
    // test would go on answering in later tests, with a pool id of a database that is gone.
    SetPoolObjectStat(nullptr);
    ApiBlackBox::TearDown();
  }

  // The references of a list answer, joined by blanks.
  static std::string Refs(const CurlAnswer& a) {
    const boost::json::value& v = a.Json();
    // An error answer is an object, not an array; handing back its body makes the failed
    // comparison show what the server said.
    if (!v.is_array()) return "not a list: " + a.body;
    std::string out;
    for (const auto& p : v.as_array()) {
      out += (out.empty() ? "" : " ") + std::string(p.at("pool").at("reference").as_string());
    }
    return out;
  }
  int64_t IdOf(const std::string& ref) {
    return db_->Count("SELECT id FROM pool WHERE reference = ?", {ref});
  }
  // A pool posted by root below the parent, readable by "reader" when told.
  void NewPool(const std::string& ref, const std::string& parent, bool readable) {
    // Grants bag_read to user 2, the reader; otherwise the pool is posted with an empty ACL.
    const std::string acl =
        readable
            ? R"([{"who": {"_basetype": "user", "user": {"_id": 2}}, "rights": {"bag_read": {}}}])"
            : "[]";
    // The post carries no id, which makes it a new pool at version 1. The parent is looked up by
    // its reference, so it must have been posted before.
    CurlAnswer a =
        Curl("POST", "/api/v1/pool", "root",
             R"([{"pool": {"_version": 1, "reference": ")" + ref + R"(", "name": {"en-US": ")" +
                 ref + R"("}, "lookup:_id_parent": {"reference": ")" + parent + R"("}}, "_acl": )" +
                 acl + "}]");
    // A failed ASSERT leaves just this helper; the calling test runs on.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.Has("X-Vyro-Cache-Id: ")) << a.headers;
  }

  std::shared_ptr<user::User> root_;
};

// Builds standard > p1 > p3, standard > p2 > p4 and standard > p5, of which the reader may read
// p2, p4 and p5. The limit counts readable pools: limit 2 skips p1 and p3 and yields p2 and p4.
// The offset counts all pools: offset 4 passes root, standard, none and p1, so p2 is still first.
// A limit that is no number acts like a missing one, and a request without a session gets an empty
// list.
TEST_P(PoolEndpoints, ListPagesOverUnreadablePools) {
  NewPool("p1", "system:standard", false);
  NewPool("p2", "system:standard", true);
  NewPool("p3", "p1", false);
  NewPool("p4", "p2", true);
  NewPool("p5", "system:standard", true);
  struct Case {
    const char* query;
    const char* token;
    const char* refs;
  } cases[] = {
      {"?limit=2", "reader", "p2 p4"},
      {"?limit=2&offset=4", "reader", "p2 p4"},
      {"?limit=abc", "reader", "p2 p4 p5"},
      {"?offset=1000", "reader", ""},
      {"?limit=0", "reader", ""},
      {"?limit=3", "root", "system:root system:standard system:none"},
      {"", "manager", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " as " + c.token);
    CurlAnswer a = Curl("GET", std::string("/api/v1/pool") + c.query, c.token);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Refs(a), c.refs);
  }

  const std::string p1 = std::to_string(IdOf("p1")), p4 = std::to_string(IdOf("p4"));
  CurlAnswer one = Curl("GET", "/api/v1/pool/" + p4, "reader");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Refs(one), "p4");
  // A single pool is answered as a list of one record too.
  const boost::json::value& rec = one.Json().at(0);
  EXPECT_EQ(rec.at("_level").as_int64(), 5) << "root, standard, p2, p4, plus one";
  // The path includes the pool itself: root, standard, p2, p4.
  EXPECT_EQ(rec.at("_path").as_array().size(), 4u);
  EXPECT_TRUE(rec.at("_generated_rights").as_object().contains("bag_read"));
  // The list leaves an unreadable pool out silently, but asking for it by id is refused, with a
  // different code when there is no session.
  EXPECT_EQ(Curl("GET", "/api/v1/pool/" + p1, "reader").Code(), "RightRequired");
  EXPECT_EQ(Curl("GET", "/api/v1/pool/" + p1).Code(), "AuthSessRequired");
}

// Works on the chain a > b > c and on the separate pool full. The refusals run first, so the
// delete at the end also shows that they left the chain as it was.
TEST_P(PoolEndpoints, SavesAndDeletesWithTheirGuards) {
  NewPool("a", "system:standard", false);
  NewPool("b", "a", false);
  NewPool("c", "b", false);
  NewPool("full", "system:standard", false);
  const std::string a = std::to_string(IdOf("a")), b = std::to_string(IdOf("b"));
  // Reports an object just when full is among the pools asked about, so deleting a with its
  // sub-pools stays possible. The id is captured by value because the function outlives this
  // statement.
  SetPoolObjectStat([full = IdOf("full")](database::Tx&, const std::vector<int64_t>& ids) {
    std::vector<std::string> out;
    if (std::find(ids.begin(), ids.end(), full) != ids.end()) out.push_back("1 book");
    return out;
  });

  // In the cycle case both pools exist at version 1 and are posted as version 2, a below b and b
  // below a. The manager cases get past the system right and fail on the right in the pool.
  struct Refusal {
    const char* name;
    std::string method, path, token, body;
    int status;
    std::string code;
  } refusals[] = {
      {"a save without the pool manager right", "POST", "/api/v1/pool", "reader", "[]", 403,
       "SystemRightRequired"},
      {"a manager without bag_create in the parent", "PUT", "/api/v1/pool", "manager",
       R"([{"pool": {"_version": 1, "_id_parent": 2, "name": {"en": "x"}}}])", 403,
       "RightRequired"},
      {"a cycle in one post", "POST", "/api/v1/pool", "root",
       R"([{"pool": {"_id": )" + a + R"(, "_version": 2, "_id_parent": )" + b +
           R"(}}, {"pool": {"_id": )" + b + R"(, "_version": 2, "_id_parent": )" + a + "}}]",
       400, "IllegalPathForPool"},
      {"a pool that does not exist", "DELETE", "/api/v1/pool/999", "root", "", 404,
       "ResourceNotFound"},
      {"a system pool", "DELETE", "/api/v1/pool/2", "root", "", 403, "RightRequired"},
      {"a pool holding objects", "DELETE", "/api/v1/pool/" + std::to_string(IdOf("full")), "root",
       "", 400, "PoolNotEmpty"},
      {"a delete without the pool manager right", "DELETE", "/api/v1/pool/" + a, "reader", "", 403,
       "SystemRightRequired"},
      {"a manager who neither owns nor may delete", "DELETE", "/api/v1/pool/" + a, "manager", "",
       403, "RightRequired"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CurlAnswer got = Curl(r.method, r.path, r.token, r.body);
    EXPECT_EQ(got.status, r.status) << got.body;
    EXPECT_EQ(got.Code(), r.code) << got.body;
  }
  // Asked once more for the message, which must name the missing pool, and below, the objects in
  // the way.
  EXPECT_TRUE(Curl("DELETE", "/api/v1/pool/999", "root").BodyHas("Pool 999"));
  EXPECT_TRUE(
      Curl("DELETE", "/api/v1/pool/" + std::to_string(IdOf("full")), "root").BodyHas("1 book"));
  EXPECT_EQ(IdOf("b"), std::stoll(b)) << "nothing of the refusals was stored";

  CurlAnswer gone = Curl("DELETE", "/api/v1/pool/" + a, "root");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"status":{"acknowledged":"ok"}})"
                       "\n");
  EXPECT_TRUE(gone.Has("X-Vyro-Cache-Id: ")) << gone.headers;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM pool WHERE reference IN ('a', 'b', 'c')"), 0)
      << "the empty sub-pools went with it";
  // Reading a deleted pool gives 400, whereas deleting an unknown one gives 404.
  EXPECT_EQ(Curl("GET", "/api/v1/pool/" + b, "root").status, 400);
  EXPECT_EQ(Refs(Curl("GET", "/api/v1/pool?limit=10", "root")),
            "system:root system:standard system:none full");
}

// Runs every TEST_P above once per database driver.
INSTANTIATE_TEST_SUITE_P(Drivers, PoolEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::poolapi
