/*
 * Converts posted JSON into transition lists, writes them through real write transactions and
 * compares what comes back as JSON text, hashes, row counts and error messages. The
 * TransitionStoreTest cases run once per database driver, on a database that SetUp fills with the
 * user, group and tags the posted texts refer to. Replace takes the path of the global set,
 * SavePoolTransitions that of a pool's own list, and Load reads either back in a read transaction.
 * The plain TEST cases cover conversion and the cache-load record and set up no database.
 */
#include "api/transition/transition.h"

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/transition/cache_load.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::transition {
namespace {

using database::testing::TestDB;
using global::Context;

// Both steps are strict, so a slip in a test's JSON should fail here and not pass as a default
// value.
TransitionApiList PostedTransitions(std::string_view text) {
  TransitionApiList list;
  json::Decode(json::ParseStrict(text), list, json::kStrict);
  return list;
}

// A context whose base configuration knows the webhook "hook".
Context WithTransitionWebhook(const Context& ctx) {
  // The map key is what a posted webhook's "name" is checked against: "hook" converts in this
  // context, while "other" is refused in ConversionRefusals.
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->TransitionWebhooks["hook"] = baseconfig::Webhook{"hook", "http://127.0.0.1:1/", "", 0};
  return ctx.With(baseconfig::kBaseConfigKey, bc);
}

class TransitionStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Order matters: the group row names user 1 as its owner, so the user is inserted first. User
    // 1, group 7 and tags 11 to 13 are the ids that kFull uses as principals and in its filters.
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1}));
    db_->Exec(
        "INSERT INTO \"group\" (id, version, created_at, owner_user_id) VALUES (7, 1, "
        "CURRENT_TIMESTAMP, 1)");
    db_->Exec(setup::testing::TagRows({11, 12, 13}));
  }

  // Converts and replaces the global set in one write transaction, as the
  // transitions endpoint does; answers the saved list's JSON.
  std::string Replace(std::string_view text) {
    // Parsed before the transaction opens, so malformed text fails without touching the database.
    // The context must carry the webhook configuration, because ApiToObject checks webhook names
    // against it. After Update the records hold their new ids, so the returned JSON can be
    // compared with a later load. A throw inside the lambda undoes the whole replacement.
    const TransitionApiList posted = PostedTransitions(text);
    return database::ExecWriteTX(WithTransitionWebhook(Context()), [&](database::Tx& tx) {
      TransitionList list = ApiToObject(tx, posted);
      list.Update(tx);
      return json::Write(json::Encode(list.ObjectToApi()));
    });
  }
  // The records are shared pointers filled inside the transaction, so the returned list stays
  // usable after it ends. An empty condition selects global and pool transitions alike.
  TransitionList Load(std::string_view condition = kGlobalCondition) {
    return database::ExecReadTX(
        Context(), [&](database::Tx& tx) { return LoadTransitionsWhere(tx, condition); });
  }
  std::string LoadedJson(std::string_view condition = kGlobalCondition) {
    return json::Write(json::Encode(Load(condition).ObjectToApi()));
  }
  // Saves a pool's own list, as the pool save does.
  void SavePoolTransitions(int64_t poolId, std::string_view text) {
    // Conversion leaves PoolId empty, so it must be set before Save, or the rows would be stored
    // as global ones. Save is used and not Update, which would delete the stored global
    // transitions that this list lacks. ApiToObjectSimple does not look posted ids up, so an
    // unknown id gets as far as Save.
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      TransitionList list = ApiToObjectSimple(tx.Ctx(), PostedTransitions(text), LoadContext{});
      for (const auto& t : list) t->PoolId = poolId;
      list.Save(tx);
    });
  }

  std::unique_ptr<TestDB> db_;
};

// Input that differs on purpose from its stored form: UPDATE is given twice, the before filter has
// no "changed", the set_tags info has a surplus "extra", and the webhook has no callback. The
// second transition gives only type and operations, so that the defaults show.
constexpr std::string_view kFull = R"([{
  "type": "reject", "operations": ["UPDATE", "INSERT", "UPDATE"], "comment": "c",
  "confirm": {"de-DE": "Sicher?"}, "sticky": true, "objecttype_ids": [3, 4],
  "tagfilter:before": {"any": [11], "all": [], "not": [12]},
  "tagfilter:after": {"any": [], "all": [11], "not": [], "changed": [13]},
  "who": [{"_basetype": "group", "group": {"_id": 7}}, {"_basetype": "user", "user": {"_id": 1}}],
  "actions": [
    {"type": "webhook", "info": {"name": "hook"}},
    {"type": "set_tags", "info": {"tags": [{"_id": 11, "set": true}], "extra": 1}},
    {"type": "email", "info": {"subject": {"en-US": "S"}, "message": {"en-US": "M"},
     "recipients": [{"_basetype": "user", "user": {"_id": 1}}]}}]
}, {"type": "process", "operations": ["DELETE"]}])";

