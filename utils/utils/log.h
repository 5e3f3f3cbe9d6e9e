// utils log: diagnostic lines on standard error, each beginning with the
// local date and time ("2006/01/02 15:04:05 ") and ending with a line break
// (added when missing). Safe from any thread: a line is written whole.
#pragma once

#include <string_view>

namespace vyro::utils {

void LogLine(std::string_view message);
// Writes the line and ends the process with exit code 1.
[[noreturn]] void Fatal(std::string_view message);
// Writes text to standard error as it is (no time, no line break added).
void Stderr(std::string_view text);
// Writes text to standard output as it is.
void Stdout(std::string_view text);

}  // namespace vyro::utils
