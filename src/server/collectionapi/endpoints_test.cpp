// The collection endpoints from outside: a real listener asked by curl.
#include "server/collectionapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/datamodel/commit.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/object/model/object_api.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_save.h"
#include "api/user/session.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::collectionapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;

// Users root (1), ada (2) and bob (3). Collections: the system root (1)
// with the top-level collections of ada (2) and bob (3). Objects of person
// are saved by the tests.
class CollectionEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    // The collection routes are added ahead of those of the base fixture, so their place on the
    // router does not depend on what the base adds.
    RegisterCollectionRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The schema and masks are saved as the head in one transaction and committed in the next,
    // which loads the saved head again. Saving a person needs this data model in place.
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
    });
    // The ids 1, 2 and 3 are fixed because ACL bodies, owner columns and expected answers name
    // them as numbers. The first argument is also what the tests pass to Curl as the token.
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    // Collection ACL rows of their own need a system right beside root.
    ada_ = AddUser("adam", 2, R"({"system.allow_custom_in_right_with_preset": {}})");
    bob_ = AddUser("bobby", 3);
    // The root goes in first, since the two others name it as their parent.
    Collection(1, 0, 1, "root", true);
    Collection(2, 1, 2, "adam", false);
    Collection(3, 1, 3, "bobby", false);
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      // Collections inserted by hand use ids up to 29. Moving the sequence to 100 keeps the ids it
      // gives to created collections clear of them.
      sequence::SetMaxId(tx, "collection.id", 100);
      systemconfig::UpdateUUID(tx, "inst-uuid");
    });
    // The new UUID was written straight to the database, so the cache id is raised before the
    // configuration is read through the server's context. The assertion stops the test if an older
    // value is still served; every local global id is built from it.
    systemconfig::IncCacheID();
    uuid_ = systemconfig::FromContext(server_->cacheContext(global::Context()))->UUID;
    ASSERT_EQ(uuid_, "inst-uuid");
  }

  // A stored collection row below the parent (none for 0).
  void Collection(int64_t id, int64_t parent, int64_t owner, const std::string& name, bool system) {
    const std::string n = std::to_string(id);
    // The values are pasted into the statement, so the name must not contain quotes. Version 1 and
    // object_count 0 are the starting points the tests count from, and no member rows are written
    // that could contradict the 0.
    db_->Exec(
        "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
        "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
        "displayname, description, webfrontend_props, type, object_count) VALUES (" +
        n + ", " + (parent > 0 ? std::to_string(parent) : "NULL") +
        ", CURRENT_TIMESTAMP, 1, TRUE, TRUE, " + (system ? "TRUE" : "FALSE") +
        ", FALSE, '', 'col-" + n + "', " + std::to_string(owner) + R"(, '{"en-US":")" + name +
        R"("}', '{}', '{}', '', 0))");
  }

  void Exec(const std::string& sql, const rowsmith::Args& args) {
    global::G().DB->Exec(rowsmith::Context{}, sql, args);
  }

  // Saves a person as the user (its owner) with the extra top-level keys;
  // answers its system object id.
  int64_t Person(const std::shared_ptr<user::User>& u, const std::string& name,
                 const std::string& extra = "") {
    // The save runs with a session of the given user, as if that user had sent the object.
    const global::Context c = server_->cacheContext(user::SessionWithUser(global::Context(), u));
    return database::ExecWriteTX(c, [&](database::Tx& tx) {
      object::ObjectApi api;
      // The extra text lands between two keys, so unless empty it must end with a comma, as in
      // "_acl": [...], before "person".
      api.UnmarshalJSON(R"({"_objecttype":"person","_mask":"person",)" + extra +
                        R"("person":{"_version":1,"name":")" + name + R"("}})");
      object::ObjectApiList posted;
      posted.push_back(std::move(api));
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = u->Id;
      for (const auto& o : list) {
        // Only objects without an owner get the user; one that already has an owner keeps it.
        if (o->Owner == nullptr) o->Owner = owner;
      }
      object::Save(tx, list, {});
      return list[0]->SystemObjectId;
    });
  }

  // For object 12 this gives "12@inst-uuid", which the server takes as its own object. Ids with
  // another suffix, such as "5@far", are foreign and need no stored object behind them.
  std::string Gid(int64_t sid) const { return std::to_string(sid) + "@" + uuid_; }
  // A contents body of the global ids.
  static std::string Entries(const std::vector<std::string>& gids, const std::string& extra = "") {
    // Here the extra text carries no comma, since one is added when it is not empty: the id
    // "5@far" with "index": 0 gives {"index": 0, "objects": [{"_global_object_id": "5@far"}]}.
    std::string out = "{" + extra + (extra.empty() ? "" : ", ") + R"("objects": [)";
    for (size_t i = 0; i < gids.size(); ++i) {
      out += (i ? ", " : "") + std::string(R"({"_global_object_id": ")") + gids[i] + "\"}";
    }
    return out + "]}";
  }
  // Cuts the array out of the Entries text, from the first "[" to the last "]". Remove takes this
  // bare form as its body, and create takes it as the value of "_objects".
  static std::string List(const std::vector<std::string>& gids) {
    const std::string e = Entries(gids);
    return e.substr(e.find('['), e.rfind(']') - e.find('[') + 1);
  }
  // The members' global ids in position order, as the contents page shows
  // them.
  std::string Members(int64_t col) {
    // Asks as root, so the result does not depend on the rights under test. A failed read comes
    // back as a "status" text, which matches no expected member list and shows the cause in the
    // failure message. Without a limit in the query the page ends at 100 members.
    CurlAnswer a = Curl("GET", "/api/v1/collection/objects/" + std::to_string(col), "root");
    if (a.status != 200) return "status " + std::to_string(a.status) + ": " + a.body;
    std::string out;
    const boost::json::value* objects = a.Json().as_object().if_contains("objects");
    if (objects == nullptr || !objects->is_array()) return out;
    for (const auto& o : objects->as_array()) {
      out += (out.empty() ? "" : " ") + std::string(o.at("_global_object_id").as_string());
    }
    return out;
  }
  // Reads the counter stored with the collection. Members reads the member rows instead, so
  // checking both shows that the two stay in step.
  int64_t Count(int64_t col) {
    return db_->Count("SELECT object_count FROM collection WHERE id = ?", {col});
  }
  // A new collection below the parent, posted by the user; its id.
  int64_t Create(const std::string& token, int64_t parent, const std::string& extra = "") {
    // The extra text follows the "collection" object at the top level and must begin with its own
    // comma, as in , "_objects": [...].
    CurlAnswer a =
        Curl("POST", "/api/v1/collection", token,
             R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(parent) +
                 R"(, "displayname": {"en-US": "new"}})" + extra + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    // ASSERT cannot be used in a function that returns a value, so a failure is reported above and
    // answered as 0, which callers check with ASSERT_GT.
    if (a.status != 200) return 0;
    return a.Json().at("collection").at("_id").as_int64();
  }
  // The stored version of the collection.
  int64_t Version(int64_t col) {
    return db_->Count("SELECT version FROM collection WHERE id = ?", {col});
  }
  // An update of the collection by the user with the keys of "collection"
  // and the top-level keys.
  CurlAnswer Update(const std::string& token, int64_t col, const std::string& top,
                    const std::string& query = "") {
    // The body must carry the stored version plus one: a collection at version 1 is updated with
    // 2. Reading the version on each call keeps a series of updates going even after one of them
    // was refused and stored nothing.
    return Curl("POST", "/api/v1/collection/" + std::to_string(col) + query, token,
                R"({"collection": {"_id": )" + std::to_string(col) + R"(, "_version": )" +
                    std::to_string(Version(col) + 1) + "}" + (top.empty() ? "" : ", ") + top + "}");
  }

  std::shared_ptr<user::User> root_, ada_, bob_;
  std::string uuid_;
};

