/*
 * Runs the transition hooks end to end against a real database and a loopback HTTP server. The
 * fixture puts webhooks, tags, a plugin and a session into one context, and Actions builds a list
 * of actions that all share a single note object. The tests then judge a hook by its traces: the
 * requests the receiver recorded, the committed notification rows, the tags and hash on the
 * object, and the exact error text. The receiver has to be listening before the fixture's SetUp,
 * since its port goes into the configured URLs.
 */
#include "api/object/transition/transition_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/value.h"
#include "api/pool/pool_testing.h"
#include "api/tag/tag.h"
#include "api/webhook/webhook.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "http/engine/server.h"
#include "json/json.h"

namespace vyro::object::hooks_test {
namespace {

using database::testing::TestDB;
using pool::testing::SessionOf;

// A loopback receiver: records what it is sent and answers by path.
struct Receiver {
  struct Call {
    std::string path, body, signature;
  };
  // Guards calls, which the server's handler fills while the test's thread reads. Both are
  // declared before the server, so they are destroyed after it and the handler can't outlive them.
  std::mutex mu;
  std::vector<Call> calls;
  http::engine::Server server{
      {}, [this](http::Request& r, http::ResponseWriter& w) {
        Call c{r.Path, r.ReadBody(1 << 20), std::string(r.Headers.Get(webhook::kSignatureHeader))};
        {
          std::lock_guard<std::mutex> l(mu);
          // Recorded before the reply is written, so a client that has its answer can rely on
          // Calls() holding the request.
          calls.push_back(c);
        }
        if (r.Path == "/fail") {
          w.WriteHeader(500);
        } else if (r.Path == "/changed") {
          // The object lacks an "_objecttype", so reading the answer back fails while decoding it.
          w.Write(R"({"objects":[{"_system_object_id":10}]})");
        } else {
          // Neither "objects" nor "error": a pre-save webhook succeeds and leaves the objects as
          // they are.
          w.Write("{}");
        }
      }};
  std::string base;
  Receiver() {
    // Port 0 lets the system pick a free port, so the base address can be put together only after
    // this.
    server.Listen("127.0.0.1:0");
    server.Start();
    base = "http://127.0.0.1:" + std::to_string(server.Port());
  }
  std::vector<Call> Calls() {
    // Hands out a copy made under the lock, so assertions can run over it while requests still
    // come in.
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

// note (5): title (51).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask* note = nullptr;
  Model() {
    using namespace datamodel::testing;
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "note", 5);
    AddColumn(t, "title", "text", 51);
    note = &AddMask(t, "note", 501, true);
    AddField(*note, *t.ColumnByApiId(51));
    // Comes last, once the table, its column and the mask with its field are in place.
    dm->Enrich(global::Context());
  }
};
const Model& M() {
  // Built on first use and kept until the process ends, so the mask pointers held by objects stay
  // valid through all tests.
  static const Model m;
  return m;
}

class HooksTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2}));
    // User 2 is both the session's user and the recipient named in kMail.
    db_->Exec("UPDATE \"user\" SET email = 'u2@example.org' WHERE id = 2");
    oldExternal_ = global::G().Config.Vyro.ExternalURL;
    // The hooks configured below with a bare path such as "/pre" reach the receiver through this
    // address. The setting is global to the process, so the old value is kept for TearDown to put
    // back.
    global::G().Config.Vyro.ExternalURL = rx_.base + "/";
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = codec_testing::Langs({"en-US"});
    auto hook = [&](std::string name, std::string url) {
      // The last two values are the secret that signs the body and the time-out in seconds, which
      // the failed-start test measures against.
      bc->TransitionWebhooks[name] = {name, std::move(url), "s3cret", 5};
    };
    hook("pre", "/pre");
    hook("async", rx_.base + "/async");
    hook("outside", "http://localhost:" + std::to_string(rx_.server.Port()) + "/pre");
    hook("fail", "/fail");
    hook("changed", "/changed");
    // Stands for a receiver that can't be connected to, to provoke a transport failure.
    hook("dead", "http://127.0.0.1:1/dead");
    tag::TagList tags;
    for (int64_t id : {5, 7}) {
      auto t = std::make_shared<tag::Tag>();
      t->Id = id;
      tags.push_back(t);
    }
    // A plugin with a transition callback that has no commands.
    plugin_ = std::make_shared<baseconfig::Plugin>();
    plugin_->Name = "pl";
    plugin_->Enabled = true;
    plugin_->Manifest.Callbacks.TransitionDbPreSave["cb"] = {};
    // Layered from the inside out: session, base configuration, tags, then plugins. A test can lay
    // another plugin list over ctx_ to replace this one and keep the rest.
    ctx_ = baseconfig::PluginList{plugin_}.Context(
        tags.Context(SessionOf(2).With(baseconfig::kBaseConfigKey, bc)));
  }
  void TearDown() override { global::G().Config.Vyro.ExternalURL = oldExternal_; }

  // One action of the type with the info on note 10 (tag 7, titled "t").
  TransitionActions Actions(const std::vector<std::pair<std::string, std::string>>& specs) {
    TransitionActions out;
    auto o = std::make_shared<Object>();
    o->SystemObjectId = 10;
    o->ObjectId = 10;
    o->Version = 2;
    o->TableApiId = 5;
    // A recognisable value, so a test can tell whether the pre-save rendering replaced it with a
    // fresh hash.
    o->CallbackHash = "h10";
    o->SetMask(M().note);
    auto title = NewValue(M().note, *M().note->Fields[0]);
    title->ValueText = "t";
    o->Record = std::make_shared<Record>(Record{title});
    auto t = std::make_shared<ObjectTag>();
    t->TagId = 7;
    o->Tags.push_back(t);
    int64_t id = 0;
    for (const auto& [type, info] : specs) {
      auto a = std::make_shared<transition::TransitionAction>();
      a->Id = ++id;
      a->Type = type;
      a->Info = json::ParseStrict(info);
      try {
        a->NewRunner(ctx_);
      } catch (const std::exception&) {
        // kept with its empty runner
      }
      // Every action gets a list of its own, but all lists point to the same object, so a change
      // made through one action shows through the others.
      out.push_back({nullptr, a, ObjectList{o}});
    }
    return out;
  }
  static std::string Webhook(const std::string& name, const std::string& callback) {
    // Webhook("pre", "pre_save") gives {"name":"pre","callback":"pre_save"}. Nothing is escaped,
    // so the arguments must not contain quotes or backslashes.
    return R"({"name":")" + name + R"(","callback":")" + callback + R"("})";
  }
  static constexpr const char* kMail =
      R"({"subject":{"en-US":"s"},"message":{"en-US":"m"},"batchable":false,)"
      R"("recipients":[{"_basetype":"user","user":{"_id":2}}]})";

  int64_t Queued(const std::string& tmpl) {
    // Reads in a transaction of its own after the hook's has ended, so only committed rows count
    // and a rolled-back mail is not seen.
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      return tx
          .Get<int64_t>("SELECT COUNT(*) FROM notification WHERE notifier LIKE ?",
                        {"%" + tmpl + "%"})
          .value_or(0);
    });
  }

  // Runs the pre-save hook in a write transaction of ctx.
  void PreAction(const global::Context& ctx, TransitionActions& actions) {
    // Passes no request, which the hook allows. A failure rolls the transaction back and reaches
    // the test, which compares its text.
    database::ExecWriteTX(ctx,
                          [&](database::Tx& tx) { transitionPreAction(tx, nullptr, actions); });
  }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<baseconfig::Plugin> plugin_;
  // Constructed with the fixture, before SetUp runs, so its address is ready for the
  // configuration.
  Receiver rx_;
  global::Context ctx_;
  std::string oldExternal_;
};

