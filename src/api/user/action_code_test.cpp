/*
 * Runs the life of an action code against real databases: saving, finding, marking, rolling back,
 * deleting and racing for it. The fixture creates a fresh database with one user for each test;
 * Saved stores a code at the fixed time now_, and Find turns the outcome of a lookup into a text
 * that can be compared. A last test checks freshly generated codes without a database.
 */
#include "api/user/action_code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "crypto/digest.h"
#include "db/setup/schema_testing.h"

namespace vyro::user {
namespace {

using database::testing::TestDB;
using global::Context;
using namespace std::chrono_literals;

class ActionCodeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    user_ = std::make_shared<User>();
    user_->Id = 1;
    user_->OwnerUserId = 1;
    user_->Version = 1;
    user_->Type = "email";
    user_->UUID = "uuid-1";
    user_->Login = "ada@example.org";
    user_->Email = "ada@example.org";
    user_->CreatedAt = user_->UpdatedAt = std::chrono::floor<std::chrono::seconds>(now_);
    // FindActionCode loads the code's user from this table, so user 1 has to be stored before any
    // code is looked up.
    database::ExecWriteTX(
        Context(), [&](database::Tx& tx) { tx.Insert("user", static_cast<UserRow&>(*user_)); });
  }
  void TearDown() override { db_.reset(); }

  // The returned object still holds the plain Secret, which cannot be recovered from the row.
  UserActionCode Saved(std::string_view action, std::chrono::seconds lifetime) {
    UserActionCode c = NewUserActionCode(action, lifetime, "Ada", user_, now_);
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { c.Save(tx); });
    return c;
  }
  // The error text of one find, "" when it succeeds.
  std::string Find(std::string_view action, std::string_view secret, std::string_view code,
                   Time at) {
    try {
      database::ExecReadTX(Context(), [&](database::Tx& tx) {
        UserActionCode c = FindActionCode(tx, action, secret, code, at);
        EXPECT_EQ(c.User->Login, user_->Login);
      });
      return "";
    } catch (const base::Error& e) {
      return e.Message();
    }
  }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<User> user_;
  // Fixed once per test, so creation time and lookup times are exact offsets of each other.
  const Time now_ = std::chrono::system_clock::now();
};

TEST_P(ActionCodeTest, FindChecksPairActionAndExpiry) {
  const UserActionCode c = Saved(kActionSetPassword, 600s);
  ASSERT_NE(c.ID, 0);
  // The row keeps the code and a digest of the secret, never the secret.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM user_action_code WHERE secret = ?", {c.Secret}), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM user_action_code WHERE secret = ? AND code = ?",
                       {crypto::Sha256Hex(c.Secret), c.Code}),
            1);
  // The secret is random and could itself be "aaaaaa", so the wrong one is picked to differ from
  // it.
  const std::string otherSecret = c.Secret == "aaaaaa" ? "bbbbbb" : "aaaaaa";
  struct Case {
    const char* name;
    std::string_view action;
    std::string secret;
    Time at;
    const char* want;
  } cases[] = {
      {"599 s later", kActionSetPassword, c.Secret, now_ + 599s, ""},
      {"601 s later", kActionSetPassword, c.Secret, now_ + 601s, "Code expired"},
      {"wrong secret", kActionSetPassword, otherSecret, now_, "Action code not found"},
      {"other action", kActionLogin, c.Secret, now_, "Mismatching action"},
  };
  // The first two cases lie one second to either side of the 600 s lifetime. In the last one
  // secret and code match a row, which is why the action is what gets refused.
  for (const Case& cs : cases) {
    EXPECT_EQ(Find(cs.action, cs.secret, c.Code, cs.at), cs.want) << cs.name;
  }
}