// The id pattern turns away 0, 07 and methods without a route. The number of twenty digits does
// match the pattern but exceeds the int64 range, and has to end in the same error. The content
// actions on 77 send no body and still expect 404, which holds only while the collection is loaded
// before the body is decoded.
TEST_P(CollectionEndpoints, RouteTableAndItsFallThrough) {
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string code;  // of an error answer; "" for 200
  } cases[] = {
      {"GET", "/collection/2", 200, ""},
      {"GET", "/collection/0", 400, "UnknownEndpointMethod"},
      {"GET", "/collection/07", 400, "UnknownEndpointMethod"},
      {"GET", "/collection/objects/0", 400, "UnknownEndpointMethod"},
      {"POST", "/collection/push/07", 400, "UnknownEndpointMethod"},
      {"PUT", "/collection/2", 400, "UnknownEndpointMethod"},
      {"GET", "/collection", 400, "UnknownEndpointMethod"},
      {"GET", "/collection/99999999999999999999", 400, "UnknownEndpointMethod"},
      {"GET", "/collection/list", 200, ""},
      {"GET", "/collection/objects/2", 200, ""},
      {"GET", "/collection/77", 404, "ObjectNotFound"},
      {"GET", "/collection/objects/77", 404, "ObjectNotFound"},
      {"POST", "/collection/push/77", 404, "ObjectNotFound"},
      {"POST", "/collection/splice/77", 404, "ObjectNotFound"},
      {"POST", "/collection/remove/77", 404, "ObjectNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    CurlAnswer got = Curl(c.method, "/api/v1" + c.path, "adam");
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.Code(), c.code) << got.body;
  }
  // POST and PUT on the prefix both create.
  for (const char* method : {"POST", "PUT"}) {
    CurlAnswer made = Curl(method, "/api/v1/collection", "adam",
                           R"({"collection": {"_version": 1, "_id_parent": 2}})");
    EXPECT_EQ(made.status, 200) << method << ": " << made.body;
  }
  // One child from each method; a count of 1 would mean that one of them answered 200 without
  // creating.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection WHERE id_parent = 2"), 2);
}

