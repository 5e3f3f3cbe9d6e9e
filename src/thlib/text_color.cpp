/*
 * Keeps one formatter in a function-local static, built with true on first use, which SetColor
 * overwrites in place.
 */
#include "thlib/text_color.h"

namespace vyro::thlib {

namespace {
corekit::ColorFormatter& Formatter() {
  static corekit::ColorFormatter formatter(true);
  return formatter;
}
}  // namespace

const corekit::ColorFormatter& Color() { return Formatter(); }

void SetColor(corekit::ColorFormatter formatter) { Formatter() = formatter; }

}  // namespace vyro::thlib
