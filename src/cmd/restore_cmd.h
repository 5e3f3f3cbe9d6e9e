// cmd restore_cmd: the restore command, which writes a backup directory
// into a running target instance over its API: on request the target
// purged and given the backup's base configuration and data model, then
// every payload of the manifest in its order through the payload import,
// with "progress.json" to continue from, and last the target's reindex.
//
// Contract: the run works on one task, one request at a time; a stop task
// waits for SIGINT and SIGTERM, cancels the import after the chunk in
// flight and ends the process with 130 or 143. Every failure is a fatal
// log line: the exit hooks remove the run lock and close the log file, and
// the process ends with status 1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "backup/jsonimport/progress.h"
#include "client/client.h"
#include "cmd/connect.h"
#include "core/global/context_fwd.h"

namespace CLI {
class App;
}

namespace vyro::cmd {

struct Restore {
  std::string Manifest;
  std::string BaseConfig;
  bool Continue = false;
  bool LinkVersions = false;
  bool UploadIgnoreFilesWithErrors = false;
  int64_t MaxParallelUploadFiles = 0;
  int64_t TimeoutMin = 10;
  bool IncludePassword = false;
  bool SkipConstraints = false;
  std::string FileApiAppendToUrlQuery;
  ConnectParams Connect;
  BackupRestoreParams Params;

  void Run();
};

void AddRestoreParams(CLI::App& app, Restore& r);

// Where a payload resumes.
struct PayloadStatus {
  int64_t Offset = 0;
  bool Complete = false;
  // A chunk written as begun at Offset and never confirmed (count 0:
  // none).
  int64_t BegunCount = 0;
};

// The resume table of the progress elements in file order: per payload
// the end of its first element, moved on by a later element that ends
// further while the payload is not complete. A begun element counts only
// as the begun chunk at the payload's resume offset.
std::map<std::string, PayloadStatus> resumeTable(
    const global::Context& ctx, const std::vector<jsonimport::ProgressElement>& elements);

// GET "objecttype" of the target; throws "Reading objecttypes from source:
// %s" and "Reading objecttypes from source: the answer is no list".
boost::json::array loadObjecttypes(const global::Context& ctx, const client::Connection& c);

// The purge of a target below v6.0.0: POST "settings/purgeall", then GET
// "session" every 5 s while the answers say that the purge still runs (a
// 502 whose body is no JSON, a 500 without message). Reports nothing.
void purgeAmbrel5(const client::Connection& c);

// Reads the file as a base configuration record and posts it to "config";
// throws (after logging it) "Problem reading base config: %s" and "Problem
// posting base config: %s".
void uploadBaseConfig(const client::Connection& c, const std::string& path);

// "v6" of "v6.1.0"; empty for a text that is no semantic version with a
// leading "v".
std::string majorVersion(std::string_view version);

}  // namespace vyro::cmd