TEST_P(CollectionEndpoints, ReadCreateUpdateDeleteAndTheirRefusals) {
  // Created below ada's top-level collection without naming an owner; the record read back must
  // show user 2, taken from the session.
  const int64_t mine = Create("adam", 2);
  ASSERT_GT(mine, 0);
  const std::string path = "/api/v1/collection/" + std::to_string(mine);
  CurlAnswer got = Curl("GET", path, "adam");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json().at("collection").at("_id_parent"), 2) << got.body;
  EXPECT_EQ(got.Json().at("_owner").at("user").at("_id"), 2) << got.body;

  struct Refusal {
    const char* method;
    std::string path, token, body;
    int status;
    std::string text;  // the code or a text of the answer
  } refusals[] = {
      {"GET", path, "bobby", "", 403, R"("right":"bag_read")"},
      {"GET", path, "", "", 401, "AuthSessRequired"},
      {"POST", "/api/v1/collection", "adam", "[1", 400, "Unable to decode body"},
      {"POST", "/api/v1/collection", "adam", "null", 400, "Unable to decode body"},
      {"POST", "/api/v1/collection", "bobby", R"({"collection": {"_version": 1, "_id_parent": 2}})",
       403, "bag_create"},
      {"POST", path, "adam",
       R"({"collection": {"_id": 3, "_version": 2, "displayname": {"en-US": "x"}}})", 400,
       "POSTed collection id does not match id in object."},
      {"POST", path, "bobby",
       R"({"collection": {"_id": )" + std::to_string(mine) + R"(, "_version": 2}})", 403,
       "bag_write"},
      {"DELETE", path, "bobby", "", 403, R"("right":"bag_delete")"},
      {"DELETE", "/api/v1/collection/1", "root", "", 400, "SystemCollectionCannotBeDeleted"},
      {"DELETE", "/api/v1/collection/4711", "root", "", 404, "collection:4711"},
      {"POST", path, "adam", "{", 400, "Unable to decode body"},
      {"POST", "/api/v1/collection/splice/" + std::to_string(mine), "bobby", R"({"objects": []})",
       403, R"("right":"bag_read")"},
      {"POST", "/api/v1/collection/remove/" + std::to_string(mine), "bobby", "[]", 403,
       R"("right":"bag_read")"},
  };
  // None of these requests may change anything. The bodies sent by bob are well formed, so what
  // refuses him is the right and not the decoding, and root is used where only the collection
  // itself can be the reason.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " as " + r.token + " " + r.body);
    CurlAnswer a = Curl(r.method, r.path, r.token, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    // The expected text is either the error code as a whole or a part of the body, so one column
    // serves both kinds of rows.
    EXPECT_TRUE(a.BodyHas(r.text) || a.Code() == r.text) << a.body;
  }
  EXPECT_EQ(Version(mine), 1) << "no refused update was stored";
  // Collection 3 is the one named in the body whose id did not match its path; it must not have
  // been written under that request.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection WHERE id = 3 AND version = 1"), 1);

  // Sharing with bob lets him read it; the answer is the reloaded record.
  CurlAnswer shared = Update("adam", mine, R"("_acl": [{"who": {"_basetype": "user", "user":
      {"_id": 3}}, "rights": {"bag_read": {}}}])");
  ASSERT_EQ(shared.status, 200) << shared.body;
  // Version 1 from the create and 2 from this update: the answer shows the stored state after the
  // save.
  EXPECT_EQ(shared.Json().at("collection").at("_version"), 2) << shared.body;
  EXPECT_EQ(shared.Json().at("_acl").as_array().size(), 1u) << shared.body;
  EXPECT_EQ(Curl("GET", path, "bobby").status, 200);
  // The shared right covers reading only, so deleting stays refused while the read just above
  // succeeds.
  EXPECT_EQ(Curl("DELETE", path, "bobby").status, 403);
  // With "bag_write" bob may change it, but not its ACL.
  const std::string writer = R"("_acl": [{"who": {"_basetype": "user", "user": {"_id": 3}},
      "rights": {"bag_write": {}}}])";
  ASSERT_EQ(Update("adam", mine, writer).status, 200);
  // The version is written out here: create 1, share 2, the "bag_write" rows 3, so this rename has
  // to send 4. Bob's right to change the record is tested without any "_acl" key in the body.
  CurlAnswer renamed = Curl("POST", path, "bobby",
                            R"({"collection": {"_id": )" + std::to_string(mine) +
                                R"(, "_version": 4, "displayname": {"en-US": "renamed"}}})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // Bob posts the same ACL rows that are already stored. Sending "_acl" is refused for want of
  // "bag_acl" even though nothing in the rows would differ.
  CurlAnswer acl = Update("bobby", mine, writer);
  EXPECT_EQ(acl.status, 403) << acl.body;
  EXPECT_TRUE(acl.BodyHas(R"("right":"bag_acl")")) << acl.body;

  CurlAnswer gone = Curl("DELETE", path, "adam");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Json(), json::ParseStrict(R"({"status": {"acknowledged": "ok"}})")) << gone.body;
  // The owner could read it before, so 404 instead of 403 shows that the row is gone.
  EXPECT_EQ(Curl("GET", path, "adam").status, 404);
}

