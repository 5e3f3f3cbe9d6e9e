// Mail address syntax check of the base configuration's "email" values.
#pragma once

#include <string>
#include <string_view>

namespace vyro::baseconfig {

// One parsed address: the optional display name and the address itself.
struct MailAddress {
  std::string Name;
  std::string Address;
};

// Parses one RFC 5322 mailbox: an addr-spec ("local@domain") or a name-addr
// ("Display Name <local@domain>"), with surrounding white space. The local
// part is a dot-atom or a quoted string, the domain a dot-atom or a domain
// literal ("[...]"); bytes from 0x80 on count as atom characters (UTF-8).
// Throws base::Error "mail: ..." naming what is wrong.
MailAddress ParseMailAddress(std::string_view text);

}  // namespace vyro::baseconfig