TEST_P(TransitionStoreTest, SavesLoadsAndHashes) {
  // Read before the save and again after Replace has returned, because the increment takes effect
  // only after the commit.
  const int64_t cacheBefore = systemconfig::GetCacheID(Context());
  const std::string saved = Replace(kFull);
  EXPECT_GT(systemconfig::GetCacheID(Context()), cacheBefore);

  const TransitionList loaded = Load();
  ASSERT_EQ(loaded.size(), 2u);
  const std::string id0 = std::to_string(loaded[0]->Id);
  const std::string id1 = std::to_string(loaded[1]->Id);
  // The normal form of kFull. Three posted operations become two, since they are stored as flags;
  // "extra" is gone; the callback and "batchable" are filled in. The filled before filter shows an
  // empty "changed" but the empty one has no such key. The comparison is of text, so key order
  // counts too.
  const std::string want =
      R"([{"_id":)" + id0 +
      R"(,"type":"reject","operations":["UPDATE","INSERT"],"comment":"c",)"
      R"("confirm":{"de-DE":"Sicher?"},"sticky":true,"objecttype_ids":[3,4],)"
      R"("tagfilter:before":{"any":[11],"all":[],"not":[12],"changed":[]},)"
      R"("tagfilter:after":{"any":[],"all":[11],"not":[],"changed":[13]},)"
      R"("actions":[{"type":"webhook","info":{"name":"hook","callback":"after_commit_async"}},)"
      R"({"type":"set_tags","info":{"tags":[{"_id":11,"set":true}]}},)"
      R"({"type":"email","info":{"subject":{"en-US":"S"},"message":{"en-US":"M"},)"
      R"("batchable":false,"recipients":[{"_basetype":"user","user":{"_id":1}}]}}],)"
      R"("who":[{"_basetype":"group","group":{"_id":7}},{"_basetype":"user","user":{"_id":1}}]},)"
      R"({"_id":)" +
      id1 +
      R"(,"type":"process","operations":["DELETE"],"comment":"","confirm":null,"sticky":false,)"
      R"("objecttype_ids":[],"tagfilter:before":{"any":[],"all":[],"not":[]},)"
      R"("tagfilter:after":{"any":[],"all":[],"not":[],"changed":[]},"actions":[],"who":[]}])";
  EXPECT_EQ(LoadedJson(), want);
  EXPECT_EQ(saved, want) << "the answer is the saved list";
  // The stored info is the runner's normal form.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition_action WHERE info LIKE "
                       "'%after_commit_async%'"),
            1);

  // The two lists come from separate loads and share no records, so equal hashes show that the
  // hash depends on content and on a stable row order, not on object identity.
  EXPECT_EQ(Load().Hash(), loaded.Hash()) << "stable across a reload";
  EXPECT_EQ(loaded.Hash().size(), 32u);
  // Saving again gives the actions new ids, which the hash sees.
  const int64_t actionId = loaded[0]->Actions[0]->Id;
  // The JSON carries transition ids but no action ids. The transitions are therefore updated in
  // place, while their dependent rows are deleted and inserted anew.
  Replace(LoadedJson());
  const TransitionList again = Load();
  EXPECT_NE(again[0]->Actions[0]->Id, actionId);
  EXPECT_EQ(again[0]->Id, loaded[0]->Id) << "updated in place";
  EXPECT_NE(again.Hash(), loaded.Hash());
  // Still the three actions of kFull, and below four tag-filter rows: 11 and 12 before, 11 and 13
  // after. Higher counts would mean that the second save had left old rows behind.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition_action"), 3);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition_tagfilter"), 4);

  // The same id twice fills both entries.
  TransitionList twice{std::make_shared<Transition>(), std::make_shared<Transition>()};
  // Two separate records share one stored row, so Load must neither fill just one of them nor take
  // the single row for a missing transition.
  twice[0]->Id = twice[1]->Id = loaded[0]->Id;
  database::ExecReadTX(Context(), [&](database::Tx& tx) { twice.Load(tx); });
  EXPECT_EQ(twice[1]->Type, "reject");
  EXPECT_EQ(twice[1]->WhoList.size(), 2u);
}

