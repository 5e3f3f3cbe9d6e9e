/*
 * Stores notifications with one row per recipient, reads them back, and delivers the due rows in a
 * scheduler pass. Save sorts a list into inserts and updates and writes both tables in the
 * caller's transaction. A pass runs three transactions in turn: the first claims rows by stamping
 * started_at, the second loads, merges and notifies, the third writes each outcome back. Between
 * them the state travels in the vector of claimed rows and in four lists of row ids. The registry
 * turns a stored type and its JSON into a notifier, so kinds must be registered before a load or a
 * pass meets them.
 */
#include "api/notification/notification.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/sequence/sequence.h"
#include "json/json.h"

namespace vyro::notification {

namespace {

// The function-local static is built on first use, so a registration from another source file's
// static initialiser finds it ready. No lock guards the map.
std::map<std::string, Constructor, std::less<>>& Registry() {
  static std::map<std::string, Constructor, std::less<>> registry;
  return registry;
}

// Rounds down to whole seconds: 12:00:05.9 becomes 12:00:05.
rowsmith::Time NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The row of "notification" as stored.
struct NotificationRow {
  int64_t ID = 0;
  rowsmith::Time CreatedAt{};
  std::string Type;
  std::string Notifier;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &NotificationRow::ID).Column("id,pk"),
                            Field("CreatedAt", &NotificationRow::CreatedAt).Column("created_at"),
                            Field("Type", &NotificationRow::Type).Column("type"),
                            Field("Notifier", &NotificationRow::Notifier).Column("notifier"));
  }
};

// One claimed row as the scheduler reads it.
struct notificationUser {
  int64_t NotificationUserID = 0;
  int64_t NotificationUserUserID = 0;
  std::string Type;
  std::string Notifier;
  // Filled by Run, not by the query: the ids of all rows this entry delivers, its own first. They
  // share one outcome. Empty until the row becomes an entry.
  std::vector<int64_t> mergedNotificationUserIDs;
  std::shared_ptr<notification::Notifier> notifier;

  std::string String() const {
    std::string ids = "[";
    for (size_t i = 0; i < mergedNotificationUserIDs.size(); ++i) {
      ids += (i > 0 ? " " : "") + std::to_string(mergedNotificationUserIDs[i]);
    }
    ids += "]";
    return base::Sprintf("Notification: User: %d Ids: %v Type: %q Notifier: %q",
                         NotificationUserUserID, ids, Type, notifier ? notifier->String() : "");
  }

  static constexpr auto Fields() {
    using record::Field;
    using R = notificationUser;
    // The column names are the aliases of the SELECT in Run; the merged ids and the decoded
    // notifier are working state and stay out.
    return record::Describe(
        Field("NotificationUserID", &R::NotificationUserID).Column("notification_user_id"),
        Field("NotificationUserUserID", &R::NotificationUserUserID).Column("notification_user_user_id"),
        Field("Type", &R::Type).Column("type"), Field("Notifier", &R::Notifier).Column("notifier"));
  }
};

struct ReadRow {
  int64_t ID = 0;
  rowsmith::Time CreatedAt{};
  std::string Type;
  std::string NotifierData;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &ReadRow::ID).Column("id"),
                            Field("CreatedAt", &ReadRow::CreatedAt).Column("created_at"),
                            Field("Type", &ReadRow::Type).Column("type"),
                            Field("NotifierData", &ReadRow::NotifierData).Column("notifier"));
  }
};

// The error with its causes, for log lines: typed errors keep their causes
// out of their own text.
std::string ChainText(const std::exception& e) {
  std::string out = e.what();
  const auto* err = dynamic_cast<const base::Error*>(&e);
  // An exception that is no base::Error has no chain to walk and gives just its own text.
  for (const base::Error* c = err != nullptr ? err->Unwrap() : nullptr; c != nullptr; c = c->Unwrap()) {
    const std::string text = c->what();
    // A wrapper may already quote its cause: after "notify failed: 550 refused" the cause "550
    // refused" is not added again.
    if (out.find(text) == std::string::npos) out += ": " + text;
  }
  return out;
}

