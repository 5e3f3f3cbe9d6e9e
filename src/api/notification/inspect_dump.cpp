// The notification inspection pages.
#include <boost/json.hpp>

#include "api/notification/notification.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"

namespace vyro::notification {

namespace {

// The state of the list view, handed to the page as "Query". Next and Prev are the offsets of the
// neighbouring pages, with -1 for none; Types holds the types found in the table, Type the one
// filtered by.
struct query {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Type;
  int64_t Next = -1;
  int64_t Prev = -1;
  std::vector<std::string> Types;

  boost::json::object Json() const {
    boost::json::array types;
    for (const std::string& t : Types) types.emplace_back(t);
    return {{"Limit", Limit}, {"Offset", Offset}, {"Type", Type},
            {"Next", Next},   {"Prev", Prev},     {"Types", std::move(types)}};
  }
};

// An integer query value: empty is 0; a JSON number without fraction is
// taken, anything else does not fit the field.
int64_t IntValue(std::string_view name, std::string_view text) {
  if (text.empty()) return 0;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  // Forms such as 2.0 and 1e2 parse as floating point and a quoted "5" as a string, so they all
  // end at the error below.
  if (!ec) {
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64() && v.as_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.as_uint64());
  }
  throw base::Error("the value of \"" + std::string(name) + "\" is no integer");
}

// A text query value: a JSON string is taken unquoted, any other value as
// written.
std::string TextValue(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  // Both mail and "mail" in quotes give mail. An unquoted 123 parses as a number and is therefore
  // returned as written.
  if (!ec && v.is_string()) return std::string(v.as_string());
  return std::string(text);
}

std::string Time(rowsmith::Time t) {
  return base::FormatRecordTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

boost::json::object UserRow(const NotificationUser& u) {
  boost::json::object o{{"ID", u.ID},
                        {"NotificationID", u.NotificationID},
                        {"UserID", u.UserID},
                        {"RunAt", Time(u.RunAt)}};
  // The key is present in each row and null if the time is not set.
  o["StartedAt"] = u.StartedAt ? boost::json::value(Time(*u.StartedAt)) : nullptr;
  o["FailedAt"] = u.FailedAt ? boost::json::value(Time(*u.FailedAt)) : nullptr;
  return o;
}

boost::json::object Record(const NotificationRead& n) {
  boost::json::array users;
  for (const NotificationUser& u : n.Users) users.push_back(UserRow(u));
  boost::json::object o{{"ID", n.ID},
                        {"CreatedAt", Time(n.CreatedAt)},
                        {"Type", n.Type},
                        {"NotifierData", n.NotifierData},
                        {"Users", std::move(users)}};
  // Without a notifier, Notifier is null but NotifierText is left out altogether.
  o["Notifier"] = n.notifier != nullptr ? n.notifier->ToJson() : nullptr;
  if (n.notifier != nullptr) o["NotifierText"] = n.notifier->String();
  return o;
}

}  // namespace

InspectPage InspectDump(database::Tx& tx, const base::UrlValues& values, std::string_view path0) {
  query q;
  // The query values are read before the path is looked at, so a bad limit also fails the request
  // for a single notification.
  base::WithContext("Unable to read url values", [&] {
    q.Limit = IntValue("limit", base::FirstValue(values, "limit"));
    q.Offset = IntValue("offset", base::FirstValue(values, "offset"));
    q.Type = TextValue(base::FirstValue(values, "type"));
  });
  // A missing limit arrives as 0 and gets the default of 100 too.
  if (q.Limit <= 0) q.Limit = 100;
  if (q.Offset < 0) q.Offset = 0;
  base::WithContext("Notification load", [&] {
    tx.Query(q.Types, "SELECT DISTINCT type FROM notification ORDER BY type");
  });

  InspectPage page;
  // A path element selects the view of one notification; limit, offset and type have no effect on
  // it.
  if (!path0.empty()) {
    const int64_t id = base::GetInt(path0, 0);
    const NotificationListRead found = NofificationListLoad(tx, "WHERE id = ?", {id});
    if (found.empty()) throw base::Error("Notification not found");
    page.Template = "notification";
    page.Data["Notification"] = Record(*found[0]);
    return page;
  }

  // The arguments must be added in the order of the placeholders: the type if there is one, then
  // limit and offset.
  std::string tail;
  rowsmith::Args args;
  if (!q.Type.empty()) {
    tail = R"(WHERE ("type" = ?))";
    args.push_back(q.Type);
  }
  tail += " ORDER BY id ASC LIMIT ? OFFSET ?";
  // One row more than the page holds is asked for, which tells whether a next page exists without
  // a separate count.
  args.push_back(q.Limit + 1);
  args.push_back(q.Offset);
  NotificationListRead list;
  base::WithContext("notification list load",
                    [&] { list = NofificationListLoad(tx, tail, args); });
  // Going back stops at the start: offset 50 with limit 100 gives 0 and not -50, while offset 0
  // has no previous page.
  q.Prev = q.Offset == 0 ? -1 : std::max<int64_t>(q.Offset - q.Limit, 0);
  // With limit 100 and offset 200, 101 rows mean that Next is 300; the extra row belongs to that
  // page and is removed before the records are built.
  if (int64_t(list.size()) == q.Limit + 1) {
    q.Next = q.Offset + q.Limit;
    list.pop_back();
  }
  boost::json::array records;
  for (const auto& n : list) records.push_back(Record(*n));
  page.Template = "list";
  page.Data["Notifications"] = std::move(records);
  page.Data["Query"] = q.Json();
  return page;
}

}  // namespace vyro::notification
