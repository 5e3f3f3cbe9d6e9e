// The object endpoints from outside: a real listener asked by curl.
#include "server/dbapi/endpoints.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/acl/right_list.h"
#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/datamodel/commit.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object_api.h"
#include "api/object/posted/save_posted.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/object/transition/pre_save_callback.h"
#include "api/user/session.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/api_error.h"
#include "core/verrors/verrors.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/answer/limits.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/dbapi/internal.h"
#include "server/objecttypeapi/endpoints.h"
#include "server/transitionapi/transitionapi.h"

namespace vyro::dbapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;

// Runs the object routes in a live server and checks their answers by curl together with the rows
// they leave in the database, once per database driver. The fixture commits the example data model
// and adds two users; tests then store objects either straight through the object layer, which
// bypasses HTTP, or by posting them. Requests name their user by token, while the direct saves
// take the user record itself. Expected ids and counts rest on a database that holds no objects
// when a test starts. Posts to the objecttype route carry a version that goes up by one with each
// post, so their order within a test matters.
class DbEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  // The objecttype and transition routes are registered beside the object routes because the
  // fixture grants rights, and some tests set up transitions, by posting to them like a client.
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterDbRoutes(v1);
    objecttypeapi::RegisterObjecttypeRoutes(v1);
    transitionapi::RegisterTransitionRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  // The order matters: the base brings up what the transactions need, the model must be committed
  // before a right on person can be posted, and both users must exist before the grant, which root
  // sends and which names user 2.
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The example data model, committed; objects of person (3) are saved
    // here.
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      // Masks are applied after the schema to the same head, and one Save stores both.
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    // A second transaction loads the head anew, so the commit works from what the first one stored
    // and not from the object it held in memory.
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
    });
    // The ids 1 and 2 given here are the ones that JSON bodies and SQL statements name later, as
    // in "_owner" or who_user_id. The name doubles as the token a request sends, so Curl(...,
    // "root", ...) acts as user 1, who holds system.root.
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    plain_ = AddUser("plain", 2);
    // The plain user may use every mask of person, and reads what they own.
    CurlAnswer grant = Curl("POST", "/api/v1/objecttype", "root",
                            R"([{"_basetype": "objecttype", "objecttype": {"_id": 3,
        "_version": 2}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 2}},
        "rights": {"mask": {}}}]}])");
    ASSERT_EQ(grant.status, 200) << grant.body;
  }

  // Saves the posted person levels as the user (who becomes their owner);
  // answers "<id>" per object.
  std::vector<int64_t> Save(const std::shared_ptr<user::User>& u,
                            const std::vector<std::string>& levels) {
    // The transaction runs in the user's own session context and is committed on return, so a
    // request sent afterwards sees the objects. A test that must keep the save uncommitted calls
    // SaveIn with its own transaction.
    return database::ExecWriteTX(SessionContext(u),
                                 [&](database::Tx& tx) { return SaveIn(tx, u, levels); });
  }
  // Calls that go past the HTTP layer get their user and the server's caches from this context,
  // the session being laid down first and the cache context on top.
  global::Context SessionContext(const std::shared_ptr<user::User>& u) {
    return server_->cacheContext(user::SessionWithUser(global::Context(), u));
  }
  // The same in the caller's transaction.
  std::vector<int64_t> SaveIn(database::Tx& tx, const std::shared_ptr<user::User>& u,
                              const std::vector<std::string>& levels) {
    {
      // Each level is spliced as text into the envelope, so it has to be a complete JSON object:
      // {"_version":1,"name":"a"} becomes the value of "person" beside "_objecttype" and "_mask".
      object::ObjectApiList posted;
      for (const std::string& level : levels) {
        object::ObjectApi api;
        api.UnmarshalJSON(R"({"_objecttype":"person","_mask":"person","person":)" + level + "}");
        posted.push_back(std::move(api));
      }
      // The posted form is turned into objects and then expanded, so the list that is saved may
      // differ from the one posted; the owner and the ids below are handled on the expanded list.
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = u->Id;
      // Runs after the expansion so that objects it adds get an owner too. An owner that is
      // already set stays, and the objects without one share a single Who.
      for (const auto& o : list) {
        if (o->Owner == nullptr) o->Owner = owner;
      }
      // The ids are read after the save, since an object posted without "_id" has its id assigned
      // on the way.
      object::Save(tx, list, {});
      std::vector<int64_t> ids;
      for (const auto& o : list) ids.push_back(o->ObjectId);
      return ids;
    }
  }
  // The name goes into the JSON unescaped, so it must hold no quote or backslash. With one level
  // posted, the first id returned is taken as that of the new person.
  int64_t New(const std::shared_ptr<user::User>& u, const std::string& name) {
    return Save(u, {R"({"_version":1,"name":")" + name + R"("})"}).at(0);
  }

  // "<id>:v<version>" per object of a list answer.
  static std::string Listed(const CurlAnswer& a) {
    // An answer that is no array is returned as text with its body, so a comparison fails showing
    // what the server said. An empty array gives the empty string, which is what the tables expect
    // for objects that are missing or unreadable.
    const boost::json::value& v = a.Json();
    if (!v.is_array()) return "not a list: " + a.body;
    std::string out;
    // Reads the ids below "person", so it serves lists of that object type alone. Two entries come
    // out as "1:v1 2:v1", in the order of the answer, which makes the comparison check the sorting
    // as well.
    for (const auto& r : v.as_array()) {
      const auto& p = r.at("person");
      out += (out.empty() ? "" : " ") + json::Write(p.at("_id")) + ":v" +
             json::Write(p.at("_version"));
    }
    return out;
  }

  // The plain user may also create persons and give them another owner.
  void GrantCreate() {
    // Version 3 follows the version 2 posted by SetUp, so this fits once per test and before any
    // later post of the object type. The mask right is repeated because the posted "_acl" takes
    // the place of the earlier one.
    CurlAnswer grant = Curl("POST", "/api/v1/objecttype", "root",
                            R"([{"_basetype": "objecttype", "objecttype": {"_id": 3,
        "_version": 3}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 2}},
        "rights": {"mask": {}, "create": {}, "change_owner": {}}}]}])");
    ASSERT_EQ(grant.status, 200) << grant.body;
  }

  // Tag 77 in its group 7, known to the caches from the next cache id on.
  void InsertTag77() {
    // The group goes in first because the tag row names it. These statements pass the server's
    // caches by, so callers raise the cache id afterwards.
    db_->Exec(
        "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (7, CURRENT_TIMESTAMP, "
        "'{}', 'checkbox')");
    db_->Exec(
        "INSERT INTO tag (id, created_at, taggroup_id, displayname, description, type, "
        "displaytype, frontend_prefs, enabled) VALUES (77, CURRENT_TIMESTAMP, 7, '{}', '{}', "
        "'individual', '', '{}', TRUE)");
  }

  // Set in SetUp; tests hand them to Save and New to choose the owner of what is stored.
  std::shared_ptr<user::User> root_, plain_;
};

