// cmd hooks: connects the set-up and the instance connection to the
// subsystems that do their steps (storage locations, base configuration,
// data model, search engine).
//
// Contract: InstallSetupHooks runs once on the start-up thread, before any
// set-up or connection runs.
#pragma once

namespace vyro::cmd {

void InstallSetupHooks();

}  // namespace vyro::cmd
