/*
 * Tests the transition check, the compiled order of transitions and the setting of tags on objects
 * held in memory. Spec and T describe and build transitions, Model supplies one table with its
 * object type and objects in chosen versions, and With puts the transitions into a session's
 * context. The tests then call the public functions and compare rejections, action ids, thrown
 * confirmations and tag ids. The objects of a Model share its table and type, so a flag changed
 * halfway through a test also counts for objects built earlier.
 */
#include "api/object/transition/transitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object_tags.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "api/tag/tag.h"
#include "base/test_support.h"
#include "core/global/context.h"

namespace vyro::object {
namespace transitions_test {

using pool::testing::SessionOf;  // 1 root, 2 in group 7, others plain

constexpr int64_t kType = 5;

// Fills the user slot and leaves the group slot empty; Group below does the reverse.
std::shared_ptr<const acl::Who> User(int64_t id) { return acl::Who::NewWhoFromId(id, {}); }
std::shared_ptr<const acl::Who> Group(int64_t id) { return acl::Who::NewWhoFromId({}, id); }

// The defaults make a bare {id, type} apply to user 2 for every object of Model: group 7, all
// three operations, type kType and no filters. The tests fill the fields by position, so a new
// field belongs at the end, and moving one changes the meaning of existing cases.
struct Spec {
  int64_t id;
  std::string type;
  std::string ops = "UID";  // U update, I insert, D delete
  // Null leaves the principal list empty.
  std::shared_ptr<const acl::Who> who = Group(7);
  std::string confirm = "";
  std::vector<int64_t> allAfter = {};   // after filter: all of these tags
  std::vector<int64_t> allBefore = {};  // before filter: all of these tags
  // 0 leaves the list of object types empty.
  int64_t objecttype = kType;
  bool sticky = false;
};

// Makes a separate filter of each id. No ids give an empty list, which lets any tags through, as
// the specs without filters rely on.
tagfilter::TagfilterList AllOf(const std::vector<int64_t>& ids) {
  tagfilter::TagfilterList out;
  for (int64_t id : ids) {
    auto f = std::make_shared<tagfilter::Tagfilter>();
    f->TagId = id;
    f->All = true;
    out.push_back(f);
  }
  return out;
}

// A transition whose one action has the id 100 + the transition's id.
std::shared_ptr<transition::Transition> T(const Spec& s) {
  auto t = std::make_shared<transition::Transition>();
  t->Id = s.id;
  t->Type = s.type;
  // The letters may come in any order, and one that is missing leaves its operation off: "I" alone
  // sets insert and clears update and delete.
  t->OpUpdate = s.ops.find('U') != std::string::npos;
  t->OpInsert = s.ops.find('I') != std::string::npos;
  t->OpDelete = s.ops.find('D') != std::string::npos;
  if (s.who != nullptr) t->WhoList.push_back(s.who);
  // Without a text the transition passes without asking, and a rejecting one adds no message.
  if (!s.confirm.empty()) t->Confirm = loca::LocaValue{{"en-US", s.confirm}};
  if (s.objecttype != 0) t->ObjecttypeList.push_back({s.id, s.objecttype});
  t->TagfilterListAfter = AllOf(s.allAfter);
  t->TagfilterListBefore = AllOf(s.allBefore);
  t->Sticky = s.sticky;
  auto a = std::make_shared<transition::TransitionAction>();
  // Distinct transitions get distinct action ids, so TransitionActions does not merge them and an
  // id such as 102 points back to transition 2.
  a->Id = 100 + s.id;
  a->TransitionId = s.id;
  a->Type = "email";
  t->Actions.push_back(a);
  return t;
}

// Only the id is set and the tag record stays null, which is enough because the filters are given
// ids.
std::shared_ptr<ObjectTag> TagOf(int64_t id) {
  auto ot = std::make_shared<ObjectTag>();
  ot->TagId = id;
  return ot;
}

// The book table (with tags) of object type kType.
struct Model {
  datamodel::Datamodel dm;
  datamodel::Table* table = nullptr;
  // Shared by every object that Obj returns, so the pool test can switch private transitions on
  // and off for an object it already has.
  std::shared_ptr<objecttype::Objecttype> ot = std::make_shared<objecttype::Objecttype>();
  Model() {
    table = &datamodel::testing::AddTable(dm, "book", kType);
    table->Tags = true;
    // Must equal the id in the transitions' object type lists, because applies compares the two.
    ot->ApiId = kType;
    ot->Table = table;
  }

