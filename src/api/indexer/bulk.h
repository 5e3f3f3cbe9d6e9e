// indexer bulk: the document record every subsystem hands to the search
// index (IndexDoc), the batch sender that collects documents until a byte
// limit is passed, the bulk send of documents to one index, and their
// removal one request each.
//
// Contract: IndexDocs sends the documents in _bulk requests of about
// FlushBytes each from worker threads of its own (one per processor unless
// told otherwise) and returns only after every item's callback has run; the
// callbacks therefore run concurrently and must be thread-safe. They get a
// fresh context that carries only a copy of the caller's system
// configuration record. Every document that does not reach the index is
// reported: a document the engine refused (an item's own error, or a whole
// request answered with another error status) through the error callback
// with the engine's error; a document the engine never took through the
// undelivered callback when the caller gives one (else through the error
// callback as a refusal). Not taken are the documents of a request without
// an answer (refused or reset connection, time-out), of a request answered
// 429, 502, 503 or 504, of an answer cut short or unreadable, and the items
// rejected for load (status 429 or es_rejected_execution_exception). Once
// a request of a call went undelivered as a whole, its requests not yet
// sent are not sent: their documents are undelivered too, so that an
// engine that is away costs one time-out, not one per request. DeleteDocs
// goes on past refused deletions, reports each, and then fails naming how
// many were refused; a missing document counts as deleted; undelivered
// deletions fail nothing. Failures throw base::Error; a missing system
// configuration is a base::Panic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/global/context_fwd.h"

namespace base {
class Error;
}
namespace vyro::event {
struct Event;
}

namespace vyro::indexer {

class ESClient;

struct IndexDoc {
  std::string Table;  // the base type or table ("user", "pool", "object", ...)
  int64_t ID = 0;     // the record id within Table
  // The id in the index; empty: CompileDocID. Object documents carry
  // "object:<type>:<mask>:<system object id>".
  std::string DocID;
  std::string Doc;  // the document's JSON, sent unchanged
  bool Delete = false;
  // Recorded by the success callback once the engine accepted the document.
  std::shared_ptr<event::Event> Event;
  // The id of the queued record the document was built for when that is
  // not ID (an object's document shows the version its mask picks); 0: ID.
  int64_t Record = 0;

  // "<Table>:<ID>".
  std::string CompileDocID() const;
};

using IndexDocList = std::vector<std::shared_ptr<IndexDoc>>;

using SuccessCallback =
    std::function<void(const global::Context&, const std::string& index, const IndexDoc&)>;
using ErrorCallback = std::function<void(const global::Context&, const std::string& index,
                                         const IndexDoc&, const base::Error&)>;
// The documents of one bulk request that the engine accepted, in body order.
using AcceptedCallback = std::function<void(const global::Context&, const std::string& index,
                                            std::span<const IndexDoc* const>)>;
// Documents the engine did not take (see the contract), with the cause of
// the first of them.
using UndeliveredCallback =
    std::function<void(const global::Context&, const std::string& index,
                       std::span<const IndexDoc* const>, const base::Error& cause)>;

// Whether an answer of this status means that the engine did not take the
// request (too busy, or a gateway that could not reach it): 429, 502, 503
// and 504. Any other answer is the engine's verdict.
bool UndeliveredStatus(int status);
// Whether the engine's error type means it declined the work for load.
bool OverloadError(std::string_view type);

// Index kinds handed to a batch sender's send function.
inline constexpr int kBaseIndex = 0;
inline constexpr int kObjectIndex = 1;

struct IndexDocsStat {
  uint64_t TotalBytes = 0;
  uint64_t TotalCount = 0;
  std::chrono::nanoseconds DocBuildTime{0};
  std::chrono::nanoseconds ElasticInjectTime{0};
};

// Sends one batch; throws on failure.
using SendFunc = std::function<void(const global::Context&, int kind, const IndexDocList&)>;

// Collects the documents of one index job and hands them to send whenever
// the batch has passed maxBytes (0: no limit), the document that passed it
// included. Used by one thread.
class BatchSender {
 public:
  BatchSender(int indexKind, uint64_t maxBytes, SendFunc send);

  // Adds the document, then SendAndInit(ctx, false).
  void Append(const global::Context& ctx, std::shared_ptr<IndexDoc> doc);
  // Sends the batch when it passed the limit, or when force is set and it
  // is not empty. A failed send throws "Indexing failed: <cause>" and keeps
  // the batch and the counters as they were.
  void SendAndInit(const global::Context& ctx, bool force);
  IndexDocsStat Stat() const;

  int SendCount() const { return sendCount_; }
  const IndexDocList& Pending() const { return docs_; }

 private:
  int sendCount_ = 0;
  int indexKind_;
  IndexDocList docs_;
  uint64_t batchBytes_ = 0;
  uint64_t maxBytes_;
  uint64_t totalBytes_ = 0;
  uint64_t totalCount_ = 0;
  std::chrono::nanoseconds engineTime_{0};
  std::chrono::steady_clock::time_point started_;
  SendFunc send_;
};

struct BulkOptions {
  // A request is sent once its body holds at least this many bytes.
  std::size_t FlushBytes = 5'000'000;
  // Sending threads; 0: one per processor.
  unsigned Workers = 0;
  // When set, gets the accepted documents of each request at once (after
  // that request's error callbacks), and the success callback is not called.
  AcceptedCallback Accepted;
  // When set, gets the documents the engine did not take.
  UndeliveredCallback Undelivered;
};

// Sends the documents with action "index" to the index. Observes each
// document with an id in the doc_size histogram (object documents also
// under "object:<type>"). Throws "Error in BulkIndexer: <cause>" when ctx
// ends while documents are added (the requests under way are finished
// and their callbacks run first). Refused documents do not fail the call.
void IndexDocs(const ESClient& client, const global::Context& ctx, const std::string& index,
               const IndexDocList& docs, const SuccessCallback& success, const ErrorCallback& error,
               const BulkOptions& options = {});

// Deletes the documents one request each, in list order, on the caller's
// thread with the caller's context. A missing document (404) is a success.
// A refusal goes to the error callback and the next document follows;
// afterwards the call throws "failed indexing: <n> of <m> documents not
// deleted: <first failure>". With an undelivered callback, a deletion the
// engine did not take (as for IndexDocs) ends the sending: it and the
// documents after it go to that callback, in one call; without one, it is
// a refusal.
void DeleteDocs(const ESClient& client, const global::Context& ctx, const std::string& index,
                const IndexDocList& docs, const SuccessCallback& success,
                const ErrorCallback& error, const UndeliveredCallback& undelivered = {});

// Deletes the documents "<table>:<id>" from the base write index of the
// context's system configuration, through the process's client. Logs and
// rethrows a failure ("Deleting docs").
void Delete(const global::Context& ctx, const std::string& table, std::span<const int64_t> ids,
            const SuccessCallback& success, const ErrorCallback& error,
            const UndeliveredCallback& undelivered = {});

}  // namespace vyro::indexer
