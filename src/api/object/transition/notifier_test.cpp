/*
 * Tests the queueing, loading and merging of transition e-mails, the database cases once on SQLite
 * and once on PostgreSQL. The fixture sets up five users, a group and a pool contact so that the
 * routes to a recipient overlap, and Mail builds the action whose recipients each test chooses.
 * The tests call TransactionSendEmail in a write transaction and then read the stored notification
 * and its user rows back in a separate one. The merge test needs no database, because it sets the
 * Email pointer by hand instead of calling Load.
 */
#include "api/object/transition/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::object::notifier_test {
namespace {

using database::testing::TestDB;
using pool::testing::SessionOf;

std::shared_ptr<const acl::Who> User(int64_t id) { return acl::Who::NewWhoFromId(id, {}); }
std::shared_ptr<const acl::Who> Group(int64_t id) { return acl::Who::NewWhoFromId({}, id); }

// The e-mail action 55 for the recipients on objects 10 and 11, the first
// in pool 9.
struct Mail {
  transition::TransitionActionEmail email{nullptr};
  TransitionAction action;
  explicit Mail(std::vector<std::shared_ptr<const acl::Who>> recipients) {
    for (auto& r : recipients) email.Recipients.push_back(std::move(r));
    auto a = std::make_shared<transition::TransitionAction>();
    a->Id = 55;
    a->Type = "email";
    action.Action = a;
    for (int64_t sid : {10, 11}) {
      auto o = std::make_shared<Object>();
      o->SystemObjectId = sid;
      // Only object 10 has a pool. It is the first object, so the contact user of pool 9 becomes a
      // recipient of each mail built here unless a test resets PoolId.
      if (sid == 10) o->PoolId = 9;
      action.Objects.push_back(o);
    }
  }
};

class NotifierTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2, 3, 4, 5}));
    // User 1 is left without an address on purpose, to show that such a recipient is passed over.
    // Users 3 and 4 are the members of group 7.
    db_->Exec(
        "UPDATE \"user\" SET email = 'u' || id || '@example.org' WHERE id IN (2, 3, 4, 5);"
        "INSERT INTO \"group\" (id, version, created_at, owner_user_id) VALUES (7, 1, "
        "CURRENT_TIMESTAMP, 1);"
        "INSERT INTO user_group (created_at, user_id, group_id, type) VALUES "
        "(CURRENT_TIMESTAMP, 3, 7, 'direct'), (CURRENT_TIMESTAMP, 4, 7, 'direct')");
    // Pool 9 is put into the context and not written to the database, which is enough because the
    // queueing code looks pools up in the context's list.
    auto contact = std::make_shared<pool::Pool>();
    contact->Id = 9;
    contact->ContactUser = User(5);
    pool::PoolList pools;
    pools.push_back(contact);
    ctx_ = SessionOf(2).WithValue(pool::kPoolListKey, std::move(pools));
  }

  struct Queued {
    int64_t notifications = 0;
    std::vector<int64_t> users;
    std::string notifier;
  };
  // Reads what is committed. The notifier text is taken without a filter or an order, so it is
  // meaningful only while at most one notification is stored; with none it is empty.
  Queued Read() {
    Queued q;
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      q.notifications =
          tx.Get<int64_t>("SELECT COUNT(*) FROM notification WHERE type = 'email_objectlist'")
              .value_or(0);
      q.notifier = tx.Get<std::string>("SELECT notifier FROM notification").value_or("");
      tx.Query(q.users, "SELECT user_id FROM notification_user ORDER BY user_id");
    });
    return q;
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

TEST_P(NotifierTest, QueuesOneNotificationForTheRecipientsInTheTransaction) {
  // User 3 is named directly and is also a member of group 7, so the list tests the removal of
  // duplicates as well.
  Mail m({User(1), User(2), Group(7), User(3)});
  // Rolled back with the transaction it was queued in.
  EXPECT_THROW(database::ExecWriteTX(ctx_,
                                     [&](database::Tx& tx) {
                                       TransactionSendEmail(tx, m.action, m.email,
                                                            "transition_reject");
                                       // Thrown after the queueing succeeded, so the count of 0
                                       // below shows that the rows went with the transaction and
                                       // not that queueing failed.
                                       throw base::Error("roll back");
                                     }),
               base::Error);
  EXPECT_EQ(Read().notifications, 0);

  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    TransactionSendEmail(tx, m.action, m.email, "transition_reject");
  });
  const Queued q = Read();
  EXPECT_EQ(q.notifications, 1);
  // User 1 drops out for lack of an address, 2 and 3 are named, 4 comes through the group and 5 as
  // the contact of pool 9.
  EXPECT_EQ(q.users, (std::vector<int64_t>{2, 3, 4, 5}))
      << "users with an address, group members and the pool's contact, each once";
  const NotifierObjectList n = NotifierObjectList::FromJson(json::ParseStrict(q.notifier));
  EXPECT_EQ(n.TransitionActionID, 55);
  EXPECT_EQ(n.InitiatorUserIDs, std::vector<int64_t>{2});
  EXPECT_EQ(n.SystemObjectIDs, (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(n.Template, "transition_reject");
  EXPECT_EQ(n.String(), "Action: 55 Initiators: [2] System-Object-Ids: [10 11]");
}

TEST_P(NotifierTest, BatchableMailsWaitForTheRecipientsSchedule) {
  // Only user 3 gets a schedule, daily at 03:00, so user 2 serves as the comparison within the
  // same mail.
  db_->Exec(R"(UPDATE "user" SET notification_schedule = '{"hours":[3],"minutes":[0]}' WHERE id = 3)");
  auto runAt = [&](int64_t user) {
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      return *tx.Get<rowsmith::Time>("SELECT MAX(run_at) FROM notification_user WHERE user_id = ?",
                                     {user});
    });
  };
  for (bool batchable : {false, true}) {
    SCOPED_TRACE(batchable ? "batchable" : "not batchable");
    db_->Exec("DELETE FROM notification");
    Mail m({User(2), User(3)});
    m.email.Batchable = batchable;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      TransactionSendEmail(tx, m.action, m.email, "transition_resolve");
    });
    // The code under test reads the clock itself after this test did, so the due time may lie
    // slightly past now; two seconds are allowed for that.
    EXPECT_LE(runAt(2), now + std::chrono::seconds(2)) << "no schedule: due now";
    const auto three = runAt(3);
    if (!batchable) {
      EXPECT_LE(three, now + std::chrono::seconds(2));
      continue;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(three));
    std::tm tm{};
    // The hour is compared in UTC, so the result does not depend on the time zone of the machine.
    gmtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_hour, 3);
    EXPECT_EQ(tm.tm_min, 0);
    // The due time must be strictly later than now. At exactly 03:00:00 the next one is a full day
    // away, which the upper bound of 24 hours still admits.
    EXPECT_GT(three, now);
    EXPECT_LE(three, now + std::chrono::hours(24));
  }
}

