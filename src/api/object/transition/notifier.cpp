#include "api/object/transition/notifier.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "api/notification/notification.h"
#include "api/pool/pool.h"
#include "api/schedule/schedule.h"
#include "api/transition/action.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::object {

namespace {
namespace notifier_ {

boost::json::array ids(const std::vector<int64_t>& v) {
  boost::json::array out;
  out.reserve(v.size());
  for (int64_t id : v) out.push_back(id);
  return out;
}

std::vector<int64_t> idsOf(const boost::json::object& o, std::string_view key) {
  std::vector<int64_t> out;
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  for (const auto& e : v->as_array()) out.push_back(e.to_number<int64_t>());
  return out;
}

// The ids only in a, the ids only in b, then those in both, each once.
std::vector<int64_t> unite(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const std::set<int64_t> inA(a.begin(), a.end()), inB(b.begin(), b.end());
  std::vector<int64_t> out, both;
  std::set<int64_t> seen;
  for (int64_t id : a) {
    if (!seen.insert(id).second) continue;
    (inB.count(id) != 0 ? both : out).push_back(id);
  }
  for (int64_t id : b) {
    if (inA.count(id) == 0 && seen.insert(id).second) out.push_back(id);
  }
  out.insert(out.end(), both.begin(), both.end());
  return out;
}

std::string list(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::to_string(v[i]);
  return out + "]";
}

}  // namespace notifier_
}  // namespace

boost::json::value NotifierObjectList::ToJson() const {
  return boost::json::object{{"TransitionActionID", TransitionActionID},
                             {"InitiatorUserIDs", notifier_::ids(InitiatorUserIDs)},
                             {"SystemObjectIDs", notifier_::ids(SystemObjectIDs)},
                             {"Template", Template}};
}

NotifierObjectList NotifierObjectList::FromJson(const boost::json::value& v) {
  try {
    const boost::json::object& o = v.as_object();
    NotifierObjectList n;
    n.TransitionActionID = o.at("TransitionActionID").to_number<int64_t>();
    n.InitiatorUserIDs = notifier_::idsOf(o, "InitiatorUserIDs");
    n.SystemObjectIDs = notifier_::idsOf(o, "SystemObjectIDs");
    n.Template = std::string(o.at("Template").as_string());
    return n;
  } catch (const std::exception& e) {
    throw base::Error(std::string("NotifierObjectList: ") + e.what());
  }
}

std::string NotifierObjectList::String() const {
  return "Action: " + std::to_string(TransitionActionID) +
         " Initiators: " + notifier_::list(InitiatorUserIDs) +
         " System-Object-Ids: " + notifier_::list(SystemObjectIDs);
}

void NotifierObjectList::Load(database::Tx& tx) {
  if (Email != nullptr) return;
  base::WithContext("notifier merge", [&] {
    std::shared_ptr<transition::TransitionAction> a =
        transition::LoadTransitionActionByID(tx, TransitionActionID);
    auto email = std::dynamic_pointer_cast<const transition::TransitionActionEmail>(a->Runner);
    if (email == nullptr) {
      throw base::Error(
          base::Sprintf("transition action %d is no e-mail action", TransitionActionID));
    }
    // The runner points back into the action it was loaded with.
    Email = std::shared_ptr<const transition::TransitionActionEmail>(a, email.get());
  });
}

bool NotifierObjectList::Merge(const NotifierObjectList& other) {
  if (Email == nullptr || other.Email == nullptr || !Email->Batchable || !other.Email->Batchable ||
      TransitionActionID != other.TransitionActionID || Template != other.Template) {
    return false;
  }
  SystemObjectIDs = notifier_::unite(SystemObjectIDs, other.SystemObjectIDs);
  InitiatorUserIDs = notifier_::unite(InitiatorUserIDs, other.InitiatorUserIDs);
  return true;
}

void TransactionSendEmail(database::Tx& tx, const TransitionAction& action,
                          const transition::TransitionActionEmail& email,
                          std::string_view templateName) {
  const global::Context& ctx = tx.Ctx();
  const user::Session* session = user::SessionFromContext(ctx);
  std::vector<int64_t> userIds, groupIds;
  for (const auto& w : email.Recipients) {
    if (w == nullptr) continue;
    if (w->UserId) userIds.push_back(*w->UserId);
    if (w->GroupId) groupIds.push_back(*w->GroupId);
  }
  if (!action.Objects.empty()) {
    const Object& first = *action.Objects[0];
    const std::optional<int64_t> poolId =
        first.Pool != nullptr ? std::optional<int64_t>(first.Pool->Id) : first.PoolId;
    const pool::PoolList* pools = ctx.Find(pool::kPoolListKey);
    if (poolId && pools != nullptr) {
      if (auto p = pools->ById(*poolId); p != nullptr && p->ContactUser && p->ContactUser->UserId) {
        userIds.push_back(*p->ContactUser->UserId);
      }
    }
  }
  std::vector<int64_t> recipients;
  // The next due minute of each recipient's mail schedule (batchable mails
  // only); a recipient without one, or whose schedule fails, is due now.
  std::map<int64_t, std::chrono::system_clock::time_point> due;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  base::WithContext("Unable to send email", [&] {
    user::UserList users;
    if (!userIds.empty() && !groupIds.empty()) {
      users = user::FindUsers(
          tx, R"(id IN ? OR id IN (SELECT user_id FROM "user_group" WHERE group_id IN ?))",
          {userIds, groupIds});
    } else if (!userIds.empty()) {
      users = user::FindUsers(tx, "id IN ?", {userIds});
    } else if (!groupIds.empty()) {
      users = user::FindUsers(tx, R"(id IN (SELECT user_id FROM "user_group" WHERE group_id IN ?))",
                              {groupIds});
    }
    {
      for (const auto& u : users) {
        if (!u->Email || u->Email->empty()) continue;
        recipients.push_back(u->Id);
        if (email.Batchable && u->NotificationSchedule) {
          try {
            schedule::Schedule sched;
            json::Decode(boost::json::value(*u->NotificationSchedule), sched);
            due[u->Id] = std::chrono::floor<std::chrono::seconds>(sched.NextAfter(now));
          } catch (const base::Panic&) {
            throw;
          } catch (const std::exception&) {
          }
        }
      }
    }
  });
  if (recipients.empty()) {
    global::Log(ctx).Debug().Msg(
        "ObjectList.SendEmail: No email addresses found. Not sending an email.");
    return;
  }
  std::sort(recipients.begin(), recipients.end());
  recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());

  NotifierObjectList n;
  n.TransitionActionID = action.Action != nullptr ? action.Action->Id : 0;
  if (session != nullptr && session->User != nullptr) n.InitiatorUserIDs = {session->User->Id};
  n.Template = std::string(templateName);
  for (const auto& o : action.Objects) n.SystemObjectIDs.push_back(o->SystemObjectId);
  notification::Notification q;
  q.Type = std::string(kNotifierObjectList);
  q.Notifier = n.ToJson();
  for (int64_t u : recipients) {
    notification::NotificationUser row;
    row.UserID = u;
    const auto it = due.find(u);
    row.RunAt = it != due.end() ? it->second : now;
    q.Users.push_back(row);
  }
  base::WithContext("notification list", [&] { q.Save(tx); });
}

}  // namespace vyro::object
