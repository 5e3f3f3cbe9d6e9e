// pendingtask: what a user must do before a login completes: confirm the
// server messages (messages without a front-end type) addressed to one of
// the user's groups that the user has not confirmed yet; the view of such
// a message in the caller's language, and the recording of a confirmation.
//
// Contract: UserPendingTasks reads through the caller's transaction and
// writes nothing; UserConfirm writes one row of "message_confirm" in the
// caller's write transaction. The view belongs to the request that built
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/message/message.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {
struct User;
}

namespace vyro::pendingtask {

struct PendingTaskMessage {
  int64_t ID = 0;
  int64_t Version = 0;
  std::optional<std::string> WebFrontendType;
  boost::json::value WebFrontendProps;  // null: none
  std::string Confirm, Title, Message, MessageKey;

  // {"webfrontend_type"?, "webfrontend_props"?, "confirm", "title",
  // "message", "message_key"}.
  boost::json::value ToJson() const;
  // "msg:<id>:<version>".
  std::string ConfirmKey() const;
  bool MatchesConfirmKey(std::string_view key) const { return key == ConfirmKey(); }
  // Records that the user confirmed this version; a key of another
  // message or version fails with "UserConfirm: message key doesn't match"
  // and writes nothing. Confirming twice stores two rows.
  void UserConfirm(database::Tx& tx, const user::User& u, std::string_view key) const;
};

struct UserPendingTask {
  std::string Type = "message";
  PendingTaskMessage Message;

  boost::json::value ToJson() const;  // {"type", "message"}
};

// The view of the message: its texts in the best of the preferred front-end
// languages of the context's session (else any language with a text).
PendingTaskMessage NewPendingTaskMessage(const global::Context& ctx, const message::Message& m);

// The user's tasks in message id order: one per unconfirmed server message
// linked to one of the user's effective groups. Throws "Unable to load
// pending tasks: ...".
std::vector<UserPendingTask> UserPendingTasks(database::Tx& tx, const user::User& u);

}  // namespace vyro::pendingtask
