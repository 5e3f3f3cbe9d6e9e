/*
 * Checks how events are parsed, saved, loaded and deleted, and which index_queue rows these steps
 * leave behind. The database tests run once per driver; they write through write transactions and
 * read back with LoadAll and QueueRows, which order by id so that results can be compared by
 * position. Queueing and the request's user are switched through free functions rather than
 * fixture members, so SetUp and TearDown put them into a known state around each test.
 */
#include "db/event/event.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "db/queue/queue.h"
#include "db/setup/schema_testing.h"

namespace vyro::event {
namespace {

using database::testing::ScopedLogCapture;
using database::testing::TestDB;
using global::Context;

TEST(EventInfo, ParseAndAdd) {
  EXPECT_TRUE(NewInfoFromStr("").Entries().empty());
  Info info = NewInfoFromStr(R"({"a":1,"b":"x"})");
  EXPECT_EQ(info.Entries().at("a"), 1);
  // Entries merge by key: "b" goes from "x" to "y" and "c" is new, so the two parsed entries
  // become three.
  info.Add(Info{{"b", "y"}, {"c", true}});
  EXPECT_EQ(info.Entries().at("b"), "y");
  EXPECT_EQ(info.Entries().size(), 3u);
  // Two of these are valid JSON but no object, one is broken syntax. The text null is refused
  // although an empty string is accepted, and the message has to end with the input itself.
  for (const char* bad : {"[1]", "{bad", "null"}) {
    try {
      NewInfoFromStr(bad);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining inputs are
      // still tried.
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), std::string("Unable to parse event info: ") + bad);
    }
  }
  Event e;
  // Both calls must land in one Info: the second adds "l" beside "k" instead of replacing it.
  e.AddInfo(Info{{"k", 1}}).AddInfo(Info{{"l", 2}});
  ASSERT_TRUE(e.Info.has_value());
  EXPECT_EQ(e.Info->Entries().size(), 2u);
}

class EventTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    settings_.Events = TypesByName();
    // Only this group keeps user data, which is what separates the OBJECT_INSERT event from the
    // USER_LOGIN event in SaveStampsKeepsUsersAndQueues.
    settings_.EventStoreUser = {{GROUP_SYSTEM, true}};
    // "password" is listed here, yet the stored info expected below holds only the other three
    // fields.
    settings_.UserCopyToEvent = {"first_name", "login", "reference", "password"};
    SetIndexQueued(true);
  }
  // Queueing and the user callback live outside the fixture object; left set, they would carry
  // over into the next test of the same process.
  void TearDown() override {
    SetIndexQueued(false);
    SetRequestUserFunc(nullptr);
    db_.reset();
  }

  // A request context: client address and event settings.
  Context Request(bool withSettings = true) const {
    Context ctx = global::WithIPAddr(Context(), {10, 0, 0, 7});
    return withSettings ? settings_.Context(ctx) : ctx;
  }
  void SaveAll(const Context& ctx, EventList& list) {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { list.Save(tx); });
  }
  EventList LoadAll() {
    EventList list;
    database::ExecReadTX(Request(), [&](database::Tx& tx) {
      // Loading by condition needs an empty list, as LoadById checks. Ordering by id lets the
      // tests match stored[i] with the i-th saved event.
      list.Load(tx, LoadContext{.Where = "id > ? ORDER BY id", .WhereArgs = {0}});
    });
    return list;
  }
  queue::Queues QueueRows() {
    queue::Queues rows;
    // The cast hands over the vector that Queues derives from, so the query fills rows directly.
    db_->db().Query(rowsmith::Context{}, static_cast<std::vector<queue::IndexQueue>&>(rows),
                    "SELECT * FROM index_queue ORDER BY id");
    return rows;
  }
  static std::shared_ptr<Event> New(EventType type) {
    auto e = std::make_shared<Event>();
    e->Type = type;
    return e;
  }

  EventSettings settings_;
  std::unique_ptr<TestDB> db_;
};

