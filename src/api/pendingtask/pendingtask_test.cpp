/*
 * Runs the lookup and the confirmation of pending messages against a test database, once for each
 * driver. The fixture stores messages that differ in group, type, version and earlier
 * confirmation; the test lists what is due for user 2, confirms one message and lists again. Both
 * listings and the confirmation share one write transaction, so the second listing sees the row
 * just written.
 */
#include "api/pendingtask/pendingtask.h"

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/pool/pool_testing.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::pendingtask {
namespace {

// The parameter is the driver's name; it selects the database and the schema that fits it.
class PendingTasks : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2}));
    // User 2 is in groups 7 and 8. Messages: 30 to group 9 only; 20 to 7
    // and 8 (German only); 10 to 8, version 2, confirmed in version 1;
    // 40 a login-page message to 7; 50 to 7, every version, confirmed in
    // version 1 of 2; 60 to no group.
    db_->Exec(R"(
      INSERT INTO "group" (id, version, created_at, owner_user_id) VALUES
        (7, 1, CURRENT_TIMESTAMP, 1), (8, 1, CURRENT_TIMESTAMP, 1), (9, 1, CURRENT_TIMESTAMP, 1);
      INSERT INTO user_group (created_at, user_id, group_id, type) VALUES
        (CURRENT_TIMESTAMP, 2, 7, 'direct'), (CURRENT_TIMESTAMP, 2, 8, 'direct');
      INSERT INTO message (id, created_at, version, webfrontend_type, confirm_every_version, title, message, confirmation) VALUES
        (30, CURRENT_TIMESTAMP, 1, NULL, false, '{"en-US":"other"}', NULL, NULL),
        (20, CURRENT_TIMESTAMP, 1, NULL, false, '{"de-DE":"Titel"}', '{"de-DE":"Text"}', '{}'),
        (10, CURRENT_TIMESTAMP, 2, NULL, false, '{"en-US":"ten"}', NULL, NULL),
        (40, CURRENT_TIMESTAMP, 1, 'login_page', false, '{"en-US":"login"}', NULL, NULL),
        (50, CURRENT_TIMESTAMP, 2, NULL, true, '{"en-US":"Terms","de-DE":"AGB"}', '{"en-US":"Read"}', '{"en-US":"I agree"}'),
        (60, CURRENT_TIMESTAMP, 1, NULL, false, '{"en-US":"nobody"}', NULL, NULL);
      INSERT INTO message_group (message_id, group_id, created_at) VALUES
        (30, 9, CURRENT_TIMESTAMP), (20, 7, CURRENT_TIMESTAMP), (20, 8, CURRENT_TIMESTAMP),
        (10, 8, CURRENT_TIMESTAMP), (40, 7, CURRENT_TIMESTAMP), (50, 7, CURRENT_TIMESTAMP);
      INSERT INTO message_confirm (user_id, message_id, version, confirmed_at) VALUES
        (2, 10, 1, CURRENT_TIMESTAMP), (2, 50, 1, CURRENT_TIMESTAMP);)");
  }

  std::unique_ptr<database::testing::TestDB> db_;
};

// Two of the six messages remain. 30 and 60 reach none of the user's groups, and 40 has a
// front-end type. 10 does not ask for every version, so the confirmation of version 1 also covers
// version 2. 50 does ask, so its version 2 is due again beside 20.
TEST_P(PendingTasks, UnconfirmedServerMessagesOfTheUsersGroupsInIdOrder) {
  // A session preferring English.
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->FrontendLanguages = {loca::LanguageTag::Make("en-US"), loca::LanguageTag::Make("de-DE")};
  const global::Context ctx = pool::testing::SessionOf(2).With(baseconfig::kBaseConfigKey, bc);
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const auto u = user::LoadUsersByIds(tx, std::vector<int64_t>{2}).at(0);
    std::vector<UserPendingTask> tasks = UserPendingTasks(tx, *u);
    // The checks below index tasks[0] and tasks[1], so a wrong size has to end the lambda here.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(json::Write(tasks[0].ToJson()),
              R"({"type":"message","message":{"confirm":"","title":"Titel","message":"Text","message_key":"msg:20:1"}})")
        << "one task for two groups, texts of any language when the preferred has none";
    // A reference into tasks: it must not be used after tasks is assigned again below.
    const PendingTaskMessage& terms = tasks[1].Message;
    EXPECT_EQ(terms.MessageKey, "msg:50:2") << "confirmed in version 1, every version asked";
    EXPECT_EQ(terms.Confirm, "I agree");

    // An out-of-date page's key writes nothing; the shown version's does.
    EXPECT_THROW(
        try { terms.UserConfirm(tx, *u, "msg:50:1"); } catch (const base::Error& e) {
          // The text is checked inside the try block, then the error is thrown on so that
          // EXPECT_THROW still sees its type.
          EXPECT_STREQ(e.what(), "UserConfirm: message key doesn't match");
          throw;
        },
        base::Error);
    terms.UserConfirm(tx, *u, "msg:50:2");
    // The confirmation stored version 2 of message 50, its current version, which leaves message
    // 20.
    tasks = UserPendingTasks(tx, *u);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Message.ID, 20);
  });
}

INSTANTIATE_TEST_SUITE_P(Drivers, PendingTasks, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::pendingtask
