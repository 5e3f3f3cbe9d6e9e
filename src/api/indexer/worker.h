// indexer worker: drains the index queue into the search index. A run
// claims new rows (at most ObjectsPerJob at a time, highest priority first,
// then by id; together with the waiting rows that ask for the same index
// work again; the rows of type "term" in claims of their own, see Claim),
// lets the document builder of each record type build and send the
// documents through the index job (into the write indexes that the stored
// system configuration names when the rows are claimed, whatever the
// cached one says), sends the deletions, runs the system
// actions (constraint re-check, collection grant re-check, index switch)
// and deletes the rows; it claims again at once and ends when a claim finds
// nothing or fails (with IdleWait, once no rows came for that long).
//
// Contract: builders and checks are registered by the subsystems that own
// them, at program start before any worker runs; a row whose type has no
// builder is warned of once per process and deleted. Claims of several
// workers exclude one another (row locks taken without waiting on
// PostgreSQL: the loser's run ends; exclusive write transactions on SQLite).
// A process that indexes an SQLite file alone holds its claims in memory
// instead, without writing, and deletes done rows in few large writes (see
// ProcessClaims in the .cpp); they are claimed again after a restart.
// Work that failed (a builder group, the constraint transaction) is queued
// again as new rows not claimed before a delay that grows per attempt, at
// most kMaxAttempts times, then dropped with an OBJECT_INDEX_ERROR event.
// A claim records its process (ReclaimDead); rows claimed by a process
// that no longer exists, and rows left in status 1 longer than the lease,
// are set back to new at the start of every run and, while a run goes on,
// every ReclaimEvery. The
// document callbacks run on the bulk sender's threads and open their own
// write transactions (the events of the documents that one bulk request
// carried are saved together); on SQLite the events of accepted documents
// instead wait for the deletion of their rows and are written in its
// transaction, by a task of the process, so that no worker waits for the
// write lock between its sends, and the workers run at a lower processor
// priority than the saves there. Nothing here runs inside another
// transaction. The claims of the workers of one process take turns, so
// that only workers of different processes meet each other's row locks.
//
// The written documents of successive claims of a run travel together: the
// index job keeps batches without deletions until they hold a bulk
// request's worth of bytes (BulkOptions::FlushBytes), a second has passed,
// a claim comes back short of the limit, or a claim brings deletions or
// the switch; the rows of those claims are deleted once their documents
// were sent. A builder therefore must not change a document after handing
// it to the job, and its outcome callbacks may run during a later claim. A
// send that fails leaves the rows of the carried claims in status 1 until
// the lease passes.
//
// A document the engine refused (its own error for the item) is recorded
// as OBJECT_INDEX_ERROR and its row is done. A document the engine did not
// take (no answer, a time-out, 429, 502, 503 or 504, an answer cut short,
// an item rejected for load; see bulk.h) is no refusal: the rows of its
// record go back to status 0 as they were (same id and priority, claimed
// again in their turn), the rows whose documents went through are done,
// and the workers of the process pause before they send again (1 s,
// doubling per failed try up to 60 s, reset by the first delivery; while
// the engine does not answer at all, a probe every 2 s ends the pause once
// it answers, while it answers but takes nothing, the pause runs out and
// starts again from 1 s when it was silent before). One warning marks the start of
// an outage and one its end, with the number of rows waiting. The rows
// wait in the table, not in memory. The index switch waits while the
// engine is away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "api/indexer/bulk.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::indexer {

// Sends one batch of documents of the index kind (kBaseIndex, kObjectIndex).
using IndexJobFunc = std::function<void(const global::Context&, int kind, const IndexDocList&)>;
// Loads the records of the ids, builds their documents and hands them in
// batches to job; returns the batch sender's totals. Throws on failure.
using BuilderFunc =
    std::function<IndexDocsStat(const global::Context& ctx, std::span<const int64_t> ids,
                                int64_t priority, const IndexJobFunc& job)>;
// A check run inside the worker's write transaction.
using CheckFunc = std::function<void(database::Tx& tx, std::span<const int64_t> ids)>;