TEST_P(EventTest, SaveStampsKeepsUsersAndQueues) {
  auto user = std::make_shared<EventUser>();
  user->Id = 6;
  user->FirstName = "Ada";
  user->Login = "ada";

  auto insert = New(OBJECT_INSERT);  // pollable, group SYSTEM: keeps users
  insert->User = user;
  // Neither this time nor the address below may survive the save: the stored event must carry the
  // time of saving and the address of the request.
  insert->Timestamp = rowsmith::Time(std::chrono::seconds(1000));
  insert->RemoteAddr = "forged";
  insert->GroupIDS = {3, 4};
  auto login = New(USER_LOGIN);  // group LOGIN_LOGOUT: users not kept here
  login->UserID = 5;
  auto custom = std::make_shared<Event>();
  // Type and TypeDB disagree here. The text is what gets stored, and since no known type has it,
  // the loaded event has Type 0 and not 1.
  custom->Type = 1;
  custom->TypeDB = "PLUGIN_THING";

  // Cut to whole seconds like the stamp itself: if the clock stood at 12.9 s, a stamp of 12 s
  // would otherwise count as too early.
  const auto before = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  EventList list{insert, login, custom};
  SaveAll(Request(), list);

  EventList stored = LoadAll();
  ASSERT_EQ(stored.Size(), 3u);
  const Event& a = *stored[0];
  EXPECT_EQ(a.TypeDB, "OBJECT_INSERT");
  EXPECT_EQ(a.Type, OBJECT_INSERT);  // resolved through the settings
  EXPECT_EQ(a.Pollable, true);
  EXPECT_EQ(a.UserID, 6);
  EXPECT_EQ(a.RemoteAddr, "10.0.0.7");
  EXPECT_GE(a.Timestamp, before);
  EXPECT_EQ(a.Timestamp, std::chrono::floor<std::chrono::seconds>(a.Timestamp));
  EXPECT_EQ(a.GroupIDS, (std::vector<int64_t>{3, 4}));
  ASSERT_TRUE(a.Info.has_value());
  // Only copyable fields, an unset optional one as null.
  EXPECT_EQ(*a.Info,
            (Info{{"user.first_name", "Ada"}, {"user.login", "ada"}, {"user.reference", nullptr}}));
  EXPECT_EQ(stored[1]->UserID, std::nullopt);
  EXPECT_EQ(stored[1]->Pollable, false);
  EXPECT_EQ(stored[2]->TypeDB, "PLUGIN_THING");
  EXPECT_EQ(stored[2]->Type, 0);  // not among the settings' types
  // The events of one save share one stamp, even when the second changes while they are written.
  for (const auto& e : stored) EXPECT_EQ(e->Timestamp, a.Timestamp);

  queue::Queues rows = QueueRows();
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Type, "event");
    EXPECT_EQ(rows[i].Action, "index");
    EXPECT_EQ(rows[i].ObjectID, stored[i]->Id);
    EXPECT_EQ(rows[i].Priority, queue::kPriorityEvent);
  }
}

TEST_P(EventTest, SaveWithoutSettingsOrRequest) {
  // The callback ignores its context, so even the empty Context used below yields user 5 for an
  // event that names no user.
  SetRequestUserFunc([](const Context&) {
    auto u = std::make_shared<EventUser>();
    u->Id = 5;
    return u;
  });
  auto e = New(OBJECT_UPDATE);
  e->RemoteAddr = "forged";
  EventList list{e};
  SaveAll(Context(), list);
  EventList stored = LoadAll();
  ASSERT_EQ(stored.Size(), 1u);
  EXPECT_EQ(stored[0]->Pollable, false);  // nothing says the type is pollable
  EXPECT_EQ(stored[0]->UserID, 5);        // the request's user
  // Without a client address in the context the caller's value is cleared, not kept.
  EXPECT_EQ(stored[0]->RemoteAddr, "");
  // Without settings there is no list of user fields to copy, so Info stays unset although a user
  // was found.
  EXPECT_FALSE(stored[0]->Info.has_value());
}

TEST_P(EventTest, EventWithoutTypeStopsTheSave) {
  auto first = New(JANITOR);
  auto untyped = std::make_shared<Event>();
  auto after = New(JANITOR);
  EventList list{first, untyped, after};
  // The error is caught inside the lambda, so ExecWriteTX sees a normal return and commits.
  // Letting it escape would roll back the first event as well.
  database::ExecWriteTX(Request(), [&](database::Tx& tx) {
    try {
      list.Save(tx);
      ADD_FAILURE() << "saved";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "Unable to save event with no type set");
    }
  });
  // The events before it stay in the caller's transaction; nothing queued.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 1);
  EXPECT_EQ(QueueRows().size(), 0u);
}

