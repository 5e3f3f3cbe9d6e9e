// The program's sections of the start-up configuration: the one list that
// registers them with the loader (config::RegisterSections).
#pragma once

namespace vyro::cmd {

// Registers every section of the program; again does nothing. The program
// calls it before it loads its configuration, and so do the test programs
// that load one.
void RegisterSections();

}  // namespace vyro::cmd