std::vector<int64_t> Concat(const std::vector<std::vector<int64_t>>& lists) {
  std::vector<int64_t> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

}  // namespace

void Register(std::string type, Constructor make) {
  auto [it, added] = Registry().try_emplace(std::move(type), std::move(make));
  // The name is read from the map because type has been moved from by now.
  if (!added) throw base::Panic("notification kind registered twice: " + it->first);
}

std::shared_ptr<Notifier> notifierByType(const global::Context& ctx, std::string_view json,
                                         std::string_view type) {
  const auto it = Registry().find(type);
  if (it == Registry().end()) {
    global::Log(ctx).Error().Msgf("Unknown notification type %q, skipping", std::string(type));
    return nullptr;
  }
  std::shared_ptr<Notifier> n = it->second();
  // The context covers both steps, so malformed JSON and a field that FromJson rejects name the
  // type alike.
  base::WithContext(base::Sprintf("Unable to parse notification for type %q", std::string(type)),
                    [&] { n->FromJson(json::ParseStrict(json)); });
  return n;
}

void Notification::Save(database::Tx& tx) const { NotificationList{*this}.Save(tx); }

void NotificationList::Save(database::Tx& tx) const {
  // ID 0 marks a notification as new. The new ones are counted first so that their ids come from
  // the sequence in one request.
  int64_t fresh = 0;
  for (const Notification& n : *this) fresh += n.ID == 0 ? 1 : 0;
  const std::vector<int64_t> ids = base::WithContext("NotificationList.Save[SEQ]", [&] {
    return sequence::GetNewIds(tx, "notification.id", fresh, 0);
  });
  const rowsmith::Time now = NowSeconds();
  std::vector<NotificationRow> inserts;
  std::vector<int64_t> updated;
  std::vector<NotificationUser> users;
  size_t next = 0;
  for (const Notification& n : *this) {
    NotificationRow row{n.ID, n.CreatedAt, n.Type, json::Write(n.Notifier)};
    if (n.ID != 0) {
      base::WithContext("Update notification", [&] { tx.Update("notification", row); });
      updated.push_back(n.ID);
    } else {
      // Ids are handed out in list order: with IDs 0, 7, 0 the first and third entries take ids[0]
      // and ids[1].
      row.ID = ids.at(next++);
      row.CreatedAt = now;
      inserts.push_back(std::move(row));
    }
    for (NotificationUser u : n.Users) {
      // For a new notification the row was pushed just above, so inserts.back() holds its id. The
      // loop works on a copy of the user row.
      u.NotificationID = n.ID != 0 ? n.ID : inserts.back().ID;
      users.push_back(std::move(u));
    }
  }
  base::WithContext("NotificationList", [&] {
    // Notifications go in before the user rows that refer to them, and old user rows go out before
    // their replacements come in, since a list may name the same user again.
    if (!inserts.empty()) tx.InsertBulk("notification", inserts);
    if (!updated.empty()) {
      tx.Exec(R"(DELETE FROM "notification_user" WHERE "notification_id" IN ?)", {updated});
    }
    if (!users.empty()) tx.InsertBulk("notification_user", users);
  });
}

NotificationListRead NofificationListLoad(database::Tx& tx, std::string_view tail,
                                          const rowsmith::Args& args) {
  std::vector<ReadRow> rows;
  base::WithContext("Notification load", [&] {
    // The tail becomes part of the SQL text; values belong in args.
    tx.Query(rows, "SELECT * FROM notification " + std::string(tail), args);
  });
  NotificationListRead out;
  // Without this return the second query would run with an empty id list.
  if (rows.empty()) return out;
  std::map<int64_t, NotificationRead*> byId;
  std::vector<int64_t> ids;
  for (ReadRow& r : rows) {
    auto n = std::make_shared<NotificationRead>();
    n->ID = r.ID;
    n->CreatedAt = r.CreatedAt;
    n->Type = r.Type;
    n->NotifierData = r.NotifierData;
    n->notifier = notifierByType(tx.Ctx(), n->NotifierData, n->Type);
    // The raw pointer stays valid while out grows, because each record lives on the heap behind
    // its shared_ptr.
    byId[n->ID] = n.get();
    ids.push_back(n->ID);
    out.push_back(std::move(n));
  }
  std::vector<NotificationUser> users;
  base::WithContext("Notification load", [&] {
    tx.Query(users, "SELECT * FROM notification_user WHERE notification_id IN ? ORDER BY id", {ids});
  });
  for (NotificationUser& u : users) {
    if (auto it = byId.find(u.NotificationID); it != byId.end()) it->second->Users.push_back(u);
  }
  return out;
}

