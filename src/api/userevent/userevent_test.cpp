/*
 * Checks posting, record forms and loading of events. The posting and record tests work in memory:
 * the former feed JSON text through the same decoding that Fields describes, the latter convert
 * one fixed event from Stored. The EventStore test needs a database and runs once per driver,
 * writing its rows in one transaction and reading them back in another.
 */
#include "api/userevent/userevent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::userevent {
namespace {

using database::testing::TestDB;
using global::Context;

// A context with the built-in catalogue and one plugin type.
Context WithSettings() {
  // The plugin type is added by hand to the built-in ones so that both permitted groups can be
  // tested.
  event::EventSettings s;
  s.Events = event::TypesByName();
  s.Events["MY_PLUGIN_EVENT"] =
      event::EventDefT{.Name = "MY_PLUGIN_EVENT", .Type = 1000, .GroupType = event::GROUP_PLUGIN};
  s.EventStoreUser[event::GROUP_FRONTEND] = true;
  return s.Context(Context());
}

// Goes through the decoder instead of filling the struct, so the tests also cover which JSON keys
// are taken.
PostedEvent Posted(const std::string& body) {
  PostedEvent p;
  json::Decode(json::ParseStrict(body), p);
  return p;
}

TEST(Posting, OnlyFrontendAndPluginTypesAreTaken) {
  const Context ctx = WithSettings();
  // The refused cases reach both refusals: OBJECT_UPDATE is in the catalogue but in another group,
  // while NO_SUCH_TYPE and the empty type are not found at all.
  struct Case {
    std::string type;
    bool allowed;
  } cases[] = {{"SEARCH", true},         {"FRONTEND_ERROR", true},
               {"DETAIL_VIEW", true},    {"MY_PLUGIN_EVENT", true},
               {"OBJECT_UPDATE", false}, {"OBJECT_INSERT", false},
               {"NO_SUCH_TYPE", false},  {"", false}};
  for (const Case& c : cases) {
    const PostedEvent p[] = {Posted(R"({"event":{"type":")" + c.type + R"("}})")};
    if (c.allowed) {
      EXPECT_EQ(ApiToObject(ctx, p).at(0).Row->TypeDB, c.type);
      continue;
    }
    // EXPECT_THROW could check only the type of the exception; the catch also gives access to its
    // message and status.
    try {
      ApiToObject(ctx, p);
      ADD_FAILURE() << c.type << " was taken";
    } catch (const ErrEventTypeNotAllowedError& e) {
      EXPECT_EQ(e.Message(), "The event type " + c.type + " is not allowed");
      EXPECT_EQ(e.GetStatusCode(), 400);
    }
  }
  // One refused type refuses the whole list.
  const PostedEvent two[] = {Posted(R"({"event":{"type":"SEARCH"}})"),
                             Posted(R"({"event":{"type":"OBJECT_UPDATE"}})")};
  EXPECT_THROW(ApiToObject(ctx, two), ErrEventTypeNotAllowedError);
}

TEST(Posting, TakesFiveKeysAndBoundsTheInfo) {
  const Context ctx = WithSettings();
  // Mixes the five accepted keys with others, such as "_id", "pollable" and "user". The checks
  // below show that the id, the pollable flag, the address and the user of the post do not reach
  // the event.
  const PostedEvent p[] = {
      Posted(R"({"event":{"type":"SEARCH","_id":99,"timestamp":"2020-01-01T00:00:00Z",
      "pollable":true,"remote_addr":"1.2.3.4","object_id":7,"objecttype":"book","object_version":3,
      "info":{"q":"x"}},"user":{"_id":5}})")};
  const Event e = ApiToObject(ctx, p).at(0);
  EXPECT_EQ(e.Row->Id, 0);
  EXPECT_EQ(e.Row->ObjectId, 7);
  EXPECT_EQ(e.Row->Objecttype, "book");
  EXPECT_EQ(e.Row->ObjectVersion, 3);
  EXPECT_FALSE(e.Row->Pollable.has_value());
  EXPECT_TRUE(e.Row->RemoteAddr.empty());
  EXPECT_EQ(e.Row->Info->Entries().at("q"), "x");
  EXPECT_EQ(e.Who, nullptr);  // no session

  // Two values that are no objects and one object that is too long: 65536 letters plus 10
  // characters around them make 65546 bytes.
  for (const std::string& info : {std::string(R"([1,2])"), std::string(R"("text")"),
                                  R"({"big":")" + std::string(kMaxPostedInfo, 'x') + R"("})"}) {
    const PostedEvent bad[] = {Posted(R"({"event":{"type":"SEARCH","info":)" + info + "}}")};
    EXPECT_THROW(ApiToObject(ctx, bad), ErrEventInfoInvalidError) << info.substr(0, 20);
  }
}

// The info has one key for each kind of value that FormatValue treats differently, plus a whole
// number large enough to be written with an exponent. Its six keys are counted in
// ApiAndIndexForms, so a new one changes that test too.
Event Stored() {
  auto row = std::make_shared<event::Event>();
  row->Id = 12;
  row->TypeDB = "SEARCH";
  row->Timestamp = rowsmith::Time(std::chrono::seconds(1682936430));  // 2023-05-01 10:20:30
  row->Info = event::Info{{"list", boost::json::array{"a", "b"}},
                          {"n", 3},
                          {"m", 1000000},
                          {"f", 1.5},
                          {"t", "x"},
                          {"z", nullptr}};
  row->RemoteAddr = "10.0.0.1";
  return Event{.Row = row, .Who = nullptr};
}