// Stores two versions of one person and a second person beside it, so that an answer with the
// wrong version or the wrong object differs from the expected text.
TEST_P(DbEndpoints, ReadsOneObjectByEachIdentification) {
  const int64_t a = New(root_, "a");
  New(root_, "b");
  const std::string v1 = std::to_string(a) + ":v1", v2 = std::to_string(a) + ":v2";
  Save(root_, {R"({"_id":)" + std::to_string(a) + R"(,"_version":2,"name":"a2"})"});
  // Count returns the number in the first column of the result, so here it fetches an id instead
  // of counting. The id is read from the row of version 1, yet the lookups by it below expect
  // version 2: it identifies the object, not one of its versions.
  const std::string sid = std::to_string(
      db_->Count("SELECT system_object_id FROM object WHERE object_id = ? AND version = 1", {a}));
  const std::string id = std::to_string(a);
  // Rules the rows pin down: version=0 means the latest version, all_versions wins over a version
  // given beside it, and "YES" counts as true. An id that is a number above zero but unknown
  // answers 200 with an empty list, while "abc", "0" or a missing id is a 400.
  struct Case {
    std::string path;
    const char* token;
    int status;
    std::string want;  // the listed objects, or a text the error answer holds
  } cases[] = {
      {"/person/person/" + id, "root", 200, v2},
      {"/person/person/" + id + "?version=1", "root", 200, v1},
      {"/person/person/" + id + "?version=0", "root", 200, v2},
      {"/person/person/" + id + "?version=1&all_versions=true", "root", 200, v1 + " " + v2},
      {"/person/person/" + id + "?all_versions=YES", "root", 200, v1 + " " + v2},
      {"/person/_preferred/system_object_id/" + sid, "root", 200, v2},
      {"/person/person/global_object_id/" + sid + "@local", "root", 200, v2},
      {"/person/person/global_object_id/" + sid + "@elsewhere", "root", 400, "non-local instance"},
      {"/person/person/system_object_id", "root", 400, "No objectID provided"},
      {"/person/person/abc", "root", 400, "No objectID provided"},
      {"/person/person/0", "root", 400, "No objectID provided"},
      {"/person/person/999", "root", 200, ""},
      {"/person/person/" + id, "", 401, "AuthSessRequired"},
      // An object the caller may not read answers as a missing one.
      {"/person/person/" + id, "plain", 200, ""},
      {"/person/nomask/" + id, "root", 400, "Objecttype/Mask not found: person/nomask."},
      {"/nobody/person/" + id, "root", 400, "Objecttype/Mask not found: nobody/person."},
      {"/person/person/" + id + "?format=fancy", "root", 400, "Unknown format"},
      {"/person/person/" + id + "?format=long_inheritance", "root", 200, v2},
      {"/person/person/" + id + "?format=short&pretty=true", "root", 200, v2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.token);
    CurlAnswer got = Curl("GET", "/api/v1/db" + c.path, c.token);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 200) {
      EXPECT_EQ(Listed(got), c.want);
    } else {
      EXPECT_TRUE(got.BodyHas(c.want)) << got.body;
    }
  }
  // Without a format parameter a read answers in "full", whereas a save answers in "standard". Two
  // changelog entries are expected because the object was saved twice.
  CurlAnswer full = Curl("GET", "/api/v1/db/person/person/" + id, "root");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.Json().at(0).at("_mask"), "person");
  EXPECT_EQ(full.Json().at(0).at("_format"), "full");
  EXPECT_EQ(full.Json().at(0).at("_changelog").as_array().size(), 2u) << full.body;
  EXPECT_TRUE(full.Json().at(0).as_object().contains("_generated_rights")) << full.body;
}

// Checks how limit and offset count when the caller may read just some of the objects, and that a
// listed object equals the one read singly.
TEST_P(DbEndpoints, ListPagesOverUnreadableObjects) {
  // In each block of ten, the first three are the plain user's own.
  for (int i = 0; i < 40; ++i) New(i % 10 < 3 ? plain_ : root_, "p" + std::to_string(i));
  // The first object gets id 1, so loop index i stands for id i + 1. The plain user owns 1 to 3,
  // 11 to 13, 21 to 23 and 31 to 33, twelve in total.
  std::string firstTen, all;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 >= 3) continue;
    const std::string entry = std::to_string(i + 1) + ":v1";
    all += (all.empty() ? "" : " ") + entry;
    // Index 30, which is id 31, is the tenth readable object; the indexes 31 and 32 are the
    // eleventh and twelfth and stay out of the first page.
    if (i < 31) firstTen += (firstTen.empty() ? "" : " ") + entry;
  }
  // The limit counts readable objects: ten are returned although the tenth has id 31. The offset
  // counts unreadable ones too: offset=30 starts at id 31, where counting readable ones would run
  // past the twelve and list nothing. A limit of 0 means no limit, and a page that reaches the end
  // is just shorter.
  struct Case {
    std::string query;
    const char* token;
    int status;
    std::string want;
  } cases[] = {
      {"/list?limit=10", "plain", 200, firstTen},
      {"/list/anything?limit=10", "plain", 200, firstTen},
      {"/list?limit=0", "plain", 200, all},
      {"/list?limit=2&offset=30", "plain", 200, "31:v1 32:v1"},
      {"/list?limit=3&offset=38", "root", 200, "39:v1 40:v1"},
      {"/list?limit=-1", "plain", 400, R"(limit\" must not be negative)"},
      {"/list?offset=-5", "plain", 400, R"(offset\" must not be negative)"},
      {"/list", "", 401, "AuthSessRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " as " + c.token);
    CurlAnswer got = Curl("GET", "/api/v1/db/person/person" + c.query, c.token);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 200) {
      EXPECT_EQ(Listed(got), c.want);
    } else {
      EXPECT_TRUE(got.BodyHas(c.want)) << got.body;
    }
  }
  // A listed object is answered as its own read answers it, also with the
  // ACL rows and tags that the check of its page read: of root's objects
  // the fourth becomes readable by an ACL row, the fifth by its tag's right.
  InsertTag77();
  // Tags and rights refer to the id of a row in the object table, not to object_id. The lookup is
  // unique here because every object of this test has a single version.
  auto rowId = [&](int n) {
    return std::to_string(
        db_->Count("SELECT id FROM object WHERE object_id = " + std::to_string(n)));
  };
  // Object 1 is the plain user's own and gets the tag as well, so an object that was readable
  // before is also compared with a tag on it.
  db_->Exec("INSERT INTO object_tag (object_id, tag_id) VALUES (" + rowId(1) + ", 77), (" +
            rowId(5) + ", 77)");
  // Right 901 hangs on the row of object 4, right 902 on tag 77 and thereby reaches object 5. Both
  // give read to user 2, the plain user.
  db_->Exec(R"(INSERT INTO "right" (id, created_at, position, object_id, tag_id, sticky, active,
               rights, who_user_id) VALUES (901, CURRENT_TIMESTAMP, 1, )" +
            rowId(4) + R"(, NULL, FALSE, TRUE, '{"read":{}}', 2), (902, CURRENT_TIMESTAMP, 1,
               NULL, 77, FALSE, TRUE, '{"read":{}}', 2))");
  // The rows were written by plain SQL, so the raised cache id is what makes the next request load
  // the tag and its right.
  systemconfig::IncCacheID();
  // Six readable objects are now 1 to 5 and 11; 6 to 10 still belong to root and are skipped.
  CurlAnswer listed = Curl("GET", "/api/v1/db/person/person/list?limit=6", "plain");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Listed(listed), "1:v1 2:v1 3:v1 4:v1 5:v1 11:v1");
  for (const boost::json::value& o : listed.Json().as_array()) {
    const std::string id = json::Write(o.at("person").at("_id"));
    SCOPED_TRACE(id);
    CurlAnswer one = Curl("GET", "/api/v1/db/person/person/" + id, "plain");
    ASSERT_EQ(one.status, 200) << one.body;
    // Compares the whole JSON value, so a field that just one of the two reads fills in shows up
    // as a difference.
    EXPECT_EQ(o, one.Json().at(0));
    // Equality would also hold if both answers lacked the content, hence the check that the name
    // is there.
    EXPECT_TRUE(o.at("person").as_object().contains("name")) << json::Write(o);
  }
}

