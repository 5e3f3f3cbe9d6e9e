// usermail: the notifier kinds that mail one user from the notification
// queue: "email" (account mails: address confirmation, welcome, action
// codes), "collection" (collection shares, handed over to "email") and
// "email_objectlist" (the mails of transitions about objects).
//
// Contract: Install registers the kinds once, during process
// initialisation, before the notification worker runs. Notify runs on the
// scheduler's delivery transaction; a failed send answers Reschedule, a
// recipient that no longer exists or has no address answers Gone (the rows
// are dropped with a logged reason). Action codes wait in the queue
// encrypted with vyro.encryptionKey and are decrypted into the mail's data
// only.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "api/notification/notification.h"

namespace vyro::usermail {

class NotifierEmail : public notification::Notifier {
 public:
  std::string Template;
  boost::json::object Data;
  boost::json::object EventInfo;

  void Load(database::Tx& tx) override;
  void Merge(notification::Notifier& other) override;  // always NotMergable
  void Notify(database::Tx& tx, int64_t userId) override;
  std::string String() const override;  // "NotificationEmail: <template>"
  boost::json::value ToJson() const override;
  void FromJson(const boost::json::value& v) override;
};

// The confirmation link: the configured external URL's path with
// "/api/page/confirmEmail" appended and the query "secret" and
// "action_code".
std::string ConfirmEmailURL(const std::string& secret, const std::string& code);

// Registers the kinds (once, however often it is called).
void Install();

}  // namespace vyro::usermail
