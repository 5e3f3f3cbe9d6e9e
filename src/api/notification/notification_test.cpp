/*
 * Drives the queue through a real database, with the whole suite run once for postgres and once
 * for sqlite3. Tests queue rows through NotificationList::Save, run scheduler passes, then compare
 * the list of deliveries and the rows left in the tables. A test kind takes its behaviour from its
 * own JSON, so each row decides whether it merges, succeeds, fails, is put off or is gone. The
 * delivery list is shared by the process and emptied before each test; a mutex guards its writes
 * because one test runs two workers.
 */
#include "api/notification/notification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::notification {
namespace {

using namespace std::chrono_literals;

// What the test kind delivered: "<name>@<user>", merged names joined by "+".
std::vector<std::string>& Delivered() {
  static std::vector<std::string> d;
  return d;
}
std::mutex& DeliveredMu() {
  static std::mutex mu;
  return mu;
}

// A kind whose JSON says how it behaves: {"name", "mergeable", "then":
// "ok" | "reschedule" | "fail" | "gone"}.
class TestNotifier : public Notifier {
 public:
  void Load(database::Tx&) override {
    // Gone comes out of Load, so the row is dropped before merging and Notify is not reached.
    if (then_ == "gone") throw ErrGone();
  }
  void Merge(Notifier& other) override {
    auto& o = dynamic_cast<TestNotifier&>(other);
    // Both sides have to agree; one unwilling notifier is enough to refuse.
    if (!mergeable_ || !o.mergeable_) throw ErrNotMergable();
    name_ += "+" + o.name_;
  }
  void Notify(database::Tx&, int64_t userId) override {
    // The signal wraps another error, as a real kind would report its cause; the scheduler has to
    // recognise it by code, not by text.
    if (then_ == "reschedule") throw ErrReschedule().Wrap(base::Error("451 try later"));
    if (then_ == "fail") throw base::Error("550 refused");
    std::lock_guard lock(DeliveredMu());
    Delivered().push_back(name_ + "@" + std::to_string(userId));
  }
  std::string String() const override { return name_; }
  boost::json::value ToJson() const override {
    // Boost.JSON turns a list of pairs that begin with strings into an object.
    return {{"name", name_}, {"mergeable", mergeable_}, {"then", then_}};
  }
  void FromJson(const boost::json::value& v) override {
    // The keys must match those Queue1 writes; a missing key or a wrong kind of value throws.
    name_ = v.at("name").as_string();
    mergeable_ = v.at("mergeable").as_bool();
    then_ = v.at("then").as_string();
  }

 private:
  std::string name_, then_ = "ok";
  bool mergeable_ = false;
};

void RegisterOnce() {
  static std::once_flag once;
  // SetUp runs before each test, but a second Register of the same name is a Panic.
  std::call_once(once, [] {
    Register("test_kind", [] { return std::make_unique<TestNotifier>(); });
  });
}

class Queue : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RegisterOnce();
    Delivered().clear();
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Creates users 2 to 9, each its own owner. The tests queue for ids 2 to 6.
    for (int id = 2; id <= 9; ++id) {
      db_->db().Exec(rowsmith::Context{},
                     "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
                     "owner_user_id) VALUES (?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', ?, ?, ?)",
                     {int64_t{id}, "uuid-" + std::to_string(id), "u" + std::to_string(id), int64_t{id}});
    }
  }
  void TearDown() override { db_.reset(); }

  // Queues one notification of the test kind (or the type) for the users.
  void Queue1(const std::string& name, std::vector<int64_t> users, bool mergeable = false,
              const std::string& then = "ok", Time runAt = {}, const std::string& type = "test_kind") {
    Notification n;
    n.Type = type;
    n.Notifier = {{"name", name}, {"mergeable", mergeable}, {"then", then}};
    for (int64_t u : users) {
      NotificationUser row;
      row.UserID = u;
      // An unset runAt means now. Rounding down makes the row due at once: the scheduler compares
      // with whole seconds, so a row for 12:00:05.9 would not be due in a pass at 12:00:05.
      row.RunAt = std::chrono::floor<std::chrono::seconds>(runAt == Time{} ? std::chrono::system_clock::now() : runAt);
      n.Users.push_back(row);
    }
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { NotificationList{n}.Save(tx); });
  }
  // Runs one pass; its failure text, empty on success.
  std::string Run(Time startup = std::chrono::system_clock::now() - 1h) {
    try {
      // The default start-up time lies an hour back, so rows that fail during a test count as
      // failed after the start and are not retried.
      Scheduler(startup).Run(global::Context());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  int64_t Rows(const std::string& where = "1 = 1") {
    return db_->Count("SELECT COUNT(*) FROM notification_user WHERE " + where);
  }

  std::unique_ptr<database::testing::TestDB> db_;
};

TEST_P(Queue, TenDueRowsPerRunOldestFirst) {
  for (int i = 0; i < 25; ++i) Queue1("n" + std::to_string(i), {2});
  Queue1("later", {3}, false, "ok", std::chrono::system_clock::now() + 1h);
  // 26 rows are queued, 25 of them due. The passes take 10, 10 and 5, which leaves 16, 6 and the
  // future one.
  for (int64_t left : {16, 6, 1}) {
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Rows(), left);
  }
  ASSERT_EQ(Delivered().size(), 25u);
  EXPECT_EQ(Delivered().front(), "n0@2");
  EXPECT_EQ(Delivered().back(), "n24@2");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification"), 1) << "the future one stays";
}

