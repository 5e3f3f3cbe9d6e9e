// jsonimport payload import: one payload file of a backup written into a
// target instance chunk by chunk through its API, the records first fitted
// to the target (ACL items to its right catalogue, system rights to what it
// knows, passwords kept only on request, duplicate collection entries
// removed), with a progress element per chunk.
//
// Contract: runs on the restore's main task, one request at a time; the
// context carries the target's right catalogue (acl::kRightsKey), its
// CURRENT data model and its object types (acl::kCheckLookupsKey). A
// cancelled context ends an import after the chunk in flight. Failures
// throw base::Error with the texts given below.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "backup/jsonimport/jsonimport.h"
#include "backup/jsonimport/progress.h"
#include "core/global/context_fwd.h"

namespace vyro::client {
class Connection;
}

namespace vyro::jsonimport {

// The target's ids of the users and groups that backup records name by
// reference. The target's base-type endpoints take the principals of
// "_acl", "_owner" and the like by id only; the import puts the ids in
// before it posts.
class PrincipalIds {
 public:
  // The target's users and groups (GET "user", GET "group", page by page).
  void Load(const client::Connection& c);
  // The records of a POST answer of users or groups.
  void Learn(std::string_view kind, const boost::json::value& answer);
  // Every principal below the record ({"_basetype": "user", "user":
  // {"lookup:_id": {"reference": ...}}}) whose reference is known, by id,
  // and every "_right_preset" of a restored preset by its new id; the
  // record's own lookup is left as it is.
  void Resolve(std::string_view kind, boost::json::value& record) const;
  // The target's new ids of presets posted without their backup ids
  // (given in the order posted), from the POST answer.
  void LearnPresets(const std::vector<int64_t>& backupIds, const boost::json::value& answer);
  // The target's ids of the first upTo presets of the payload that an
  // earlier run posted, found in the target's presets of the payload's
  // context by display name and description (equal ones paired in the
  // order posted). Returns, per record, whether the target holds it.
  std::vector<bool> FindPresets(const client::Connection& c, const Payload& payload, int64_t upTo);

 private:
  std::map<std::string, int64_t, std::less<>> users_, groups_;
  std::map<int64_t, int64_t> presets_;
};

// The file upload methods; kNone uploads no file.
enum class FileUploadMethod { kPut, kRput, kRputLeave, kUxo, kNone };

struct PayloadImportOpts {
  std::string FileApi;
  std::string FileVersion;
  bool UploadVersions = false;
  int64_t StartOffset = 0;
  int64_t ChunkSize = 100;
  std::string PayloadPath;
  int64_t MaxParallelFiles = 0;
  int64_t Limit = 0;
  bool UploadIgnoreFilesWithErrors = false;
  bool IncludePassword = false;
  bool SkipConstraints = false;
  std::string FileApiAppendToUrlQuery;
  // A chunk of the payload that an earlier run wrote as begun and never
  // confirmed (count 0: none): before it is posted again, its records that
  // the target holds already are left out.
  int64_t BegunOffset = 0;
  int64_t BegunCount = 0;
  // The run's principal ids; none: records are posted as they are.
  PrincipalIds* Principals = nullptr;

  FileUploadMethod getUploadMethod() const;
};

// Counts the running imports; Wait returns once none runs.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Imports the payload by its import type: "db" (objects), "collection"
// (one per request) and the base types. Throws "Max parallel files
// (upload-parallel) cannot exceed 10, passed %d", "Payload.Import: Error
// posting %s" around the base types' failures, and the object and
// collection imports' texts.
void Import(Payload& payload, const global::Context& ctx, WaitGroup& wg,
            const client::Connection& c, const PayloadImportOpts& opts,
            const ProgressWriter& progress);

// The list fixes: every record's "_acl" items adjusted to the catalogue of
// the context (the verdict not used); a list that does not convert throws
// "RightApiList.ApiToObject: %s".
void fixPoolApiList(const global::Context& ctx, boost::json::array& list);
void fixTagApiList(const global::Context& ctx, boost::json::array& list);
// Also "_system_rights" as the target reads it, "_collection_pin_codes"
// removed.
void fixUserApiList(const global::Context& ctx, boost::json::array& list);
// Also "_system_rights" of a group with "_acl" as the target reads it.
void fixGroupApiList(const global::Context& ctx, boost::json::array& list);
void fixObjecttypeApiList(const global::Context& ctx, boost::json::array& list);
void fixObjectApiList(const global::Context& ctx, boost::json::array& list);
// Also later entries of a "_global_object_id" dropped with a warning;
// throws "Unable to unmarshal collection object api #%d in list".
void fixCollectionApiList(const global::Context& ctx, boost::json::array& list);
// The preset items adjusted to the named context, the tag filter removed
// where that context has none; never fails for one of the seven contexts.
void fixPresetApiList(const global::Context& ctx, std::string_view presetsContext,
                      boost::json::array& list);

}  // namespace vyro::jsonimport