// A deletion is posted as a list of arrays holding object id, version and an optional comment, as
// in [[1, 1, "gone"]]. The refusals come first, so that one look at the list afterwards shows
// whether any of them deleted something.
TEST_P(DbEndpoints, DeletesTriplesAfterCheckingThem) {
  const int64_t a = New(root_, "a"), b = New(root_, "b");
  const std::string ia = std::to_string(a), ib = std::to_string(b);
  // Each of these answers 400, the request without a user included, where a read without one
  // answers 401. The text is what tells which item of the triple was refused.
  struct Refusal {
    std::string path, body;
    const char* token;
    std::string text;
  } refusals[] = {
      {"/person", "[[" + ia + "]]", "root", "Second item in triple is no number"},
      {"/person", "[[" + ia + ", 2.5]]", "root", "Second item no int"},
      {"/person", "[[" + ia + ", 1, 7]]", "root", "3rd item in array is no string"},
      {"/person", "[[\"x\", 1]]", "root", "First item in triple is no number"},
      {"/person", "[[1.5, 1]]", "root", "First item no int: Float has fractional part"},
      {"/person", "[[]]", "root", "First item in triple is no number"},
      {"/person", "{}", "root", "Body must be a list of triples"},
      {"/person", "[5]", "root", "Body must be a list of triples"},
      {"/person", "[[", "root", "Unable to decode body"},
      {"/person?delete_policy=5", "[[" + ia + ", 1]]", "root", "delete_policy"},
      {"/nobody", "[[" + ia + ", 1]]", "root", "nobody"},
      {"/person", "[[" + ia + ", 1]]", "", "User required"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.body);
    CurlAnswer got = Curl("DELETE", "/api/v1/db" + r.path, r.token, r.body);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_TRUE(got.BodyHas(r.text)) << got.body;
  }
  // An object the caller may not read answers as a missing one, also
  // with a wrong version: no status, code or text tells them apart.
  const std::string missing = std::to_string(b + 1000);
  // Version 7 is wrong for the stored object, which is at version 1, so a version check made
  // before the rights check would give a different answer from that for the missing id.
  CurlAnswer foreign =
      Curl("DELETE", "/api/v1/db/person?delete_policy=remove", "plain", "[[" + ia + ", 7]]");
  CurlAnswer absent =
      Curl("DELETE", "/api/v1/db/person?delete_policy=remove", "plain", "[[" + missing + ", 7]]");
  EXPECT_EQ(foreign.status, absent.status) << foreign.body;
  EXPECT_EQ(foreign.Code(), absent.Code()) << foreign.body;
  // The two bodies differ by the id they name, so the id is exchanged in a copy and the rest
  // compared as a whole.
  std::string masked = foreign.body;
  const std::string named = "object id " + ia;
  // Makes sure the id is in the text in the wording that is replaced below; otherwise the exchange
  // would do nothing and the comparison would fail without saying why.
  ASSERT_NE(masked.find(named), std::string::npos) << masked;
  const std::string other = "object id " + missing;
  // The search resumes behind the inserted text because that text may contain the one searched
  // for. With a = 1 and b = 2, "object id 1" is replaced by "object id 1002", which starts with
  // "object id 1" again; resuming at the same place would go on forever.
  for (size_t at = 0; (at = masked.find(named, at)) != std::string::npos; at += other.size()) {
    masked.replace(at, named.size(), other);
  }
  EXPECT_EQ(masked, absent.body);
  EXPECT_EQ(foreign.body.find("Expected"), std::string::npos) << foreign.body;
  EXPECT_EQ(Listed(Curl("GET", "/api/v1/db/person/person/list", "root")), ia + ":v1 " + ib + ":v1")
      << "nothing was deleted by the refused requests";

  // Without a policy the delete asks for one and keeps everything; elements
  // after the comment are passed over.
  const std::string body = "[[" + ia + R"(, 1, "gone", 1]])";
  // The question comes as a 202, not as an error. The client answers it by sending the same
  // request again with the chosen policy in the query, as the next delete does.
  CurlAnswer ask = Curl("DELETE", "/api/v1/db/person", "root", body);
  ASSERT_EQ(ask.status, 202) << ask.body;
  EXPECT_TRUE(ask.BodyHas(R"("name":"delete_policy")")) << ask.body;
  EXPECT_EQ(Listed(Curl("GET", "/api/v1/db/person/person/list", "root")), ia + ":v1 " + ib + ":v1");
  CurlAnswer done = Curl("DELETE", "/api/v1/db/person?delete_policy=remove", "root", body);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Json().at("policy"), "remove") << done.body;
  // The deletion is a mark on the latest row, which the reads show.
  CurlAnswer gone = Curl("GET", "/api/v1/db/person/person/" + ia, "root");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(gone.BodyHas("_latest_version_deleted_at")) << gone.body;
  EXPECT_FALSE(
      Curl("GET", "/api/v1/db/person/person/" + ib, "root").BodyHas("_latest_version_deleted_at"));
  // The third item of the triple is stored with the deleted row, so the comment must be found
  // under the object's id.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE object_id = ? AND comment_deleted = ?",
                       {a, "gone"}),
            1);
}

