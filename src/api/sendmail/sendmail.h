// sendmail: the test mail an administrator sends to check the mail
// settings of the base configuration (template "sendmail").
//
// Contract: SendMail runs on the caller's write transaction (the mail
// sender records its event when it ends); the context carries the base
// configuration and the session with its user. Any thread.
#pragma once

#include <string>

#include "record/record.h"

namespace vyro::database {
class Tx;
}

namespace vyro::sendmail {

struct SendMailOpts {
  std::string To;

  static constexpr auto Fields() {
    return record::Describe(record::Field("To", &SendMailOpts::To).Json("to"));
  }
};

// Sends the template "sendmail" from the configured sender to the address,
// the session user in copy when it has an address, with the data "User" and
// "Settings". Throws the mail sender's failure unchanged.
void SendMail(database::Tx& tx, const std::string& to);

}  // namespace vyro::sendmail