TEST_P(HooksTest, WebhooksGetTheSignedObjectsAtTheirMoment) {
  TransitionActions actions = Actions({{"webhook", Webhook("pre", "pre_save")},
                                       {"webhook", Webhook("async", "after_commit_async")},
                                       {"webhook", Webhook("outside", "pre_save")}});
  PreAction(ctx_, actions);
  // The two calls are "/pre" and then "outside", which also ends in "/pre"; the asynchronous
  // webhook follows as the third, at index 2.
  ASSERT_EQ(rx_.Calls().size(), 2u) << "the after-commit webhook waits";
  transitionAfterCommit(ctx_, actions);
  auto calls = rx_.Calls();
  ASSERT_EQ(calls.size(), 3u) << "the pre-save webhooks are not called again";
  EXPECT_EQ(calls[0].path, "/pre");
  EXPECT_EQ(calls[2].path, "/async");
  // Only a receiver of the system's own origin gets a token field.
  EXPECT_TRUE(
      json::ParseStrict(calls[0].body).at("info").as_object().contains("api_user_access_token"));
  EXPECT_FALSE(
      json::ParseStrict(calls[1].body).at("info").as_object().contains("api_user_access_token"));
  // Drops the "outside" call, so from here calls[0] is the pre-save body and calls[1] the
  // after-commit one.
  calls.erase(calls.begin() + 1);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    // Computed again over the recorded bytes, so this fails if the body is altered in any way
    // after signing.
    EXPECT_EQ(c.signature, webhook::Signature("s3cret", c.body));
    EXPECT_EQ(c.body.find("s3cret"), std::string::npos);
    const boost::json::value doc = json::ParseStrict(c.body);
    EXPECT_TRUE(doc.at("info").as_object().contains("api_url"));
    const boost::json::value objects = doc.at("objects");
    ASSERT_EQ(objects.as_array().size(), 1u);
    const boost::json::value& o = objects.at(0);
    EXPECT_EQ(o.at("_objecttype"), "note");
    EXPECT_EQ(o.at("note").at("_id"), 10);
    EXPECT_EQ(o.at("note").at("_version"), 2);
    EXPECT_EQ(o.at("note").at("title"), "t") << "the field values, not only the ids";
  }
  // Each pre-save body names each object by a fresh hash, by which the
  // answer is taken back; the after-commit body gives none of its own.
  const std::string hash = actions[0].Objects[0]->CallbackHash;
  const boost::json::value hashValue(hash);
  EXPECT_NE(hash, "h10");
  // The object is shared, so the second pre-save webhook replaced the hash the first one had sent.
  // The first body can therefore only be checked against "h10", while the after-commit body must
  // show the last hash given.
  EXPECT_NE(json::ParseStrict(calls[0].body).at("objects").at(0).at("_callback_hash"), "h10");
  EXPECT_EQ(json::ParseStrict(calls[1].body).at("objects").at(0).at("_callback_hash"), hashValue);
}

