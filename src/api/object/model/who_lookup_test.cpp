/*
 * Runs the principal readers on JSON literals without a database. Load is not called: the tests
 * count the registered lookups, and one fires a callback by hand to see the id arrive in the
 * principal. Failures are compared by their message.
 */
#include "api/object/model/who_lookup.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "api/group/group.h"
#include "api/user/user_store.h"
#include "base/error.h"

namespace vyro::object::who_lookup_test {
namespace {

struct Read {
  std::shared_ptr<acl::Who> who;
  std::string error;
};
// Returns either the principal or the message. Only base::Error is caught, so any other exception,
// such as one for malformed JSON, fails the test.
Read ReadWho(const std::string& json, WhoLookups* lookups) {
  Read r;
  try {
    r.who = ApiToWho(boost::json::parse(json), lookups);
  } catch (const base::Error& e) {
    r.error = e.Message();
  }
  return r;
}

TEST(ApiToWho, ReferencesJoinTheLookups) {
  struct Case {
    const char* posted;
    const char* error;     // "" passes
    size_t users, groups;  // lookups registered
  };
  // Each failing case expects no lookups, which pins down that a record is checked before it is
  // registered. The "_owner" case carries a reference too, but its flag sends it to
  // acl::WhoFromApi, so nothing is counted.
  const Case cases[] = {
      {R"({"_basetype":"user","user":{"lookup:_id":{"reference":"u1"}}})", "", 1, 0},
      {R"({"_basetype":"group","group":{"_id":4,"lookup:_id":{"reference":"g1"}}})", "", 0, 1},
      {R"({"_basetype":"user","user":{"_id":3}})", "", 0, 0},
      {R"({"_owner":true,"user":{"lookup:_id":{"reference":"u1"}}})", "", 0, 0},
      {R"({"_basetype":"user","user":{"_id":3,"lookup:_id":{"reference":"u1"}}})",
       "Unable to accept user with lookup and id set.", 0, 0},
      {R"({"_basetype":"user","user":{"lookup:_id":{"reference":"u1"}},"group":{}})",
       R"(Who.ApiToObject: Basetype "user" must not contain "group" key.)", 0, 0},
      {R"({"_basetype":"group","group":{"lookup:_id":"g1"}})",
       R"(Who.ApiToObject: "lookup:_id" needs a "reference" text)", 0, 0},
      {R"({"_basetype":"User","user":{"lookup:_id":{"reference":"u1"}}})",
       R"(Who.ApiToObject: _basetype must be "user" or "group", not "User")", 0, 0},
      {R"({"_basetype":"user","user":{}})", "Who.ApiToObject: user needs an _id above 0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted);
    // Fresh for each case, or the counts would add up.
    WhoLookups lookups;
    const Read r = ReadWho(c.posted, &lookups);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(lookups.Users->size(), c.users);
    EXPECT_EQ(lookups.Groups->size(), c.groups);
  }

  // The principal gets its id when the lookup is resolved.
  WhoLookups lookups;
  const Read user =
      ReadWho(R"({"_basetype":"user","user":{"lookup:_id":{"reference":"u1"}}})", &lookups);
  // Stops the test here, as the lines below dereference the principal.
  ASSERT_TRUE(user.who);
  EXPECT_EQ(user.who->UserId, 0);
  (*lookups.Users->begin())->AfterLoad[0](17, 2);
  // The 17 arrives through the shared pointer; the callback ignores its second argument.
  EXPECT_EQ(user.who->UserId, 17);

  // Without lookups (no database) a reference cannot be resolved.
  EXPECT_EQ(
      ReadWho(R"({"_basetype":"user","user":{"lookup:_id":{"reference":"u1"}}})", nullptr).error,
      "Unable to lookup user with userLookups == nil");
}

TEST(ApiToRightList, PrincipalsAndPositions) {
  WhoLookups lookups;
  const acl::RightList rows = ApiToRightList(
      boost::json::parse(R"([{"who":{"_basetype":"user","user":{"_id":3}},"rights":{"read":{}}},
                             {"who":{"_basetype":"group","group":{"lookup:_id":{"reference":"g"}}}}])")
          .as_array(),
      &lookups);
  // Has to hold before the rows are indexed.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->Who->UserId, 3);
  // Still 0, because the group is known only by reference and nothing has resolved it.
  EXPECT_EQ(rows[1]->Who->GroupId, 0);
  EXPECT_EQ(rows[1]->Position, 1);
  // The posted row says nothing about being active, so this is the default.
  EXPECT_TRUE(rows[0]->Active);
  EXPECT_EQ(lookups.Groups->size(), 1u);

  try {
    ApiToRightList(boost::json::parse(R"([{"who":{"_basetype":"nobody"}}])").as_array(), &lookups);
    // Reached only if the call did not throw.
    ADD_FAILURE() << "accepted";
  } catch (const base::Error& e) {
    // rfind from position 0 tests for a prefix: the list's own prefix comes first, then the
    // principal's message, whose remaining text is left open.
    EXPECT_EQ(std::string(e.Message()).rfind("RightApiList.ApiToObject: Who.ApiToObject: ", 0), 0u)
        << e.Message();
  }
}

}  // namespace
}  // namespace vyro::object::who_lookup_test