TEST_P(TransitionStoreTest, ReplacesOnlyTheGlobalSet) {
  SavePoolTransitions(5, R"([{"type": "resolve", "operations": ["INSERT"]},
                             {"type": "resolve", "operations": ["UPDATE"]}])");
  Replace(R"([{"type": "reject", "operations": ["UPDATE"]}])");
  EXPECT_EQ(Load().size(), 1u);
  const TransitionList pool = database::ExecReadTX(Context(), [](database::Tx& tx) {
    // The vector is one argument and stands for the whole IN list behind the single placeholder.
    return LoadTransitionsWhere(tx, "WHERE pool_id IN ?", {std::vector<int64_t>{5}});
  });
  ASSERT_EQ(pool.size(), 2u);

  // All transitions: the global one first, on both databases.
  const TransitionList all = Load("");
  ASSERT_EQ(all.size(), 3u);
  // SQLite sorts NULL first and PostgreSQL last in ascending order by default, so this holds on
  // both only because the load orders NULL explicitly.
  EXPECT_FALSE(all[0]->PoolId.has_value());
  EXPECT_EQ(all[1]->Position, 0);
  EXPECT_EQ(all[2]->Position, 1);

  // A posted global transition with a pool transition's id becomes global.
  Replace(R"([{"_id": )" + std::to_string(pool[1]->Id) + R"(, "type": "reject",
              "operations": ["DELETE"]}])");
  // Conversion yields a record without a pool, so saving it under the stored id clears pool_id. Of
  // three rows the old global one is deleted and none is added, which leaves two.
  const TransitionList global = Load();
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0]->Id, pool[1]->Id);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition"), 2) << "the old global one is gone";

  // An empty list is a valid replacement and deletes every global transition, including the one
  // that came from pool 5. The pool's other transition stays.
  Replace("[]");
  EXPECT_EQ(Load().size(), 0u);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition WHERE pool_id = 5"), 1);

  // The same unknown id fails at two places. The global path loads the posted ids during
  // conversion; the pool path has no such check and fails when the update matches no row.
  EXPECT_EQ(base::test::WhatOf(
                [&] { Replace(R"([{"_id": 999, "type": "reject", "operations": ["DELETE"]}])"); }),
            "TransitionApiList.ApiToObject: Error loading: TransitionList.Load: Not all "
            "Transitions found in DB.");
  EXPECT_EQ(base::test::WhatOf([&] {
              SavePoolTransitions(5,
                                  R"([{"_id": 999, "type": "reject", "operations": ["DELETE"]}])");
            }),
            "TransitionList.Update: Mismatched rows affected.");
}

TEST_P(TransitionStoreTest, TableChecksRefuseBadRows) {
  // The owner principal is neither one user nor one group.
  EXPECT_NE(
      base::test::WhatOf([&] {
        // Conversion accepts the owner principal, so the refusal comes from the database when the
        // principals are inserted. The transition row is already written by then, and the count of
        // 0 below shows that it is undone too.
        Replace(R"([{"type": "reject", "operations": ["UPDATE"], "who": [{"_owner": true}]}])");
      }).find("TransitionList.save: Insert whos failed"),
      std::string::npos);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition"), 0) << "rolled back";
  // Exactly one type flag per tag-filter row.
  EXPECT_NE(base::test::WhatOf([&] {
              // Sets both type_any and type_changed by direct SQL. The text searched for is the
              // constraint's name and must match the schema letter for letter.
              db_->Exec(
                  "INSERT INTO transition (id, position, op_update, op_delete, op_insert, sticky, "
                  "type) VALUES (1, 0, TRUE, FALSE, FALSE, FALSE, 'reject');"
                  "INSERT INTO transition_tagfilter (transition_before_id, tag_id, type_any, "
                  "type_all, type_not, type_changed) VALUES (1, 11, TRUE, FALSE, FALSE, TRUE)");
            }).find("transtion_tag_c1"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TransitionStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

// Uses ApiToObjectSimple, which takes a context and no transaction, so no database is needed. Type
// and operation names are case-sensitive: "Reject" and "update" are refused.
TEST(TransitionApiTest, ConversionRefusals) {
  struct Case {
    const char* posted;
    const char* error;
  } cases[] = {
      {R"({"type": "Reject", "operations": ["UPDATE"]})", R"(Unknown transition type "Reject")"},
      {R"({"type": "reject", "operations": []})", "No operation given in Transition."},
      {R"({"type": "reject", "operations": ["update"]})", R"(Unknown operation: "update")"},
      {R"({"type": "reject", "operations": ["UPDATE"], "tagfilter:after": {"any": [1, 1]}})",
       "Tagfilter cannot contain a tag id twice: 1"},
      {R"({"type": "reject", "operations": ["UPDATE"], "who": [{"_basetype": "User"}]})",
       "Who.ApiToObject: _basetype must be"},
      {R"({"type": "reject", "operations": ["UPDATE"], "actions": [{"type": "webhook",
          "info": {"name": "hook", "callback": "after_commit"}}]})",
       R"(Unknown webhook callback "after_commit". Supported are "pre_save", "after_commit_async")"},
      {R"({"type": "reject", "operations": ["UPDATE"], "actions": [{"type": "webhook",
          "info": {"name": "other"}}]})",
       R"(Unknown Webhook in base config: "other")"},
      {R"({"type": "reject", "operations": ["UPDATE"], "actions": [{"type": "mail",
          "info": {}}]})",
       R"(TransactionActionPlugin: Wrong format for plugin callback "mail")"},
      {R"({"type": "reject", "operations": ["UPDATE"], "actions": [{"type": "gone:on_save",
          "info": {}}]})",
       R"(plugin not found: "gone:on_save". expected plugin: "gone")"},
      {R"({"type": "reject", "operations": ["UPDATE"], "actions": [{"type": "set_tags",
          "info": {"tags": "x"}}]})",
       "NewTransitionActionSetTags failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted);
    const std::string error = base::test::WhatOf([&] {
      ApiToObjectSimple(WithTransitionWebhook(Context()),
                        PostedTransitions("[" + std::string(c.posted) + "]"), LoadContext{});
    });
    // The list conversion's prefix must stand at the very start, while the cause may follow
    // anywhere after it, since inner conversions can add text of their own.
    EXPECT_EQ(error.rfind("TransitionApiList.ApiToObject: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }

  // Skipping invalid actions keeps the transition.
  TransitionList kept = ApiToObjectSimple(
      Context(), PostedTransitions(R"([{"type": "reject", "operations": ["UPDATE"], "actions": [
        {"type": "mail", "info": {}}, {"type": "set_tags", "info": {"tags": []}}]}])"),
      LoadContext{.SkipInvalidAction = true});
  ASSERT_EQ(kept.size(), 1u);
  // Of the two posted actions "mail" is dropped and "set_tags" stays, even with an empty tag list.
  ASSERT_EQ(kept[0]->Actions.size(), 1u);
  EXPECT_EQ(kept[0]->Actions[0]->Type, "set_tags");
}

