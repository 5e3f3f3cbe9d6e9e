// Change log entries of an object's versions in the API and index forms.
#include "api/object/model/changelog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/right_api.h"
#include "api/acl/right_list.h"
#include "api/vcontext/output.h"
#include "json/sorted_write.h"

namespace vyro::object {
namespace changelog_test {

Time At(int64_t secs) { return Time(std::chrono::seconds(secs)); }

// Versions 1 to 3 of one object, the third deleted; version 2 has no user,
// the deletion no deleting user unless given.
std::shared_ptr<Object> History(int64_t rendered, std::optional<int64_t> deleter) {
  auto o = std::make_shared<Object>();
  o->Version = rendered;
  for (int64_t n = 1; n <= 3; ++n) {
    auto v = std::make_shared<Object>();
    v->Version = n;
    v->Comment = "c" + std::to_string(n);
    v->CreatedAt = At(1700000000 + n * 3600);
    if (n != 2) {
      v->CreateUserId = 7;
      v->CreateUser = acl::Who::NewWhoFromId(7, std::nullopt);
    }
    if (n == 3) {
      v->LatestVersion = true;
      v->DeletedAt = At(1700000000 + 4 * 3600);
      v->CommentDeleted = "gone";
      v->DeleteUserId = deleter;
      if (deleter) v->DeleteUser = acl::Who::NewWhoFromId(*deleter, std::nullopt);
    }
    o->AllVersions.push_back(v);
  }
  return o;
}

std::vector<std::string> Lines(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.push_back(boost::json::serialize(e));
  return out;
}

TEST(Changelog, ApiForm) {
  const auto o = History(3, 9);
  EXPECT_EQ(
      Lines(boost::json::value_from(ChangelogAPI(*o, {}))),
      (std::vector<std::string>{
          R"({"comment":"c1","user":{"_basetype":"user","user":{"_id":7}},"time":"2023-11-14T23:13:20Z","version":1,"current_version":false,"latest_version":false,"operation":"INSERT"})",
          R"({"comment":"c2","user":null,"time":"2023-11-15T00:13:20Z","version":2,"current_version":false,"latest_version":false,"operation":"UPDATE"})",
          R"({"comment":"c3","user":{"_basetype":"user","user":{"_id":7}},"time":"2023-11-15T01:13:20Z","version":3,"current_version":true,"latest_version":true,"operation":"UPDATE"})",
          R"({"comment":"gone","user":{"_basetype":"user","user":{"_id":9}},"time":"2023-11-15T02:13:20Z","version":3,"current_version":true,"latest_version":true,"operation":"DELETE"})",
      }));
  // Rendering version 2 shows the history up to it.
  const auto two = ChangelogAPI(*History(2, 9), {});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Operation, "INSERT");
  EXPECT_EQ(two[1].Operation, "UPDATE");
  EXPECT_TRUE(two[1].CurrentVersion);
  // Loaded without versions: no entries.
  EXPECT_TRUE(ChangelogAPI(Object{}, {}).empty());
}

// The text written without the records is the sorted text of the records,
// also for comments that need escapes and for groups, the owner and no
// user; written into an answer it is copied or rewritten alike.
TEST(Changelog, ApiTextIsTheSortedRecords) {
  auto o = History(3, 9);
  o->AllVersions[0]->Comment = "say \"<b>&\"\n\u00e9\u2028 \\ end";
  o->AllVersions[1]->CreateUser = acl::Who::NewWhoFromId(std::nullopt, 4);
  auto owner = std::make_shared<acl::Who>();
  owner->Owner = true;
  o->AllVersions[2]->DeleteUser = owner;
  const std::vector<std::vector<ChangelogEntryAPI>> cases = {
      ChangelogAPI(*o, {}), ChangelogAPI(*History(2, std::nullopt), {}), {}};
  for (const auto& entries : cases) {
    std::string sorted;
    json::WriteSortedTo(sorted, boost::json::value_from(entries));
    const std::string text = ChangelogAPIText(entries);
    EXPECT_EQ(text, sorted);
    // With the users' texts kept by the caller, as a list's render does.
    std::map<const acl::Who*, std::string> kept;
    EXPECT_EQ(ChangelogAPIText(entries,
                               [&kept](const acl::Who* who) {
                                 std::string& t = kept[who];
                                 if (t.empty()) json::WriteSortedTo(t, acl::WhoToApi(who));
                                 return std::string_view(t);
                               }),
              sorted);
    for (bool html : {true, false}) {
      json::WriteOptions w;
      w.EscapeHtml = html;
      std::string viaText, viaValue;
      json::WriteTextSortedTo(viaText, text, w);
      json::WriteSortedTo(viaValue, boost::json::value_from(entries), w);
      EXPECT_EQ(viaText, viaValue) << html;
    }
  }
}

TEST(Changelog, IndexForm) {
  const auto o = History(3, std::nullopt);
  EXPECT_EQ(
      Lines(boost::json::value_from(ChangelogIndex(*o))),
      (std::vector<std::string>{
          R"({"comment":"c1","user_id_timestamp_utc":"7:2023-11-14T23:13:20","user_id":7,"timestamp_utc":"2023-11-14T23:13:20","operation":"INSERT"})",
          R"({"comment":"c2","user_id_timestamp_utc":"0:2023-11-15T00:13:20","user_id":0,"timestamp_utc":"2023-11-15T00:13:20","operation":"UPDATE"})",
          R"({"comment":"c3","user_id_timestamp_utc":"7:2023-11-15T01:13:20","user_id":7,"timestamp_utc":"2023-11-15T01:13:20","operation":"UPDATE"})",
          R"({"comment":"gone","user_id_timestamp_utc":"0:2023-11-15T02:13:20","user_id":0,"timestamp_utc":"2023-11-15T02:13:20","operation":"DELETE"})",
      }));
  EXPECT_EQ(ChangelogIndex(*History(2, std::nullopt)).size(), 2u);
  // Times before 1970 keep whole seconds toward the past.
  EXPECT_EQ(ChangelogTimeIndex(Time(std::chrono::milliseconds(-500))), "1969-12-31T23:59:59");
}

// The times are written as strftime writes them in UTC, for the years of
// four digits and the others.
TEST(Changelog, TimesAsStrftimeWritesThem) {
  using namespace std::chrono;
  const std::vector<Time> times = {
      Time{},
      Time(milliseconds(-500)),
      sys_days{year{2024} / February / 29} + hours(23) + minutes(59) + seconds(59),
      sys_days{year{1999} / December / 31} + hours(23) + minutes(59) + seconds(59) +
          milliseconds(999),
      sys_days{year{1000} / January / 1},
      sys_days{year{9999} / December / 31} + hours(12),
      sys_days{year{999} / June / 5} + hours(7),
      sys_days{year{10000} / March / 1} + minutes(1),
  };
  for (const Time& t : times) {
    const std::time_t secs = floor<seconds>(t).time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_EQ(ChangelogTimeAPI(t), want) << secs;
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &tm);
    EXPECT_EQ(ChangelogTimeIndex(t), want) << secs;
  }
}

}  // namespace changelog_test
}  // namespace vyro::object
