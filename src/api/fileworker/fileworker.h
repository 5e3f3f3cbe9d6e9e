// fileworker: the file workers that drain the file queue, one queue row at
// a time, and the actions they run on the row's file: copying a remote
// original into storage, reading metadata, and the job of one produced
// file.
//
// Contract: every server process runs any number of workers (and several
// processes may share the database); a row is claimed in a short write
// transaction of its own (locked without waiting on PostgreSQL) and marked
// processing, so no two workers run it. The claim, the load, each action's
// own transactions and the final delete or put-back are separate
// transactions; no lock is held while a job runs. A row left processing
// longer than the lease (a stopped process, a failed final write) is put
// back by ReclaimStale. Failures of the actions throw base::Error; the
// worker writes them onto the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/callback/callback.h"
#include "api/execserver/job.h"
#include "core/database/db.h"
#include "core/global/context_fwd.h"
#include "db/filequeue/filequeue.h"
#include "rowsmith/rowsmith.h"

namespace vyro::baseconfig {
struct File;
struct Recipe;
struct ProduceVersionConfig;
struct VersionReplacer;
}  // namespace vyro::baseconfig

namespace vyro::fileworker {

// Rows put back after a failure worth retrying wait this long.
inline constexpr std::chrono::minutes kRequeueDelay{10};
// How often the stale claims are looked for at most; a shorter lease looks
// once a lease.
inline constexpr std::chrono::minutes kReclaimEvery{10};

// What one worker needs of the server.
struct WorkerEnv {
  // The request cache attached to a context (throws when it cannot be).
  std::function<global::Context(const global::Context&)> CacheContext;
  // The lease after which a claimed row counts as abandoned.
  std::chrono::seconds Lease{1800};
  // Whether this worker also reclaims stale rows (one worker per process).
  bool Reclaims = false;
};

// One run of a worker: claims and works rows until none is claimable, the
// first infrastructure failure or the end of the context. A claim refused
// by another worker's row lock is tried again after a pause of a few
// milliseconds; only a lock that outlasts many such pauses ends the run.
void WorkFileQueue(const global::Context& ctx, const WorkerEnv& env);

// The claimed row.
struct ClaimedRow {
  int64_t ID = 0;
  int64_t FileID = 0;
  std::string Action;
  rowsmith::Time CreatedAt{};
  filequeue::Priority Priority = filequeue::kPriorityNormal;
  filequeue::Status Status = filequeue::kStatusNew;

  static constexpr auto Fields() {
    using record::Field;
    using R = ClaimedRow;
    return record::Describe(Field("ID", &R::ID).Column("id"),
                            Field("FileID", &R::FileID).Column("file_id"),
                            Field("Action", &R::Action).Column("action"),
                            Field("CreatedAt", &R::CreatedAt).Column("created_at"),
                            Field("Priority", &R::Priority).Column("priority"),
                            Field("Status", &R::Status).Column("status"));
  }
};

// Claims the most urgent due row (priority descending, id ascending,
// start_after strictly before now) and marks it processing, in a write
// transaction of its own. suffix is " FOR UPDATE NOWAIT" on PostgreSQL.
std::optional<ClaimedRow> Claim(const global::Context& ctx, std::string_view suffix);
std::string ClaimSuffix(database::Dialect dialect);

// Puts rows claimed before now - lease and still processing back to new;
// the number of rows put back.
int64_t ReclaimStale(const global::Context& ctx, std::chrono::seconds lease);

// Runs the row's action on the file, faults of the action becoming its
// error. Throws "file_queue unknown action %q, skipping" and the action's
// failures.
void RunFileAction(const global::Context& ctx, const std::shared_ptr<baseconfig::File>& file,
                   const ClaimedRow& row);

void actionCopy(const global::Context& ctx, const std::shared_ptr<baseconfig::File>& file,
                filequeue::Priority priority);
// Brings the automatically generated versions of the original in line
// with the produce configuration and the objects that hold it: versions
// are identified by their produce hash (the version name, ":" and the hash
// of the resolved exec definition, with the source and the pool watermark
// given by id and hash in place of signed URLs); kept ones get the objects'
// ids, missing ones are stored "pending_produce_internal" and queued
// "produce", obsolete ones are deleted. With nothing left to produce the
// holders are reindexed and the original is "done". The sync runs in one
// write transaction with the original's row locked (PostgreSQL); while a
// version is still being produced it queues a new "sync" due a second
// later and changes nothing else. Rows it queues carry the priority.
void actionSync(const global::Context& ctx, const std::shared_ptr<baseconfig::File>& file,
                filequeue::Priority priority);
// Produces the file (a version, an original of a class with an "original"
// version, or an original produced from produce options) by one job and
// records the outcome in one write transaction: name, status, technical
// metadata read back, and the next row ("metadata" for the file, else
// "sync" for the original). An original whose job failed keeps status
// "error" with the failure and gets no "sync" row. Throws "Unable to load
// object: ...", "No produce config found", "Unable to produce original
// from unknown file class", "Version not found class: %q ext: %q",
// "source version %q not found for file %d", a requeueable failure of the
// job unchanged (nothing recorded) and "action produce: %w".
void actionProduce(const global::Context& ctx, const std::shared_ptr<baseconfig::File>& file,
                   filequeue::Priority priority);
void actionMetadata(const global::Context& ctx, const std::shared_ptr<baseconfig::File>& file,
                    filequeue::Priority priority);

// One production job for the file: the source placeholders, a storage key
// when the file has none, the signed target URLs, the recipe resolved and
// sent; the decoded receipt (also of an answer other than 200) and the
// recipe. Stores the event FILE_PRODUCE (FILE_PRODUCE_ERROR for an answer
// other than 200). Throws "Unable to produce file at location %q: %w",
// "file %d couldn't be produced: ...", "Error producing file: ..." (a
// requeueable cause stays recognisable), "Unable to read job receipt body
// from execserver: ..." and "Unable to decode job receipt from execserver:
// %s".
struct Produced {
  const baseconfig::Recipe* Recipe = nullptr;
  execserver::JobReceipt Receipt;
  int HTTPStatus = 0;
};
Produced produceFile(const global::Context& ctx, baseconfig::File& file,
                     baseconfig::VersionReplacer& repl,
                     const baseconfig::ProduceVersionConfig& version);

}  // namespace vyro::fileworker
