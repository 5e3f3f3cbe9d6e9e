#include "acme/crypto.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "server/httpserver/httpserver.h"

namespace vyro::httpserver {

bool MatchBasicAuth(std::string_view header, const std::map<std::string, std::string>& users) {
  size_t blank = header.find(' ');
  if (blank == std::string_view::npos) return false;
  // Only the Basic scheme carries a user and password.
  if (!base::EqualFoldAscii(header.substr(0, blank), "Basic")) return false;
  std::string decoded;
  try {
    decoded = acme::Base64StdDecode(header.substr(blank + 1));
  } catch (const std::exception&) {
    return false;
  }
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  auto it = users.find(decoded.substr(0, colon));
  if (it == users.end()) return false;
  std::string_view given = std::string_view(decoded).substr(colon + 1);
  const std::string& want = it->second;
  // A length difference is all that an attacker can learn.
  return crypto::EqualConstantTime(given, want);
}

}  // namespace vyro::httpserver
