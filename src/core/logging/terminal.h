// Whether the process's console is a terminal: the log writers paint their
// lines only for one.
#pragma once

namespace vyro::logging {

// Whether standard error was a terminal when the process started, before
// start-up points it at the console capture's pipe. Without one, a console
// writer gets noColor, which also leaves out the escape codes inside
// messages and values (JSON lines never carry them).
bool StderrIsTerminal();

}  // namespace vyro::logging
