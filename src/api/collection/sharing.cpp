/*
 * Queues e-mail notifications for users who were given rights on a collection, and later prepares
 * each one for its recipient. SendEmailNotification runs when rights are posted: it stores one
 * notification per share, with the notifier as JSON. NotifierCollection is rebuilt from that JSON
 * by FromJson, and Notify then adds the collection's data as it stands at that time. ToJson and
 * FromJson therefore have to agree on their keys.
 */
#include "api/collection/sharing.h"

#include <boost/json.hpp>

#include "api/collection/collection_api.h"
#include "api/collection/collection_store.h"
#include "api/notification/notification.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "json/json.h"

namespace vyro::collection {

namespace {

struct Share {
  int64_t CollectionID = 0;
  int64_t UserID = 0;
  boost::json::object Data;
};

// A user id takes precedence over a group id; a group is expanded to its members by a subquery.
// For a Who with neither the list is empty, so such a right row causes no mail.
user::UserList recipients(database::Tx& tx, const acl::Who& who) {
  if (who.UserId) {
    const std::vector<int64_t> ids{*who.UserId};
    return user::LoadUsersByIds(tx, ids);
  }
  if (who.GroupId) {
    return user::FindUsers(tx, R"(id IN (SELECT user_id FROM "user_group" WHERE group_id = ?))",
                           {*who.GroupId});
  }
  return {};
}

// A missing or non-string "text" gives an empty string, so the custom text is optional.
std::string textOf(const boost::json::object& notification) {
  const boost::json::value* t = notification.if_contains("text");
  return t != nullptr && t->is_string() ? std::string(t->as_string()) : std::string();
}

}  // namespace

// Collects all shares first and saves them in one go. Shares are not merged: a user reached both
// directly and through a group gets one notification for each of the two right rows.
void SendEmailNotification(database::Tx& tx, const CollectionList& list) {
  const global::Context& ctx = tx.Ctx();
  std::vector<Share> shares;
  for (const auto& c : list) {
    for (const auto& row : c->RightList) {
      if (row->RightApi == nullptr || !row->RightApi->SendEmailNotification) continue;
      if (row->Who == nullptr) continue;
      const std::string text = textOf(*row->RightApi->SendEmailNotification);
      for (const auto& u : recipients(tx, *row->Who)) {
        if (!u->Email || u->Email->empty()) continue;
        // The link is made per recipient, as DeepLinkURL takes the user.
        shares.push_back({c->Id, u->Id,
                          boost::json::object{{"APIprefix", global::G().APIprefix()},
                                              {"CustomText", text},
                                              {"CollectionURL", c->DeepLinkURL(ctx, *u)}}});
      }
    }
  }
  if (shares.empty()) return;
  // Taken once, in whole seconds, so all notifications of this call fall due together.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  notification::NotificationList queued;
  for (Share& share : shares) {
    NotifierCollection n;
    n.Template = "collection_share";
    n.Data = std::move(share.Data);
    n.CollectionID = share.CollectionID;
    notification::Notification q;
    q.Type = std::string(kNotifierKind);
    // EventInfo is still empty at this point; Notify fills it.
    q.Notifier = n.ToJson();
    notification::NotificationUser row;
    row.UserID = share.UserID;
    row.RunAt = now;
    q.Users.push_back(row);
    queued.push_back(std::move(q));
  }
  base::WithContext("notification collection email", [&] { queued.Save(tx); });
}

// ---- notifier

boost::json::value NotifierCollection::ToJson() const {
  return boost::json::object{{"Template", Template},
                             {"Data", Data},
                             {"EventInfo", EventInfo},
                             {"CollectionID", CollectionID}};
}

// Only a value that is not an object is refused. A key that is absent or of another type leaves
// the member at its default, and without a CollectionID Notify has nothing to act on.
NotifierCollection NotifierCollection::FromJson(const boost::json::value& v) {
  NotifierCollection n;
  const boost::json::object* o = v.if_object();
  if (o == nullptr) throw base::Error("NotifierCollection: notifier must be a JSON object");
  if (const auto* t = o->if_contains("Template"); t != nullptr && t->is_string()) {
    n.Template = std::string(t->as_string());
  }
  if (const auto* d = o->if_contains("Data"); d != nullptr && d->is_object())
    n.Data = d->as_object();
  if (const auto* e = o->if_contains("EventInfo"); e != nullptr && e->is_object()) {
    n.EventInfo = e->as_object();
  }
  if (const auto* id = o->if_contains("CollectionID"); id != nullptr && id->is_number()) {
    // A number that is no exact int64_t, such as 7.5, makes to_number throw.
    n.CollectionID = id->to_number<int64_t>();
  }
  return n;
}

void NotifierCollection::Load(const global::Context&) {}

// Throws on every call, so each share stays a notification of its own.
void NotifierCollection::Merge(const NotifierCollection&) {
  throw base::Error("notification is not mergable");
}

// Loads the recipient and the collection afresh, then fills EventInfo and Data for this one user.
void NotifierCollection::Notify(database::Tx& tx, int64_t userId) {
  const global::Context& ctx = tx.Ctx();
  if (CollectionID <= 0) return;
  std::shared_ptr<user::User> recipient;
  std::shared_ptr<Collection> c;
  try {
    const std::vector<int64_t> ids{userId};
    // If no such user is found, at(0) throws and the failure is wrapped below like any other load
    // error.
    recipient = user::LoadUsersByIds(tx, ids).at(0);
    c = LoadById(tx, CollectionID);
  } catch (const base::Panic&) {
    // Passed on unchanged; only ordinary failures get the added text.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "notfiyer load");
  }
  const user::PrefLang langs = user::UserPrefLang(ctx, *recipient);
  const std::string name = c->Displayname.Best(langs.Frontend);
  // EventInfo gets just the name in the recipient's frontend language, while Data gets the whole
  // collection as JSON under the same key.
  EventInfo["Collection"] = name;
  EventInfo["CollectionID"] = CollectionID;
  Data["Collection"] = ObjectToApiJson(*c);
}

std::string NotifierCollection::String() const { return "NotificationEmail: " + Template; }

}  // namespace vyro::collection