// The table holds 23 rows: ids 1, 2 and 3 at offsets 0 to 2, then 10 to 29 at offsets 3 to 22.
// Offset 10 is therefore id 17, offset 20 is id 27, and offset 25 lies behind the end.
TEST_P(CollectionEndpoints, ListPagesOverUnreadableCollections) {
  // Collections 10 to 29 below bob's; every fourth is shared with ada.
  for (int64_t id = 10; id < 30; ++id) {
    Collection(id, 3, 3, "c" + std::to_string(id), false);
    // Shared are 12, 16, 20, 24 and 28, so with small limits whole pages contain nothing ada may
    // read and the listing has to go on past them.
    if (id % 4 == 0) {
      Exec(
          "INSERT INTO \"right\" (id, created_at, position, collection_id, sticky, active, "
          "rights, who_user_id) VALUES (?, CURRENT_TIMESTAMP, 1, ?, FALSE, TRUE, "
          "'{\"bag_read\":{}}', 2)",
          {id, id});
    }
  }
  // ada reads her own top-level collection (2) only as its owner, which the
  // list does not count.
  struct Case {
    std::string query, token;
    int status;
    std::string want;  // ids, or a text of the error
  } cases[] = {
      {"?limit=2", "adam", 200, "12 16"},
      // Rows 10 to 12 (17 to 19) are unreadable, the next pages are read.
      {"?limit=3&offset=10", "adam", 200, "20 24 28"},
      {"?limit=10&offset=20", "adam", 200, "28"},
      {"", "adam", 200, "12 16 20 24 28"},
      {"?limit=0", "adam", 200, "12 16 20 24 28"},
      {"?limit=2&offset=25", "adam", 200, ""},
      {"?limit=4", "root", 200, "1 2 3 10"},
      {"?limit=-1", "adam", 400, R"(\"limit\" must not be negative)"},
      {"?offset=-3", "adam", 400, R"(\"offset\" must not be negative)"},
  };
  // With limit 2 the pages are 1 and 2, 3 and 10, 11 and 12, 13 and 14, 15 and 16; the fifth
  // brings the second readable collection and ends the search. The row with limit 0 expects the
  // same answer as no limit at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " as " + c.token);
    CurlAnswer a = Curl("GET", "/api/v1/collection/list" + c.query, c.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_TRUE(a.BodyHas(c.want)) << a.body;
      continue;
    }
    std::string ids;
    for (const auto& r : a.Json().as_array()) {
      // The ids are joined in the order received, so the comparison covers the sorting as well as
      // the selection.
      ids += (ids.empty() ? "" : " ") + json::Write(r.at("collection").at("_id"));
    }
    EXPECT_EQ(ids, c.want);
  }
}

