// logging exit_hooks: further functions that run when a fatal line ends the
// process, beside the one of SetBeforeFatalExit (log.h), so that several
// owners of process state (a run lock, a log file) each clean up their own.
//
// Contract: hooks run on the thread that logs the fatal line, in the order
// they were added, before the SetBeforeFatalExit function; adding the same
// function twice keeps one. At most eight hooks; a ninth panics.
#pragma once

namespace vyro::logging {

void AddFatalExitHook(void (*fn)());

// Ends the process as a fatal line does: the hooks, the SetBeforeFatalExit
// function, the standard streams flushed, exit status 1.
[[noreturn]] void ExitAfterFatal();
// The same with the given exit status (a run stopped by a signal).
[[noreturn]] void ExitWithHooks(int status);

}  // namespace vyro::logging
