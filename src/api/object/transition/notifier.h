// object transition e-mails: the notification of kind "email_objectlist"
// that a transition's e-mail action queues for its recipients (the action,
// the initiating users, the objects, the template), its merge of two
// queued notifications of one user, and its delivery as one mail.
//
// Contract: TransactionSendEmail writes in the context's transaction, so
// the mail is queued only when that transaction commits. A notifier belongs
// to the caller that decoded it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/transition/transitions.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}
namespace vyro::object {

inline constexpr std::string_view kNotifierObjectList = "email_objectlist";

struct NotifierObjectList {
  int64_t TransitionActionID = 0;
  std::vector<int64_t> InitiatorUserIDs;
  std::vector<int64_t> SystemObjectIDs;
  std::string Template;  // "transition_resolve" or "transition_reject"
  // The e-mail action of TransitionActionID, filled by Load; not stored.
  std::shared_ptr<const transition::TransitionActionEmail> Email;

  boost::json::value ToJson() const;
  // Reads the stored form; throws base::Error for another shape.
  static NotifierObjectList FromJson(const boost::json::value& v);

  // "Action: %d Initiators: %v System-Object-Ids: %v".
  std::string String() const;
  // Loads the e-mail action unless known; throws "notifier merge: ..."
  // (also when the stored action is no e-mail action any more).
  void Load(database::Tx& tx);
  // Whether other can join this one: both batchable, of the same action
  // and template. When it can, the system and initiator ids become the
  // distinct union (ids only here, ids only there, ids in both) and true
  // is returned; both must have been loaded.
  bool Merge(const NotifierObjectList& other);
  // Mails the objects to the user through the template: the objects the
  // user may read, each through the user's best mask (else the first
  // preferred mask of its object type), in the "standard" form; the
  // initiators and the e-mail action in the data. A user that is gone or
  // has no address throws notification's Gone; a failed send throws its
  // Reschedule around the failure. Must have been loaded.
  void Notify(database::Tx& tx, int64_t userId) const;
};

// Queues the notification of the action's e-mail for its recipients (the
// users, the members of the groups and the contact user of the pool of the
// action's first object, each once, those with an e-mail address), one row
// per recipient due now, with the session user as initiator. Nothing is
// queued when no recipient has an address. Throws "Unable to send email:
// ..." and "notification list: ...".
void TransactionSendEmail(database::Tx& tx, const TransitionAction& action,
                          const transition::TransitionActionEmail& email,
                          std::string_view templateName);

}  // namespace vyro::object