TEST_P(NotifierTest, NothingQueuedWithoutAnAddress) {
  Mail m({User(1)});
  // Without this, user 5 would be added as the contact of pool 9 and a mail would be queued.
  m.action.Objects[0]->PoolId.reset();
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    TransactionSendEmail(tx, m.action, m.email, "transition_resolve");
  });
  EXPECT_EQ(Read().notifications, 0);
}

TEST_P(NotifierTest, AnActionGoneOrNoLongerAMailCannotBeDelivered) {
  db_->Exec(
      "INSERT INTO transition (id, position, op_update, op_delete, op_insert, sticky, type) "
      "VALUES (1, 1, false, false, true, false, 'process');"
      "INSERT INTO transition_action (id, transition_id, position, type, info) "
      "VALUES (60, 1, 1, 'webhook', '{\"name\": \"hook\"}')");
  // Action 999 has no row and fails at the existence query; 60 exists as a webhook and fails at
  // the cast to an e-mail runner. Both must end in the same Gone error.
  for (int64_t action : {999, 60}) {
    SCOPED_TRACE(action);
    NotifierObjectList n;
    n.TransitionActionID = action;
    n.Template = "transition_resolve";
    try {
      database::ExecReadTX(ctx_, [&](database::Tx& tx) { n.Load(tx); });
      ADD_FAILURE() << "loaded";
    } catch (const base::Error& e) {
      // The scheduler drops the rows of such a notifier instead of
      // marking them failed for the next process to try again.
      EXPECT_TRUE(base::Is(e, "Gone")) << e.what();
    }
  }
}

TEST(NotifierObjectList, MergeJoinsOnlyBatchableMailsOfOneActionAndTemplate) {
  auto batchable = std::make_shared<transition::TransitionActionEmail>(nullptr);
  batchable->Batchable = true;
  auto single = std::make_shared<transition::TransitionActionEmail>(nullptr);
  auto make = [](std::vector<int64_t> sids, std::vector<int64_t> initiators,
                 std::shared_ptr<const transition::TransitionActionEmail> e,
                 std::string tmpl = "transition_resolve", int64_t action = 55) {
    NotifierObjectList n;
    n.TransitionActionID = action;
    n.SystemObjectIDs = std::move(sids);
    n.InitiatorUserIDs = std::move(initiators);
    n.Email = std::move(e);
    n.Template = std::move(tmpl);
    return n;
  };
  NotifierObjectList a = make({1, 2}, {10}, batchable);
  ASSERT_TRUE(a.Merge(make({2, 3}, {11}, batchable)));
  // 1 is only in the first list, 3 only in the second and 2 in both, hence the order 1, 3, 2.
  EXPECT_EQ(a.SystemObjectIDs, (std::vector<int64_t>{1, 3, 2}));
  EXPECT_EQ(a.InitiatorUserIDs, (std::vector<int64_t>{10, 11}));
  struct Case {
    const char* name;
    NotifierObjectList mine, other;
  };
  // Each pair keeps something that forbids the merge: a mail that is not batchable, a different
  // template or a different action.
  const std::vector<Case> apart = {
      {"not batchable", make({1}, {10}, single), make({2}, {10}, single)},
      {"one not batchable", make({1}, {10}, batchable), make({2}, {10}, single)},
      {"another template", make({1}, {10}, batchable),
       make({2}, {10}, batchable, "transition_reject")},
      {"another action", make({1}, {10}, batchable),
       make({2}, {10}, batchable, "transition_resolve", 56)},
  };
  // Copied on purpose: Merge changes its object and the table of cases is const.
  for (Case c : apart) {
    EXPECT_FALSE(c.mine.Merge(c.other)) << c.name;
    // A refused merge must not have taken over any ids.
    EXPECT_EQ(c.mine.SystemObjectIDs, std::vector<int64_t>{1}) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, NotifierTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::notifier_test
