// utils: what the helper programs share: the outside programs they run (the
// VYRO_CMD_<NAME> overrides and the start-up check), the child processes
// started with an argument vector, the command-line flag parser, and the
// log lines on standard error.
//
// Contract: the helper programs are single processes that end on their
// first fatal failure; these functions may end the process (RequireProgs,
// Fatal) and are called from the program's main thread unless a comment
// says otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyro::utils {

// The text under which the named outside program is started: the
// environment variable "VYRO_CMD_" + the name in upper case when set and
// not empty (an absolute path or a value without a backslash unchanged, a
// relative path with a backslash joined to the folder of this program's
// own executable), else the name itself (looked up on PATH).
std::string ProgName(std::string_view name);

// Starts the program (ProgName) without arguments, its output discarded,
// and waits for it; any exit status counts as present. Throws base::Error
// "Prog %q not found" (the resolved name) when it cannot be started.
void CheckProg(std::string_view name);

// Checks the names in order; at the first missing one writes
// "Required: <error>\n" to standard error and ends the process with exit
// code 17.
void RequireProgs(const std::vector<std::string>& names);

// The folder that holds the running executable; the current directory when
// it cannot be determined.
std::string ExecutableDir();

inline constexpr int kExitMissingProg = 17;

}  // namespace vyro::utils
