/*
 * Checks the stored lines, the messages passed to LogFunc and the JSON form against each other.
 * The stamps are parsed back to seconds and must fall between two clock readings taken around the
 * calls.
 */
#include "logcollect/logcollect.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace logcollect {
namespace {

// The stamp of a line as seconds since 1970, or -1 when it is malformed.
int64_t StampSeconds(const std::string& line) {
  // Zeroed first, because strptime sets just the fields its format names.
  std::tm tm{};
  const char* end = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S - ", &tm);
  // The stamp has 19 characters and " - " adds 3. The length check matters because strptime also
  // accepts shorter fields, such as a one-digit month.
  if (end == nullptr || end - line.c_str() != 22) return -1;
  return timegm(&tm);
}

TEST(Collect, AddStampsAndPassesMessages) {
  // A zone far from UTC, so that a local stamp would show.
  setenv("TZ", "Asia/Tokyo", 1);
  // Makes the C library take up the new TZ value.
  tzset();
  Collect c;
  std::vector<std::string> passed;
  c.LogFunc = [&](const std::string& m) { passed.push_back(m); };
  // Whole seconds, like the stamp, so a line added within the same second still meets the lower
  // bound.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  c.Add("Deleted %d files", 3);
  c.Add("100% done");  // no values: taken unchanged
  c.Add("%s has %q", "pool", "x y");
  const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();

  const std::vector<std::string> messages = {"Deleted 3 files", "100% done", "pool has \"x y\""};
  EXPECT_EQ(passed, messages);
  ASSERT_EQ(c.Logs.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(c.Logs[i]);
    const int64_t stamp = StampSeconds(c.Logs[i]);  // UTC
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(c.Logs[i].substr(22), messages[i]);
  }
}

TEST(Collect, JsonForm) {
  Collect c;
  EXPECT_EQ(c.MarshalJSON(), "null");
  c.Add("one");
  c.Add("two \"quoted\"");
  const auto doc = boost::json::parse(c.MarshalJSON());
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.as_array().size(), 2u);
  EXPECT_EQ(doc.as_array()[0].as_string(), c.Logs[0]);
  EXPECT_EQ(doc.as_array()[1].as_string(), c.Logs[1]);
}

}  // namespace
}  // namespace logcollect