// Follows one collection through a chain of content changes, comparing the order of the members,
// the count answered and the count stored, and then sends requests that must leave the result as
// it is.
TEST_P(CollectionEndpoints, PushSpliceAndRemoveEdgeCases) {
  std::vector<std::string> p;
  // The persons belong to ada, who also owns the collection, so no right to an object gets in the
  // way of the order and count rules.
  for (int i = 0; i < 5; ++i) p.push_back(Gid(Person(ada_, "p" + std::to_string(i))));
  const std::string foreign = "77@elsewhere";
  auto post = [&](const std::string& action, const std::string& body,
                  const std::string& token = "adam") {
    return Curl("POST", "/api/v1/collection/" + action + "/2", token, body);
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
  };

  CurlAnswer pushed = post("push", Entries({p[0], p[1], foreign}));
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  // Only the version and the count after the action.
  EXPECT_EQ(pushed.Json(), json::ParseStrict(R"({"_version": 1, "count": 3})")) << pushed.body;
  // The foreign id takes its place between and after local members like any other, though no
  // object with that id is stored here.
  EXPECT_EQ(Members(2), join({p[0], p[1], foreign}));

  struct Step {
    std::string action, body;
    std::string want;  // the members afterwards
    int64_t count;
  } steps[] = {
      // Push never removes; a member pushed again moves to the end.
      {"push", Entries({p[2], p[0]}), join({p[1], foreign, p[2], p[0]}), 4},
      // Without index the entries go after the last member, like push.
      {"splice", Entries({p[3]}), join({p[1], foreign, p[2], p[0], p[3]}), 5},
      // Index and count replace a run.
      {"splice", Entries({p[4]}, R"("index": 1, "count": 2)"), join({p[1], p[4], p[0], p[3]}), 4},
      // Count 0 inserts at the index.
      {"splice", Entries({foreign}, R"("index": 0, "count": 0)"),
       join({foreign, p[1], p[4], p[0], p[3]}), 5},
      // Without count every member from the index on goes.
      {"splice", Entries({p[2]}, R"("index": 3)"), join({foreign, p[1], p[4], p[2]}), 4},
      // Index 0 without count replaces everything.
      {"splice", Entries({p[0], p[1]}, R"("index": 0)"), join({p[0], p[1]}), 2},
      {"remove", List({p[0]}), join({p[1]}), 1},
  };
  // Each step starts from the members the one before it left, so the order of the table matters.
  // Replacing 2 from index 1 in p1, foreign, p2, p0, p3 takes out foreign and p2 and puts p4
  // there, which leaves four.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action + " " + s.body);
    CurlAnswer a = post(s.action, s.body);
    // An assertion, not an expectation: after a refused step the later rows would fail only
    // because their starting point is wrong.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json().at("count"), s.count) << a.body;
    // Exactly two keys, so the answer of an action never grows into a full list of members.
    EXPECT_EQ(a.Json().as_object().size(), 2u) << a.body;
    EXPECT_EQ(Members(2), s.want);
    EXPECT_EQ(Count(2), s.count);
  }

  struct Refusal {
    std::string action, body, token;
    int status;
    std::string text;
  } refusals[] = {
      {"remove", List({p[1], p[3]}), "adam", 400, "CollectionRemoveNotAllObjectsFound"},
      {"remove", List({foreign}), "adam", 400, "CollectionRemoveNotAllObjectsFound"},
      {"remove", "{}", "adam", 400, "Unable to decode body"},
      {"push", "[", "adam", 400, "Unable to decode body"},
      {"push", Entries({p[2]}), "bobby", 403, R"("right":"bag_read")"},
      {"splice", Entries({"8@" + uuid_}), "adam", 404, "ObjectNotFound"},
      {"push", Entries({"99999@" + uuid_}), "adam", 404, "ObjectNotFound"},
  };
  // The first row names a member beside an object that is not one; the remove is refused as a
  // whole and p1 must stay. The foreign id was replaced by the last splice, so removing it now
  // counts as not found.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.action + " " + r.body + " as " + r.token);
    CurlAnswer a = post(r.action, r.body, r.token);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_TRUE(a.BodyHas(r.text)) << a.body;
    const std::string shown = a.Header("X-Vyro-Error") + a.body;
    // Both the error header and the body are searched, as either could carry the text of an
    // exception to the client.
    EXPECT_EQ(shown.find("0x"), std::string::npos) << "an address of the server: " << shown;
  }
  // The chain above ended with p1 alone, so this state also has to survive every refusal.
  EXPECT_EQ(Members(2), p[1]) << "the refused changes were rolled back";
  EXPECT_EQ(Count(2), 1);
}

