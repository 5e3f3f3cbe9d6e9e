// system: the instance's public settings record and its statistics, and
// the process-wide build and start values.
//
// Contract: BuildRevision and BuildTime are written once by SetBuildInfo
// before any listener runs; StartTime is set when the program starts;
// CacheEpoch is replaced by an instance purge while requests read it, as
// one indivisible value. NewSettings and GetObjectsStats may run on any
// number of threads at once; each call returns a record of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::system {

using Time = std::chrono::system_clock::time_point;

// The source revision and commit time the program was built from:
// "<no vcs info>" and the zero time for a build outside a repository.
const std::string& BuildRevision();
Time BuildTime();
// The instant the process started (UTC).
Time StartTime();
// The start time, replaced by the time of an instance purge.
Time CacheEpoch();
void SetCacheEpoch(Time t);

// The build information the build embeds: its settings in order ("vcs",
// "vcs.revision", "vcs.time"); none for a build outside a repository.
struct BuildSetting {
  std::string Key;
  std::string Value;
};
std::optional<std::vector<BuildSetting>> ReadBuildInfo();
// Fills BuildRevision and BuildTime from the build information and logs
// them ("Build %q Time %q"); a "vcs.time" that does not parse logs "Unable
// to parse build time %q" and leaves the zero time. Start-up calls it once,
// before other threads run.
void SetBuildInfo();
// The same from given build information (tests).
void SetBuildInfoFrom(const std::optional<std::vector<BuildSetting>>& info);

// The four search-index names of the instance.
struct IndexNames {
  std::string BaseRead;
  std::string BaseWrite;
  std::string ObjectRead;
  std::string ObjectWrite;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("BaseRead", &IndexNames::BaseRead).Json("BaseRead"),
                            Field("BaseWrite", &IndexNames::BaseWrite).Json("BaseWrite"),
                            Field("ObjectRead", &IndexNames::ObjectRead).Json("ObjectRead"),
                            Field("ObjectWrite", &IndexNames::ObjectWrite).Json("ObjectWrite"));
  }
};

// The public description of the running instance.
struct Settings {
  std::string Name;
  std::string ConfigName;
  std::string StartupTime;
  std::string Solution;  // set by nothing here; read from other servers
  std::string Instance;
  std::string Version;
  std::string ExternalURL;
  std::string FrontendExternalURL;
  std::string BuildCommit;
  Time BuildCommitTime{};
  system::IndexNames IndexNames;

  // The JSON form as a generic object (for the inspector).
  boost::json::object Debug() const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Name", &Settings::Name).Json("name"),
        Field("ConfigName", &Settings::ConfigName).Json("config_name"),
        Field("StartupTime", &Settings::StartupTime).Json("startup_time"),
        Field("Solution", &Settings::Solution).Json("solution,omitempty"),
        Field("Instance", &Settings::Instance).Json("instance"),
        Field("Version", &Settings::Version).Json("version"),
        Field("ExternalURL", &Settings::ExternalURL).Json("external_url"),
        Field("FrontendExternalURL", &Settings::FrontendExternalURL).Json("frontend_external_url"),
        Field("BuildCommit", &Settings::BuildCommit).Json("build_commit"),
        Field("BuildCommitTime", &Settings::BuildCommitTime).Json("build_commit_time"),
        Field("IndexNames", &Settings::IndexNames).Json("index_names"));
  }
};

inline constexpr std::string_view kVersion = "v6.2.4";

// The settings of the instance. The context must carry the base
// configuration (a Panic otherwise); the system configuration is optional
// (without it "name" and the index names are empty).
std::unique_ptr<Settings> NewSettings(const global::Context& ctx);

struct TypeStats {
  std::string TypeName;
  int64_t TotalCount = 0;
  int64_t IndexedCount = 0;
  int64_t NotIndexedCount = 0;
  int64_t ErrorCount = 0;
  double AverageTime = 0;
  int64_t AverageSize = 0;
  int64_t TotalSize = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("TypeName", &TypeStats::TypeName).Json("type_name").Column("type_name"),
        Field("TotalCount", &TypeStats::TotalCount).Json("total_count").Column("total_count"),
        Field("IndexedCount", &TypeStats::IndexedCount)
            .Json("indexed_count")
            .Column("indexed_count"),
        Field("NotIndexedCount", &TypeStats::NotIndexedCount)
            .Json("not_indexed_count")
            .Column("not_indexed_count"),
        Field("ErrorCount", &TypeStats::ErrorCount).Json("error_count").Column("error_count"),
        Field("AverageTime", &TypeStats::AverageTime).Json("avg_time").Column("avg_time"),
        Field("AverageSize", &TypeStats::AverageSize).Json("avg_size").Column("avg_size"),
        Field("TotalSize", &TypeStats::TotalSize).Json("total_size").Column("total_size"));
  }
};

struct FileStat {
  std::string Status;
  int64_t Count = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Status", &FileStat::Status).Json("status").Column("status"),
                            Field("Count", &FileStat::Count).Json("count").Column("count"));
  }
};

struct IndicesStats {
  std::string Name;   // the label, "ObjectRead", ...
  std::string Index;  // the index name
  std::string Store;  // the store size, human-readable

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Name", &IndicesStats::Name).Json("name"),
                            Field("Index", &IndicesStats::Index).Json("index"),
                            Field("Store", &IndicesStats::Store).Json("size"));
  }
};

// What the instance holds: objects and base records in the indexes and the
// index queue, files, and the indexes' sizes.
struct Stats {
  std::vector<TypeStats> ObjectTypes;
  std::vector<TypeStats> BaseTypes;
  std::map<std::string, std::map<std::string, int64_t>> ObjectsPerIndex;
  int64_t TotalNotIndexed = 0;
  int64_t PendingFilesCount = 0;
  int64_t QueuedFilesCount = 0;
  std::vector<FileStat> FileStats;
  std::optional<std::vector<system::IndicesStats>> IndicesStats;
  // Set while the search engine does not take requests: what keeps it
  // away, naming its addresses; the index figures are then left out.
  std::string SearchEngineError;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ObjectTypes", &Stats::ObjectTypes).Json("objecttypes"),
        Field("BaseTypes", &Stats::BaseTypes).Json("basetypes"),
        Field("ObjectsPerIndex", &Stats::ObjectsPerIndex).Json("indices_objects"),
        Field("TotalNotIndexed", &Stats::TotalNotIndexed).Json("total_not_indexed"),
        Field("PendingFilesCount", &Stats::PendingFilesCount).Json("pending_files"),
        Field("QueuedFilesCount", &Stats::QueuedFilesCount).Json("queued_files"),
        Field("FileStats", &Stats::FileStats).Json("file_stats"),
        Field("IndicesStats", &Stats::IndicesStats).Json("indices_stats"),
        Field("SearchEngineError", &Stats::SearchEngineError)
            .Json("search_engine_error,omitempty"));
  }
};

// The base types counted, in this order.
inline constexpr std::string_view kBaseTypes[] = {"collection", "event", "group", "message",
                                                  "pool",       "term",  "user"};

// Gathers the statistics: the index queue and the indexes' store sizes
// first, then the four index searches and the file counts in parallel. The
// context must carry the database handle or the request's transaction and
// the system configuration, and Global must hold the search client. Throws
// the first failure of any step or task (a fault inside a task counts as
// its failure); no statistics then. An engine that does not take requests
// is no failure: the queue and file counts come with SearchEngineError.
std::unique_ptr<Stats> GetObjectsStats(const global::Context& ctx);

}  // namespace vyro::system
