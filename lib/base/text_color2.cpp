#include "base/text_color2.h"

namespace base {

namespace {
base::ColorFormatter& Formatter() {
  static base::ColorFormatter formatter(true);
  return formatter;
}
}  // namespace

const base::ColorFormatter& Color() { return Formatter(); }

void SetColor(base::ColorFormatter formatter) { Formatter() = formatter; }

}  // namespace base