// Covers both kinds of transition on a delete: one that rejects it and one that asks for a
// confirmation, each with a mail action whose timing differs.
TEST_P(DbEndpoints, DeleteRunsTheTransitionsOfDeletions) {
  const int64_t a = New(root_, "a");
  const std::string triple = "[[" + std::to_string(a) + ", 1]]";
  // Applies to deletions of object type 3 by user 1, who sends the deletes below; kind supplies
  // the remaining members. The test relies on a second post replacing the first transition, since
  // the rejection would otherwise still refuse the delete.
  auto transition = [&](const std::string& kind) {
    CurlAnswer t = Curl("POST", "/api/v1/transitions", "root",
                        R"([{"operations": ["DELETE"], "objecttype_ids": [3], "who": [{"_basetype":
        "user", "user": {"_id": 1}}], )" +
                            kind + "}]");
    ASSERT_EQ(t.status, 200) << t.body;
  };
  // A deletion leaves the row in place and sets deleted_at, so this count staying 0 shows that the
  // delete was rolled back.
  const std::string removed = "SELECT COUNT(*) FROM object WHERE deleted_at IS NOT NULL";

  // The rejection mail is queued although the delete is rolled back.
  db_->Exec("UPDATE \"user\" SET email = 'u2@example.org' WHERE id = 2");
  transition(R"("type": "reject", "comment": "kept", "actions": [{"type": "email", "info":
      {"subject": {"en-US": "s"}, "message": {"en-US": "m"}, "batchable": false,
      "recipients": [{"_basetype": "user", "user": {"_id": 2}}]}}])");
  // The policy is given from the start, so that the question about it does not come before the
  // transition has its say.
  CurlAnswer refused = Curl("DELETE", "/api/v1/db/person?delete_policy=remove", "root", triple);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Code(), "TransitionReject") << refused.body;
  EXPECT_EQ(db_->Count(removed), 0);
  // Counted without waiting, because the rejection mail has to be in the queue by the time the
  // refusal is answered.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification WHERE notifier LIKE ?",
                       {"%transition_reject%"}),
            1);

  // The resolve mail goes out after the commit only.
  transition(R"("type": "resolve", "confirm": {"en-US": "Really?"}, "actions": [{"type": "email",
      "info": {"subject": {"en-US": "s"}, "message": {"en-US": "m"}, "batchable": false,
      "recipients": [{"_basetype": "user", "user": {"_id": 2}}]}}])");
  // Holds its pattern in the text instead of an argument, so the same string can be polled in the
  // loop further down.
  const std::string resolved =
      "SELECT COUNT(*) FROM notification WHERE notifier LIKE '%transition_resolve%'";
  CurlAnswer ask = Curl("DELETE", "/api/v1/db/person?delete_policy=remove", "root", triple);
  ASSERT_EQ(ask.status, 202) << ask.body;
  EXPECT_EQ(db_->Count(removed), 0);
  // The confirmation is looked up as the last button of the last task in the answer; its value is
  // what the repeated request has to carry.
  const boost::json::array& buttons =
      ask.Json().at("tasks").as_array().back().at("buttons").as_array();
  ASSERT_FALSE(buttons.empty()) << ask.body;
  EXPECT_EQ(buttons.back().at("name"), "confirmTransition") << ask.body;
  const std::string value(buttons.back().at("value").as_string());
  // Repeats the request unchanged except for the button's name and value, which go into the query
  // as a parameter.
  CurlAnswer done =
      Curl("DELETE", "/api/v1/db/person?delete_policy=remove&confirmTransition=" + value, "root",
           triple);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(db_->Count(removed), 1);
  // The after-commit task runs beside the answer.
  for (int i = 0; i < 100 && db_->Count(resolved) == 0; ++i) {
    // Up to 100 rounds of 50 ms, so about five seconds at most; the loop ends as soon as the mail
    // is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(db_->Count(resolved), 1) << "one mail for the committed delete, none for the 202";
}

// A posted person: the level's members after "_version".
std::string Person(const std::string& level, int64_t version = 1) {
  // Person("\"name\":\"x\"", 2) gives {"_version":2,"name":"x"} inside the envelope. An empty
  // level drops the comma too, which keeps the JSON valid. The result is one object; callers put
  // the brackets of the list around it.
  return R"({"_objecttype":"person","_mask":"person","person":{"_version":)" +
         std::to_string(version) + (level.empty() ? "" : "," + level) + "}}";
}

// Sends one refused save after another and compares the number of stored rows at the end, so a
// single row left behind by any of them fails the test.
TEST_P(DbEndpoints, SaveRefusalsLeaveNothingStored) {
  const int64_t a = New(root_, "a");
  // Version 2 is the right next version of an object stored at 1, so the plain user's refusal for
  // this body is about rights and not about the version.
  const std::string update =
      "[" + Person(R"("_id":)" + std::to_string(a) + R"(,"name":"x")", 2) + "]";
  const std::string fresh = "[" + Person(R"("name":"new")") + "]";
  const std::string sid =
      std::to_string(db_->Count("SELECT system_object_id FROM object WHERE object_id = ?", {a}));
  // The uuid is text, which Count cannot deliver, so it is read by a query into a list of strings.
  const std::string uuid = database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
    std::vector<std::string> found;
    tx.Query(found, "SELECT uuid FROM object WHERE object_id = ?", {a});
    return found.at(0);
  });
  // An update must carry the stored version plus one: with version 1 stored, 3 is as wrong as 1.
  // The object may be named by "_id", "_system_object_id" or "_uuid", and a mismatch is found
  // through each of the three.
  struct Refusal {
    std::string path;
    const char* token;
    std::string body;
    int status;
    std::string want;  // the code or a text of the answer
  } refusals[] = {
      {"/person", "", fresh, 400, "UserRequired"},
      // The format is refused before the body is read.
      {"/person?format=fancy", "root", "[[", 400, R"(Unknown format: \"fancy\")"},
      {"/person", "root", "[[", 400, "Unable to decode body"},
      {"/person", "root", Person(R"("name":"single")"), 400, "must be a JSON array"},
      {"/nobody", "root", "[]", 400, "UnknownObjecttype"},
      {"/person", "root", R"([{"_objecttype":"book","_mask":"standard","book":{"_version":1}}])",
       400, R"(Objecttype in list \"book\" does not match /api/db/\"person\".)"},
      {"/person?collection=0", "root", fresh, 400, R"(collection \"0\" must be int > 0)"},
      {"/person?collection=abc", "root", fresh, 400, R"(collection \"abc\" must be int > 0)"},
      {"/person?collection=999", "root", fresh, 400, "Collection not found: 999"},
      {"/person", "root", "[" + Person(R"("_id":)" + std::to_string(a), 3) + "]", 400,
       "VersionMismatch"},
      // A new object under the id of a stored one is a stale version of it.
      {"/person", "root", "[" + Person(R"("_id":)" + std::to_string(a), 1) + "]", 400,
       "VersionMismatch"},
      {"/person", "root",
       R"([{"_objecttype":"person","_mask":"person","_system_object_id":)" + sid +
           R"(,"person":{"_version":1}}])",
       400, "VersionMismatch"},
      {"/person", "root",
       R"([{"_objecttype":"person","_mask":"person","_uuid":")" + uuid +
           R"(","person":{"_version":1}}])",
       400, "VersionMismatch"},
      {"/person", "plain", fresh, 403, "ObjectInsufficientRights"},
      {"/person", "plain", update, 403, "ObjectInsufficientRights"},
  };
  const std::string objects = "SELECT COUNT(*) FROM object";
  const int64_t before = db_->Count(objects);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.body);
    CurlAnswer got = Curl("POST", "/api/v1/db" + r.path, r.token, r.body);
    EXPECT_EQ(got.status, r.status) << got.body;
    // Some rows give an error code and others a piece of the message, so a match with either is
    // enough.
    EXPECT_TRUE(got.Code() == r.want || got.BodyHas(r.want)) << got.body;
  }
  EXPECT_EQ(db_->Count(objects), before);
}

// What a plain user's refused save shows: a NUL in a text bound for the
// database is bad input (typed, before the driver); no answer carries a
// statement, a driver's text or an address of the server's memory.
TEST_P(DbEndpoints, RefusedSavesShowNoStatementsNorAddresses) {
  // Without the right to create, the plain user's saves could be refused for lack of rights and
  // not for the reasons tested here.
  GrantCreate();
  const int64_t a = New(plain_, "a");
  // The object is stored at version 1, so the next one would be 2 and a posted 5 does not fit.
  const std::string stale = "[" + Person(R"("_id":)" + std::to_string(a), 5) + "]";
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  } cases[] = {
      {"NUL in a lookup value",
       "[" + Person(R"("lookup:_id":{"name":"a\u0000"},"name":"x")", 2) + "]", 400, "TextHasNul"},
      {"stale version", stale, 400, "VersionMismatch"},
  };
  const std::string objects = "SELECT COUNT(*) FROM object";
  const int64_t before = db_->Count(objects);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer got = Curl("POST", "/api/v1/db/person", "plain", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.Code(), c.code) << got.body;
    // The error is looked for in the response header as well as in the body, since both reach the
    // client. "0x" stands for the way a memory address is usually printed.
    const std::string shown = got.Header("X-Vyro-Error") + got.body;
    for (const char* leak : {"0x", "SQL", "Database Error", "postgres", "sqlite"}) {
      EXPECT_EQ(shown.find(leak), std::string::npos) << leak << " in " << shown;
    }
  }
  EXPECT_EQ(db_->Count(objects), before);
}

