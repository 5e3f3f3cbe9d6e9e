/*
 * Gathers sender, recipients, template data and preferred language for one templated mail from the
 * context of the caller's transaction, then hands them to the email sender on that same
 * transaction. A context without a session user still yields a mail, only with no copy and no
 * event user.
 */
#include "api/sendmail/sendmail.h"

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/email/email.h"
#include "api/system/system.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_api.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/event/event.h"
#include "json/codec.h"

namespace vyro::sendmail {

void SendMail(database::Tx& tx, const std::string& to) {
  const global::Context& ctx = tx.Ctx();
  const user::Session* session = user::SessionFromContext(ctx);
  const user::User* u = session != nullptr ? session->User.get() : nullptr;
  email::SendOpts opts;
  opts.From = ctx.Get(baseconfig::kBaseConfigKey).Email.From;
  opts.To = {to};
  if (u != nullptr && u->Email && !u->Email->empty()) opts.Cc = {*u->Email};
  opts.Tmpl = "sendmail";
  // The key is set either way: without a user it holds a JSON null.
  opts.Data["User"] = u != nullptr ? user::ObjectToApiJson(*u) : boost::json::value();
  opts.Data["Settings"] = json::Encode(*system::NewSettings(ctx));
  opts.PrefLang = user::PrefLangOf(ctx, session);
  opts.EventInfo = std::make_shared<event::Info>();
  if (u != nullptr) {
    opts.EventInfo->Set("User", boost::json::value(std::string_view(u->CompileDisplayname())));
    opts.EventInfo->Set("UserID", u->Id);
  }
  email::SendMail(tx, std::move(opts));
}

}  // namespace vyro::sendmail