TEST_P(ActionCodeTest, UsedOnceThenRefusedAndDeletedWithTheUser) {
  UserActionCode c = Saved(kActionEmailConfirm, 86400s);
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    UserActionCode found = FindActionCode(tx, kActionEmailConfirm, c.Secret, c.Code);
    found.MarkUsed(tx);
  });
  // The lookup time lies before the expiry, so the expiry check passes and the used check, which
  // comes after it, gives the error.
  EXPECT_EQ(Find(kActionEmailConfirm, c.Secret, c.Code, now_), "Code already used");

  // A failed action rolls the mark back with it.
  UserActionCode d = Saved(kActionLogin, 1800s);
  // The code is marked first and the exception thrown afterwards, in the same transaction.
  EXPECT_THROW(
      database::ExecWriteTX(Context(),
                            [&](database::Tx& tx) {
                              FindActionCode(tx, kActionLogin, d.Secret, d.Code).MarkUsed(tx);
                              throw base::Error("action failed");
                            }),
      base::Error);
  EXPECT_EQ(Find(kActionLogin, d.Secret, d.Code, now_), "");

  database::ExecWriteTX(Context(), [&](database::Tx& tx) { d.Delete(tx); });
  EXPECT_EQ(Find(kActionLogin, d.Secret, d.Code, now_), "Action code not found");
  UserActionCode unsaved;
  // A transaction without a connection is enough, as the ID check throws before Delete touches it.
  database::Tx none(Context(), nullptr);
  EXPECT_THROW(unsaved.Delete(none), base::Panic);

  // Two rows are left at this point, the used code c and this new one. Deleting the user must
  // remove both, whether used or not.
  Saved(kActionShowMessage, 1800s);
  db_->Exec(R"(DELETE FROM "user" WHERE id = 1)");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM user_action_code"), 0);
}

// Two requests present one code at once: exactly one performs the action.
TEST_P(ActionCodeTest, ConcurrentUsesOneSucceeds) {
  for (int round = 0; round < 5; ++round) {
    const UserActionCode c = Saved(kActionSetPassword, 600s);
    std::atomic<int> ok = 0;
    // Each thread writes only its own slot and the slots are read after both joins, so no lock is
    // needed.
    std::vector<std::string> errors(2);
    // On PostgreSQL both transactions have found the unused code before
    // either marks it; SQLite lets one writer in at a time.
    std::latch found(2);
    auto use = [&](int i) {
      // On SQLite this starts out true and the latch is skipped: the second writer cannot enter
      // while the first is inside, so waiting for it would never end.
      bool arrived = !db_->pg();
      try {
        database::ExecWriteTX(Context(), [&](database::Tx& tx) {
          UserActionCode mine = FindActionCode(tx, kActionSetPassword, c.Secret, c.Code);
          if (!arrived) {
            // Set before waiting, so that an error from MarkUsed does not make the handler below
            // count the latch down a second time.
            arrived = true;
            found.arrive_and_wait();
          }
          mine.MarkUsed(tx);
        });
        ++ok;
      } catch (const base::Error& e) {
        // A thread that fails before reaching the latch still counts down; otherwise the other one
        // would wait forever.
        if (!arrived) found.count_down();
        errors[i] = e.Message();
      }
    };
    std::thread a(use, 0), b(use, 1);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    // The winner's slot stays empty, so the joined text is the loser's single message. It comes
    // from MarkUsed when both had found the code, or from FindActionCode when the winner had
    // already committed.
    EXPECT_EQ(errors[0] + errors[1], "Code already used") << "round " << round;
  }
}

TEST(ActionCode, NewCodes) {
  auto u = std::make_shared<User>();
  u->Id = 3;
  // The values are random, so many draws are needed to make a stray character likely to show.
  for (int i = 0; i < 200; ++i) {
    const UserActionCode c = NewUserActionCode(kActionLogin, 1000s, "s", u);
    ASSERT_EQ(c.Code.size(), 6u);
    ASSERT_EQ(c.Code.find_first_not_of("0123456789"), std::string::npos) << c.Code;
    ASSERT_EQ(c.Secret.size(), 6u);
    ASSERT_TRUE(std::all_of(c.Secret.begin(), c.Secret.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    })) << c.Secret;
    ASSERT_EQ(c.ExpiresAt - c.CreatedAt, 1000s);
    ASSERT_EQ(c.UserID, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ActionCodeTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::user