  // An object of the version with the tags; a stored version with
  // storedTags below a version above 1; marked deleted on request.
  std::shared_ptr<Object> Obj(int64_t sid, int64_t version, std::vector<int64_t> tags = {},
                              std::vector<int64_t> storedTags = {}, bool deleted = false) const {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = sid;
    o->ObjectId = sid;
    o->Objecttype = ot;
    o->TableApiId = kType;
    o->Version = version;
    for (int64_t t : tags) o->Tags.push_back(TagOf(t));
    if (version > 1) {
      // Copied before the deletion mark is set below, so the stored version is never a deleted
      // one. Its tags are cleared first, so storedTags alone decides what the before filters see.
      auto stored = std::make_shared<Object>(*o);
      stored->Version = version - 1;
      stored->Tags.clear();
      for (int64_t t : storedTags) stored->Tags.push_back(TagOf(t));
      o->CurrentObject = stored;
    }
    // Independent of the version, so a first version can be marked too, which the cases on the
    // order of the operation test need.
    if (deleted) o->DeletedAt = std::chrono::system_clock::now();
    return o;
  }
};

// Builds new transitions on each call, so a test may alter those of one context without touching
// another.
global::Context With(const global::Context& ctx, const std::vector<Spec>& specs) {
  transition::TransitionList list;
  for (const auto& s : specs) list.push_back(T(s));
  return list.Context(
      ctx.With(baseconfig::kBaseConfigKey, std::make_shared<baseconfig::BaseConfig>()));
}

ObjectList ListOf(std::initializer_list<std::shared_ptr<Object>> objects) {
  ObjectList out;
  for (const auto& o : objects) out.push_back(o);
  return out;
}

// Keeps the order of the entries, so comparing the result also checks the order in which actions
// were first added.
std::vector<int64_t> ActionIds(const TransitionActions& actions) {
  std::vector<int64_t> out;
  for (const auto& a : actions) out.push_back(a.Action->Id);
  return out;
}

TEST(Transitions, WhichTransitionsApply) {
  Model m;
  struct Case {
    const char* name;
    int64_t user;
    std::vector<Spec> transitions;
    std::shared_ptr<Object> object;
    bool rejected;
  };
  // Each case holds one object and one or two transitions, so the verdict can be traced by hand.
  // With "U" on version 1, for example, applies asks for OpInsert, which is off, and the reject is
  // passed over. The filter cases give the object and its stored version different tags, so a
  // filter tested against the wrong side would turn the result around.
  const std::vector<Case> cases = {
      {"reject for a principal that does not cover the user",
       3,
       {{1, "reject"}},
       m.Obj(1, 2),
       false},
      {"reject for the user's group", 2, {{1, "reject"}}, m.Obj(1, 2), true},
      {"reject for the user", 3, {{1, "reject", "UID", User(3)}}, m.Obj(1, 2), true},
      {"no principals never applies", 2, {{1, "reject", "UID", nullptr}}, m.Obj(1, 2), false},
      {"insert only, version 2", 2, {{1, "reject", "I"}}, m.Obj(1, 2), false},
      {"insert only, version 1", 2, {{1, "reject", "I"}}, m.Obj(1, 1), true},
      {"update only, version 1", 2, {{1, "reject", "U"}}, m.Obj(1, 1), false},
      {"delete only, deleted version 3", 2, {{1, "reject", "D"}}, m.Obj(1, 3, {}, {}, true), true},
      {"delete only, not deleted", 2, {{1, "reject", "D"}}, m.Obj(1, 3), false},
      {"insert only, deleted first version",
       2,
       {{1, "reject", "I"}},
       m.Obj(1, 1, {}, {}, true),
       false},
      {"delete only, deleted first version",
       2,
       {{1, "reject", "D"}},
       m.Obj(1, 1, {}, {}, true),
       true},
      {"update only, deleted later version",
       2,
       {{1, "reject", "U"}},
       m.Obj(1, 2, {}, {}, true),
       false},
      {"another object type",
       2,
       {{1, "reject", "UID", Group(7), "", {}, {}, 6}},
       m.Obj(1, 2),
       false},
      {"no object types never applies",
       2,
       {{1, "reject", "UID", Group(7), "", {}, {}, 0}},
       m.Obj(1, 2),
       false},
      {"exit_reject then exit_resolve",
       2,
       {{1, "exit_reject"}, {2, "exit_resolve"}},
       m.Obj(1, 2),
       false},
      {"exit_resolve then exit_reject",
       2,
       {{1, "exit_resolve"}, {2, "exit_reject"}},
       m.Obj(1, 2),
       true},
      {"exit_reject then process", 2, {{1, "exit_reject"}, {2, "process"}}, m.Obj(1, 2), true},
      {"resolve then reject", 2, {{1, "resolve"}, {2, "reject"}}, m.Obj(1, 2), false},
      {"reject then resolve", 2, {{1, "reject"}, {2, "resolve"}}, m.Obj(1, 2), true},
      {"after filter met", 2, {{1, "reject", "UID", Group(7), "", {5}}}, m.Obj(1, 2, {5, 6}), true},
      {"after filter missed",
       2,
       {{1, "reject", "UID", Group(7), "", {5}}},
       m.Obj(1, 2, {6}),
       false},
      {"after filter not tested on deletion",
       2,
       {{1, "reject", "UID", Group(7), "", {5}}},
       m.Obj(1, 2, {}, {}, true),
       true},
      {"before filter on the stored tags",
       2,
       {{1, "reject", "UID", Group(7), "", {}, {5}}},
       m.Obj(1, 2, {}, {5}),
       true},
      {"before filter missed by the stored tags",
       2,
       {{1, "reject", "UID", Group(7), "", {}, {5}}},
       m.Obj(1, 2, {5}, {}),
       false},
      {"before filter passes for an insert",
       2,
       {{1, "reject", "UID", Group(7), "", {}, {5}}},
       m.Obj(1, 1),
       true},
  };
  // Only the presence of Reject is compared; the actions and the message have a test of their own
  // below.
  for (const auto& c : cases) {
    const TransitionCheck r =
        CheckTransitions(With(SessionOf(c.user), c.transitions), ListOf({c.object}), "");
    EXPECT_EQ(r.Reject.has_value(), c.rejected) << c.name;
  }

  // Where the table has no tags the filters are not looked at.
  m.table->Tags = false;
  // The object has neither tag 5 nor tag 6, so with tags on the table both filters would miss and
  // nothing would reject. The rejection shows that the filters were skipped.
  const TransitionCheck r =
      CheckTransitions(With(SessionOf(2), {{1, "reject", "UID", Group(7), "", {5}, {6}}}),
                       ListOf({m.Obj(1, 2, {}, {})}), "");
  EXPECT_TRUE(r.Reject.has_value()) << "table without tags";
}

TEST(Transitions, RejectionNamesTheObjectAndActsOnTheWholeList) {
  Model m;
  // Carries tag 5 and the second object carries none, which is the difference that the negated
  // filter below picks up.
  const auto first = m.Obj(1, 2, {5});
  const auto second = m.Obj(2, 2);
  // 1 passes both, 2 rejects objects without tag 5, 3 rejects with a
  // message.
  const global::Context ctx =
      With(SessionOf(2), {{1, "process"},
                          {2, "exit_reject", "UID", Group(7), "", {}, {}, kType},
                          {3, "exit_reject", "UID", Group(7), "Not now"}});
  // Spec has no field for a negated filter, so it is put in afterwards. T creates the transition
  // as a non-const object, which makes writing through the cast valid. Index 1 is transition 2, as
  // With keeps the order of the specs.
  auto& t2 = const_cast<transition::Transition&>(*ctx.Get(transition::kTransitionListKey)[1]);
  auto notFive = std::make_shared<tagfilter::Tagfilter>();
  notFive->TagId = 5;
  notFive->Not = true;
  t2.TagfilterListAfter = {notFive};
  // The first object meets 1 and 3, so it is rejected already; without 3
  // the second object is the rejected one.
  TransitionCheck r = CheckTransitions(ctx, ListOf({first, second}), "");
  ASSERT_TRUE(r.Reject.has_value());
  // The confirm text of a rejecting transition serves as the message of the rejection. Transition
  // 2 adds none, because the first object has tag 5 and misses its filter.
  EXPECT_EQ(std::string(r.Reject->what()),
            "Transition for " + first->StringShort() + " rejected. [Not now]");

  const global::Context two = With(SessionOf(2), {{1, "process"}, {2, "reject", "UID"}});
  auto& r2 = const_cast<transition::Transition&>(*two.Get(transition::kTransitionListKey)[1]);
  // The first object now meets only transition 1 and passes, so the loop goes on to the second
  // object, which has no tag 5 and is rejected.
  r2.TagfilterListAfter = {notFive};
  r = CheckTransitions(two, ListOf({first, second}), "");
  ASSERT_TRUE(r.Reject.has_value());
  EXPECT_EQ(std::string(r.Reject->what()),
            "Transition for " + second->StringShort() + " rejected. []");
  // Action 101 had already been added for both objects, but to the passing set, which a rejection
  // leaves behind.
  ASSERT_EQ(ActionIds(r.Actions), std::vector<int64_t>{102}) << "only the rejecting actions";
  // The first object passed and is listed all the same, since rejecting actions get the whole
  // list.
  EXPECT_EQ(r.Actions[0].Objects.size(), 2u) << "with every object of the list";

  // Without rejection the passing actions come back, per object.
  r = CheckTransitions(two, ListOf({first}), "");
  EXPECT_FALSE(r.Reject.has_value());
  // Transition 2 misses this object because of tag 5, so action 102 does not appear.
  ASSERT_EQ(ActionIds(r.Actions), std::vector<int64_t>{101});
  r = CheckTransitions(With(SessionOf(2), {{1, "process"}, {2, "resolve"}}),
                       ListOf({first, second}), "");
  // "resolve" ends the test of an object but still brings its own action, after that of "process".
  ASSERT_EQ(ActionIds(r.Actions), (std::vector<int64_t>{101, 102}));
  EXPECT_EQ(r.Actions[0].Objects.size(), 2u) << "one entry per action, both objects";
}

TEST(Transitions, ConfirmationAskedThenConfirmedByValueOrAll) {
  Model m;
  // Transition 2 has no confirm text, so it must act without adding a task or entering the value.
  const global::Context ctx =
      With(SessionOf(2), {{1, "process", "UID", Group(7), "Really?"}, {2, "process"}});
  const ObjectList two = ListOf({m.Obj(1, 2), m.Obj(2, 2)});
  std::string value;
  try {
    CheckTransitions(ctx, two, "");
    // Without this line a call that returns normally would go unnoticed here and leave the value
    // empty for the checks below.
    ADD_FAILURE() << "no confirmation asked";
  } catch (const verrors::Response202& r) {
    // One transition with a text times two objects gives two tasks; transition 2 adds none.
    ASSERT_EQ(r.Tasks.size(), 2u) << "one task per object";
    EXPECT_EQ(r.Tasks[0].Msg, "Really?");
    EXPECT_EQ(r.Tasks[0].Buttons.size(), 1u);
    EXPECT_EQ(r.Tasks[0].Buttons[0].ConfirmKey, "") << "only the last task carries the value";
    const verrors::Button& b = r.Tasks[1].Buttons.at(0);
    EXPECT_EQ(b.ConfirmKey, "confirmTransition");
    value = b.ConfirmValue;
  }
  const auto& global = ctx.Get(transition::kTransitionListKey);
  transition::TransitionList confirming;
  confirming.push_back(global[0]);
  // Added twice because both objects meet the transition and each meeting is entered into the
  // hashed list.
  confirming.push_back(global[0]);
  EXPECT_EQ(value, confirming.Hash()) << "the MD5 of the confirming transitions";
  // An MD5 digest has 16 bytes, which makes 32 hexadecimal digits.
  EXPECT_EQ(value.size(), 32u);

  TransitionCheck r = CheckTransitions(ctx, two, value);
  // Both actions come back, the one that asked and the one that did not, so confirming does not
  // narrow the result.
  EXPECT_EQ(ActionIds(r.Actions), (std::vector<int64_t>{101, 102})) << "confirmed by the value";
  r = CheckTransitions(ctx, two, kConfirmAll);
  EXPECT_EQ(ActionIds(r.Actions), (std::vector<int64_t>{101, 102})) << "ALL";
  EXPECT_THROW(CheckTransitions(ctx, two, "0123"), verrors::Response202) << "a wrong value";
  // A changed confirming transition asks again.
  const global::Context changed =
      With(SessionOf(2), {{1, "process", "UID", Group(7), "Really, really?"}, {2, "process"}});
  // The ids, types and actions are the same as before. Only the text differs, so the hash has to
  // cover the text for the old value to stop working.
  EXPECT_THROW(CheckTransitions(changed, two, value), verrors::Response202);
}

TEST(Transitions, SkipOnlyForRootAndNoUser) {
  Model m;
  // One transition rejects the root user and the other user 3, so each session used below would be
  // rejected by a full check.
  const std::vector<Spec> reject = {{1, "reject", "UID", User(1)}, {2, "reject", "UID", User(3)}};
  const ObjectList list = ListOf({m.Obj(1, 2)});
  // Transition 1 would reject this user, so the missing Reject shows that nothing was tested.
  EXPECT_FALSE(CheckTransitions(With(SessionOf(1), reject), list, kConfirmSkip).Reject);
  // The right matters only together with "SKIP"; a normal check treats root like any other user.
  EXPECT_TRUE(CheckTransitions(With(SessionOf(1), reject), list, "").Reject) << "root too";
  // User 3 gets an error naming the right instead of a rejection, because the right is tested
  // before any transition.
  EXPECT_NE(base::test::WhatOf([&] {
              CheckTransitions(With(SessionOf(3), reject), list, kConfirmSkip);
            }).find("system.root"),
            std::string::npos);
  // The context has transitions but no session, so the call fails before it looks at an object.
  EXPECT_EQ(base::test::WhatOf([&] { CheckTransitions(With({}, reject), list, ""); }),
            "CompileTransitions: No user in environment.");
}

TEST(Transitions, CompileByObjecttypeAndPoolPath) {
  Model m;
  // Transition 1 is sticky and 2 is not, so 2 drops out as soon as a type or pool has private
  // transitions.
  const global::Context ctx = With(
      SessionOf(2), {{1, "process", "UID", Group(7), "", {}, {}, kType, true}, {2, "process"}});
  // Calls only the compile step, so principals, operations and filters play no part in these
  // lists.
  auto ids = [&](const Object& o) {
    std::vector<int64_t> out;
    for (const auto& t : CompileTransitions(ctx, o)) out.push_back(t->Id);
    return out;
  };
  auto o = m.Obj(1, 2);
  m.ot->Transitions.push_back(T({10, "process"}));
  EXPECT_EQ(ids(*o), (std::vector<int64_t>{1, 2})) << "the type's own only when private";
  m.ot->PrivateTransitions = true;
  EXPECT_EQ(ids(*o), (std::vector<int64_t>{1, 10})) << "sticky globals, then the type's";

  // Has to be off again, since a private object type returns before the pools are reached.
  m.ot->PrivateTransitions = false;
  m.table->Pool = true;
  auto top = std::make_shared<pool::Pool>();
  top->Id = 1;
  auto mid = std::make_shared<pool::Pool>();
  mid->Id = 2;
  mid->Parent = top;
  auto leaf = std::make_shared<pool::Pool>();
  leaf->Id = 3;
  leaf->Parent = mid;
  top->PrivateTransitions = true;
  // 20 is sticky and 21 is not, so a private pool further down keeps the first and drops the
  // second.
  top->Transitions = {T({20, "process", "UID", Group(7), "", {}, {}, kType, true}),
                      T({21, "process"})};
  leaf->PrivateTransitions = true;
  leaf->Transitions = {T({30, "process"})};
  // The flag stays off for this pool, so 25 must not turn up in any list below.
  mid->Transitions = {T({25, "process"})};
  o->Pool = leaf;
  // The globals {1, 2} become {1, 20, 21} at the top pool, stay so at the middle one and become
  // {1, 20, 30} at the leaf.
  EXPECT_EQ(ids(*o), (std::vector<int64_t>{1, 20, 30})) << "the deepest private pool decides";
  o->Pool = mid;
  EXPECT_EQ(ids(*o), (std::vector<int64_t>{1, 20, 21})) << "a pool without the flag adds nothing";
  // The object keeps its pool, so only the table's flag can account for the change.
  m.table->Pool = false;
  EXPECT_EQ(ids(*o), (std::vector<int64_t>{1, 2})) << "pools count only for a pool table";
}

TEST(Transitions, SetTags) {
  Model m;
  tag::TagList cached;
  for (int64_t id : {5, 7, 9}) {
    auto t = std::make_shared<tag::Tag>();
    t->Id = id;
    cached.push_back(t);
  }
  const global::Context ctx = cached.Context(SessionOf(2));
  auto a = m.Obj(1, 2, {7, 9});
  // Differs from the system object id 1 given to Obj, so the check on ObjectId below shows which
  // of the two ids a new tag takes.
  a->Id = 11;
  auto b = m.Obj(2, 2, {5});
  const std::vector<transition::TagSet> change = {{5, true}, {7, false}};
  SetTags(ctx, ListOf({a, b}), change);
  // 7 is dropped, 9 has no entry and stays, and 5 is appended behind it, so the order matters
  // here.
  EXPECT_EQ(TagIds(a->Tags), (std::vector<int64_t>{9, 5}));
  EXPECT_EQ(a->Tags[1]->ObjectId, 11);
  ASSERT_NE(a->Tags[1]->tag, nullptr);
  EXPECT_EQ(TagIds(b->Tags), std::vector<int64_t>{5}) << "a carried tag is not added twice";

  auto c = m.Obj(3, 2, {7});
  auto d = m.Obj(4, 2, {7});
  // The removal of 7 comes first and already applies to the list being built when 4 fails, so a
  // tag 7 still on the object proves that this list was not assigned.
  const std::vector<transition::TagSet> unknown = {{7, false}, {4, true}};
  EXPECT_EQ(base::test::WhatOf([&] {
              SetTags(ctx, ListOf({c, d}), unknown);
            }),
            "ObjectList.SetTags: Tag not found 4");
  EXPECT_EQ(TagIds(c->Tags), std::vector<int64_t>{7}) << "the failing object keeps its tags";
}

}  // namespace transitions_test
}  // namespace vyro::object
