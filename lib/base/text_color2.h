// thlib text colours: the process-wide console colour formatter, used by the
// command-line tools. Colours are on unless start-up replaces the formatter
// (for example by a colourless one when output goes to a log file).
#pragma once

#include "base/text_color.h"

namespace base {

// The process-wide formatter. Written only at start-up (SetColor), then read
// from any thread.
const base::ColorFormatter& Color();
void SetColor(base::ColorFormatter formatter);

}  // namespace base
