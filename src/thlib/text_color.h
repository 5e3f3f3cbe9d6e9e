// thlib text colours: the process-wide console colour formatter, used by the
// command-line tools. Colours are on unless start-up replaces the formatter
// (for example by a colourless one when output goes to a log file).
#pragma once

#include "corekit/text_color.h"

namespace vyro::thlib {

// The process-wide formatter. Written only at start-up (SetColor), then read
// from any thread.
const corekit::ColorFormatter& Color();
void SetColor(corekit::ColorFormatter formatter);

}  // namespace vyro::thlib