TEST(Records, ApiAndIndexForms) {
  Event e = Stored();
  const boost::json::value api = ObjectToApi(e).ToJson();
  EXPECT_EQ(json::Write(api.at("event").at("timestamp")), R"("2023-05-01T10:20:30Z")");
  const auto& ev = api.at("event").as_object();
  // Pollable is unset in the row and becomes false, and the object id is 0; the API form leaves
  // both out.
  EXPECT_FALSE(ev.contains("pollable"));
  EXPECT_FALSE(ev.contains("object_id"));
  EXPECT_FALSE(ev.contains("info_key"));
  EXPECT_FALSE(api.as_object().contains("user"));
  // The keys keep their order: "_id" first, "remote_addr" after "info".
  std::vector<std::string> keys;
  for (const auto& kv : ev) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "type", "timestamp", "info", "remote_addr"}));

  const boost::json::value index = ObjectToApiIndex(e).ToJson();
  EXPECT_EQ(index.at("event").at("pollable"), false);
  EXPECT_EQ(index.at("event").at("info_key").as_array().size(), 6u);
}

TEST(Records, CsvRecordAndValueTexts) {
  EventApi api = ObjectToApi(Stored());
  api.Explode = true;
  api.ExplodeArrayConcat = "|";
  auto m = api.Map();
  EXPECT_EQ(m["timestamp"], "2023-05-01 10:20:30");
  EXPECT_EQ(m["_id"], "12");
  // Unlike the JSON record, the CSV record writes a zero number.
  EXPECT_EQ(m["object_id"], "0");
  // Each element is formatted on its own before joining, so texts keep their JSON quotes around
  // the join text.
  EXPECT_EQ(m["info.list"], R"("a"|"b")");
  EXPECT_EQ(m["info.n"], "3");
  EXPECT_EQ(m["info.m"], "1e+06");
  EXPECT_EQ(m["info.f"], "1.5");
  EXPECT_EQ(m["info.t"], R"("x")");
  EXPECT_EQ(m["info.z"], "null");
  // Cells has no column for the object type, whatever its value.
  EXPECT_FALSE(m.contains("objecttype"));
  api.ExplodeArrayConcat.clear();
  // Without a join text the list is written whole, as JSON.
  EXPECT_EQ(api.Map()["info.list"], R"(["a","b"])");
  api.Explode = false;
  EXPECT_FALSE(api.Map().contains("info.n"));
}

class EventStore : public ::testing::TestWithParam<std::string> {
 protected:
  // Every test gets a new database with the driver's schema and the single user 1, whom one of the
  // events refers to.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1}));
  }
  std::unique_ptr<TestDB> db_;
};

TEST_P(EventStore, PollsAndLoadsById) {
  const Context ctx = WithSettings();
  database::ExecWriteTX(ctx, [](database::Tx& tx) {
    event::EventList list;
    // Writes ids 99 to 104. The even steps 99, 101 and 103 are OBJECT_UPDATE, the others SEARCH,
    // and only 102 has an acting user.
    for (int i = 0; i < 6; ++i) {
      auto ev = std::make_shared<event::Event>();
      ev->Id = 99 + i;
      // SEARCH is not pollable, OBJECT_UPDATE is.
      ev->TypeDB = i % 2 == 0 ? "OBJECT_UPDATE" : "SEARCH";
      if (i == 3) ev->UserID = 1;
      list.Add(ev);
    }
    list.Save(tx);
  });
  database::ExecReadTX(ctx, [](database::Tx& tx) {
    // Pollable rows above 100: 101, 103 (and 99 below).
    const EventApiList polled = LoadPollableEvents(tx, 100, 2);
    ASSERT_EQ(polled.size(), 2u);
    EXPECT_EQ(polled[0].Event.Id, 101);
    EXPECT_EQ(polled[1].Event.Id, 103);
    EXPECT_FALSE(polled[0].User.has_value());
    // 104 is the highest id, so nothing lies above it.
    EXPECT_TRUE(LoadPollableEvents(tx, 104, 10).empty());

    EXPECT_TRUE(LoadEventsByIds(tx, {}).empty());
    // 5000 has no row and is left out without an error, which leaves two events.
    const int64_t ids[] = {102, 100, 5000};
    const EventList found = LoadEventsByIds(tx, ids);
    ASSERT_EQ(found.size(), 2u);
    // The load promises no order, so each event is recognised by its id and not by its position.
    for (const Event& e : found) {
      if (e.Row->Id == 102) {
        ASSERT_NE(e.Who, nullptr);
        EXPECT_EQ(e.Who->Id, 1);
        const boost::json::value j = ObjectToApi(e).ToJson();
        EXPECT_EQ(j.at("user").at("_id"), 1);
        EXPECT_EQ(j.at("user").at("login"), "login1");
        const boost::json::value ix = ObjectToApiIndex(e).ToJson();
        EXPECT_EQ(ix.at("event").at("user_type"), "email");
        EXPECT_EQ(ix.at("event").at("user_id"), 1);
        EXPECT_FALSE(ix.as_object().contains("user"));
      } else {
        // Event 100 was saved without a user id.
        EXPECT_EQ(e.Who, nullptr);
      }
    }
  });
}

// The last argument names each run after its driver, so a failure shows which database it came
// from.
INSTANTIATE_TEST_SUITE_P(Drivers, EventStore, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::userevent
