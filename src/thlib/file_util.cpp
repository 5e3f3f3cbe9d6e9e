/*
 * Provides one shared error value, built on first use, and failure texts made from errno values.
 */
#include "thlib/file_util.h"

#include <cstring>

namespace vyro::thlib {

const corekit::Error& ErrLimitExceeded() {
  static const corekit::Error err("Limit exceeded");
  return err;
}

corekit::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Lowers just the first letter: "No such file" becomes "no such file".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return corekit::Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

}  // namespace vyro::thlib
