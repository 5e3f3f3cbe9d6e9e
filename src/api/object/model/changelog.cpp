/*
 * Turns an object's loaded versions into change-log entries, and those into JSON. Walk picks the
 * versions and names the operations for both forms, so ChangelogAPI and ChangelogIndex differ only
 * in what they keep of each entry. API entries reach JSON by two routes, tag_invoke as a value and
 * ChangelogAPIText as finished text, so a key changed in one has to change in the other. TimeText
 * supplies the timestamps of both forms.
 */
#include "api/object/model/changelog.h"

#include <chrono>
#include <ctime>

#include <boost/json.hpp>

#include "api/acl/right_api.h"
#include "json/json.h"
#include "json/sorted_write.h"

namespace vyro::object {

namespace {

std::string FormatUtc(Time t, const char* layout) {
  // duration_cast cuts toward zero, so a negative remainder takes one second off: -500 ms casts to
  // 0 and becomes -1, the last second of 1969.
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
      (t.time_since_epoch() % std::chrono::seconds(1) < std::chrono::seconds(0) ? 1 : 0);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// Calls add(comment, user id, user, time, version, operation) for each
// entry in order.
template <class F>
void Walk(const Object& o, F&& add) {
  for (const auto& v : o.AllVersions) {
    if (v == nullptr || v->Version > o.Version) continue;
    // The operation follows the version number, not the position: a list that lacks version 1
    // starts with an UPDATE.
    add(*v, v->Comment, v->CreateUserId, v->CreateUser, v->CreatedAt,
        v->Version == 1 ? "INSERT" : "UPDATE");
    if (v->DeletedAt) {
      add(*v, v->CommentDeleted, v->DeleteUserId, v->DeleteUser, *v->DeletedAt, "DELETE");
    }
  }
}

// "YYYY-MM-DDTHH:MM:SS" and the zone mark, written digit by digit for the
// four-digit years (strftime costs more than the rest of a change-log
// entry); other years as strftime writes them.
std::string TimeText(Time t, bool zone) {
  // Rounding toward the past keeps the time of day within 0 to 86399 seconds, also before 1970:
  // second -1 is day -1 plus 86399.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const int year = static_cast<int>(ymd.year());
  // Each pair below holds two digits: year 10000 would put 100 into the first, and '0' + 10 is
  // ':'.
  if (year < 1000 || year > 9999) {
    return FormatUtc(t, zone ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S");
  }
  const std::chrono::hh_mm_ss tod{secs - days};
  char buf[20] = "0000-00-00T00:00:00";
  auto two = [&buf](size_t at, unsigned v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<unsigned>(year / 100));
  two(2, static_cast<unsigned>(year % 100));
  two(5, static_cast<unsigned>(ymd.month()));
  two(8, static_cast<unsigned>(ymd.day()));
  two(11, static_cast<unsigned>(tod.hours().count()));
  two(14, static_cast<unsigned>(tod.minutes().count()));
  two(17, static_cast<unsigned>(tod.seconds().count()));
  std::string out(buf, 19);
  if (zone) out += 'Z';
  return out;
}

}  // namespace

std::string ChangelogTimeAPI(Time t) { return TimeText(t, true); }
std::string ChangelogTimeIndex(Time t) { return TimeText(t, false); }

std::vector<ChangelogEntryAPI> ChangelogAPI(const Object& o, const vcontext::Output&) {
  std::vector<ChangelogEntryAPI> out;
  Walk(o, [&](const Object& v, const std::string& comment, const std::optional<int64_t>&,
              const std::shared_ptr<const acl::Who>& who, Time at, const char* op) {
    // A DELETE entry repeats its version's number and flags, so a deleted version 3 rendered as 3
    // gives two entries with CurrentVersion true.
    out.push_back(ChangelogEntryAPI{comment, who, at, v.Version, v.Version == o.Version,
                                    v.LatestVersion, op});
  });
  return out;
}

std::string ChangelogAPIText(const std::vector<ChangelogEntryAPI>& entries) {
  std::string user;
  // One buffer serves every entry: the view holds only until the next call, which is enough
  // because the overload appends it at once.
  return ChangelogAPIText(entries, [&user](const acl::Who* who) {
    user.clear();
    json::WriteSortedTo(user, acl::WhoToApi(who));
    return std::string_view(user);
  });
}

std::string ChangelogAPIText(const std::vector<ChangelogEntryAPI>& entries,
                             const std::function<std::string_view(const acl::Who*)>& userText) {
  std::string text = "[";
  for (const ChangelogEntryAPI& e : entries) {
    if (text.size() > 1) text += ',';
    // The keys of tag_invoke's record, in byte order.
    text += R"({"comment":)";
    json::WriteTo(text, boost::json::value(boost::json::string_view(e.Comment)));
    text += R"(,"current_version":)";
    text += e.CurrentVersion ? "true" : "false";
    text += R"(,"latest_version":)";
    text += e.LatestVersion ? "true" : "false";
    text += R"(,"operation":)";
    json::WriteTo(text, boost::json::value(boost::json::string_view(e.Operation)));
    text += R"(,"time":")";
    text += ChangelogTimeAPI(e.At);
    text += R"(","user":)";
    // Goes in unquoted and unescaped, so userText has to return a complete JSON value, also for
    // the null of an entry without a user.
    text += userText(e.User.get());
    text += R"(,"version":)";
    text += std::to_string(e.Version);
    text += '}';
  }
  text += ']';
  return text;
}

std::vector<ChangelogEntryIndex> ChangelogIndex(const Object& o) {
  std::vector<ChangelogEntryIndex> out;
  Walk(o, [&](const Object&, const std::string& comment, const std::optional<int64_t>& userId,
              const std::shared_ptr<const acl::Who>&, Time at, const char* op) {
    const int64_t id = userId.value_or(0);
    std::string ts = ChangelogTimeIndex(at);
    // Braced initialisers run left to right, so the combined key is built from ts before ts is
    // moved.
    out.push_back(
        ChangelogEntryIndex{comment, std::to_string(id) + ":" + ts, id, std::move(ts), op});
  });
  return out;
}

// The object keeps insertion order, so the order of these assignments is the key order of a plain
// serialize.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ChangelogEntryAPI& e) {
  boost::json::object o;
  o["comment"] = e.Comment;
  o["user"] = acl::WhoToApi(e.User.get());
  o["time"] = ChangelogTimeAPI(e.At);
  o["version"] = e.Version;
  o["current_version"] = e.CurrentVersion;
  o["latest_version"] = e.LatestVersion;
  o["operation"] = e.Operation;
  jv = std::move(o);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ChangelogEntryIndex& e) {
  boost::json::object o;
  o["comment"] = e.Comment;
  o["user_id_timestamp_utc"] = e.UserIdTimestampUtc;
  o["user_id"] = e.UserId;
  o["timestamp_utc"] = e.TimestampUtc;
  o["operation"] = e.Operation;
  jv = std::move(o);
}

}  // namespace vyro::object
