// The create and update information from outside: a real listener asked by
// curl, on a small model: book (1) is pool-bound with tags and the masks
// "standard" (preferred) and "short", person (3) has neither pools nor
// tags.
#include "server/dbinfoapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/datamodel/commit.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/object/model/object_api.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_save.h"
#include "api/pool/pool_store.h"
#include "api/user/session.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/dbapi/endpoints.h"

namespace vyro::dbinfoapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;

// Users root (1) and plain (2). Pools below "system:standard": p1 to p6. Tags 1 (enabled, default),
// 2 (enabled), 3 (disabled). The plain user may, for books: create and use "standard" in p1, create
// and use both masks in p2, which prefers "short", create without any mask in p3; read, write and
// unlink in p1, read and link in p2, read in p3, nothing in p4, read, unlink and both masks in p5,
// read, link and "standard" in p6; for persons create and use "person".
class DbInfoEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    // The object routes first, as in the program: "/db" is a prefix of
    // "/db_info".
    dbapi::RegisterDbRoutes(v1);
    RegisterDbInfoRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  // The steps build on each other: the model must be committed before masks can be looked up, the
  // users must exist before root saves pools, and the rights need the ids of both pools and masks.
  void SetUp() override {
    ApiBlackBox::SetUp();
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    // Loads the head again as the transaction above saved it and commits it; the mask lookups
    // below read the current model, not the head.
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
    });
    // The order matters: root is user 1 and plain is user 2, and those numbers are written out
    // below as the pool owner, the object owner and who_user_id in Right.
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    plain_ = AddUser("plain", 2);
    database::ExecWriteTX(user::SessionWithUser(global::Context(), root_),
                          [](database::Tx& tx) { pool::Save(tx, pool::NewSystemPools(1)); });
    // Looked up only now because the row comes from the system pools saved just above; it is the
    // parent of p1 to p6.
    standard_ = IdOf("system:standard");
    database::ExecWriteTX(user::SessionWithUser(global::Context(), root_), [&](database::Tx& tx) {
      pool::PoolList pools;
      for (const char* ref : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
        auto p = std::make_shared<pool::Pool>();
        p->Version = 1;
        p->Reference = ref;
        // The name differs from the reference on purpose of the checks: errors show "pool p3", not
        // "p3", which is why an expected message reads "pool pool p3".
        p->Name = loca::LocaValue{{"en-US", std::string("pool ") + ref}};
        p->IdParent = standard_;
        p->Owner = acl::Who::NewWhoFromId(1, std::nullopt);
        pools.push_back(std::move(p));
      }
      pool::Save(tx, pools);
    });
    // Filled in the same order as the names, so that P(n) finds the pool "pn" at index n - 1.
    for (const char* ref : {"p1", "p2", "p3", "p4", "p5", "p6"}) pools_.push_back(IdOf(ref));
    db_->Exec(setup::testing::TagRows({1, 2, 3}));
    // Sets the three rows apart by id: 1 and 2 are enabled, 3 is not, and only 1 is a default.
    db_->Exec("UPDATE tag SET enabled = (id < 3), is_default = (id = 1), sticky = FALSE");

    // Taken after the commit, so that the masks of the new model are found; their ids are read
    // here because the expected answers and the rights both contain them.
    const global::Context c = server_->cacheContext(global::Context());
    const datamodel::Datamodel& dm = c.Get(datamodel::kCurrentKey);
    standardMask_ = dm.MaskByName("book", "standard")->ApiId;
    shortMask_ = dm.MaskByName("book", "short")->ApiId;
    personMask_ = dm.MaskByName("person", "person")->ApiId;
    // Members of a "mask_ids" object, without its braces: the key is the object type id as text,
    // the value the list of mask ids. With mask id 7 this gives "1": [7].
    const std::string book = "\"1\": [" + std::to_string(standardMask_) + "]";
    const std::string both =
        "\"1\": [" + std::to_string(standardMask_) + ", " + std::to_string(shortMask_) + "]";
    // No "link" here: a book already in p1 may stay there, but p1 is no target for books from
    // other pools. It is the only pool with "write".
    Right("pool_id", P(1),
          R"({"create": {"objecttype_ids": [1]}, "read": {"objecttype_ids": [1]},
              "write": {"objecttype_ids": [1]}, "unlink": {"objecttype_ids": [1]},
              "mask": {"mask_ids": {)" +
              book + "}}}");
    Right("pool_id", P(2),
          R"({"create": {"objecttype_ids": [1]}, "read": {"objecttype_ids": [1]},
              "link": {"objecttype_ids": [1]}, "mask": {"mask_ids": {)" +
              both + "}}}");
    // Create without a mask: p3 therefore appears in the "pool_ids" of the create answer, yet
    // asking for p3 itself ends in NoMasksForCreate.
    Right("pool_id", P(3),
          R"({"create": {"objecttype_ids": [1]}, "read": {"objecttype_ids": [1]}})");
    // No "create", so p5 and p6 stay out of the plain user's "pool_ids" and matter only for
    // updates.
    Right("pool_id", P(5),
          R"({"read": {"objecttype_ids": [1]}, "unlink": {"objecttype_ids": [1]},
              "mask": {"mask_ids": {)" +
              both + "}}}");
    Right("pool_id", P(6),
          R"({"read": {"objecttype_ids": [1]}, "link": {"objecttype_ids": [1]},
              "mask": {"mask_ids": {)" +
              book + "}}}");
    // Persons have no pool to carry the rights, so the row targets the object type itself.
    Right("objecttype_id", 3,
          R"({"create": {}, "read": {}, "mask": {"mask_ids": {"3": [)" +
              std::to_string(personMask_) + "]}}}");
    // Makes "short" the preferred mask of p2, which puts it before "standard" in the answers that
    // name p2 as the pool.
    db_->Exec(
        "INSERT INTO pool_standard_mask (pool_id, objecttype_id, mask_api_id, position) "
        "VALUES (" +
        std::to_string(P(2)) + ", 1, " + std::to_string(shortMask_) + ", 0)");
    // Must follow the last row written by plain SQL, since the server works from cached data. A
    // test that adds such rows later has to call it again, as the mask filter test does.
    systemconfig::IncCacheID();
  }

  int64_t IdOf(const std::string& ref) {
    // Count serves here to read a single number, the id, rather than to count rows.
    return db_->Count("SELECT id FROM pool WHERE reference = ?", {ref});
  }
  // Takes the number in the pool's name, from 1 to 6: P(1) is pools_[0]. P(0) or P(7) throws
  // std::out_of_range instead of giving a wrong id.
  int64_t P(int n) const { return pools_.at(static_cast<size_t>(n - 1)); }
  // An ACL row of the plain user on the target.
  void Right(const std::string& target, int64_t id, const std::string& rights) {
    // The target is a column name, "pool_id" or "objecttype_id", and is pasted into the statement,
    // as a column can't be bound as a value.
    global::G().DB->Exec(rowsmith::Context{},
                         "INSERT INTO \"right\" (id, created_at, position, " + target +
                             ", sticky, active, rights, who_user_id) VALUES (?, "
                             "CURRENT_TIMESTAMP, ?, ?, FALSE, TRUE, ?, 2)",
                         {++rightId_, rightId_, id, json::Write(json::ParseStrict(rights))});
  }
  // A book saved by root in the pool with the tags; its object id.
  int64_t Book(int64_t pool, const std::string& tags = "[]") {
    // The pool goes in as a bare member, without braces around it, because Save places it behind
    // "_version" inside the book's own object.
    return Save("book", "standard", tags,
                R"("_pool":{"pool":{"_id":)" + std::to_string(pool) + "}}");
  }
  int64_t Save(const std::string& type, const std::string& mask, const std::string& tags,
               const std::string& level) {
    // The context is built for each save, with root as the session user, so the objects are stored
    // whatever the plain user may do.
    const global::Context c =
        server_->cacheContext(user::SessionWithUser(global::Context(), root_));
    return database::ExecWriteTX(c, [&](database::Tx& tx) {
      object::ObjectApi api;
      // Puts the posted JSON together. Save("person", "person", "[]", "") yields
      // {"_objecttype":"person","_mask":"person","_tags":[],"person":{"_version":1}}; a level that
      // isn't empty follows the version after a comma, so it must not begin with one itself.
      api.UnmarshalJSON(R"({"_objecttype":")" + type + R"(","_mask":")" + mask + R"(","_tags":)" +
                        tags + R"(,")" + type + R"(":{"_version":1)" +
                        (level.empty() ? "" : "," + level) + "}}");
      object::ObjectApiList posted;
      posted.push_back(std::move(api));
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = 1;
      for (const auto& o : list) {
        // Fills in root only where the expansion left no owner; the objects filled this way share
        // one Who.
        if (o->Owner == nullptr) o->Owner = owner;
      }
      object::Save(tx, list, {});
      // Read after the save, and from the first entry, which stands for the one object posted.
      return list[0]->ObjectId;
    });
  }

  // The token is the user's login name in these tests; an empty one asks without a user and gets
  // 401.
  CurlAnswer Ask(const std::string& what, const std::string& token, const std::string& body) {
    return Curl("POST", "/api/v1/db_info/" + what, token, body);
  }
  // An entry of "_available_masks" as the server writes it. The all-fields mask has no "_id", so
  // the tests spell that one out.
  std::string Mask(int64_t id, const std::string& name) const {
    return R"({"_id":)" + std::to_string(id) + R"(,"name":")" + name + "\"}";
  }

  std::shared_ptr<user::User> root_, plain_;
  // The ids below come from the database during SetUp, which is why expected answers are put
  // together from them and not written as fixed numbers.
  int64_t standard_ = 0;
  std::vector<int64_t> pools_;
  int64_t standardMask_ = 0, shortMask_ = 0, personMask_ = 0;
  // The last id given to a row of "right"; Right raises it before use.
  int64_t rightId_ = 0;
};

// Asks "create" with one table of cases. Rows can be added or moved freely, since the endpoint
// changes nothing and each request stands alone.
TEST_P(DbInfoEndpoints, CreateInformation) {
  // The plain user holds "create" in exactly these three pools. They are listed in full even when
  // the request names one pool: "pool_id" narrows the masks and adds the tags, not the pool list.
  const std::string p1 = std::to_string(P(1)), p2 = std::to_string(P(2)), p3 = std::to_string(P(3));
  const std::string standard = Mask(standardMask_, "standard"), shortM = Mask(shortMask_, "short"),
                    person = Mask(personMask_, "person");
  const std::string allFields = R"({"name":"_all_fields"})";
  // Tag 3 is missing because it is disabled, and "is_default" is written only where it is true.
  // Tags sent in a request are checked but don't change this list.
  const std::string tags12 = R"([{"_id":1,"is_default":true},{"_id":2}])";
  struct Case {
    std::string what, token, body;
    int status;
    std::string want;  // the answer, or a text of the error
  } cases[] = {
      // Every object type the user may create objects of; pool-bound ones
      // with their pools.
      {"all types", "plain", "{}", 200,
       R"({"_available_objecttypes":[{"_id":1,"name":"book","pool_ids":[)" + p1 + "," + p2 + "," +
           p3 + R"(]},{"_id":3,"name":"person"}]})"},
      {"a pool-bound type without pool", "plain", R"({"objecttype": "book"})", 200,
       R"({"_available_objecttypes":[{"_id":1,"name":"book","pool_ids":[)" + p1 + "," + p2 + "," +
           p3 + "]}]}"},
      {"in a pool", "plain", R"({"objecttype": "book", "pool_id": )" + p1 + "}", 200,
       R"({"_available_objecttypes":[{"_id":1,"name":"book","pool_ids":[)" + p1 + "," + p2 + "," +
           p3 + R"(]}],"_available_masks":[)" + standard + R"(],"_available_tags":)" + tags12 +
           "}"},
      // The pool prefers "short".
      {"in a pool with preferences", "plain", R"({"objecttype": "book", "pool_id": )" + p2 + "}",
       200,
       R"({"_available_objecttypes":[{"_id":1,"name":"book","pool_ids":[)" + p1 + "," + p2 + "," +
           p3 + R"(]}],"_available_masks":[)" + shortM + "," + standard +
           R"(],"_available_tags":)" + tags12 + "}"},
      {"a type without pools", "plain", R"({"objecttype": "person", "tag_ids": [77]})", 200,
       R"({"_available_objecttypes":[{"_id":3,"name":"person"}],"_available_masks":[)" + person +
           "]}"},
      {"root", "root", R"({"objecttype": "book", "pool_id": )" + p1 + "}", 200,
       R"({"_available_objecttypes":[{"_id":1,"name":"book","pool_ids":[)" +
           std::to_string(standard_) + "," + p1 + "," + p2 + "," + p3 + "," + std::to_string(P(4)) +
           "," + std::to_string(P(5)) + "," + std::to_string(P(6)) + R"(]}],"_available_masks":[)" +
           standard + "," + shortM + "," + allFields + R"(],"_available_tags":)" + tags12 + "}"},
      {"tags sent", "plain", R"({"objecttype": "book", "pool_id": )" + p1 + R"(, "tag_ids": [2]})",
       200,
       R"({"_available_objecttypes":[{"_id":1,"name":"book","pool_ids":[)" + p1 + "," + p2 + "," +
           p3 + R"(]}],"_available_masks":[)" + standard + R"(],"_available_tags":)" + tags12 +
           "}"},
      {"tags null", "plain", R"({"objecttype": "book", "pool_id": )" + p1 + R"(, "tag_ids": null})",
       200,
       R"({"_available_objecttypes":[{"_id":1,"name":"book","pool_ids":[)" + p1 + "," + p2 + "," +
           p3 + R"(]}],"_available_masks":[)" + standard + R"(],"_available_tags":)" + tags12 +
           "}"},
      {"no mask in the pool", "plain", R"({"objecttype": "book", "pool_id": )" + p3 + "}", 400,
       "No masks for create in objecttype book and pool pool p3  [NoMasksForCreate]"},
      {"no mask for the type", "plain", R"({"objecttype": "place"})", 400,
       "No masks for create in objecttype place [NoMasksForCreate]"},
      {"a disabled tag", "plain",
       R"({"objecttype": "book", "pool_id": )" + p1 + R"(, "tag_ids": [3]})", 400,
       "Tag 3 not enabled"},
      {"an unknown tag", "plain",
       R"({"objecttype": "book", "pool_id": )" + p1 + R"(, "tag_ids": [2, 99]})", 400,
       "Tag 99 not found"},
      {"tags without pool", "plain", R"({"objecttype": "book", "tag_ids": [1]})", 400,
       "Tag 1 not found"},
      {"a pool for every type", "plain", R"({"pool_id": )" + p1 + "}", 400,
       R"(Objecttype \"person\" has no pool)"},
      {"a pool for a type without pools", "plain",
       R"({"objecttype": "person", "pool_id": )" + p1 + "}", 400,
       R"(Objecttype \"person\" has no pool)"},
      {"a negative pool", "plain", R"({"objecttype": "book", "pool_id": -4})", 400,
       "Pool -4 not found"},
      {"the root pool", "plain", R"({"objecttype": "book", "pool_id": 1})", 400,
       "Pool 1 not found"},
      {"an unknown type", "plain", R"({"objecttype": "film"})", 400, "ObjecttypeNotFound"},
      {"no object", "plain", "[]", 400, "Unable to decode body"},
      {"null", "plain", "null", 400, "Unable to decode body"},
      {"a wrong field", "plain", R"({"pool_id": "x"})", 400, "Unable to decode body"},
      {"no user", "", "{}", 401, "AuthSessRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurlAnswer a = Ask("create", c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      // Compared as parsed JSON: the order of members in an object is free, but the order of an
      // array counts, and so the order of the masks is tested as well.
      EXPECT_EQ(a.Json(), json::ParseStrict(c.want)) << a.body;
    } else {
      // Searches the raw body, where quotes inside a message are escaped; expected texts with
      // quotes therefore carry the backslashes.
      EXPECT_TRUE(a.BodyHas(c.want)) << a.body;
    }
  }
}

TEST_P(DbInfoEndpoints, MaskFiltersAndTheTemplatesOfErrors) {
  // A mask filter on "short" takes it out of every list.
  db_->Exec(
      "INSERT INTO objecttype_tagfilter (objecttype_id, mask_api_id, tag_id, type_any, "
      "type_all, type_not) VALUES (1, " +
      std::to_string(shortMask_) + ", 1, TRUE, FALSE, FALSE)");
  // The filter row was written after SetUp had finished, so the cached data has to be renewed
  // before the first request.
  systemconfig::IncCacheID();
  CurlAnswer a =
      Ask("create", "root", R"({"objecttype": "book", "pool_id": )" + std::to_string(P(2)) + "}");
  // Stops the test here on a failure, as the lookup of "_available_masks" below needs the body of
  // a good answer.
  ASSERT_EQ(a.status, 200) << a.body;
  // Root would otherwise get "short" as well, and in p2 it is the preferred mask; with the filter,
  // "standard" moves to the front and the all-fields mask follows it.
  EXPECT_EQ(
      a.Json().at("_available_masks"),
      json::ParseStrict("[" + Mask(standardMask_, "standard") + R"(,{"name":"_all_fields"}])"))
      << a.body;
  CurlAnswer none =
      Ask("create", "plain", R"({"objecttype": "book", "pool_id": )" + std::to_string(P(3)) + "}");
  EXPECT_EQ(none.Code(), "NoMasksForCreate") << none.body;
  // The parameters are what a client fills its own message templates with, so they are checked
  // apart from the finished text; the pool is given by its display name.
  EXPECT_EQ(none.Json().at("parameters").at("pool"), "pool p3") << none.body;
  EXPECT_EQ(none.Json().at("parameters").at("objecttype"), "book") << none.body;
  CurlAnswer disabled =
      Ask("create", "plain",
          R"({"objecttype": "book", "pool_id": )" + std::to_string(P(1)) + R"(, "tag_ids": [3]})");
  // A JSON number, not the text "3".
  EXPECT_EQ(disabled.Json().at("parameters").at("tagid"), 3) << disabled.body;
}

// Asks "update" for books in pools with different rights of the plain user. The answer covers what
// holds for all the objects together, so the cases mix books to see masks, pools and rights
// shrink.
TEST_P(DbInfoEndpoints, UpdateInformation) {
  // One book for each situation: a and b in p1 with read, write and unlink, c in p4 with no right
  // at all, d in p2 without unlink, e in p5 with unlink but without link. Only a has a tag.
  const int64_t a = Book(P(1), R"([{"_id": 1}])"), b = Book(P(1)), c = Book(P(4)), d = Book(P(2)),
                e = Book(P(5));
  const int64_t person = Save("person", "person", "[]", "");
  // Writes ids as a JSON array: 4 and 7 become [4,7], an empty list becomes []. The right side is
  // worked out before it is appended, so the test for empty sees the text so far.
  auto ids = [](std::initializer_list<int64_t> l) {
    std::string out;
    for (int64_t id : l) out += (out.empty() ? "" : ",") + std::to_string(id);
    return "[" + out + "]";
  };
  // Takes the pool numbers 1 to 6, not ids, and maps them with P, so {1, 2, 6} stands for the ids
  // of p1, p2 and p6.
  auto pools = [this](std::initializer_list<int> l) {
    std::string out;
    for (int n : l) out += (out.empty() ? "" : ",") + std::to_string(P(n));
    return "[" + out + "]";
  };
  // The extra members go before "object_ids" and must therefore end with a comma, or be empty.
  auto ask = [&ids](const std::string& extra, std::initializer_list<int64_t> objects) {
    return R"({"objecttype": "book", )" + extra + R"("object_ids": )" + ids(objects) + "}";
  };
  const std::string standard = Mask(standardMask_, "standard"), shortM = Mask(shortMask_, "short");
  // Unlike the tags of "create", these carry no "is_default", although tag 1 is a default tag.
  const std::string tags = R"("_available_tags":[{"_id":1},{"_id":2}])";
  // How the rows combine: book a may be in p1, p2 or p6 and book d only in p2, so both together
  // leave p2. With p2 as the target, book a loses "write", which p2 doesn't grant, but keeps
  // "unlink" from p1, the pool it leaves.
  struct Case {
    std::string what, token, body;
    int status;
    // The whole answer for status 200, else a part of the error body. Empty means that only the
    // status is compared; the root row uses this, and its answer is looked at after the loop.
    std::string want;
  } cases[] = {
      // Unlink in p1 and link in p2 and p6: those pools; the masks of all.
      {"two books in p1", "plain", ask("", {a, b}), 200,
       R"({"_available_masks":[)" + standard + "]," + tags + R"(,"_available_pools":)" +
           pools({1, 2, 6}) + R"(,"_generated_rights":{"read":{},"write":{},"unlink":{}}})"},
      // The common rights only, and nothing else when "read" is not held
      // on all of them.
      {"one unreadable", "plain", ask("", {a, c}), 200,
       R"({"_available_masks":[],"_available_tags":[],"_available_pools":[],"_generated_rights":{}})"},
      // No unlink in p2: the common current pool at most. Without a target
      // pool the object type's preference orders the masks.
      {"without unlink", "plain", ask("", {d}), 200,
       R"({"_available_masks":[)" + standard + "," + shortM + "]," + tags +
           R"(,"_available_pools":)" + pools({2}) + R"(,"_generated_rights":{"read":{}}})"},
      // The masks of all candidate pools of each object, then of all
      // objects.
      {"pools differ", "plain", ask("", {a, d}), 200,
       R"({"_available_masks":[)" + standard + "]," + tags + R"(,"_available_pools":)" +
           pools({2}) + R"(,"_generated_rights":{"read":{}}})"},
      // A pool the objects cannot be linked to: no mask.
      {"a target pool without link", "plain",
       ask(R"("pool_id": )" + std::to_string(P(3)) + ", ", {a}), 200,
       R"({"_available_masks":[],)" + tags + R"(,"_available_pools":)" + pools({1, 2, 6}) +
           R"(,"_generated_rights":{"read":{},"unlink":{}}})"},
      {"the linkable target", "plain",
       ask(R"("pool_id": )" + std::to_string(P(2)) + R"(, "tag_ids": [2], )", {a}), 200,
       R"({"_available_masks":[)" + shortM + "," + standard + "]," + tags +
           R"(,"_available_pools":)" + pools({1, 2, 6}) +
           R"(,"_generated_rights":{"read":{},"unlink":{}}})"},
      // Only the target's masks count, not those of the pool the object
      // leaves.
      {"a target with fewer masks", "plain",
       ask(R"("pool_id": )" + std::to_string(P(6)) + ", ", {e}), 200,
       R"({"_available_masks":[)" + standard + "]," + tags + R"(,"_available_pools":)" +
           pools({2, 5, 6}) + R"(,"_generated_rights":{"read":{},"unlink":{}}})"},
      {"root", "root", ask("", {a}), 200, ""},
      // No pools, no "unlink".
      {"a type without pools", "plain",
       R"({"objecttype": "person", "object_ids": )" + ids({person}) + "}", 200,
       R"({"_available_masks":[)" + Mask(personMask_, "person") +
           R"(],"_generated_rights":{"read":{}}})"},
      {"a pool for a type without pools", "plain",
       R"({"objecttype": "person", "pool_id": )" + std::to_string(P(1)) + R"(, "object_ids": )" +
           ids({person}) + "}",
       400, R"(Objecttype \"person\" has no pool)"},
      {"no objects", "plain", R"({"objecttype": "book"})", 400,
       "CompileUpdate: Need objecttype and object_ids."},
      {"no type", "plain", R"({"object_ids": [1]})", 400,
       "CompileUpdate: Need objecttype and object_ids."},
      {"an unknown type", "plain", R"({"objecttype": "film", "object_ids": [1]})", 400,
       "ObjecttypeNotFound"},
      {"an unknown object", "plain", R"({"objecttype": "book", "object_ids": [999]})", 400, "999"},
      {"an unknown tag", "plain", ask(R"("tag_ids": [0], )", {a}), 400, "Tag 0 not found"},
      {"a negative pool", "plain", ask(R"("pool_id": -2, )", {a}), 400, "Pool -2 not found"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    CurlAnswer got = Ask("update", cs.token, cs.body);
    EXPECT_EQ(got.status, cs.status) << got.body;
    if (cs.status != 200) {
      // An empty text must not get this far among the error rows, since any body would contain it.
      EXPECT_TRUE(got.BodyHas(cs.want)) << got.body;
    } else if (!cs.want.empty()) {
      EXPECT_EQ(got.Json(), json::ParseStrict(cs.want)) << got.body;
    }
  }
  // Root: every non-root pool and every mask, the all-fields mask among
  // them after the preferred one.
  CurlAnswer root = Ask("update", "root", ask("", {a}));
  // A failure ends the test at this point, because the checks below reach into members that an
  // error body doesn't have.
  ASSERT_EQ(root.status, 200) << root.body;
  const boost::json::array& masks = root.Json().at("_available_masks").as_array();
  // The three are "standard", "short" and the all-fields mask. The size is asserted before the
  // first entry is read by index.
  ASSERT_EQ(masks.size(), 3u) << root.body;
  EXPECT_EQ(masks[0], json::ParseStrict(standard)) << root.body;
  // Checks only that the mask is there, not its place behind the preferred one.
  EXPECT_TRUE(root.BodyHas(R"({"name":"_all_fields"})")) << root.body;
  // "system:standard", "system:none" and p1 to p6.
  EXPECT_EQ(root.Json().at("_available_pools").as_array().size(), 8u) << root.body;
  // Only the presence of "unlink" is tested, so further rights of root don't break this.
  EXPECT_TRUE(root.Json().at("_generated_rights").as_object().contains("unlink")) << root.body;
}

// Runs each test once per database, and SetUp builds the whole model again every time, so ids and
// rows never carry over from one test to the next.
INSTANTIATE_TEST_SUITE_P(Drivers, DbInfoEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::dbinfoapi