TEST_P(HooksTest, PreSaveFailures) {
  // The name is more than a label: the loop compares it to decide which case gets a renamed
  // webhook or a different plugin list.
  struct Case {
    const char* name;
    std::string type, info;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown webhook", "webhook", Webhook("pre", "pre_save"),
       R"(Error running Webhook: unknown webhook "gone")"},
      {"error status", "webhook", Webhook("fail", "pre_save"),
       "Error running Webhook: webhook answered with status 500"},
      {"changed objects not decoded", "webhook", Webhook("changed", "pre_save"),
       "Error running Webhook: Error readback data from plugin: ObjectApi.UnmarshalJSON: "
       "Objecttype must be set."},
      {"plugin failing", "pl:cb", "{}",
       R"(Error running plugin "pl": RunCallback error: No commands in exec)"},
      {"plugin disabled", "pl:cb", "{}",
       R"(Unable to execute callback "cb" for plugin "pl". Not found.)"},
      {"plugin not loaded", "pl:cb", "{}",
       R"(Unable to execute transition for plugin "pl". Plugin not loaded.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second action is never reached.
    TransitionActions actions =
        Actions({{c.type, c.info}, {"webhook", Webhook("pre", "pre_save")}});
    // An empty runner would be skipped with a warning and the second action would run, so the case
    // would prove nothing.
    ASSERT_FALSE(actions[0].Action->Runner->Empty());
    global::Context ctx = ctx_;
    const std::string name = c.name;
    // A runner built while the webhook was configured, the webhook gone since.
    if (name == "unknown webhook") {
      dynamic_cast<transition::TransitionActionWebhook&>(*actions[0].Action->Runner).Name = "gone";
    }
    // Disables a copy, because plugin_ is shared with the other cases and must stay enabled. The
    // runner was built with ctx_, so only the context the hook runs in differs.
    auto off = std::make_shared<baseconfig::Plugin>(*plugin_);
    off->Enabled = false;
    if (name == "plugin disabled") ctx = baseconfig::PluginList{off}.Context(ctx_);
    if (name == "plugin not loaded") ctx = baseconfig::PluginList{}.Context(ctx_);
    EXPECT_EQ(base::test::WhatOf([&] { PreAction(ctx, actions); }), c.want);
  }
  // The "/fail" and "/changed" cases do leave calls of their own; "/pre" is used by the second
  // action alone.
  for (const auto& c : rx_.Calls()) EXPECT_NE(c.path, "/pre") << "no second action ran";
}

