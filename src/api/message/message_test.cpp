/*
 * Checks the message code on two levels: one plain test works on records in memory, and the
 * parameterised tests run the whole path against a database. In those, posted JSON is converted by
 * ApiToObjectList, saved, and written back by ObjectToApi inside one write transaction, and the
 * tables are then counted directly. Failures come back from the fixture as text, so a table of bad
 * bodies can be compared with the expected messages.
 */
#include "api/message/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/group/group.h"
#include "api/group/group_api.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/verrors/api_error.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::message {
namespace {

using database::testing::TestDB;
using global::Context;

TEST(Message, ConfirmationsAndFrontendTypes) {
  Message m;
  m.Id = 4;
  m.Version = 2;
  const std::vector<MessageConfirm> v1 = {{.UserID = 1, .MessageID = 4, .Version = 1}};
  const std::vector<MessageConfirm> other = {{.UserID = 1, .MessageID = 5, .Version = 2}};
  // A row for version 1 confirms the message at version 2 as long as ConfirmEveryVersion is off;
  // the message id must still match, so the row for message 5 does not count.
  EXPECT_TRUE(m.IsConfirmed(v1));
  EXPECT_FALSE(m.IsConfirmed(other));
  // With the flag on, the row's version must equal the message's: 1 against 2 fails, and 1 against
  // 1 passes below.
  m.ConfirmEveryVersion = true;
  EXPECT_FALSE(m.IsConfirmed(v1));
  m.Version = 1;
  EXPECT_TRUE(m.IsConfirmed(v1));

  MessageList list;
  // The empty string leaves WebFrontendType unset, which makes that entry a server message.
  for (const char* t : {"login_page", "", "self_register", "login_page"}) {
    auto msg = std::make_shared<Message>();
    if (*t != '\0') msg->WebFrontendType = t;
    list.push_back(msg);
  }
  const std::string types[] = {"login_page"};
  const MessageList kept = list.FilterWebfrontendType(types);
  ASSERT_EQ(kept.size(), 2u);
  // Pointers are compared: the filtered list shares the records of the source, in the same order.
  EXPECT_EQ(kept[0], list[0]);
  EXPECT_EQ(kept[1], list[3]);
}

// Each test gets a database of its own for the driver named by the parameter, with user 1 and the
// groups "staff" and "guests".
class MessageStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // User 1 goes in first, because the groups below name it as owner.
    db_->Exec(setup::testing::UserRows({1}));
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      group::GroupList groups;
      for (const char* ref : {"staff", "guests"}) {
        auto g = std::make_shared<group::Group>();
        g->Version = 1;
        g->Reference = ref;
        g->Type = "custom";
        g->Owner = acl::Who::NewWhoFromId(1, std::nullopt);
        groups.push_back(g);
      }
      groups.Save(tx);
    });
    // Count returns the single number a query yields, so it serves here to read an id.
    staff_ = db_->Count("SELECT id FROM \"group\" WHERE reference = 'staff'", {});
    guests_ = db_->Count("SELECT id FROM \"group\" WHERE reference = 'guests'", {});
  }
  // The answer of a posted list, or the failure's text.
  std::string Post(const std::string& body) {
    // The handlers stand outside ExecWriteTX, so an exception leaves the transaction before it is
    // turned into text, and a failed post leaves no rows for the next one.
    try {
      return json::Write(database::ExecWriteTX(Context(), [&](database::Tx& tx) {
        MessageList list = ApiToObjectList(tx, json::ParseStrict(body));
        list.Save(tx);
        return ObjectToApi(list, {});
      }));
    } catch (const verrors::HTTPError& e) {
      // The client's text, which ends with the code in brackets.
      return "error: " + verrors::NewAPIerror(e).Err;
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  // Builds one record; with empty groups the "_groups" key is left out altogether, which stands
  // for no links.
  static std::string Record(const std::string& data, const std::string& groups = "") {
    return R"({"_basetype":"message",)" + (groups.empty() ? "" : R"("_groups":)" + groups + ",") +
           R"("message":)" + data + "}";
  }
  std::unique_ptr<TestDB> db_;
  int64_t staff_ = 0, guests_ = 0;
};

TEST_P(MessageStore, SaveUpdateAndVersionChecks) {
  const std::string created = Post(
      "[" +
      Record(
          R"({"_version":1,"title":{"en-US":"Hi"},"start_time":{"value":"2024-05-01T10:00:00+02:00"}})",
          R"([{"group":{"lookup:_id":{"reference":"staff"}}}])") +
      "]");
  const boost::json::value saved = json::ParseStrict(created);
  ASSERT_TRUE(saved.is_array()) << created;
  const int64_t id = saved.at(0).at("message").at("_id").as_int64();
  // The time comes back with its +02:00 offset, neither parsed nor moved to UTC.
  EXPECT_EQ(json::Write(saved.at(0).at("message").at("start_time")),
            R"({"value":"2024-05-01T10:00:00+02:00"})");
  EXPECT_EQ(saved.at(0).at("_groups").at(0).at("group").at("_id"), staff_);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM message WHERE updated_at IS NULL", {}), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'message'", {}), 1);

  const std::string ids = std::to_string(id);
  // The cases share one database and their order matters. The stored version starts at 1, so
  // version 3 is refused with a mismatch at first, and the same body is accepted at the end, once
  // the update to version 2 has gone through.
  struct Case {
    std::string body;
    std::string want;  // the start of the failure, or "" for success
  } cases[] = {
      {"[" + Record(R"({"_version":0})") + "]", "Unable to load Message #0 with version <= 0."},
      {"[" + Record(R"({"_version":1})") + "," + Record(R"({"_version":2})") + "]",
       "Unable to load Message #1 with version 2 and id 0."},
      {"[" + Record(R"({"_id":)" + ids + R"(,"_version":1})") + "]", "error: "},
      {"[" + Record(R"({"_id":)" + ids + R"(,"_version":3})") + "]", "[VersionMismatch]"},
      {"[" + Record(R"({"_id":9999,"_version":2})") + "]",
       "messageApiList.ApiToObject: Error loading: MessageList.Load: Not all messages found in "
       "DB."},
      {"[" + Record(R"({"_version":1})", R"([{"group":{"lookup:_id":{"reference":"nobody"}}}])") +
           "]",
       "messageApiList.ApiToObject: Error loading groups"},
      // The update: guests replace staff.
      {"[" +
           Record(R"({"_id":)" + ids + R"(,"_version":2})",
                  R"([{"group":{"_id":)" + std::to_string(guests_) + "}}]") +
           "]",
       ""},
      // Without "_groups" the links go.
      {"[" + Record(R"({"_id":)" + ids + R"(,"_version":3})") + "]", ""},
  };
  for (const Case& c : cases) {
    const std::string got = Post(c.body);
    if (c.want.empty()) {
      // rfind with position 0 matches only at the start, so the word inside a returned record
      // would not fail the case.
      EXPECT_EQ(got.rfind("error", 0), std::string::npos) << c.body << " -> " << got;
    } else {
      // The text is searched for anywhere, since Post puts "error: " in front of it.
      EXPECT_NE(got.find(c.want), std::string::npos) << c.body << " -> " << got;
    }
  }
  // State after all the cases: the last accepted body had version 3, no groups and no title.
  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    const auto m = LoadById(tx, id);
    EXPECT_EQ(m->Version, 3);
    EXPECT_TRUE(m->Groups.empty());
    EXPECT_TRUE(m->UpdatedAt.has_value());
    // An update writes every column: a title it does not send is gone.
    EXPECT_TRUE(m->Title.is_null());
  });
}

