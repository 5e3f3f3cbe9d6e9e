// cmd: the command line of the vyro program (commands, flags, help texts).
#pragma once

namespace vyro::cmd {

// Parses argv and runs the chosen command; returns the process exit code.
int Main(int argc, char** argv);

}  // namespace vyro::cmd