// A Start that fails (an object that cannot be rendered) ends the body at
// once, and the exchange fails with Start's failure even though the
// receiver answered as if nothing was wrong: no changes, nothing applied.
TEST_P(HooksTest, AFailedStartFailsThePreSaveAtOnce) {
  TransitionActions actions = Actions({{"webhook", Webhook("pre", "pre_save")}});
  // Without a mask the object can't be rendered, so Start throws after it has begun to write the
  // body.
  actions[0].Objects[0]->SetMask(nullptr);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(base::test::WhatOf([&] { PreAction(ctx_, actions); }),
            "Error running Webhook: db_pre_save streaming: Preparing db_pre_save update failed: "
            "Object.ObjectToApi: o.context.Mask == nil.");
  // Four seconds lie below the hook's limit of five, so passing shows that the closed pipe ended
  // the exchange and not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
      << "ended before the webhook's time-out of 5s";
  const auto calls = rx_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Searching backwards from position 0 can match only there, which makes this a test for a
  // prefix.
  EXPECT_EQ(calls[0].body.rfind(R"({"info":)", 0), 0u) << calls[0].body;
  EXPECT_EQ(calls[0].body.find("]}"), std::string::npos) << "the body ends where Start failed";
}

TEST_P(HooksTest, SetTagsAndRunnerlessActionsBeforeTheSave) {
  // The object starts with tag 7; setting 5 and clearing 7 leaves exactly {5}. "someplugin" is not
  // in the plugin list, so the second action has no usable runner and must be passed over without
  // failing the hook.
  TransitionActions actions =
      Actions({{"set_tags", R"({"tags":[{"_id":5,"set":true},{"_id":7,"set":false}]})"},
               {"someplugin:cb", "{}"}});
  ASSERT_TRUE(actions[1].Action->Runner == nullptr || actions[1].Action->Runner->Empty());
  PreAction(ctx_, actions);
  EXPECT_EQ(TagIds(actions[0].Objects[0]->Tags), std::vector<int64_t>{5});
}

TEST_P(HooksTest, RejectQueuesOnlyTheMails) {
  TransitionActions actions = Actions({{"email", kMail},
                                       {"webhook", Webhook("pre", "pre_save")},
                                       {"set_tags", R"({"tags":[{"_id":5,"set":true}]})"}});
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { transitionReject(tx, actions); });
  EXPECT_EQ(Queued("transition_reject"), 1);
  EXPECT_TRUE(rx_.Calls().empty());
  // Still the tag the object began with, so the set-tags action did not run on a rejection.
  EXPECT_EQ(TagIds(actions[2].Objects[0]->Tags), std::vector<int64_t>{7});
}

TEST_P(HooksTest, AfterCommitMailsAndAsyncWebhookInATransactionOfTheirOwn) {
  TransitionActions actions = Actions({{"email", kMail},
                                       {"webhook", Webhook("pre", "pre_save")},
                                       {"webhook", Webhook("async", "after_commit_async")}});
  // The "pre_save" webhook in the middle must be passed over, leaving one mail and one call.
  transitionAfterCommit(ctx_, actions);
  EXPECT_EQ(Queued("transition_resolve"), 1);
  const auto calls = rx_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/async");
  EXPECT_EQ(calls[0].signature, webhook::Signature("s3cret", calls[0].body));

  // A webhook that cannot be reached rolls back the mails queued before.
  TransitionActions dead =
      Actions({{"email", kMail}, {"webhook", Webhook("dead", "after_commit_async")}});
  // The mail stands before the webhook, so it is already queued when the connection fails. The
  // count below staying at 1, the row from the first half, shows that it was rolled back.
  const std::string err = base::test::WhatOf([&] { transitionAfterCommit(ctx_, dead); });
  // Only the prefix is compared, as the rest is the text of the transport failure.
  EXPECT_EQ(err.rfind(R"(Unable to execute webhook "dead".: )", 0), 0u) << err;
  EXPECT_EQ(Queued("transition_resolve"), 1);
}

// Every test runs once per driver; the parameter selects both the database and the schema in
// SetUp.
INSTANTIATE_TEST_SUITE_P(Databases, HooksTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::hooks_test
