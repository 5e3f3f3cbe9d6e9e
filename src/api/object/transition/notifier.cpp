/*
 * Queues a transition's e-mail action as one stored notification with a row per recipient, and
 * later turns such a notification into a mail. TransactionSendEmail fills a NotifierObjectList and
 * stores its ToJson form; FromJson rebuilds it, Load attaches the e-mail action, Merge may fold in
 * a second notifier, and Notify renders and sends. The Email pointer links these steps: it is not
 * part of the JSON, so Merge refuses and Notify panics until it is set. Failures of delivery are
 * sorted into Gone, for mail that has lost its action or address, and Reschedule, for a send that
 * failed.
 */
#include "api/object/transition/notifier.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/bestmask/bestmask.h"
#include "api/email/email.h"
#include "api/notification/notification.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/schedule/schedule.h"
#include "api/transition/action.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/event/event.h"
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

// A missing key and a null both read as no ids. A value that is no array, or an element that does
// not fit an int64, throws here and reaches the caller of FromJson as its base::Error.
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
    // Drops ids repeated within a. For a = {1, 2} and b = {2, 3}, 1 goes to out and 2 to both, the
    // second loop adds 3 to out, and the result is 1, 3, 2.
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
    // at() throws for a missing key, so the action id and the template are required, while the two
    // id lists may be absent.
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
  // A notifier that already has its action keeps it, so a repeated call runs no query and does not
  // notice a later change of the action.
  if (Email != nullptr) return;
  base::WithContext("notifier merge", [&] {
    // An action deleted or changed since the mail was queued can never be
    // mailed: the rows go with a logged reason instead of waiting for ever.
    if (!tx.Get<int64_t>("SELECT id FROM transition_action WHERE id = ?", {TransitionActionID})) {
      throw notification::ErrGone().Wrap(
          base::Error(base::Sprintf("transition action %d no longer exists", TransitionActionID)));
    }
    std::shared_ptr<transition::TransitionAction> a =
        transition::LoadTransitionActionByID(tx, TransitionActionID);
    // The cast gives null when the stored action has a runner of another kind, for example after
    // it was changed into a webhook.
    auto email = std::dynamic_pointer_cast<const transition::TransitionActionEmail>(a->Runner);
    if (email == nullptr) {
      throw notification::ErrGone().Wrap(base::Error(
          base::Sprintf("transition action %d is no e-mail action", TransitionActionID)));
    }
    // The runner points back into the action it was loaded with.
    Email = std::shared_ptr<const transition::TransitionActionEmail>(a, email.get());
  });
}

bool NotifierObjectList::Merge(const NotifierObjectList& other) {
  // Tested before anything is changed, so a refusal leaves the id lists as they were.
  if (Email == nullptr || other.Email == nullptr || !Email->Batchable || !other.Email->Batchable ||
      TransitionActionID != other.TransitionActionID || Template != other.Template) {
    return false;
  }
  // Only this notifier grows. The action and the template need no copying, since the test above
  // found them equal.
  SystemObjectIDs = notifier_::unite(SystemObjectIDs, other.SystemObjectIDs);
  InitiatorUserIDs = notifier_::unite(InitiatorUserIDs, other.InitiatorUserIDs);
  return true;
}