// A save of more objects than its bound is refused by name before any of
// them is decoded; at the bound it is stored.
TEST_P(DbEndpoints, SaveRefusesMoreObjectsThanItsBound) {
  // A reference into the configuration that the running server shares with the test, so the new
  // bound takes effect without a restart. It outlives this test as well, which is why the old
  // value is kept for putting back.
  auto& limits = global::G().Config.Section(answer::kRequestLimitsSection);
  const int64_t kept = limits.MaxSaveObjects;
  limits.MaxSaveObjects = 2;
  const std::string one = Person(R"("name":"n")");
  CurlAnswer over =
      Curl("POST", "/api/v1/db/person", "root", "[" + one + "," + one + "," + one + "]");
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_TRUE(
      over.BodyHas("more than 2 objects at once (vyro.services.api.requestLimits.maxSaveObjects)"))
      << over.body;
  // Three objects against a bound of two: none is stored, not even the two that would fit.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object"), 0);
  CurlAnswer at = Curl("POST", "/api/v1/db/person", "root", "[" + one + "," + one + "]");
  EXPECT_EQ(at.status, 200) << at.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object"), 2);
  // The checks since the change are EXPECTs, which let the test run on after a failure, so this
  // line is reached and later tests get the old bound back.
  limits.MaxSaveObjects = kept;
}

// Shows how the query parameters of a save are read and what an update and an empty list answer.
TEST_P(DbEndpoints, SaveFlagsAndFormats) {
  const std::string fresh = "[" + Person(R"("name":"f")") + "]";
  // "YES", "True" and "1" switch indexing off, while "on" does not count as true. An empty format
  // is the same as none. A negative collection is passed over and the save succeeds, unlike 0 or a
  // word, which are refused.
  struct Case {
    std::string query;
    bool indexed;
    std::string format;
  } cases[] = {
      {"", true, "standard"},
      {"?format=", true, "standard"},
      {"?format=short", true, "short"},
      {"?skipIndex=YES", false, "standard"},
      {"?skipIndex=True", false, "standard"},
      {"?skipIndex=1", false, "standard"},
      {"?skipIndex=on", true, "standard"},
      {"?collection=-3", true, "standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The queue is emptied before each case, so that what is found after the save was put there by
    // it.
    db_->Exec("DELETE FROM index_queue");
    CurlAnswer got = Curl("POST", "/api/v1/db/person" + c.query, "root", fresh);
    ASSERT_EQ(got.status, 200) << got.body;
    ASSERT_TRUE(got.Json().is_array()) << got.body;
    ASSERT_EQ(got.Json().as_array().size(), 1u) << got.body;
    const auto& o = got.Json().at(0).as_object();
    EXPECT_EQ(o.at("_format"), boost::json::value(c.format)) << got.body;
    EXPECT_TRUE(o.contains("_generated_rights")) << got.body;
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object'") > 0, c.indexed);
  }
  // Posting no objects is no error: the answer is an empty list followed by a newline.
  CurlAnswer none = Curl("POST", "/api/v1/db/person", "root", "[]");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]\n");

  // An update answers the new version with its stored state.
  const int64_t a = New(root_, "a");
  // The mask of all fields lets every field be edited.
  CurlAnswer up = Curl("POST", "/api/v1/db/person?format=full&pretty=true", "root",
                       R"([{"_objecttype":"person","_mask":"_all_fields","person":{"_id":)" +
                           std::to_string(a) + R"(,"_version":2,"name":"b"}}])");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Listed(up), std::to_string(a) + ":v2");
  // Field values live in rows of their own that point at the object's row, so the join shows that
  // the new text belongs to version 2.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM value v JOIN object o ON o.id = v.object_id WHERE "
                       "o.object_id = ? AND o.version = 2 AND v.text = 'b'",
                       {a}),
            1);
}

// A bare JSON member without a comma at either end, put by callers between two others. User 1 is
// root, so an object that plain posts with it is given away.
const char* kOwnedByRoot = R"("_owner":{"_basetype":"user","user":{"_id":1}})";

// The plain user creates an object owned by root and would lose access to it by the save. The
// server answers with a question and stores nothing until the same request comes back with
// revoke=yes.
TEST_P(DbEndpoints, SaveAsksBeforeItRevokesTheCallersRights) {
  // Brings the rights to create and to change the owner; lacking them, the save could be refused
  // before the question arises.
  GrantCreate();
  const std::string body = "[" + Person(R"("name":"given away")") + "]";
  // Objects are posted with their owner at the object level.
  const std::string owned = R"([{"_objecttype":"person","_mask":"person",)" +
                            std::string(kOwnedByRoot) +
                            R"(,"person":{"_version":1,"name":"given away"}}])";
  const std::string stored = "SELECT COUNT(*) FROM object";
  const int64_t before = db_->Count(stored);
  // The answer must be exactly "yes", the value of the offered button. "YES" and "true" are asked
  // again, although skipIndex accepts such spellings.
  for (const char* query : {"", "?revoke=YES", "?revoke=true"}) {
    SCOPED_TRACE(query);
    CurlAnswer ask = Curl("POST", std::string("/api/v1/db/person") + query, "plain", owned);
    ASSERT_EQ(ask.status, 202) << ask.body;
    const boost::json::value& task = ask.Json().at("tasks").at(0);
    const boost::json::value& button = task.at("buttons").at(0);
    EXPECT_EQ(button.at("name"), "revoke") << ask.body;
    EXPECT_EQ(button.at("value"), "yes") << ask.body;
    EXPECT_EQ(db_->Count(stored), before) << "nothing stored";
  }
  // The same body with the button's name and value in the query is stored, which adds one row.
  CurlAnswer done = Curl("POST", "/api/v1/db/person?revoke=yes", "plain", owned);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(db_->Count(stored), before + 1);
  // The caller's own objects ask nothing.
  CurlAnswer own = Curl("POST", "/api/v1/db/person", "plain", body);
  EXPECT_EQ(own.status, 200) << own.body;
}

