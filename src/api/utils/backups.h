// utils backups: the folders of the backup directory read into backup
// records (kind, size, files, manifest, run lock and logs), the options of
// a run started by the server, and the registry of the runs whose child
// processes the server is running.
//
// Contract: GetBackups reads the directory anew on every call; a folder
// that cannot be read whole is listed as far as it was read. The registry
// is process-wide and safe from any thread: one mutex guards every look-up
// and change, and ReserveRun tests and inserts under one hold of it. Stop
// functions are called outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "api/utils/runlock.h"
#include "backup/jsonimport/jsonimport.h"

namespace vyro::utils {

// The name of a database dump file: "vyro-backup-<format>-<rest>.sql.gz".
inline constexpr std::string_view kDumpFilePattern = R"(^vyro-backup\-(.+?)\-(.+).sql.gz$)";

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
};

struct Backup {
  std::string Dir;
  int64_t DirSize = 0;
  FileInfo DirInfo;
  // "JSON", "DB", "unknown", or empty when the folder could not be read
  // or its manifest not decoded.
  std::string Type;
  std::chrono::nanoseconds RunTime{0};
  jsonimport::Manifest Manifest;
  std::vector<FileInfo> Files;  // sorted by name
  std::string Driver;
  std::string DBfile;
  std::optional<utils::RunInfo> RunInfo;
  std::string RunLog;
  std::string RestoreLog;
  std::string BackupLog;
  bool RunStoppable = false;

  // Fills the record from the folder root/DirInfo.Name; stops at the first
  // step that fails (see GetBackups).
  void init(const std::string& root);

  const std::string& Name() const { return DirInfo.Name; }
  // The manifest's "finished_at" for the JSON kind, else the folder's
  // modification time.
  std::chrono::system_clock::time_point Time() const;
  // The driver for the DB kind, the manifest's server for the JSON kind.
  std::string Info() const;

  // The record as the pages show it, by field name, with "Name", "Time"
  // and "Info".
  boost::json::object Json() const;
};

struct Backups {
  std::vector<Backup> List;  // in name order
  const Backup* ByName(std::string_view name) const;
  auto begin() const { return List.begin(); }
  auto end() const { return List.end(); }
};

// The folders of root in name order; files beside them are not listed.
// Throws when root cannot be listed.
Backups GetBackups(const std::string& root);

// A backup name that is one plain folder name: letters, digits, ".", "_"
// and "-", not "." or "..".
bool IsPlainBackupName(std::string_view name);

// The settings of a run that the server starts for a backup folder.
struct BackupOpts {
  std::string Name;
  std::string Url;
  std::string Login;
  std::string Password;
  std::string Driver;
  std::string FileAPI;
  std::string FileVersion;
  std::string ChunkSize;
  bool AllVersions = false;
  bool UseOauth2 = false;
  std::string ClientId;
  std::string ClientSecret;
  std::string ClientTokenUrl;
  std::string LogFile;
};

// ---- registry of running runs ----------------------------------------------
using StopFunc = std::function<void()>;
// Registers stop under name unless a run is registered there; false then.
bool ReserveRun(const std::string& name, StopFunc stop);
// Removes the registration of name.
void ReleaseRun(const std::string& name);
// Whether a run is registered under name.
bool RunRegistered(std::string_view name);
// Calls the stop function registered under name; false without one.
bool StopRun(std::string_view name);

}  // namespace vyro::utils
