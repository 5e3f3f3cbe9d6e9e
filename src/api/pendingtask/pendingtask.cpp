/*
 * Works out which messages a user still has to confirm and records the confirmations.
 * UserPendingTasks picks messages by group, drops those already confirmed and turns the rest into
 * tasks with texts in the session's languages. Each task carries a key made of message id and
 * version, which UserConfirm checks before it stores a row.
 */
#include "api/pendingtask/pendingtask.h"

#include <chrono>
#include <set>

#include <boost/json.hpp>

#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::pendingtask {

namespace {

// The first preferred language with a text, else any non-empty text.
std::string Best(const boost::json::value& texts, const std::vector<loca::LanguageTag>& langs) {
  const boost::json::object* o = texts.if_object();
  if (o == nullptr) return "";
  for (const loca::LanguageTag& l : langs) {
    // Looks for the full language tag as written; a text stored under "de" is not found for
    // "de-DE" and can be reached just by the fallback below.
    const boost::json::value* v = o->if_contains(l.String());
    if (v != nullptr && v->is_string() && !v->as_string().empty()) return std::string(v->as_string());
  }
  for (const auto& kv : *o) {
    if (kv.value().is_string() && !kv.value().as_string().empty()) {
      return std::string(kv.value().as_string());
    }
  }
  return "";
}

}  // namespace

// The two frontend fields are left out when unset, the others are present even if empty. Id and
// version appear solely inside message_key.
boost::json::value PendingTaskMessage::ToJson() const {
  boost::json::object o;
  if (WebFrontendType) o["webfrontend_type"] = *WebFrontendType;
  if (!WebFrontendProps.is_null()) o["webfrontend_props"] = WebFrontendProps;
  o["confirm"] = Confirm;
  o["title"] = Title;
  o["message"] = Message;
  o["message_key"] = MessageKey;
  return o;
}

// Message 12 in version 3 gives "msg:12:3", so a new version of the message has a new key.
std::string PendingTaskMessage::ConfirmKey() const {
  return base::Sprintf("msg:%d:%d", ID, Version);
}

void PendingTaskMessage::UserConfirm(database::Tx& tx, const user::User& u,
                                     std::string_view key) const {
  // Checked before anything is written: a key that doesn't match leaves no confirmation row.
  if (!MatchesConfirmKey(key)) throw base::Error("UserConfirm: message key doesn't match");
  message::MessageConfirm row;
  row.UserID = u.Id;
  row.MessageID = ID;
  row.Version = Version;
  row.ConfirmedAt = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  tx.Insert("message_confirm", row);
}

boost::json::value UserPendingTask::ToJson() const {
  return boost::json::object{{"type", Type}, {"message", Message.ToJson()}};
}

PendingTaskMessage NewPendingTaskMessage(const global::Context& ctx, const message::Message& m) {
  const std::vector<loca::LanguageTag> langs =
      user::PrefLangOf(ctx, user::SessionFromContext(ctx)).Frontend;
  PendingTaskMessage p;
  p.ID = m.Id;
  p.Version = m.Version;
  p.WebFrontendType = m.WebFrontendType;
  p.WebFrontendProps = m.WebFrontendProps;
  p.Confirm = Best(m.Confirmation, langs);
  p.Title = Best(m.Title, langs);
  p.Message = Best(m.Message, langs);
  // Needs ID and Version, which are set above; earlier the key would be built from unset values.
  p.MessageKey = p.ConfirmKey();
  return p;
}

std::vector<UserPendingTask> UserPendingTasks(database::Tx& tx, const user::User& u) {
  message::MessageList messages;
  std::vector<message::MessageConfirm> confirms;
  base::WithContext("Unable to load pending tasks", [&] {
    message::LoadContext lc;
    // Goes in as one piece of SQL, condition and order together, so the tasks come out by message
    // id.
    lc.Where = "webfrontend_type IS NULL ORDER BY ID";
    messages.Load(tx, lc);
    tx.Query(confirms, R"(SELECT * FROM "message_confirm" WHERE "user_id" = ?)", {u.Id});
  });
  std::set<int64_t> groups;
  for (const auto& g : u.compileGroupListInContext(tx.Ctx(), false)) {
    if (g != nullptr) groups.insert(g->Id);
  }
  // Memberships read without their group records count as they are.
  for (const auto& ug : u.Groups) {
    if (ug.Group == nullptr) groups.insert(ug.GroupId);
  }
  std::vector<UserPendingTask> tasks;
  for (const auto& m : messages) {
    // A message that shares no group with the user is skipped, and so is one without groups.
    if (m->Groups.Intersect(groups).empty()) continue;
    std::vector<message::MessageConfirm> mine;
    for (const auto& c : confirms) {
      // The query has already narrowed the rows to this user; here they are narrowed to this
      // message before IsConfirmed decides.
      if (c.MessageID == m->Id) mine.push_back(c);
    }
    if (m->IsConfirmed(mine)) continue;
    UserPendingTask t;
    t.Message = NewPendingTaskMessage(tx.Ctx(), *m);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace vyro::pendingtask
