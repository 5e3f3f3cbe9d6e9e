// collection sharing: the share notifications of posted ACL rows ("send a
// mail to whom this row names") queued in the saving transaction as rows of
// "notification" and "notification_user" for the messages subsystem, and
// the notifier of kind "collection" that the notification worker runs when
// such a row is due.
//
// Contract: SendEmailNotification runs on the context's write transaction
// after the collections were saved; its rows commit or roll back with the
// save. A NotifierCollection belongs to the worker run that decoded it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/collection/collection.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}
namespace vyro::collection {

// Queues one "collection_share" notification per recipient with an e-mail
// address of every own ACL row that was posted with a
// "send_email_notification" record: the row's user, or every member of the
// row's group. Throws "notification collection email: ..." when the rows
// cannot be stored.
void SendEmailNotification(database::Tx& tx, const CollectionList& list);

// The notifier of kind "collection": an e-mail notifier (template, data,
// event info) of one shared collection.
struct NotifierCollection {
  std::string Template;
  boost::json::object Data;
  boost::json::object EventInfo;
  int64_t CollectionID = 0;

  // The stored JSON form: "Template", "Data", "EventInfo", "CollectionID".
  boost::json::value ToJson() const;
  static NotifierCollection FromJson(const boost::json::value& v);

  // Nothing to prepare beyond the maps of the stored form.
  void Load(const global::Context& ctx);
  // Every share mail is sent on its own: always throws the not-mergeable
  // error ("notification is not mergable").
  void Merge(const NotifierCollection& other);
  // Fills the data and event info of the mail to the user: the recipient
  // and the collection are loaded (failures wrapped "notfiyer load"); the
  // collection's name is its best display name in the recipient's
  // front-end language.
  void Notify(database::Tx& tx, int64_t userId);
  // "NotificationEmail: " and the template name.
  std::string String() const;
};

inline constexpr std::string_view kNotifierKind = "collection";

}  // namespace vyro::collection