TEST_P(CollectionEndpoints, ContentsPageShowsForeignAndLocalIds) {
  const int64_t a = Person(ada_, "a"), b = Person(ada_, "b");
  // A foreign id between two local ones, so the expected pages can show that neither kind is moved
  // or left out.
  ASSERT_EQ(
      Curl("POST", "/api/v1/collection/push/2", "adam", Entries({Gid(a), "5@far", Gid(b)})).status,
      200);
  struct Case {
    std::string query;
    int status;
    std::string want;
  } cases[] = {
      {"", 200,
       R"({"_version":1,"count":3,"offset":0,"limit":100,"objects":[)"
       R"({"_global_object_id":")" +
           Gid(a) +
           R"(","webfrontend_props":null},{"_global_object_id":"5@far",)"
           R"("webfrontend_props":null},{"_global_object_id":")" +
           Gid(b) + R"(","webfrontend_props":null}]})"},
      {"?offset=1&limit=1", 200,
       R"({"_version":1,"count":3,"offset":1,"limit":1,"objects":[{"_global_object_id":"5@far",)"
       R"("webfrontend_props":null}]})"},
      {"?offset=-1", 400, R"(\"offset\" must not be negative)"},
      {"?limit=-1", 400, R"(\"limit\" must not be negative)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    CurlAnswer got = Curl("GET", "/api/v1/collection/objects/2" + c.query, "adam");
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 200) {
      // The whole document is compared, so an extra key fails too. In the second case "count"
      // stays 3 although the page holds one member: it is the size of the collection, while offset
      // and limit repeat what was asked, or 0 and 100 by default.
      EXPECT_EQ(got.Json(), json::ParseStrict(c.want)) << got.body;
    } else {
      EXPECT_TRUE(got.BodyHas(c.want)) << got.body;
    }
  }
  // Bob has no right on ada's collection, and its contents are as closed to him as the record.
  EXPECT_EQ(Curl("GET", "/api/v1/collection/objects/2", "bobby").status, 403);
}