void Scheduler::Run(const global::Context& ctx) const {
  const logging::Logger& log = global::Log(ctx);
  const rowsmith::Time t = NowSeconds();
  // Claims started before this moment have run out: in a pass at 12:00:00 one from 11:44:59 is
  // taken again, one from 11:45:00 is not.
  const rowsmith::Time leaseEnd = t - kLease;
  std::vector<notificationUser> claimed;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      base::WithContext("notification load", [&] {
        // Locks the queue rows alone, not the joined notification rows.
        const std::string lock =
            tx.Dialect() == database::Dialect::kPostgres ? R"( FOR UPDATE OF "a")" : "";
        // A due row qualifies if it is unclaimed, if it failed before this process started, or if
        // its claim outlived the lease without a recorded failure. A NULL failed_at makes the
        // second test not true. The arguments follow the order of the question marks: now,
        // start-up, lease end.
        tx.Query(claimed,
                 R"(SELECT a.id AS notification_user_id, a.user_id AS notification_user_user_id, )"
                 R"(b.type AS type, b.notifier AS notifier )"
                 R"(FROM notification_user a JOIN notification b ON a.notification_id = b.id )"
                 R"(WHERE ? >= a.run_at AND (a.started_at IS NULL OR ? > a.failed_at )"
                 R"(OR (a.failed_at IS NULL AND a.started_at < ?)) )"
                 R"(ORDER BY b.id, a.id LIMIT 10)" +
                     lock,
                 {t, rowsmith::Time(std::chrono::floor<std::chrono::seconds>(startup_)), leaseEnd});
      });
      // Leaves just the lambda; the check after the transaction ends the pass.
      if (claimed.empty()) return;
      std::vector<int64_t> ids;
      for (const auto& c : claimed) ids.push_back(c.NotificationUserID);
      std::string idText;
      for (int64_t id : ids) idText += (idText.empty() ? "" : " ") + std::to_string(id);
      log.Debug().Msgf("Notification scheduler: Picked up %d jobs: [%s]",
                       static_cast<int64_t>(ids.size()), idText);
      base::WithContext("notification claim", [&] {
        // Clearing failed_at puts a retried row back under the lease rule, should this process
        // stop before settling it.
        tx.Exec(R"(UPDATE "notification_user" SET failed_at = NULL, started_at = ? WHERE id IN ?)",
                {t, ids});
      });
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    log.Error().Err(e).Msg("scheduler run");
    throw;
  }
  if (claimed.empty()) return;

  // Decode; rows of an unregistered type keep their claim until the lease
  // ends.
  std::vector<notificationUser*> rows;
  for (notificationUser& c : claimed) {
    // Each row gets a notifier of its own, even when two recipients share a notification, so a
    // merge for one user leaves the other's untouched. The pointers kept in rows rely on claimed
    // not growing from here on.
    c.notifier = notifierByType(ctx, c.Notifier, c.Type);
    if (c.notifier) rows.push_back(&c);
  }

  // Deliver without the write lock; each entry is settled on its own.
  std::vector<notificationUser*> entries;
  std::vector<std::vector<int64_t>> delivered, rescheduled, failed, gone;
  std::optional<base::WrapError> firstFailure;
  // Sorts a failure into one of two lists. Gone is logged and its rows are deleted later; it does
  // not make the pass fail. Any other error marks the rows failed, and the first such error is
  // kept for the end of the pass.
  auto fail = [&](const std::vector<int64_t>& ids, const std::exception& e, std::string_view what,
                  const std::string& desc) {
    if (base::Is(e, "Gone")) {
      log.Error().Str("error", ChainText(e)).Msgf("Notification dropped, it cannot be delivered: %s",
                                                  desc);
      gone.push_back(ids);
      return;
    }
    failed.push_back(ids);
    if (!firstFailure) firstFailure = base::Wrap(e, std::string(what));
  };
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    for (notificationUser* r : rows) {
      try {
        base::WithContext("loading notifier", [&] { r->notifier->Load(tx); });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        fail({r->NotificationUserID}, e, "loading notifier", r->String());
        continue;
      }
      bool absorbed = false;
      // Tries the earlier entries of the same user and type in turn. A refusal moves on to the
      // next one; if none accepts, the row becomes an entry itself.
      for (notificationUser* entry : entries) {
        if (entry->NotificationUserUserID != r->NotificationUserUserID || entry->Type != r->Type) {
          continue;
        }
        try {
          entry->notifier->Merge(*r->notifier);
          entry->mergedNotificationUserIDs.push_back(r->NotificationUserID);
          absorbed = true;
          break;
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          if (base::Is(e, "NotMergable")) continue;
          fail({r->NotificationUserID}, e, "Merging failed", r->String());
          // Counts as absorbed so that the failed row does not also become an entry. The entry it
          // was offered to stays in the pass without this row's id.
          absorbed = true;
          break;
        }
      }
      if (!absorbed) {
        r->mergedNotificationUserIDs = {r->NotificationUserID};
        entries.push_back(r);
      }
    }
    for (notificationUser* entry : entries) {
      try {
        entry->notifier->Notify(tx, entry->NotificationUserUserID);
        delivered.push_back(entry->mergedNotificationUserIDs);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        if (base::Is(e, "Reschedule")) {
          rescheduled.push_back(entry->mergedNotificationUserIDs);
        } else {
          // Gone gets its log line in fail, so it is left out here to avoid a second one.
          if (!base::Is(e, "Gone")) {
            log.Error().Str("error", ChainText(e)).Msgf("notify failed: %s", entry->String());
          }
          fail(entry->mergedNotificationUserIDs, e, "notify failed", entry->String());
        }
      }
    }
  });

  // Reached after the deliveries are over. If a Panic leaves the read transaction, nothing is
  // settled and the rows wait for the lease to end.
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const std::vector<int64_t> again = Concat(rescheduled);
    if (!again.empty()) {
      base::WithContext("notification reschedule failed", [&] {
        // Clearing started_at releases the claim. The delay counts from the start of the pass:
        // begun at 12:00:00, the row is due at 12:10:00.
        tx.Exec(R"(UPDATE "notification_user" SET started_at = NULL, run_at = ? WHERE id IN ?)",
                {t + kRescheduleDelay, again});
      });
    }
    const std::vector<int64_t> broken = Concat(failed);
    if (!broken.empty()) {
      base::WithContext("notification failure", [&] {
        // started_at stays set, so with failed_at filled the row matches neither the unclaimed nor
        // the lease test and waits for a process started later.
        tx.Exec(R"(UPDATE "notification_user" SET failed_at = ? WHERE id IN ?)", {NowSeconds(), broken});
      });
    }
    std::vector<int64_t> done = Concat(delivered);
    const std::vector<int64_t> dropped = Concat(gone);
    done.insert(done.end(), dropped.begin(), dropped.end());
    if (!done.empty()) {
      base::WithContext("notification_user delete", [&] {
        tx.Exec(R"(DELETE FROM "notification_user" WHERE id IN ?)", {done});
      });
      base::WithContext("notification delete", [&] {
        // Takes every notification without user rows, not just those of this pass. One with
        // recipients still waiting stays.
        tx.Exec(R"(DELETE FROM "notification" WHERE NOT EXISTS )"
                R"((SELECT 1 FROM "notification_user" WHERE "notification_id" = "notification"."id"))");
      });
    }
  });
  // Thrown after the settling transaction, so the error does not undo the recorded outcomes.
  if (firstFailure) throw *firstFailure;
}

}  // namespace vyro::notification