TEST_P(DbEndpoints, SaveRunsTheTransitionsOfInserts) {
  GrantCreate();
  // User 2 is the recipient in the mail action below, so an address is stored for them first.
  db_->Exec("UPDATE \"user\" SET email = 'u2@example.org' WHERE id = 2");
  // Both users are listed because both save here: root for the rejection and the confirmation,
  // plain for the save that is rolled back by the revoke question.
  auto transition = [&](const std::string& kind) {
    CurlAnswer t = Curl("POST", "/api/v1/transitions", "root",
                        R"([{"operations": ["INSERT"], "objecttype_ids": [3], "who": [
        {"_basetype": "user", "user": {"_id": 1}}, {"_basetype": "user", "user": {"_id": 2}}], )" +
                            kind + "}]");
    ASSERT_EQ(t.status, 200) << t.body;
  };
  const std::string mail = R"("actions": [{"type": "email", "info": {"subject": {"en-US": "s"},
      "message": {"en-US": "m"}, "batchable": false, "recipients": [{"_basetype": "user",
      "user": {"_id": 2}}]}}])";
  const std::string stored = "SELECT COUNT(*) FROM object";
  const int64_t before = db_->Count(stored);
  const std::string fresh = "[" + Person(R"("name":"t")") + "]";
  auto mails = [&](const char* kind) {
    return db_->Count("SELECT COUNT(*) FROM notification WHERE notifier LIKE ?",
                      {std::string("%") + kind + "%"});
  };
  // Waits up to about five seconds for the wanted number and returns what is there in the end, so
  // a mail that never comes shows as a wrong count and not as a hang.
  auto awaitMails = [&](const char* kind, int64_t want) {
    for (int i = 0; i < 100 && mails(kind) < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return mails(kind);
  };

  // A rejection rolls back; its mail is queued all the same.
  transition(R"("type": "reject", "comment": "no", )" + mail);
  // Root may create persons, so the refusal can be put down to the transition; its code is checked
  // to make sure.
  CurlAnswer refused = Curl("POST", "/api/v1/db/person", "root", fresh);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Code(), "TransitionReject") << refused.body;
  EXPECT_EQ(db_->Count(stored), before);
  EXPECT_EQ(mails("transition_reject"), 1);

  // Takes the place of the rejection, so the same body that was refused is now answered with a
  // question.
  transition(R"("type": "resolve", "confirm": {"en-US": "Really?"}, )" + mail);
  CurlAnswer ask = Curl("POST", "/api/v1/db/person", "root", fresh);
  ASSERT_EQ(ask.status, 202) << ask.body;
  EXPECT_EQ(db_->Count(stored), before);
  const boost::json::array& buttons =
      ask.Json().at("tasks").as_array().back().at("buttons").as_array();
  ASSERT_FALSE(buttons.empty()) << ask.body;
  EXPECT_EQ(buttons.back().at("name"), "confirmTransition") << ask.body;
  const std::string value(buttons.back().at("value").as_string());

  // Confirmed, but rolled back after the hook was registered (the revoke
  // question): no after-commit action runs.
  const std::string owned = R"([{"_objecttype":"person","_mask":"person",)" +
                            std::string(kOwnedByRoot) + R"(,"person":{"_version":1}}])";
  // "ALL" confirms the transition without the value of a button. The plain user gives the object
  // to root without revoke=yes, so the save gets past the confirmation and stops at the next
  // question.
  CurlAnswer revoke = Curl("POST", "/api/v1/db/person?confirmTransition=ALL", "plain", owned);
  ASSERT_EQ(revoke.status, 202) << revoke.body;
  EXPECT_EQ(revoke.Json().at("tasks").at(0).at("buttons").at(0).at("name"), "revoke");

  CurlAnswer done = Curl("POST", "/api/v1/db/person?confirmTransition=" + value, "root", fresh);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(db_->Count(stored), before + 1);
  // The rolled back save was confirmed too, so an action that ran in spite of the rollback would
  // raise the count to 2.
  EXPECT_EQ(awaitMails("transition_resolve", 1), 1) << "one mail for the committed save only";
  // The wait above ends with the first mail; the pause leaves time for a second one, wrongly
  // queued, to turn up before the final count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(mails("transition_resolve"), 1);
}

// A collection's owner may create objects in it without the create right on the object type, but
// gains nothing over objects that already exist.
TEST_P(DbEndpoints, SaveIntoACollection) {
  const int64_t a = New(root_, "a");
  db_->Exec(
      "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
      "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
      "displayname, description, webfrontend_props, type, object_count) VALUES (10, NULL, "
      "CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, FALSE, '', 'col-10', 2, "
      R"('{"en-US":"mine"}', '{}', '{}', '', 0))");
  // The plain user may not create persons, but owns the collection.
  CurlAnswer in = Curl("POST", "/api/v1/db/person?collection=10", "plain",
                       "[" + Person(R"("name":"collected")") + "]");
  // The same user posting a new person without a collection gets a 403, so the 200 comes from
  // collection 10, which belongs to user 2 and allows objects.
  ASSERT_EQ(in.status, 200) << in.body;
  const int64_t id = in.Json().at(0).at("person").at("_id").as_int64();
  // The collection points at an object by its system_object_id, hence the join on that column and
  // not on the row id. The owner is checked as well: the new object belongs to the user who posted
  // it.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection_object co JOIN object o ON "
                       "o.system_object_id = co.system_object_id WHERE co.collection_id = 10 AND "
                       "o.object_id = ? AND o.owner_user_id = 2",
                       {id}),
            1);
  // The collection's right does not let them change an object they may not
  // write.
  CurlAnswer changed =
      Curl("POST", "/api/v1/db/person?collection=10", "plain",
           "[" + Person(R"("_id":)" + std::to_string(a) + R"(,"name":"taken")", 2) + "]");
  EXPECT_EQ(changed.status, 403) << changed.body;
  EXPECT_EQ(changed.Code(), "ObjectInsufficientRights") << changed.body;
  // One row means that version 2 was not stored, and the next count shows that the refused object
  // was not put into the collection either.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE object_id = ?", {a}), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection_object WHERE collection_id = 10"), 1);
}

TEST_P(DbEndpoints, ConcurrentUpdatesOfOneObjectMakeOneVersion) {
  const int64_t a = New(root_, "a");
  // Both requests post version 2 of an object stored at version 1, so whichever comes second finds
  // version 2 already there and no longer fits.
  const std::string body =
      "[" + Person(R"("_id":)" + std::to_string(a) + R"(,"name":"mine")", 2) + "]";
  // A third party holds the stored row (on SQLite the database) while both
  // requests start, so that they meet.
  global::Context held = database::WriteTX(global::Context());
  // Selects the row with the driver's locking clause appended, so the lock lasts until the
  // transaction ends. Nothing is changed in it, which is why a rollback is enough to let the
  // requests go.
  database::TX(held).Exec(std::string("SELECT id FROM object WHERE object_id = ?") +
                              std::string(database::TX(held).ForUpdate()),
                          {a});
  CurlAnswer first, second;
  std::thread one([&] { first = Curl("POST", "/api/v1/db/person", "root", body); });
  std::thread two([&] { second = Curl("POST", "/api/v1/db/person", "root", body); });
  // Gives both requests time to reach the held row. Should one be late, the two still end as one
  // success and one mismatch, just without having met.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  database::RollbackTX(held);
  one.join();
  two.join();
  // Read after both joins, as the threads write the answers. Either request may win, so the
  // statuses are sorted before the comparison.
  std::vector<int> statuses{first.status, second.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400})) << first.body << "\n" << second.body;
  const CurlAnswer& lost = first.status == 400 ? first : second;
  EXPECT_EQ(lost.Code(), "VersionMismatch") << lost.body;
  // Two rows are version 1 and the single new version 2; a further row would mean that both
  // requests were stored. The next count makes sure that one row alone is marked as the latest.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE object_id = ?", {a}), 2);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE object_id = ? AND latest_version", {a}),
            1);
}

