// cmd run_setup: what a backup or restore run sets up before it talks to a
// server: the run's two loggers (the console log of the commands and the
// context logger of the shared services), the object types a backup takes
// and its target directory.
//
// Contract: runs in the command's main thread before any parallel work;
// setLogger changes process-wide state (the process logger, the colour
// switch, the fatal exit handler) for the rest of the run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "client/datamodel.h"
#include "cmd/connect.h"
#include "core/global/context_fwd.h"

namespace re2 {
class RE2;
}

namespace vyro::cmd {

// The console log at info (debug with --verbose) on standard error, or
// with --log in that file (folder 0700, file 0600, emptied with --purge,
// else appended to), without colours and with full time stamps; the
// returned context carries the context logger writing to the same place
// at debug level. Throws the failure of making the folder or the file.
global::Context setLogger(const global::Context& ctx, const BackupRestoreParams& p);

// The --include expression compiled; nullptr for an empty one. Throws
// "Invalid --include expression %q: %s" for one that does not compile.
std::shared_ptr<const re2::RE2> compileInclude(std::string_view include);

// Whether the object type is left out: the expression, when given, is
// searched anywhere in the name.
bool skipTable(std::string_view name, const re2::RE2* include, std::string_view includeText);

// The data model's tables in link-dependency order, then those in or
// behind a link cycle, without those that skipTable leaves out.
std::vector<const datamodel::Table*> getTables(const client::Datamodel& dm, const re2::RE2* include,
                                               std::string_view includeText);

// With purge, the directory is removed first; without, an existing one is
// refused. Then it is made with its parents.
void requireTargetDir(const std::string& dir, bool purge);

}  // namespace vyro::cmd