// Start-up registration by the owning subsystems (replaces an earlier one).
void RegisterBuilder(const std::string& type, BuilderFunc builder);
void RegisterConstraintCheck(CheckFunc check);
void RegisterCollectionGrantCheck(CheckFunc check);
// Forgets every registration (tests).
void ClearRegistrations();

inline constexpr int kMaxAttempts = 3;

struct WorkerEnv {
  // Attaches the request cache; empty: the context is used as it is.
  std::function<global::Context(const global::Context&)> CacheContext;
  // The server status ("reindex", "ready", ...), read by the index switch.
  std::function<std::string(const global::Context&)> CompileStatus;
  // Most rows per claim; 0: 100.
  int ObjectsPerJob = 0;
  // Claimed rows older than this are claimed again.
  std::chrono::seconds Lease{std::chrono::minutes(15)};
  // How often a run that goes on looks for such rows again (a run looks
  // at its start in any case).
  std::chrono::milliseconds ReclaimEvery{std::chrono::minutes(1)};
  // The delay of a requeued row is RetryDelay times its attempt.
  std::chrono::seconds RetryDelay{std::chrono::seconds(30)};
  // The pause before a switch that waits for reindex rows looks again.
  std::chrono::seconds SwitchWait{std::chrono::seconds(10)};
  // The longest the rows of words wait for a claim while other rows keep
  // coming (they are claimed at once when no other row waits).
  std::chrono::milliseconds TermEvery{std::chrono::seconds(2)};
  // After a claim that found no row, how long the run waits for rows that
  // this process commits (queue::WaitCommitted) and claims again before it
  // ends; 0: it ends at once.
  std::chrono::milliseconds IdleWait{0};
  // Passed to the bulk sends.
  BulkOptions Bulk;
  // Whether a run that met an unreachable engine goes on once the pause of
  // the back-off has passed; else it ends after settling its rows (and the
  // next run waits out the pause first).
  bool WaitForEngine = true;
};

struct RunReport {
  std::vector<std::size_t> Claims;  // rows per claim, the last one empty
  bool LockConflict = false;        // a claim met rows locked by another worker
  // Rows set back to new since the engine did not take their documents.
  std::size_t Undelivered = 0;
};

// One run of a worker.
RunReport RunIndexer(const global::Context& ctx, const WorkerEnv& env);

// Sets the rows in status 1 whose claim is older than the lease back to new;
// returns how many.
int64_t ReclaimStale(const global::Context& ctx, std::chrono::seconds lease);
// Sets the rows in status 1 back to new whose claiming process no longer
// exists: on PostgreSQL one that no longer holds its advisory lock (the
// lock goes with its connection), on SQLite one whose process id on this
// boot of the machine names no process with the recorded start time.
// Rows of a process whose record cannot be read are left to the lease.
// Returns how many.
int64_t ReclaimDead(const global::Context& ctx);

// The index job handed to the builders: completes missing document ids,
// sends the writes in bulk, then the deletions, to the write index of the
// kind. Throws "sending to index failed" / "sending to delete index failed".
void IndexJob(const global::Context& ctx, int kind, const IndexDocList& docs,
              const BulkOptions& bulk = {});
// The document callbacks: the success callback records the document's
// event with "IndexName"; the error callback records OBJECT_INDEX_ERROR,
// or OBJECT_INDEX_REQUEUE with a new row for an overloaded object document.
void IndexSuccess(const global::Context& ctx, const std::string& index, const IndexDoc& doc);
// IndexSuccess for the documents of one bulk request: their events in one
// write transaction (each in its own when that fails).
void IndexSuccesses(const global::Context& ctx, const std::string& index,
                    std::span<const IndexDoc* const> docs);
void IndexError(const global::Context& ctx, const std::string& index, const IndexDoc& doc,
                const base::Error& err);

// The switch of the claimed queue row switchRow: advances the read index
// versions to the write versions, purges the old read indexes once the
// versions are stored, clears the "reindex" status and records
// INDEX_SWITCH. It reads and stores the versions as stored, not as cached,
// under their lock, and does nothing (no event either) when the row is no
// longer queued: a later reindex has taken its place. Throws only when its
// context cannot be built or the versions not read.
void SwitchIndex(const WorkerEnv& env, int64_t switchRow);

}  // namespace vyro::indexer