TEST_P(DbEndpoints, ConcurrentCreatesUnderOneIdMakeOneObject) {
  // The JSON texts below spell the same id out, so the number has to be changed in all of them
  // together.
  constexpr int64_t kId = 900;
  // A third party stores the id first and commits only once the request
  // has found it free and waits on the unique index (on SQLite the request
  // waits for the database and finds it taken).
  global::Context held = database::WriteTX(SessionContext(root_));
  database::Tx first = database::TX(held);
  // Uses SaveIn because Save would commit at once. The row has to stay uncommitted until the
  // request has started.
  SaveIn(first, root_, {R"({"_id":900,"_version":1,"name":"first"})"});
  CurlAnswer second;
  // Runs in a thread because the request cannot finish before this test commits; waiting for it
  // here would block both.
  std::thread post([&] {
    second = Curl("POST", "/api/v1/db/person", "root",
                  "[" + Person(R"("_id":900,"name":"second")") + "]");
  });
  // PostgreSQL lists waiting locks, so the test polls for one, up to about five seconds, and
  // thereby knows that the request is really blocked. For SQLite a fixed pause has to do.
  if (GetParam() == "postgres") {
    for (int i = 0; i < 100 && db_->Count("SELECT COUNT(*) FROM pg_locks WHERE NOT granted") == 0;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(db_->Count("SELECT COUNT(*) FROM pg_locks WHERE NOT granted"), 0)
        << "the request never waited for the first save";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The commit frees the request, which then runs into the taken id and must report it as a
  // version mismatch and not as a database error.
  database::CommitTX(held);
  post.join();
  EXPECT_EQ(second.status, 400) << second.body;
  EXPECT_EQ(second.Code(), "VersionMismatch") << second.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE object_id = ?", {kId}), 1);
}

TEST_P(DbEndpoints, ASlowUploadHoldsBackNoOtherSave) {
  // Beyond what the listener reads ahead before the handler runs, so that
  // the save's handler waits for the rest of its body.
  const std::string slow =
      "[" + Person(R"("name":"slow")") + std::string(size_t{256} << 10, ' ') + "]";
  const size_t firstPart = slow.size() / 2;
  // A socket of its own is used because curl would send the whole body in one go, while this test
  // has to stop in the middle.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener_->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // One call may take just a part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
  // turns a connection closed by the server into an error return; without it the signal would end
  // the test program.
  auto send = [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  // The length announced is that of the whole body, which keeps the server waiting after the first
  // half. "Connection: close" has the server end the connection after its answer, and that ends
  // the reading loop below.
  const std::string head =
      "POST /api/v1/db/person HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
      "root\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(slow.size()) + "\r\n\r\n";
  const std::string objects = "SELECT COUNT(*) FROM object";
  const int64_t before = db_->Count(objects);
  ASSERT_TRUE(send(head + slow.substr(0, firstPart)));
  // Time for the handler to start and to be waiting for the second half when the other save
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Another save completes while the slow body is still on its way.
  CurlAnswer other = listener_->Curl("-X POST --max-time 8 -H 'Authorization: Bearer root'",
                                     "/api/v1/db/person", "[" + Person(R"("name":"quick")") + "]");
  // The curl call gives up after 8 seconds, so a save that is held back fails here and does not
  // hang the test.
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(db_->Count(objects), before + 1);

  ASSERT_TRUE(send(std::string_view(slow).substr(firstPart)));
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection or an error occurs, since the answer may arrive
  // in several pieces.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  // A search from the end limited to position 0 tests whether the answer starts with this text.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(db_->Count(objects), before + 2);
}

TEST_P(DbEndpoints, ObjectsTheExpansionAddsNeedWrite) {
  const int64_t mine = New(plain_, "mine"), foreign = New(root_, "foreign");
  // The stored objects as the expansion would add them to a save: changed
  // because of another object.
  auto added = [&](const std::shared_ptr<user::User>& u, int64_t id) {
    // The check reads the user from the transaction's context, so each call builds one for the
    // user it is given.
    const global::Context c = server_->cacheContext(user::SessionWithUser(global::Context(), u));
    return database::ExecReadTX(c, [&](database::Tx& tx) -> std::string {
      // Loads the latest version whoever owns it: the plain user's call on root's object gets as
      // far as the write check, where an empty result would give "not found".
      object::LoadContext lc;
      lc.Values = true;
      lc.MaxDepth = 1;
      lc.Where = "table_api_id = 3 AND object_id = ? AND latest_version = true";
      lc.WhereArgs = {id};
      object::ObjectList list;
      object::Load(tx, list, lc);
      if (list.empty()) return "not found";
      // The object is marked with a pointer to its cause, so cause has to stay alive until the
      // check is done.
      object::Object cause;
      list[0]->SetAutoAdded(&cause);
      try {
        object::CheckAddedWrite(tx.Ctx(), list);
      } catch (const std::exception& e) {
        // A refusal names the missing right, giving "refused write"; any other exception shows its
        // own text, so it cannot pass for the expected one.
        const auto* refused = dynamic_cast<const verrors::ObjectInsufficientRightsError*>(&e);
        return refused != nullptr ? "refused " + refused->GetRight() : e.what();
      }
      return "ok";
    });
  };
  EXPECT_EQ(added(plain_, mine), "ok") << "the owner writes";
  EXPECT_EQ(added(plain_, foreign), "refused write");
  EXPECT_EQ(added(root_, foreign), "ok");
}

// The save checks its objects against the object types and tags as they
// are at the time of the request: a changed object type ACL counts at the
// next save, an unknown tag is refused with the store's text, and once it
// is stored (and the cache id raised, as every tag save does) it is found.
TEST_P(DbEndpoints, SaveSeesObjecttypesAndTagsAsTheyAreNow) {
  const std::string fresh = "[" + Person(R"("name":"p")") + "]";
  // The starting point: with the mask right alone the plain user may not create, so the success
  // after the grant is due to the grant.
  EXPECT_EQ(Curl("POST", "/api/v1/db/person", "plain", fresh).status, 403);
  GrantCreate();
  CurlAnswer granted = Curl("POST", "/api/v1/db/person", "plain", fresh);
  EXPECT_EQ(granted.status, 200) << granted.body;
  CurlAnswer revoke = Curl("POST", "/api/v1/objecttype", "root",
                           R"([{"_basetype": "objecttype", "objecttype": {"_id": 3,
        "_version": 4}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 2}},
        "rights": {"mask": {}}}]}])");
  // The post carried version 4, following the 3 of GrantCreate, and an ACL without "create". The
  // save after it has to fail again, although no cache id was raised by hand.
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  CurlAnswer revoked = Curl("POST", "/api/v1/db/person", "plain", fresh);
  EXPECT_EQ(revoked.status, 403) << revoked.body;
  EXPECT_EQ(revoked.Code(), "ObjectInsufficientRights") << revoked.body;

  // Books live in pools: one below the root, known to the next generation.
  db_->Exec(
      "INSERT INTO pool (id, id_parent, version, created_at, name, comment, custom_data, "
      "is_system_pool, owner_user_id, private_transitions, private_tags, private_acl) VALUES "
      "(8, NULL, 1, CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 1, FALSE, FALSE, FALSE), (9, 8, 1, "
      "CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 1, FALSE, FALSE, FALSE)");
  // The pools were inserted by SQL, so the caches have to be told before a book can be posted into
  // pool 9.
  systemconfig::IncCacheID();
  const std::string tagged =
      R"([{"_objecttype":"book","_mask":"standard","_tags":[{"_id":77}],"book":{"_pool":{"pool":{"_id":9}},"_version":1,"title":"t","available":true}}])";
  CurlAnswer unknown = Curl("POST", "/api/v1/db/book", "root", tagged);
  // The pool is known by now, so the tag is the one thing the save cannot find.
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_TRUE(
      unknown.BodyHas("ObjectApiList: Loading tags failed: TagList.Load: Not all tags "
                      "found in DB"))
      << unknown.body;
  InsertTag77();
  systemconfig::IncCacheID();
  CurlAnswer known = Curl("POST", "/api/v1/db/book", "root", tagged);
  EXPECT_EQ(known.status, 200) << known.body;
  // One link belongs to the successful save; the refused one must have left none.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object_tag WHERE tag_id = 77"), 1);
}