// A reader of a shared collection may not add to it; foreign members need
// the collection's "link" right as local ones do.
TEST_P(CollectionEndpoints, ForeignMembersNeedTheLinkRight) {
  // Bob owns this object, so its refusal below can come only from the right he lacks on the
  // collection.
  const int64_t mine = Person(bob_, "b");
  auto share = [&](const std::string& rights) {
    // The earlier row is removed first, so each call replaces bob's rights instead of adding to
    // them, and the fixed id 900 can be used again.
    db_->Exec("DELETE FROM \"right\" WHERE collection_id = 2");
    Exec(
        "INSERT INTO \"right\" (id, created_at, position, collection_id, sticky, active, "
        "rights, who_user_id) VALUES (900, CURRENT_TIMESTAMP, 1, 2, FALSE, TRUE, ?, 3)",
        {rights});
  };
  // Reading is granted so that the requests get past the "bag_read" check; what stops them then is
  // the "link" right the answers must name.
  share(R"({"bag_read":{}})");
  struct Case {
    std::string action, body;
    int status;
  } cases[] = {
      {"push", Entries({"5@far"}), 403},
      {"splice", Entries({"5@far"}, R"("index": 0, "count": 0)"), 403},
      {"push", Entries({Gid(mine)}), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    CurlAnswer a = Curl("POST", "/api/v1/collection/" + c.action + "/2", "bobby", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.BodyHas(R"("right":"link")")) << a.body;
  }
  // Nothing was added by the three refused requests, so the final count starts from 0.
  EXPECT_EQ(Count(2), 0);
  share(R"({"bag_read":{},"link":{}})");
  CurlAnswer linked = Curl("POST", "/api/v1/collection/push/2", "bobby", Entries({"5@far"}));
  EXPECT_EQ(linked.status, 200) << linked.body;
  // The owner needs no right of its own, neither does root.
  EXPECT_EQ(Curl("POST", "/api/v1/collection/push/2", "adam", Entries({"6@far"})).status, 200);
  EXPECT_EQ(Curl("POST", "/api/v1/collection/push/2", "root", Entries({"7@far"})).status, 200);
  // One foreign member each from bob, ada and root, with three different ids; the same id pushed
  // twice would have been moved, not counted again.
  EXPECT_EQ(Count(2), 3);
}

TEST_P(CollectionEndpoints, CreateTakesObjectsAndFailsWithItsNotification) {
  // Share mails link to the front end.
  auto& vyro = global::G().Config.Vyro;
  // The configuration is global to the process and other tests use it as well. The destructor puts
  // the URL back even when an ASSERT leaves the test early.
  struct Restore {
    decltype(vyro.ExternalURLParsed) url;
    ~Restore() { global::G().Config.Vyro.ExternalURLParsed = url; }
  } restore{vyro.ExternalURLParsed};
  vyro.ExternalURLParsed = config::URL::Parse("https://vyro.example.org");
  const int64_t a = Person(ada_, "a");
  const int64_t made = Create("adam", 2, R"(, "_objects": )" + List({Gid(a), "9@far"}));
  ASSERT_GT(made, 0);
  // The members keep the order of "_objects", local and foreign ones mixed.
  EXPECT_EQ(Members(made), Gid(a) + " 9@far");
  EXPECT_EQ(Count(made), 2);

  // bob gets a share mail; while the mail cannot be queued the create
  // fails and stores nothing, the update goes on.
  db_->Exec("UPDATE \"user\" SET email = 'bob@example.org' WHERE id = 3");
  const std::string acl = R"("_acl": [{"who": {"_basetype": "user", "user": {"_id": 3}},
      "rights": {"bag_read": {}}, "send_email_notification": {"text": "look"}}])";
  const std::string notified = "SELECT COUNT(*) FROM notification_user WHERE user_id = 3";
  CurlAnswer queued = Update("adam", made, acl);
  ASSERT_EQ(queued.status, 200) << queued.body;
  // Shows that the share really queues a mail while the table exists; without this the failures
  // below would prove nothing.
  EXPECT_EQ(db_->Count(notified), 1);

  // With its table gone, queuing a mail fails in the database, which is the one fault both
  // requests below run into.
  db_->Exec("DROP TABLE notification_user");
  const int64_t before = db_->Count("SELECT COUNT(*) FROM collection");
  CurlAnswer refused = Curl("POST", "/api/v1/collection", "adam",
                            R"({"collection": {"_version": 1, "_id_parent": 2}, )" + acl + "}");
  // The database's refusal is an internal error of the server.
  EXPECT_EQ(refused.status, 500) << refused.body;
  // The collection had been saved before the mail was tried, so an unchanged count shows that the
  // create was taken back as a whole.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection"), before);

  // Capturing starts after the refused create, so the one log line expected at the end belongs to
  // the update.
  database::testing::ScopedLogCapture log;
  CurlAnswer updated = Update("adam", made, acl);
  EXPECT_EQ(updated.status, 200) << updated.body;
  // Create 1, first share 2, this update 3. On PostgreSQL it also shows that the savepoint kept
  // the failed statement from spoiling the transaction, since the reload and the commit come after
  // it.
  EXPECT_EQ(Version(made), 3) << "the update was stored";
  EXPECT_EQ(log->Count("Sending notification email failed"), 1);
}

