// cmd backup_cmd: the backup command, which reads a running instance over
// its API into a directory: "manifest.json", the data model and base
// configuration files and the payload files of the base types, in the
// fixed order of its steps, with the run lock while it runs; and the
// shared steps every store step writes through.
//
// Contract: the command runs on one thread. Every failure is a fatal log
// line: the exit hooks remove the run lock and close the log file, and the
// process ends with status 1.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "backup/jsonimport/jsonimport.h"
#include "client/client.h"
#include "cmd/connect.h"
#include "cmd/whomap.h"
#include "core/global/context_fwd.h"

namespace CLI {
class App;
}

namespace vyro::client {
class Datamodel;
}

namespace vyro::datamodel {
class Table;
}

namespace vyro::depthwriter {
struct Writer;
}

namespace vyro::cmd {

// The pools the pool step read, by their source id, each as the record it
// rewrote (principals by reference, a reference always set).
using poolMap = std::map<int64_t, boost::json::object>;

struct Backup {
  std::string TargetDir;
  int64_t Size = 100;
  int Compression = 0;
  bool Continue = false;
  bool AllVersions = false;
  std::string Format;
  bool Base = true;
  bool User = true;
  std::string Include;
  ConnectParams Connect;
  BackupRestoreParams Params;

  void Run();

  // dir/name.json (".gz" when compressed); returns the path written.
  std::string writeOut(std::string_view name, const boost::json::value& value);
  // One base-type payload "{prefix}_{import type}[_{preset context}]",
  // registered; nothing on a continued run.
  template <class List>
  void writeBasetype(const List& list, std::string_view prefix) {
    if (Continue) return;
    jsonimport::Payload p;
    p.SetPayload(list);
    writePayload(p, prefix);
  }
  void addPayload(const std::string& path);
  void writeManifest();
  void storeDatamodel(const global::Context& ctx, const client::Datamodel& dm);
  void storeBaseConfig(const boost::json::value& baseConfig);
  whoMap storeGroupAndUser(const global::Context& ctx, const client::Connection& c);
  void storeTags(const global::Context& ctx, const client::Connection& c, const whoMap& m);
  poolMap storePool(const global::Context& ctx, const client::Connection& c, const whoMap& m);
  void storeCollection(const global::Context& ctx, const client::Connection& c, const whoMap& m,
                       const poolMap& pools);
  void storeMessage(const global::Context& ctx, const client::Connection& c, const whoMap& m);
  void storePublish(const global::Context& ctx, const client::Connection& c);
  void storePreset(const global::Context& ctx, const client::Connection& c,
                   std::string_view context);
  void storeTransition(const global::Context& ctx, const client::Connection& c, const whoMap& m);
  boost::json::array storeObjecttype(const global::Context& ctx, const client::Connection& c,
                                     const whoMap& m);
  // The objects of every object type of the data model in dependency
  // order (--include applied), resumed at the manifest's resume point on a
  // continued run.
  void storeAllObjects(const global::Context& ctx, const client::Connection& c,
                       const client::Datamodel& dm, const whoMap& m, const poolMap& pools,
                       const boost::json::array& tagGroups, const boost::json::value& baseConfig);
  // All objects of one object type from the start offset; counts are the
  // records written per depth before it.
  void storeObjects(const global::Context& ctx, const client::Connection& c,
                    const datamodel::Table& table, const whoMap& m, const poolMap& pools,
                    const std::set<int64_t>& tags, int64_t startOffset,
                    const std::map<int64_t, int64_t>& counts);
  // addPayload unless the base name is listed already.
  void addPayloadOnce(const std::string& path);
  // Removes the files of the target directory whose names begin with the
  // prefix, and their entries in "payloads".
  void dropPayloads(std::string_view prefix);

  jsonimport::Manifest manifest;
  bool testToolLayout = false;
  // The test tool's fixed files are written (once per run).
  bool probataInitialized = false;

 private:
  // The test tool's manifest of the payloads so far.
  void writeProbataManifest();
  // The test-tool layout's watermark file of the pool at the place of the
  // list: a file test case of its own, or none without a file API.
  void probataWatermark(const client::Connection& c, boost::json::object& pool, size_t place);
  void writePayload(const jsonimport::Payload& p, std::string_view prefix);
};

// The four lists of the group and user step and the principal map, filled
// record by record from the source's pages; a record that does not decode
// throws "could not unmarshal raw json to GroupApi" (UserApi).
struct GroupUserLists {
  whoMap Map;
  // Groups and users that are no system records: version 1, no id, no
  // rights, no owner.
  std::vector<boost::json::object> Groups;
  std::vector<boost::json::object> Users;
  // Copies with rights and owner of the records that have either, and of
  // the system records: version 2.
  std::vector<boost::json::object> GroupUpdates;
  std::vector<boost::json::object> UserUpdates;

  void addGroup(const boost::json::value& raw);
  void addUser(const global::Context& ctx, const boost::json::value& raw);
  // The update records as written, once the map is complete: rights and
  // owners mapped, records by reference, system records outside the
  // target's set left out.
  boost::json::array GroupUpdateRecords() const;
  boost::json::array UserUpdateRecords() const;
};

// GET "tags" of the source: the tag groups with their tags; throws
// "Reading tags from source: %s".
boost::json::array loadTags(const global::Context& ctx, const client::Connection& c);
// The ids of every tag of the groups.
std::set<int64_t> tagIds(const boost::json::array& groups);

// The source's database languages from its base configuration (a list of
// texts below v6.0.0 of the source's version, of records with "value"
// from it), in its order, each as a canonical language tag. Throws
// "Unable to read baseconfig configured languages from remote", "Unable to
// read baseconfig configured database languages from remote" (a missing
// value, or one that does not decode) and "Database language %q is no
// language tag".
std::vector<std::string> baseConfigDatabaseLanguages(std::string_view version,
                                                     const boost::json::value& baseConfig);

// The flags of the command.
void AddBackupParams(CLI::App& app, Backup& b);

// Reads the list endpoint page by page ("limit" the page size, "offset"
// from 0), each page to the function; the page shorter than the page size
// is the last. Throws "getAll: %s/%s?%s" wrapping the failure.
void getAll(const global::Context& ctx, const client::Connection& c, std::string_view path,
            const client::Values& query, int64_t pageSize,
            const std::function<void(const boost::json::array&)>& page);

// The older password hash of a user record as "_password_hash": "md5:"
// and the hash, or "crypt:$6$" salt "$" hash for "sha-512"; the older keys
// removed. Other methods leave the hash as it is.
void userPasswordHash(boost::json::object& user);

}  // namespace vyro::cmd