// Two workers (as of two server processes on one database) claiming at the
// same time never deliver a row twice.
TEST_P(Queue, ConcurrentRunsClaimDistinctRows) {
  // The names differ, so a repeated entry in the delivery list means one row was delivered twice.
  // Users cycle from 2 to 6.
  for (int i = 0; i < 30; ++i) Queue1("n" + std::to_string(i), {2 + i % 5});
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([this] {
      // Two workers with three passes of up to 10 rows could take 60, twice what is queued, so
      // they compete for the same rows.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(), "");
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::string> got = Delivered();
  std::sort(got.begin(), got.end());
  // unique finds neighbouring duplicates, hence the sort; it returns the end if there are none.
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end()) << "a row was delivered twice";
  // A pass may get fewer rows than the limit while the other worker claims, so delivered plus
  // remaining is checked instead of 30 deliveries.
  EXPECT_EQ(got.size() + static_cast<size_t>(Rows()), 30u);
}

TEST_P(Queue, MergesOneUsersRowsWhereTheKindAllows) {
  Queue1("a", {2, 3}, true);
  Queue1("b", {2}, true);
  Queue1("x", {4});
  Queue1("y", {4});
  EXPECT_EQ(Run(), "");
  std::sort(Delivered().begin(), Delivered().end());
  // User 2 has rows from both a and b and gets one delivery; user 3 has a alone. x and y share a
  // user but refuse to merge. In the sorted order "+" comes before "@".
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"a+b@2", "a@3", "x@4", "y@4"}));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification"), 0);
}

TEST_P(Queue, EachEntryIsSettledOnItsOwn) {
  Queue1("ok1", {2});
  Queue1("later", {3}, false, "reschedule");
  Queue1("broken", {4}, false, "fail");
  Queue1("ok2", {5});
  Queue1("gone", {6}, false, "gone");
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string err = Run();
  EXPECT_NE(err.find("notify failed: 550 refused"), std::string::npos) << err;
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"ok1@2", "ok2@5"}));
  // The two rows left are the rescheduled one and the failed one.
  EXPECT_EQ(Rows(), 2) << "the delivered and the gone rows are deleted";
  EXPECT_EQ(Rows("user_id = 3 AND started_at IS NULL AND failed_at IS NULL"), 1);
  const auto runAt = database::ExecReadTX(global::Context(), [](database::Tx& tx) {
    return *tx.Get<rowsmith::Time>("SELECT run_at FROM notification_user WHERE user_id = 3");
  });
  // The delay counts from the start of the pass, which is no earlier than before; the upper bound
  // allows two seconds for the start.
  EXPECT_GE(runAt, before + 600s);
  EXPECT_LE(runAt, before + 602s);
  EXPECT_EQ(Rows("user_id = 4 AND failed_at IS NOT NULL"), 1);

  Delivered().clear();
  EXPECT_EQ(Run(), "") << "the failed row waits for a process started after the failure";
  EXPECT_EQ(Rows("user_id = 4 AND failed_at IS NOT NULL"), 1);
  // A start-up time two seconds ahead stands for a process started after the failure, so the
  // failed row is claimed again and fails again. The rescheduled row is not due yet.
  const std::string again = Run(std::chrono::system_clock::now() + 2s);
  EXPECT_NE(again.find("550 refused"), std::string::npos) << again;
  EXPECT_TRUE(Delivered().empty());
}

TEST_P(Queue, StaleClaimsAreTakenAgainAfterTheLease) {
  Queue1("stale", {2});
  Queue1("fresh", {3});
  Queue1("unknown", {4}, false, "ok", {}, "no_such_kind");
  // Both rows get a claim from just now; the next statement moves the one of user 2 back 20
  // minutes, past the 15-minute lease.
  db_->Exec("UPDATE notification_user SET started_at = run_at WHERE user_id IN (2, 3)");
  const auto old = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 20min);
  db_->db().Exec(rowsmith::Context{}, "UPDATE notification_user SET started_at = ? WHERE user_id = 2",
                 {rowsmith::Time(old)});
  // An unregistered type is logged and skipped and does not count as a failure of the pass.
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"stale@2"}));
  EXPECT_EQ(Rows("user_id = 4 AND started_at IS NOT NULL"), 1) << "an unknown kind keeps its claim";
  // The first pass claimed the row of the unknown kind, so both remaining rows are now within
  // their lease.
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Delivered().size(), 1u) << "a claim within its lease is not taken";
}

