// searchdb, private: the engine's state and the request record its
// handlers share.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "searchdb/catalog/index.h"
#include "searchdb/engine.h"
#include "searchdb/store/shard.h"

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace searchdb::base {
class Error;
}

namespace searchdb {

struct Request {
  std::string method;
  std::string target;                 // path and query as received
  std::string path;                   // decoded path, for error texts
  std::vector<std::string> segments;  // decoded path segments
  std::map<std::string, std::string, std::less<>> params;
  std::string_view body;

  bool Flag(std::string_view name) const;  // "?pretty", "?pretty=true"
  // Throws base::Error 400 for a parameter outside allowed and the
  // parameters every request takes.
  void CheckParams(std::initializer_list<std::string_view> allowed) const;
};

struct Engine::Impl {
  // Fixed after Open.
  std::filesystem::path dir;
  EngineOptions options;
  int lockFd = -1;
  std::string clusterUuid;
  std::string nodeName;

  // Guarded by mu: shared for reading the catalogue, exclusive for
  // creating and deleting indexes (which also rewrite the catalogue file).
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const catalog::Index>, std::less<>> indices;

  // Guarded by shardsMu: the open shards by index uuid, opened (and
  // recovered) at their first use.
  std::mutex shardsMu;
  std::map<std::string, std::shared_ptr<store::Shard>> shards;

  // Guarded by pitsMu: the open points in time by id. A point in time
  // holds the snapshots of its indexes as they were when it was opened,
  // which keeps their segments alive, until it expires: keepAlive after
  // its last use. Deleting one of its indexes lets go of the snapshots and
  // leaves the index's name, which its searches then name as not found.
  struct PointInTime {
    std::vector<std::shared_ptr<const catalog::Index>> indices;
    std::vector<std::shared_ptr<const store::Snapshot>> snapshots;
    std::string deletedIndex;
    std::chrono::milliseconds keepAlive{0};
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex pitsMu;
  std::map<std::string, PointInTime> pits;
  size_t maxPits = 500;

  // Bytes of bulk bodies being handled now; beyond the limit a bulk is
  // answered 429.
  std::atomic<int64_t> bulkBytesInFlight{0};
  int64_t bulkBytesLimit = int64_t{512} << 20;

  // Set when merges or writes freed memory that the refresher should give
  // back to the system (it trims once writes pause).
  std::atomic<bool> trimDue{false};

  // Refreshes every open shard once a second (start to start); merges in
  // the background.
  // Declared last: they stop first.
  std::jthread refresher;
  std::jthread merger;

  std::filesystem::path IndexDir(const catalog::Index& index) const;
  // The index's shard; throws base::Error 500 when its files are damaged.
  std::shared_ptr<store::Shard> ShardOf(const catalog::Index& index);
  // Forgets the shard of a deleted index and ends its points in time.
  void DropShard(const catalog::Index& index);
  // Drops the points in time that expired; caller holds pitsMu.
  void ExpirePits();
  // Starts the refresher and the merger.
  void StartBackground();
  // Writes the catalogue of the given indexes; caller holds mu exclusively.
  void Persist(
      const std::map<std::string, std::shared_ptr<const catalog::Index>, std::less<>>& next) const;
  // Resolves an index expression (names, wildcards, "_all", comma lists)
  // to indexes in name order. A named index that is missing throws 404;
  // wildcards that match nothing give an empty list.
  std::vector<std::shared_ptr<const catalog::Index>> Resolve(std::string_view expression) const;
};

// The state of an engine (for the package's own tests).
Engine::Impl& ImplOf(Engine& engine);

// A new random index uuid in Elasticsearch's form (22 URL-safe characters).
std::string NewIndexUuid();
// Random URL-safe characters (uuids, generated document ids).
std::string RandomId(size_t length);
// An error's "type", "reason", extra keys and "caused_by" chain.
boost::json::object ErrorObject(const base::Error& e);

// Handlers: each returns the answer's status and JSON, or throws base::Error.
struct Answer {
  int status = 200;
  std::shared_ptr<boost::json::value> json;  // null: no body, or text
  std::string text;                          // a plain-text answer (_cat without format=json)
};

Answer HandleInfo(Engine::Impl& e, const Request& r);
Answer HandleIndexExists(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleGetIndex(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleCreateIndex(Engine::Impl& e, const Request& r, const std::string& name);
Answer HandleDeleteIndex(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleGetMapping(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleFieldCaps(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleStats(Engine::Impl& e, const Request& r, std::string_view expression,
                   std::string_view metric);
Answer HandleCatIndices(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleAnalyze(Engine::Impl& e, const Request& r, std::string_view index);
Answer HandleBulk(Engine::Impl& e, const Request& r, std::string_view defaultIndex);
Answer HandleRefresh(Engine::Impl& e, const Request& r, std::string_view expression);
// expression is empty for /_search, which a point in time needs.
Answer HandleSearch(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleOpenPit(Engine::Impl& e, const Request& r, std::string_view expression);
Answer HandleGetDoc(Engine::Impl& e, const Request& r, const std::string& index,
                    const std::string& id);
Answer HandleDeleteDoc(Engine::Impl& e, const Request& r, const std::string& index,
                       const std::string& id);
Answer HandleIndexDoc(Engine::Impl& e, const Request& r, const std::string& index,
                      const std::string& id);

}  // namespace searchdb
