// notification: the persistent queue of notifications for users (table
// "notification", one stored notifier of a registered kind, and
// "notification_user", one row per recipient with its delivery time) and
// the scheduler pass that delivers what is due.
//
// Contract: callers queue with NotificationList::Save in their own write
// transaction. Kinds register with Register during process initialisation,
// before any run; the registry is only read afterwards. Scheduler::Run is
// called by one worker per server process: it claims at most 10 due rows
// in a short write transaction (on PostgreSQL the rows are locked, so that
// two processes never claim one row), delivers them in a read transaction,
// which holds no write lock across the SMTP conversations, and settles each
// delivery on its own in a second short write transaction: delivered rows
// are deleted, rescheduled rows wait 600 s more, only a failing entry's rows
// are marked failed, and the rows of a notifier whose record is gone are
// deleted. A row left claimed (a decode failure, an unregistered type, a
// process that stopped) is taken again once its claim is older than the
// 15-minute lease.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/query.h"

#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"
#include "record/record.h"
#include "rowsmith/rowsmith.h"

namespace vyro::database {
class Tx;
}

namespace vyro::notification {

// Signals of a notifier, recognised anywhere in an error chain by code:
// NotMergable declines a merge, Reschedule asks for another attempt after
// 600 s, Gone says the notifier's record no longer exists (its rows are
// deleted, since no later run can deliver them).
VYRO_PLAIN_ERR(NotMergable)
VYRO_PLAIN_ERR(Reschedule)
VYRO_PLAIN_ERR(Gone)

using Time = std::chrono::system_clock::time_point;

// A notification kind, in slot order. Load prepares the notifier for
// delivery (once per claimed row, before merging); Merge absorbs another
// notifier of the same type for the same user; Notify delivers to the
// user. They run on the delivery's read transaction.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Load(database::Tx& tx) = 0;
  virtual void Merge(Notifier& other) = 0;
  virtual void Notify(database::Tx& tx, int64_t userId) = 0;
  virtual std::string String() const = 0;
  // The stored JSON form, and its reading into a new notifier.
  virtual boost::json::value ToJson() const = 0;
  virtual void FromJson(const boost::json::value& v) = 0;
};

using Constructor = std::function<std::unique_ptr<Notifier>()>;
// Registers a kind; a name registered twice is a Panic.
void Register(std::string type, Constructor make);
// The registered notifier of the JSON text, or null for an unregistered
// type (logged as "Unknown notification type %q, skipping"). Throws
// "Unable to parse notification for type %q: ...".
std::shared_ptr<Notifier> notifierByType(const global::Context& ctx, std::string_view json,
                                         std::string_view type);

struct NotificationUser {
  int64_t ID = 0;
  int64_t NotificationID = 0;
  int64_t UserID = 0;
  rowsmith::Time RunAt{};
  std::optional<rowsmith::Time> StartedAt;
  std::optional<rowsmith::Time> FailedAt;

  static constexpr auto Fields() {
    using record::Field;
    using R = NotificationUser;
    return record::Describe(Field("ID", &R::ID).Column("id,pk,omitempty"),
                            Field("NotificationID", &R::NotificationID).Column("notification_id"),
                            Field("UserID", &R::UserID).Column("user_id"),
                            Field("RunAt", &R::RunAt).Column("run_at"),
                            Field("StartedAt", &R::StartedAt).Column("started_at,omitempty"),
                            Field("FailedAt", &R::FailedAt).Column("failed_at,omitempty"));
  }
};

class NotificationUserList : public base::List<NotificationUser> {
 public:
  using List::List;
  using List::push_back;
  using List::operator[];
};

struct Notification {
  int64_t ID = 0;
  rowsmith::Time CreatedAt{};
  std::string Type;
  // The notifier's JSON form (Notifier::ToJson of its kind), as stored.
  boost::json::value Notifier;
  NotificationUserList Users;

  void Save(database::Tx& tx) const;
};

class NotificationList : public base::List<Notification> {
 public:
  using List::List;
  using List::push_back;
  // Inserts the new notifications (ids from "notification.id") and their
  // user rows, updates those with an id and replaces their user rows; one
  // bulk insert each. The caller's records are not changed.
  void Save(database::Tx& tx) const;
};

struct NotificationRead {
  int64_t ID = 0;
  rowsmith::Time CreatedAt{};
  std::string Type;
  std::string NotifierData;
  std::shared_ptr<Notifier> notifier;  // null for an unregistered type
  NotificationUserList Users;
};
using NotificationListRead = std::vector<std::shared_ptr<NotificationRead>>;

// "SELECT * FROM notification " + tail, with the decoded notifiers and the
// user rows.
NotificationListRead NofificationListLoad(database::Tx& tx, std::string_view tail,
                                          const rowsmith::Args& args = {});

// The inspection pages "/notifications/" and "/notifications/{path0}/",
// run on the caller's read transaction. Query values "limit" (0 or less:
// 100), "offset" (negative: 0) and "type", each read as JSON where it
// parses, else as text ("Unable to read url values: ..." when it does not
// fit). A non-empty path0 gives the page "notification" with
// "Notification" ("Notification not found" when there is none); else the
// page "list" with "Notifications" (oldest first, the window of the query)
// and "Query" ("Limit", "Offset", "Type", "Prev", "Next", "Types"). A
// notification of an unregistered type is shown with "Notifier" null.
struct InspectPage {
  std::string Template;
  boost::json::object Data;
};
InspectPage InspectDump(database::Tx& tx, const base::UrlValues& query, std::string_view path0);

class Scheduler {
 public:
  // The start-up time of the server process: rows failed before it are
  // taken again.
  explicit Scheduler(Time startup) : startup_(startup) {}
  // One pass; the context carries the request cache and no transaction.
  // Throws the first failure after settling what it could.
  void Run(const global::Context& ctx) const;

  static constexpr size_t kClaimLimit = 10;
  static constexpr std::chrono::seconds kRescheduleDelay{600};
  static constexpr std::chrono::minutes kLease{15};

 private:
  Time startup_;
};

}  // namespace vyro::notification