TEST_P(Queue, SaveReplacesUserRowsAndKeepsOneRowPerUser) {
  Queue1("n", {2, 3});
  Notification n;
  n.ID = *database::ExecReadTX(global::Context(), [](database::Tx& tx) {
    return tx.Get<int64_t>("SELECT id FROM notification");
  });
  n.Type = "test_kind";
  n.Notifier = {{"name", "renamed"}, {"mergeable", false}, {"then", "ok"}};
  NotificationUser row;
  row.UserID = 4;
  row.RunAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  n.Users.push_back(row);
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { n.Save(tx); });
  // The rows of users 2 and 3 are gone and the one of user 4 took their place.
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Rows("user_id = 4"), 1);
  const NotificationListRead read = database::ExecReadTX(global::Context(), [](database::Tx& tx) {
    return NofificationListLoad(tx, "ORDER BY id");
  });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->notifier->String(), "renamed");
  EXPECT_EQ(read[0]->Users.size(), 1u);

  n.Users.push_back(row);
  // The list now names user 4 twice, which the database refuses. The rollback also undoes the
  // delete that ran first, so the earlier row is still there.
  EXPECT_THROW(database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { n.Save(tx); }),
               base::Error);
  EXPECT_EQ(Rows(), 1);
}

// The inspection pages over three notifications, one of an unregistered
// type: the window, the type filter, the single page and the failures.
TEST_P(Queue, InspectionPagesListAndShowTheQueue) {
  Queue1("first", {2, 3});
  Queue1("second", {4});
  Queue1("stray", {5}, false, "ok", {}, "not_registered");
  auto dump = [](const base::UrlValues& q, const std::string& path0) {
    return database::ExecReadTX(global::Context(),
                                [&](database::Tx& tx) { return InspectDump(tx, q, path0); });
  };
  struct Case {
    std::string name;
    base::UrlValues query;
    std::vector<std::string> types;  // of the listed notifications, in order
    int64_t limit, offset, prev, next;
  };
  // Prev and Next are offsets, with -1 where there is no such window. Over three rows with limit
  // 2, the window at 0 has Next 2 and the one at 2 has Prev 0.
  const Case cases[] = {
      {"limit 2 of 3", {{"limit", {"2"}}}, {"test_kind", "test_kind"}, 2, 0, -1, 2},
      {"second window", {{"limit", {"2"}}, {"offset", {"2"}}}, {"not_registered"}, 2, 2, 0, -1},
      {"limit 0 and a negative offset", {{"limit", {"0"}}, {"offset", {"-5"}}},
       {"test_kind", "test_kind", "not_registered"}, 100, 0, -1, -1},
      {"by type", {{"type", {"not_registered"}}}, {"not_registered"}, 100, 0, -1, -1},
      {"by a quoted type", {{"type", {R"("test_kind")"}}}, {"test_kind", "test_kind"}, 100, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InspectPage p = dump(c.query, "");
    EXPECT_EQ(p.Template, "list");
    std::vector<std::string> types;
    for (const auto& n : p.Data.at("Notifications").as_array()) {
      types.emplace_back(n.at("Type").as_string());
      // An unregistered type is shown without decoded notifier.
      EXPECT_EQ(n.at("Notifier").is_null(), n.at("Type") == "not_registered");
    }
    EXPECT_EQ(types, c.types);
    const auto& q = p.Data.at("Query").as_object();
    EXPECT_EQ(q.at("Limit").as_int64(), c.limit);
    EXPECT_EQ(q.at("Offset").as_int64(), c.offset);
    EXPECT_EQ(q.at("Prev").as_int64(), c.prev);
    EXPECT_EQ(q.at("Next").as_int64(), c.next);
    // The list of types is the same in every case, so neither the filter nor the window narrows
    // it.
    EXPECT_EQ(boost::json::serialize(q.at("Types")), R"(["not_registered","test_kind"])");
  }

  const InspectPage all = dump({}, "");
  // The list is oldest first, so entry 0 is "first", the notification queued for users 2 and 3.
  const int64_t first = all.Data.at("Notifications").as_array()[0].at("ID").as_int64();
  const InspectPage one = dump({}, std::to_string(first));
  EXPECT_EQ(one.Template, "notification");
  const auto& n = one.Data.at("Notification").as_object();
  EXPECT_EQ(n.at("Notifier").at("name"), "first");
  ASSERT_EQ(n.at("Users").as_array().size(), 2u);
  EXPECT_EQ(n.at("Users").as_array()[1].at("UserID").as_int64(), 3);

  auto failure = [&](const base::UrlValues& q, const std::string& path0) -> std::string {
    try {
      dump(q, path0);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(failure({}, "99999"), "Notification not found");
  // A path that is no number gets the same answer as an id that does not exist.
  EXPECT_EQ(failure({}, "abc"), "Notification not found");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(failure({{"limit", {"many"}}}, "").rfind("Unable to read url values", 0), 0u);
}

// DriverName supplies the suffix that tells the two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Drivers, Queue, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::notification
