#include "api/utils/backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "json/json.h"

namespace vyro::utils {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::system_clock;

std::optional<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

Clock::time_point ModTime(const fs::directory_entry& e) {
  std::error_code ec;
  const auto t = e.last_write_time(ec);
  if (ec) return {};
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(t));
}

FileInfo InfoOf(const fs::directory_entry& e) {
  FileInfo f;
  f.Name = e.path().filename().string();
  std::error_code ec;
  f.IsDir = e.is_directory(ec);
  if (!f.IsDir) {
    const auto size = e.file_size(ec);
    if (!ec) f.Size = static_cast<int64_t>(size);
  } else {
    // A directory's own size as the file system reports it.
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) f.Size = static_cast<int64_t>(st.st_size);
  }
  f.ModTime = ModTime(e);
  return f;
}

// The entries of dir sorted by name; throws when dir cannot be read.
std::vector<fs::directory_entry> Entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw base::Error(base::Sprintf("open %s: %s", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  if (ec) throw base::Error(base::Sprintf("readdir %s: %s", dir.string(), ec.message()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

std::string Rfc3339(Clock::time_point t) {
  return base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

bj::object FileJson(const FileInfo& f) {
  return {{"Name", f.Name}, {"Size", f.Size}, {"ModTime", Rfc3339(f.ModTime)}, {"IsDir", f.IsDir}};
}

// The registry of running runs.
std::mutex registryMu;
std::map<std::string, StopFunc, std::less<>> registry;  // guarded by registryMu

}  // namespace

void Backup::init(const std::string& root) {
  Dir = (fs::path(root) / DirInfo.Name).string();
  // 1. The size of the folder and everything below it.
  std::error_code ec;
  DirSize = 0;
  {
    fs::directory_entry self(Dir, ec);
    if (ec) return;
    DirSize += InfoOf(self).Size;
    fs::recursive_directory_iterator it(Dir, fs::directory_options::none, ec);
    if (ec) return;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return;
      DirSize += InfoOf(*it).Size;
    }
    if (ec) return;
  }
  // 2. The files directly in it.
  try {
    for (const auto& e : Entries(Dir)) Files.push_back(InfoOf(e));
  } catch (const std::exception&) {
    return;
  }
  // 3. The kind.
  if (const auto text = ReadWhole(fs::path(Dir) / "manifest.json")) {
    try {
      Manifest = jsonimport::Manifest::FromJson(json::ParseStrict(*text));
    } catch (const std::exception&) {
      return;
    }
    if (Manifest.StartedAt && Manifest.FinishedAt)
      RunTime = *Manifest.FinishedAt - *Manifest.StartedAt;
    Type = "JSON";
  } else {
    static const RE2 dump{std::string(kDumpFilePattern)};
    for (const FileInfo& f : Files) {
      std::string driver, rest;
      if (RE2::PartialMatch(f.Name, dump, &driver, &rest)) {
        Type = "DB";
        Driver = driver;
        DBfile = (fs::path(Dir) / f.Name).string();
        break;
      }
    }
  }
  if (Type.empty()) Type = "unknown";
  // 4. The run lock and the log it names.
  if (const auto lock = ReadWhole(fs::path(Dir) / kRunLockFile)) {
    try {
      RunInfo = utils::RunInfo::FromJson(json::ParseStrict(*lock));
    } catch (const std::exception&) {
      return;
    }
    if (!RunInfo->LogFile.empty()) {
      if (const auto log = ReadWhole(fs::path(Dir) / RunInfo->LogFile)) RunLog = *log;
    }
  }
  // 5. The logs of the server's runs.
  if (const auto log = ReadWhole(fs::path(Dir) / "restore.log")) RestoreLog = *log;
  if (const auto log = ReadWhole(fs::path(Dir) / "backup.log")) BackupLog = *log;
  RunStoppable = RunRegistered(DirInfo.Name);
}

Clock::time_point Backup::Time() const {
  if (Type == "JSON" && Manifest.FinishedAt) {
    return std::chrono::time_point_cast<Clock::duration>(*Manifest.FinishedAt);
  }
  return DirInfo.ModTime;
}

std::string Backup::Info() const {
  if (Type == "DB") return Driver;
  if (Type == "JSON") return Manifest.ServerURL;
  return "";
}

bj::object Backup::Json() const {
  bj::object o;
  o["Name"] = Name();
  o["Time"] = Rfc3339(Time());
  o["Info"] = Info();
  o["Dir"] = Dir;
  o["DirSize"] = DirSize;
  o["DirInfo"] = FileJson(DirInfo);
  o["Type"] = Type;
  o["RunTime"] = base::DurationString(RunTime);
  o["Manifest"] = Type == "JSON" ? Manifest.ToJson() : bj::value(nullptr);
  bj::array files;
  for (const FileInfo& f : Files) files.push_back(FileJson(f));
  o["Files"] = std::move(files);
  o["Driver"] = Driver;
  o["DBfile"] = DBfile;
  o["RunInfo"] = RunInfo ? RunInfo->ToJson() : bj::value(nullptr);
  o["RunLog"] = RunLog;
  o["RestoreLog"] = RestoreLog;
  o["BackupLog"] = BackupLog;
  o["RunStoppable"] = RunStoppable;
  return o;
}

const Backup* Backups::ByName(std::string_view name) const {
  for (const Backup& b : List) {
    if (b.Name() == name) return &b;
  }
  return nullptr;
}

Backups GetBackups(const std::string& root) {
  Backups out;
  for (const auto& e : Entries(root)) {
    std::error_code ec;
    if (!e.is_directory(ec)) continue;
    Backup b;
    b.DirInfo = InfoOf(e);
    b.init(root);
    out.List.push_back(std::move(b));
  }
  return out;
}

bool IsPlainBackupName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool ReserveRun(const std::string& name, StopFunc stop) {
  std::lock_guard lock(registryMu);
  return registry.emplace(name, std::move(stop)).second;
}

void ReleaseRun(const std::string& name) {
  std::lock_guard lock(registryMu);
  registry.erase(name);
}

bool RunRegistered(std::string_view name) {
  std::lock_guard lock(registryMu);
  return registry.find(name) != registry.end();
}

bool StopRun(std::string_view name) {
  StopFunc stop;
  {
    std::lock_guard lock(registryMu);
    const auto it = registry.find(name);
    if (it == registry.end()) return false;
    stop = it->second;
  }
  if (stop) stop();
  return true;
}

}  // namespace vyro::utils