TEST_P(CollectionEndpoints, ValidityIsCheckedAgainOnlyForOwnerOrRowChanges) {
  // root's object that ada may read but not pass on.
  const int64_t kept = Person(root_, "kept", R"("_acl": [{"who": {"_basetype": "user",
      "user": {"_id": 2}}, "rights": {"read": {}}}],)");
  const int64_t made = Create("adam", 2);
  // While ada alone has access the push is accepted; the object becomes a problem only when the
  // collection is passed on to others.
  ASSERT_EQ(
      Curl("POST", "/api/v1/collection/push/" + std::to_string(made), "adam", Entries({Gid(kept)}))
          .status,
      200);
  auto row = [](int64_t user, const std::string& rights) {
    return R"({"who": {"_basetype": "user", "user": {"_id": )" + std::to_string(user) +
           R"(}}, "rights": )" + rights + "}";
  };
  const std::string invalid = "SELECT COUNT(*) FROM collection WHERE id = ? AND invalid_acl";
  struct Step {
    std::string what, acl, query;
    int status;
    bool invalidAfter;
  } steps[] = {
      {"a row added asks", "[" + row(3, R"({"read": {}})") + "]", "", 202, false},
      {"a row added with allow", "[" + row(3, R"({"read": {}})") + "]", "?allow_invalid_acl=true",
       200, true},
      {"a row changed in place", "[" + row(3, R"({"read": {}, "bag_read": {}})") + "]", "", 200,
       true},
      {"the same rows", "[" + row(3, R"({"read": {}, "bag_read": {}})") + "]", "", 200, true},
      {"a second row", "[" + row(3, R"({"read": {}})") + ", " + row(1, R"({"bag_read": {}})") + "]",
       "", 202, true},
      {"every row removed", "[]", "", 200, false},
  };
  // Each step is applied to the ACL the last accepted one left. The first is answered 202 and
  // stores nothing, so the second can post the same row again. Changing that row in place needs no
  // new consent, while a row for user 1 does, and its refusal leaves the flag as it was. Removing
  // every row counts as a change too; the check runs again and clears the flag.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    CurlAnswer a = Update("adam", made, R"("_acl": )" + s.acl, s.query);
    EXPECT_EQ(a.status, s.status) << a.body;
    EXPECT_EQ(db_->Count(invalid, {made}), s.invalidAfter ? 1 : 0);
  }
}

// Two clients push six different ids each into one collection. The row lock makes the requests run
// one after the other; otherwise two of them could start from the same count and the same last
// position, and one result would overwrite the other.
TEST_P(CollectionEndpoints, ConcurrentPushesAddUp) {
  std::vector<std::string> a, b;
  for (int i = 0; i < 6; ++i) {
    a.push_back("a" + std::to_string(i) + "@far");
    b.push_back("b" + std::to_string(i) + "@far");
  }
  // Each push is a request and a transaction of its own, which leaves the two threads room to
  // interleave after every id.
  auto pushAll = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      CurlAnswer r = Curl("POST", "/api/v1/collection/push/2", "adam", Entries({id}));
      EXPECT_EQ(r.status, 200) << r.body;
    }
  };
  std::thread one(pushAll, a), two(pushAll, b);
  one.join();
  two.join();
  EXPECT_EQ(Count(2), 12);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection_object WHERE collection_id = 2"), 12);
  // Twelve different positions mean that no two pushes took the same place. The whole table can be
  // counted because only collection 2 has members in this test.
  EXPECT_EQ(db_->Count("SELECT COUNT(DISTINCT position) FROM collection_object"), 12);
}

// Runs every test once for each database driver, since locking and the handling of failed
// statements differ between them.
INSTANTIATE_TEST_SUITE_P(Drivers, CollectionEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::collectionapi
