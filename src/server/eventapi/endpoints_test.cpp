// The event endpoints from outside: a real listener asked by curl, on both
// databases.
#include "server/eventapi/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/apiserver/blackbox_testing.h"

namespace vyro::eventapi {
namespace {

class EventEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterEventRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    AddUser("poster", 2);
    AddUser("reader", 3, R"({"system.api.event": {"get": true}})");
    AddUser("admin", 4, R"({"system.root": {}})");
  }
  // Waits up to 5 s for a stored event of the type.
  int64_t WaitFor(const std::string& type) {
    for (int i = 0; i < 50; ++i) {
      const int64_t n = db_->Count("SELECT COUNT(*) FROM event WHERE type = ?", {type});
      if (n > 0) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
};

TEST_P(EventEndpoints, PostReadAndDelete) {
  auto a = Curl("POST", "/api/v1/event", "poster",
                R"({"event": {"type": "SEARCH", "info": {"q": "moon"}, "_id": 77,)"
                R"( "timestamp": "2001-01-01T00:00:00Z", "pollable": true}})");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& ev = a.Json().at("event");
  const int64_t id = ev.at("_id").as_int64();
  EXPECT_NE(id, 77);
  EXPECT_EQ(ev.at("type"), "SEARCH");
  EXPECT_EQ(ev.at("info").at("q"), "moon");
  EXPECT_FALSE(ev.as_object().contains("pollable"));
  EXPECT_NE(ev.at("timestamp").as_string(), "2001-01-01T00:00:00Z");
  EXPECT_EQ(a.Json().at("user").at("_id"), 2);

  a = Curl("POST", "/api/v1/event", "poster", R"({"event": {"type": "OBJECT_INSERT"}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Code(), "EventTypeNotAllowed");
  a = Curl("POST", "/api/v1/event", "poster", R"({"event": {"type": "SEARCH", "info": [1]}})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(Curl("POST", "/api/v1/event", "", R"({"event": {"type": "SEARCH"}})").status, 401);

  // In the background: answered at once, stored afterwards; a refused type
  // is only logged.
  a = Curl("POST", "/api/v1/event?background=Yes", "poster",
           R"({"event": {"type": "FRONTEND_ERROR"}})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.substr(0, 21), R"({"background":"ok"})"
                                  "\n");
  EXPECT_EQ(WaitFor("FRONTEND_ERROR"), 1);
  a = Curl("POST", "/api/v1/event?background=1", "poster", R"({"event": {"type": "NOPE"}})");
  EXPECT_EQ(a.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'NOPE'"), 0);

  const std::string path = "/api/v1/event/" + std::to_string(id);
  EXPECT_EQ(Curl("GET", path, "poster").status, 403);
  a = Curl("GET", path, "reader");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().at("event").at("_id"), id);
  for (const char* missing : {"/api/v1/event/0", "/api/v1/event/987654"}) {
    a = Curl("GET", missing, "reader");
    EXPECT_EQ(a.status, 400) << missing;
    EXPECT_EQ(a.Code(), "EventNotFound") << missing;
  }
  EXPECT_EQ(Curl("DELETE", path, "reader").status, 403);
  EXPECT_EQ(Curl("DELETE", path, "admin").status, 200);
  EXPECT_EQ(Curl("DELETE", path, "admin").Code(), "EventNotFound");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE id = ?", {id}), 0);
}

TEST_P(EventEndpoints, PollLimitsAndOtherUsersDetails) {
  for (int i = 0; i < 30; ++i) {
    db_->Exec(
        "INSERT INTO event (type, timestamp, pollable, user_id, info, remote_addr) VALUES "
        "('OBJECT_UPDATE', CURRENT_TIMESTAMP, TRUE, " +
        std::string(i == 0 ? "2" : "3") + R"(, '{"user.login":"x"}', '192.0.2.7'))");
  }
  db_->Exec(
      "INSERT INTO event (type, timestamp, pollable) VALUES ('OBJECT_UPDATE', "
      "CURRENT_TIMESTAMP, FALSE)");
  const int64_t first = db_->Count("SELECT MIN(id) FROM event");
  const int64_t newest = db_->Count("SELECT MAX(id) FROM event WHERE pollable");
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 25},          {"?limit=0", 25}, {"?limit=x", 25}, {"?limit=5000", 30},
               {"?limit=-1", 30}, {"?limit=3", 3}};
  const std::string from = "/api/v1/event/poll/" + std::to_string(first - 1);
  for (const Case& c : cases) {
    const auto a = Curl("GET", from + c.query, "poster");
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_EQ(a.Json().as_array().size(), c.want) << c.query;
  }
  auto a = Curl("GET", from + "?limit=2", "poster");
  const auto& own = a.Json().at(0).at("event");
  const auto& other = a.Json().at(1).at("event");
  EXPECT_EQ(own.at("remote_addr"), "192.0.2.7");
  EXPECT_FALSE(other.as_object().contains("remote_addr")) << a.body;
  EXPECT_FALSE(other.as_object().contains("info")) << a.body;
  EXPECT_FALSE(a.Json().at(1).as_object().contains("user"));
  a = Curl("GET", from + "?limit=2", "reader");
  EXPECT_EQ(a.Json().at(1).at("event").at("remote_addr"), "192.0.2.7");
  a = Curl("GET", "/api/v1/event/poll/" + std::to_string(newest), "poster");
  EXPECT_EQ(a.body.substr(0, 2), "[]");
  // Path numbers have no leading zero.
  EXPECT_EQ(Curl("GET", "/api/v1/event/poll/01", "poster").status, 400);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EventEndpoints, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::eventapi