// A plugin record with the manifest's "callbacks" section.
std::shared_ptr<baseconfig::Plugin> PluginWith(const std::string& name, bool enabled,
                                               const std::string& dbPreSave) {
  // dbPreSave is the JSON text of an object with "Steps" and a "Callbacks" map of its own. A step
  // names its callback, which is looked up in that inner map, so a plugin is built here with or
  // without the declaration a test needs.
  auto p = std::make_shared<baseconfig::Plugin>();
  p->Name = name;
  p->Enabled = enabled;
  json::Decode(json::ParseStrict(R"({"Callbacks": {"DbPreSave": )" + dbPreSave + "}}"),
               p->Manifest);
  return p;
}

// The step loop: the steps whose filter matches, of enabled plugins, in
// order; the callbacks the steps name are not declared here, so nothing
// runs (the exchange with the exec server is tested end to end).
TEST_P(DbEndpoints, PluginPreSaveStepsRunInOrder) {
  // Plugin "a" mixes steps without a filter, with a matching one and with two that do not match,
  // an empty list of object types matching nothing. Plugin "b" declares its callback but is
  // disabled, so it must leave no trace in the log.
  const baseconfig::PluginList plugins{
      PluginWith("a", true, R"({"Steps": [
          {"Name": "all", "Callback": "up"},
          {"Name": "books", "Callback": "up", "Filter": {"Type": "objecttype",
           "Objecttypes": ["book"]}},
          {"Name": "persons", "Callback": "second", "Filter": {"Type": "objecttype",
           "Objecttypes": ["person"]}},
          {"Name": "never", "Callback": "up", "Filter": {"Type": "objecttype", "Objecttypes": []}},
          {"Name": "undeclared", "Callback": "missing"}],
        "Callbacks": {}})"),
      PluginWith("b", false, R"({"Steps": [{"Name": "off", "Callback": "up"}],
        "Callbacks": {"up": {}}})")};
  // Declared before the context because the logger inside writes to it and it has to outlive that
  // logger. The debug level makes sure that the lines about steps are written.
  std::ostringstream log;
  const global::Context ctx = plugins.Context(global::WithLog(
      server_->cacheContext(user::SessionWithUser(global::Context(), root_)),
      std::make_shared<logging::Logger>(logging::NewConsoleWriter(log), logging::Level::kDebug)));
  // A request built by hand, with a credential and a harmless entry both in the query and in the
  // headers, to show which of them a callback gets to see.
  http::Request req;
  req.Method = "POST";
  req.Path = "/api/v1/db/person";
  req.RawQuery = "access_token=s3cret&format=long";
  req.Host = "vyro.example.org";
  req.Headers.Add("Authorization", "Bearer s3cret");
  req.Headers.Add("X-Test", "1");

  // Calls the plugin step directly, without a save, so the outcome depends on the steps alone. The
  // object type name passed beside the list is what the filters are compared with.
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    object::ObjectApiList posted;
    object::ObjectApi api;
    api.UnmarshalJSON(Person(R"("name":"posted")"));
    posted.push_back(std::move(api));
    object::ObjectList list = posted.ApiToObject(tx, {});
    object::RunPluginPreSave(tx, &req, list, "person");
    EXPECT_EQ(list[0]->Mask()->Name, "person") << "the object keeps its mask";
  });
  // What a callback of this request is told: no credentials.
  const boost::json::object callbackInfo = baseconfig::NewCallbackInfo(ctx, &req, nullptr);
  const std::string info = json::Write(callbackInfo);
  EXPECT_EQ(info.find("s3cret"), std::string::npos) << "no credentials: " << info;
  EXPECT_TRUE(callbackInfo.contains("api_url")) << info;
  EXPECT_TRUE(callbackInfo.contains("config")) << info;
  // Of the two query parameters one is left: the format stays and the access token is dropped.
  EXPECT_EQ(callbackInfo.at("request").at("query").as_object().size(), 1u) << info;
  EXPECT_TRUE(callbackInfo.at("request").at("header").as_object().contains("X-Test")) << info;
  const std::string lines = log.str();
  // Each search starts where the previous text was found, so the lines have to appear in this
  // order. Skipped steps keep their number, which is why "persons" is step 2. A missing line
  // leaves the position as it is and the others are still checked.
  size_t at = 0;
  for (const char* want : {R"(Step #0: "all": Running callback "up")",
                           R"(SKIP Step #1: "books": Filter doesn't match)",
                           R"(Step #2: "persons": Running callback "second")",
                           R"(SKIP Step #3: "never": Filter doesn't match)",
                           R"(Step #4: "undeclared": Running callback "missing")"}) {
    const size_t found = lines.find(want, at);
    EXPECT_NE(found, std::string::npos) << want << "\n" << lines;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(lines.find("\"off\""), std::string::npos) << "a disabled plugin is not looked at";

  // A declared callback without commands fails the save; an unknown filter
  // type is a fault, which the transaction turns into "Panic: ...".
  struct Failure {
    std::string steps, want;
  } failures[] = {
      {R"({"Steps": [{"Name": "f", "Callback": "fails"}], "Callbacks": {"fails": {}}})",
       "RunCallback error: No commands in exec"},
      {R"({"Steps": [{"Name": "x", "Callback": "up", "Filter": {"Type": "bogus"}}],
         "Callbacks": {"up": {}}})",
       "Panic: Unknown filter type bogus"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.want);
    // The failing plugin is put into a context derived from the one above, so user, caches and log
    // are the same.
    const global::Context with =
        baseconfig::PluginList{PluginWith("c", true, f.steps)}.Context(ctx);
    try {
      database::ExecWriteTX(with, [&](database::Tx& tx) {
        object::ObjectList none;
        // No request and an empty list are enough, as both failures come from the steps themselves
        // and not from an object.
        object::RunPluginPreSave(tx, nullptr, none, "person");
      });
      // Reached when nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      const auto* record = dynamic_cast<const verrors::APIerror*>(&e);
      // The expected text may be the code of a typed error or a part of the exception's message,
      // depending on where the failure arises, so either counts.
      EXPECT_TRUE((record != nullptr && record->Code == f.want) ||
                  std::string(e.what()).find(f.want) != std::string::npos)
          << e.what();
    }
  }
}

// Runs every test of the fixture once per driver, with a database of that kind. The value is what
// GetParam returns, so a test that compares it with "postgres" depends on this spelling.
INSTANTIATE_TEST_SUITE_P(Drivers, DbEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::dbapi
