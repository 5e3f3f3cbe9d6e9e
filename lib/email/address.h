// email address: RFC 5322 single addresses (parse and canonical form) and
// RFC 2047 encoded words, for the header lines and envelope of a mail.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace email {

struct Address {
  std::string Name;     // display name, decoded; may be empty
  std::string Address;  // local-part@domain

  // The canonical form: "<address>" (the local part quoted when it is no
  // dot-atom), after the display name when there is one: quoted when it is
  // printable ASCII, else an RFC 2047 word (Q, or B when the name holds
  // characters that a Q word in a phrase must not carry).
  std::string String() const;
};

// Parses one address ("a@b.c", "Name <a@b.c>", "\"Quoted\" <a@b.c>",
// encoded-word names). Throws base::Error with the "mail: ..." reason.
Address ParseAddress(std::string_view text);

// The text as RFC 2047 encoded words of the UTF-8 charset ("=?utf-8?q?…?="
// or "=?utf-8?b?…?="), each word at most 75 characters, split between
// characters and joined by blanks; a text that needs no encoding (no
// control character but tab, nothing beyond ASCII) comes back unchanged.
std::string QEncode(std::string_view text);
std::string BEncode(std::string_view text);

// "Content-type" -> "Content-Type": the first letter and each letter after
// a hyphen upper-case, the others lower-case; a name holding a character
// that no header name may hold comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace email