TEST_P(EventTest, LoadById) {
  EventList saved{New(EMAIL_SENT), New(EMAIL_SENT)};
  SaveAll(Request(), saved);
  const int64_t a = saved[0]->Id, b = saved[1]->Id;

  auto byId = [](int64_t id) {
    auto e = std::make_shared<Event>();
    e->Id = id;
    return e;
  };
  // Two stored ids, one that no row has, and the first id again. The load must report the missing
  // one and still fill the entries it found, which the checks after the transaction read.
  EventList list{byId(a), byId(b), byId(b + 100), byId(a)};
  database::ExecWriteTX(Request(), [&](database::Tx& tx) {
    try {
      LoadContext o;
      o.ForUpdate = true;
      list.Load(tx, o);
      ADD_FAILURE() << "missing event not reported";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "EventList.Load: Not all events found in DB");
    }
  });
  EXPECT_EQ(list[0]->TypeDB, "EMAIL_SENT");
  EXPECT_EQ(list[0]->Type, EMAIL_SENT);
  EXPECT_EQ(list[1]->RemoteAddr, "10.0.0.7");
  EXPECT_EQ(list[2]->TypeDB, "");
  EXPECT_EQ(list[3]->TypeDB, "EMAIL_SENT");  // a second entry of the same id

  EventList again{byId(a), byId(b + 100)};
  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    LoadContext o;
    // With this set the absent id raises no error; an exception here would leave the lambda and
    // fail the test.
    o.IgnoreMissing = true;
    again.Load(tx, o);
  });
  EXPECT_EQ(again[0]->TypeDB, "EMAIL_SENT");
  EXPECT_EQ(again[0]->Type, 0);  // no settings: Type stays

  // Refused before any statement runs.
  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    // The message counts positions from 0: the valid entry is #0 and the one with id 0 is #1.
    EventList zero{byId(a), byId(0)};
    try {
      zero.Load(tx, {});
      ADD_FAILURE() << "loaded an event without id";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "Unable to load Event #1 with ID 0.");
    }
    EventList notEmpty{byId(a)};
    EXPECT_THROW(notEmpty.Load(tx, LoadContext{.Where = "id = ?", .WhereArgs = {a}}), base::Error);
  });
}

TEST_P(EventTest, DeleteAndClearQueueTheirIds) {
  EventList saved{New(FILE_UPLOAD), New(FILE_UPLOAD), New(FILE_UPLOAD)};
  SaveAll(Request(), saved);
  // Drops the three rows queued by the save, so that QueueRows shows only what the two deletions
  // add.
  db_->Exec("DELETE FROM index_queue");

  // Empty lists touch nothing: here there is no handle to touch.
  database::Tx none(Context(), nullptr);
  EXPECT_NO_THROW(DeleteById(none, {}));
  EXPECT_NO_THROW(DeleteRemoteAddrById(none, {}));

  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    // This call comes first, so its row is rows[0] and the two deletions follow as rows[1] and
    // rows[2].
    DeleteRemoteAddrById(tx, {saved[0]->Id});
    DeleteById(tx, {saved[1]->Id, saved[2]->Id});
  });
  EventList stored = LoadAll();
  ASSERT_EQ(stored.Size(), 1u);
  EXPECT_EQ(stored[0]->Id, saved[0]->Id);
  EXPECT_EQ(stored[0]->RemoteAddr, "");
  // LoadAll shows the cleared address as "", so it takes this count to prove that the column is
  // NULL and not an empty text.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE remote_addr IS NULL"), 1);

  queue::Queues rows = QueueRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Action, "index");
  EXPECT_EQ(rows[0].ObjectID, saved[0]->Id);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(rows[i].Action, "delete");
    EXPECT_EQ(rows[i].ObjectID, saved[i]->Id);
  }
  // Normal priority is what IndexQueuer::AddIDs gives even to the type "event"; rows queued by
  // saving events have kPriorityEvent.
  for (const auto& r : rows) EXPECT_EQ(r.Priority, queue::kPriorityNormal);
}

// Without a document builder for events every queue row would only be
// deleted again by the indexer: none is written, the events are.
TEST_P(EventTest, NotIndexedQueuesNothing) {
  SetIndexQueued(false);
  EventList saved{New(FILE_UPLOAD), New(FILE_UPLOAD), New(FILE_UPLOAD)};
  SaveAll(Request(), saved);
  New(BACKUP_DONE)->SaveWithTX(Request());
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    DeleteRemoteAddrById(tx, {saved[0]->Id});
    DeleteById(tx, {saved[1]->Id});
  });
  // Three events from the list plus the single BACKUP_DONE, less the one deleted, leave 3.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 3);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE remote_addr IS NULL"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);
}

TEST_P(EventTest, OwnTransactionOrTheCallers) {
  ScopedLogCapture log;
  New(BACKUP_DONE)->SaveWithTX(Request());
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 1);

  // Inside a transaction SaveWithTX is refused; SaveWithTXasNeeded joins it.
  try {
    database::ExecWriteTX(Request(), [&](database::Tx& tx) {
      // tx.Ctx() carries the open transaction: SaveWithTX refuses to run because of it, while
      // SaveWithTXasNeeded writes through it.
      EXPECT_THROW(New(BACKUP_DONE)->SaveWithTX(tx.Ctx()), base::Error);
      New(BACKUP_FAILED)->SaveWithTXasNeeded(tx.Ctx());
      // Rolls back the joined BACKUP_FAILED event, so the count stays at 1; a save that had
      // committed on its own would make it 2.
      throw base::Error("undo");
    });
  } catch (const base::Error&) {
  }
  EXPECT_EQ(log->Count("event save failed"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 1);
  // With no transaction in the context the same method commits by itself, taking the count from 1
  // to 2.
  New(BACKUP_FAILED)->SaveWithTXasNeeded(Request());
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 2);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EventTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::event