// An empty context has no base configuration, so the name cannot be looked up and is accepted as
// posted. The callback default is still filled in.
TEST(TransitionApiTest, WebhookWithoutBaseConfigIsNotChecked) {
  TransitionActionApi api{"webhook", json::ParseStrict(R"({"name": "anything"})")};
  auto action = api.ApiToObject(Context());
  EXPECT_EQ(json::Write(json::Encode(ObjectToApi(*action))),
            R"({"type":"webhook","info":{"name":"anything","callback":"after_commit_async"}})");
}

// The row is inserted by SQL because conversion would refuse the unknown plugin. Loading a list
// tolerates such an action, so one lost plugin does not block the other transitions; loading the
// action by its id throws.
TEST_P(TransitionStoreTest, StoredActionThatNoLongerBuilds) {
  Replace(R"([{"type": "reject", "operations": ["UPDATE"]}])");
  const int64_t id = Load()[0]->Id;
  // A plugin action whose plugin has gone since it was stored.
  db_->Exec("INSERT INTO transition_action (transition_id, position, type, info) VALUES (" +
            std::to_string(id) + ", 0, 'gone:on_save', '{\"a\": 1}')");
  const TransitionList loaded = Load();
  ASSERT_EQ(loaded[0]->Actions.size(), 1u);
  // The runner is an empty object and not a null pointer, so code that walks loaded actions tests
  // Empty(). The JSON then shows a null info in place of the stored one.
  ASSERT_NE(loaded[0]->Actions[0]->Runner, nullptr);
  EXPECT_TRUE(loaded[0]->Actions[0]->Runner->Empty());
  EXPECT_EQ(json::Write(json::Encode(loaded[0]->ObjectToApi().Actions)),
            R"([{"type":"gone:on_save","info":null}])");
  const int64_t actionId = loaded[0]->Actions[0]->Id;
  const std::string error = base::test::WhatOf([&] {
    database::ExecReadTX(Context(),
                         [&](database::Tx& tx) { LoadTransitionActionByID(tx, actionId); });
  });
  EXPECT_EQ(error.rfind("transition action runner load: TransitionAction.InitRunner: ", 0), 0u)
      << error;
  // The table holds a single action, so an id 100 higher has no row. The message differs from the
  // one for a runner that cannot be built, which keeps the two failures apart.
  EXPECT_EQ(base::test::WhatOf([&] {
              database::ExecReadTX(Context(), [&](database::Tx& tx) {
                LoadTransitionActionByID(tx, actionId + 100);
              });
            }).rfind("transition " + std::to_string(actionId + 100) + " action load: ", 0),
            0u);
}

// Checks only the record's name and failure message; the load itself is not run.
TEST(TransitionCacheTest, GlobalTransitionsLoad) {
  const global::CacheLoad l = TransitionsCacheLoad();
  EXPECT_EQ(l.name, "transitions");
  EXPECT_EQ(l.failureMessage, "Loading Transition failed");
}

}  // namespace
}  // namespace vyro::transition