void NotifierObjectList::Notify(database::Tx& tx, int64_t userId) const {
  if (Email == nullptr) throw base::Panic("NotifierObjectList.Notify: not loaded");
  // Two contexts are in use from here on: ctx, the one of tx, for the base configuration, the
  // sending and the log, and asUser below for what depends on the recipient's rights.
  const global::Context& ctx = tx.Ctx();
  user::UserList users =
      base::WithContext("Notify", [&] { return user::LoadUsersByIds(tx, std::vector{userId}); });
  if (users.empty()) {
    throw notification::ErrGone().Wrap(base::Error(base::Sprintf("Notify: no user %d", userId)));
  }
  const std::shared_ptr<user::User> u = users[0];
  // An unset and an empty address are treated alike. Both end in Gone, which leaves Reschedule for
  // a send that was tried and failed.
  if (!u->Email || u->Email->empty()) {
    throw notification::ErrGone().Wrap(
        base::Error(base::Sprintf("user %d has no e-mail address, %s not sent", userId, String())));
  }
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  email::SendOpts opts;
  opts.From = bc.Email.From;
  opts.To = {*u->Email};
  opts.Tmpl = Template;
  opts.PrefLang = user::UserPrefLang(ctx, *u);

  // The objects as the recipient would GET them: the recipient's session,
  // masks and read rights.
  const global::Context asUser = user::SessionWithUser(ctx, u);
  const bestmask::BestMaskFilter filter = base::WithContext("notify compile best mask filter", [&] {
    return bestmask::CompileBestMaskFilterForWho(asUser, u->Who());
  });
  ObjectList loaded;
  for (int64_t sid : SystemObjectIDs) {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = sid;
    o->context_.allowDefer = true;  // deleted since the transition
    loaded.push_back(std::move(o));
  }
  ObjectList shown;
  base::WithContext("notify load object list", [&] {
    if (!loaded.empty()) {
      database::Tx asUserTx = tx.For(asUser);
      object::Load(asUserTx, loaded, LoadContextByFormat("standard"));
    }
    for (const auto& o : loaded) {
      // Objects that could not be loaded are left out before the mask lookup, which works on a
      // loaded object.
      if (o->context_.deferred || o->Id == 0) continue;
      const datamodel::Mask* mask = BestMask(*o, filter);
      if (mask == nullptr && o->Objecttype != nullptr) {
        const std::vector<const datamodel::Mask*> preferred = o->Objecttype->PreferredMasks();
        if (!preferred.empty()) mask = preferred[0];
      }
      // Without a best mask and without a preferred one there is no form to show the object in, so
      // it is dropped.
      if (mask == nullptr) continue;
      o->SetMask(mask);
      // The objects are checked one at a time because the check takes a single mask and each
      // object may have come out with a different one.
      if (FilterReadRight(asUser, ObjectList{o}, mask).empty()) continue;
      shown.push_back(o);
    }
  });
  const user::UserList initiators = base::WithContext(
      "notify load user initiators", [&] { return user::LoadUsersByIds(tx, InitiatorUserIDs); });

  boost::json::array objects;
  base::WithContext("Unable to render ObjectApi for transition info", [&] {
    vcontext::Output out = vcontext::OutputByFormat(asUser, "standard");
    out.User = u;
    out.StandardLangs = bc.DatabaseLanguages;
    out.PrefLang = opts.PrefLang;
    // One cache is shared by the objects of this mail and ends with it, so nothing rendered for
    // one recipient is carried over to the next.
    auto cache = NewRenderCache();
    for (const auto& o : shown)
      objects.push_back(ObjectToApi(asUser, *o, out, cache)->MarshalJSONValue());
  });

  opts.EventInfo = std::make_shared<event::Info>();
  opts.EventInfo->Set("User", boost::json::value(std::string_view(u->CompileDisplayname())));
  opts.EventInfo->Set("UserID", userId);
  // The event lists the ids of the whole notifier, while the mail data below holds only the
  // objects in shown. With ids 10 and 11 and no right to read 11, the event names both and the
  // mail shows 10. When no object is left, the mail still goes out, with an empty Objects array.
  opts.EventInfo->Set("SystemObjectIDs", notifier_::ids(SystemObjectIDs));
  boost::json::array initiatorJson;
  for (const auto& i : initiators) initiatorJson.push_back(user::ObjectToApiJson(*i));
  const std::optional<boost::json::value> action = Email->InfoToApi();
  opts.Data = {{"User", user::ObjectToApiJson(*u)},
               {"Action", action ? *action : boost::json::value(nullptr)},
               {"InitiatorUsers", std::move(initiatorJson)},
               {"Info", boost::json::object{{"Objects", std::move(objects)}}}};
  // opts is moved into the call and must not be read afterwards. A panic passes through unchanged,
  // which is why it has its own handler first; another exception is logged and wrapped into
  // Reschedule.
  try {
    email::SendMail(tx, std::move(opts));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Warn().Err(e).Msg("email sending failed, rescheduling");
    throw notification::ErrReschedule().Wrap(e);
  }
}

void TransactionSendEmail(database::Tx& tx, const TransitionAction& action,
                          const transition::TransitionActionEmail& email,
                          std::string_view templateName) {
  const global::Context& ctx = tx.Ctx();
  const user::Session* session = user::SessionFromContext(ctx);
  std::vector<int64_t> userIds, groupIds;
  // An entry may name a user, a group or both; null entries are skipped.
  for (const auto& w : email.Recipients) {
    if (w == nullptr) continue;
    if (w->UserId) userIds.push_back(*w->UserId);
    if (w->GroupId) groupIds.push_back(*w->GroupId);
  }
  // Only the first object decides which pool's contact user is added, even when the action holds
  // objects of several pools. A loaded Pool takes precedence over the bare PoolId.
  if (!action.Objects.empty()) {
    const Object& first = *action.Objects[0];
    const std::optional<int64_t> poolId =
        first.Pool != nullptr ? std::optional<int64_t>(first.Pool->Id) : first.PoolId;
    // Without a pool list in the context, or with a pool that is not in it, no contact is added
    // and the queueing goes on.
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
  // Taken once, so that the recipients without a schedule share one due time and the schedules are
  // all computed from the same moment.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  base::WithContext("Unable to send email", [&] {
    user::UserList users;
    // Each branch binds only lists that hold ids. With neither users nor groups no query runs and
    // the recipient list stays empty.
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
  // unique removes only neighbouring duplicates, so the sort has to come first. It also puts the
  // rows in order of user id.
  std::sort(recipients.begin(), recipients.end());
  recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());

  NotifierObjectList n;
  n.TransitionActionID = action.Action != nullptr ? action.Action->Id : 0;
  // Without a session user the notification is queued with an empty initiator list.
  if (session != nullptr && session->User != nullptr) n.InitiatorUserIDs = {session->User->Id};
  n.Template = std::string(templateName);
  for (const auto& o : action.Objects) n.SystemObjectIDs.push_back(o->SystemObjectId);
  notification::Notification q;
  q.Type = std::string(kNotifierObjectList);
  q.Notifier = n.ToJson();
  // The content is stored once in the notification, while each recipient gets a row with a due
  // time of its own.
  for (int64_t u : recipients) {
    notification::NotificationUser row;
    row.UserID = u;
    const auto it = due.find(u);
    // With a schedule of 03:00, a batchable mail queued at 14:20 gets the next 03:00 here. A mail
    // that is not batchable gets 14:20, because due holds no entry for it.
    row.RunAt = it != due.end() ? it->second : now;
    q.Users.push_back(row);
  }
  base::WithContext("notification list", [&] { q.Save(tx); });
}

}  // namespace vyro::object