TEST_P(MessageStore, DeleteAndNotFound) {
  const boost::json::value saved = json::ParseStrict(Post(
      "[" + Record(R"({"_version":1})", R"([{"group":{"_id":)" + std::to_string(staff_) + "}}]") +
      "]"));
  const int64_t id = saved.at(0).at("message").at("_id").as_int64();
  // The confirmation is inserted by hand so that the delete has a dependent row to take along.
  db_->Exec("INSERT INTO message_confirm (user_id, message_id, version, confirmed_at) VALUES (1, " +
            std::to_string(id) + ", 1, CURRENT_TIMESTAMP)");
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    MessageList list{LoadById(tx, id)};
    // ASSERT_EQ returns from the lambda only; on failure the delete is skipped and the counts
    // below fail as well.
    ASSERT_EQ(list[0]->Groups.size(), 1u);
    EXPECT_EQ(list[0]->Groups[0].Group->Reference, "staff");
    list.Delete(tx);
  });
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM message_group", {}), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM message_confirm", {}), 0);
  // The action is part of the condition because saving the message queued an index row too.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'message' AND "
                       "action = 'delete'",
                       {}),
            1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DELETE' AND "
                       "basetype = 'message'",
                       {}),
            1);
  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    // A call that returns normally reaches ADD_FAILURE; an exception of another type leaves the
    // lambda and fails the test.
    try {
      LoadById(tx, 42);
      ADD_FAILURE() << "found";
    } catch (const ErrMessageNotFoundError& e) {
      EXPECT_EQ(e.Message(), "Message 42 not found");
      EXPECT_EQ(e.GetStatusCode(), 404);
    }
  });
}

// Every TEST_P above runs once per driver, with the driver's name as suffix.
INSTANTIATE_TEST_SUITE_P(Drivers, MessageStore, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::message
