// email: every mail of the system. Render renders one part of a named
// template set of the resource directory's "email" folder; SendMail
// renders subject, text and HTML, builds the MIME message and delivers it
// to the SMTP server of the base configuration's "email" group, logs the
// outcome and records EMAIL_SENT or EMAIL_SENT_FAILED.
//
// Contract: SendMail runs in the caller's task on the caller's transaction
// (read or write) and blocks on the SMTP conversation; its event is saved
// once that transaction has ended, whichever way, in a write transaction
// of its own. Template files are read and parsed anew for every render. A
// template name is plain (^[a-z0-9_]+$) and its files resolve inside the
// template folder. No password reaches a log line, a step note, an event or
// an error text. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "api/user/pref_lang.h"
#include "email/email.h"

namespace vyro::database {
class Tx;
}
namespace vyro::event {
class Info;
}

namespace vyro::email {

struct Attachment {
  std::string Bytes;
  std::string Filename;
  std::string ContentType;
};

struct SendOpts {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;
  std::string Tmpl;
  boost::json::object Data;
  user::PrefLang PrefLang;
  std::vector<std::shared_ptr<Attachment>> Attachments;
  // Receives "Template", "To", "Cc", "Bcc", "Subject" and "Error" when
  // given; the event's info.
  std::shared_ptr<event::Info> EventInfo;

  // "From: %q To: %v Cc: %v Bcc: %v Tmpl: %q Attachments: %d".
  std::string String() const;
};

// The template folder: "email" below the configured resource directory.
std::string TemplateDir();

// One part of the template set: kind "subject" (subject.txt), "txt"
// (header.txt, tmpl.txt, <name>/body.txt, footer.txt) or "html" (the same
// with .html, HTML-escaping, with the general library). The shared files
// are optional, the template's own file is required ("Unable to load
// template %q" with the relative name). data receives "Context". Throws
// "Unsupported Email render type %q", "Template parsing error: ...",
// "Template execute error: ...".
std::string Render(database::Tx& tx, std::string_view name, std::string_view kind,
                   boost::json::object& data, const user::PrefLang& lang);

// Renders and sends the mail (see the header comment). A failure to render,
// attach or split the server address is thrown as it is; a delivery
// failure as ErrEmailSent with the cause's text. The tx's context must carry
// the base configuration.
void SendMail(database::Tx& tx, SendOpts opts);

// The LOGIN mechanism: "Username:" and "Password:" challenges; refuses an
// unencrypted connection to a host that is not loopback.
class loginAuth : public ::email::Auth {
 public:
  loginAuth(std::string username, std::string password)
      : username(std::move(username)), password(std::move(password)) {}
  std::pair<std::string, std::string> Start(const ::email::ServerInfo& server) override;
  std::optional<std::string> Next(std::string_view fromServer, bool more) override;

 private:
  std::string username;
  std::string password;
};

}  // namespace vyro::email
