/*
 * Turns index documents into _bulk request bodies, sends them from worker threads and sorts the
 * engine's answers into accepted, refused and undelivered documents. IndexDocs cuts the list into
 * chunks on the caller's thread; BulkRun queues them, and its workers post them and run the
 * callbacks. Chunks hold raw pointers into the caller's list, so that list must stay unchanged
 * until the run is closed. Deletion is a plain loop on the caller's thread that shares the rules
 * for telling load from refusal. The batch sender stands apart: it gathers documents and hands
 * them to a given function.
 */
#include "api/indexer/bulk.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "api/indexer/client.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "metrics/metrics.h"

namespace vyro::indexer {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// One _bulk request under way: its documents in body order.
struct Chunk {
  // Borrowed pointers. docs[i] must belong to the i-th action in body, because answers are matched
  // to documents by position.
  std::vector<const IndexDoc*> docs;
  std::string body;
};

// The label is the part of the id before the first colon, and sizes count in units of 1,000,000
// bytes. An id "object:page:1:7" is observed twice, under "object" and under "object:page";
// "user:5" is observed once, under "user".
void ObserveDocSize(const IndexDoc& d) {
  if (d.DocID.empty()) return;
  const double mb = static_cast<double>(d.Doc.size()) / 1'000'000.0;
  const std::string_view id = d.DocID;
  const std::size_t colon = id.find(':');
  const std::string_view label = id.substr(0, colon);
  DocSizeHistogram().Observe({label}, mb);
  if (label == "object" && colon != std::string_view::npos) {
    const std::string_view rest = id.substr(colon + 1);
    DocSizeHistogram().Observe({"object:" + std::string(rest.substr(0, rest.find(':')))}, mb);
  }
}

constexpr std::string_view kActionHead = R"({"index":{"_id":)";
constexpr std::string_view kActionTail = "}}\n";

void AppendAction(std::string& body, const IndexDoc& d) {
  body += kActionHead;
  // Serializing adds the quotes and escapes the id, so an id with a quote in it still gives valid
  // JSON.
  body += bj::serialize(bj::string_view(d.DocID));
  body += kActionTail;
  // Copied as it stands. The bulk format ends a document at a newline, so Doc must not contain a
  // raw one.
  body += d.Doc;
  body += '\n';
}

// The bytes AppendAction writes for a document, but for the escapes of its
// id: the id's quotes and the document's newline besides the texts.
std::size_t ActionSize(const IndexDoc& d) {
  // For DocID "user:5" and Doc "{}" this is 16 + 6 + 2 + 3 + 2 + 1 = 30 bytes.
  return kActionHead.size() + d.DocID.size() + 2 + kActionTail.size() + d.Doc.size() + 1;
}

// A missing key and a value that is no string both give an empty view. The view points into the
// parsed object and must not outlive it.
std::string_view FieldText(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Reads a bulk answer without building it: whether its top-level "errors"
// is false and how many entries "items" holds, all of them objects. An
// answer without errors then accepts every document, and its items need
// no reading one by one.
class AnswerSummary {
 public:
  // basic_parser reads these limits from its handler; the largest size_t value leaves the sizes
  // unbounded.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // True when the answer reports no errors and one item per document.
  static bool AllAccepted(std::string_view body, std::size_t docs) {
    bj::basic_parser<AnswerSummary> p(bj::parse_options{});
    bj::error_code ec;
    // The first argument says that no more input follows, so a body cut short ends in an error.
    // Comparing n with the size also turns down an answer with other text after the JSON.
    const std::size_t n = p.write_some(false, body.data(), body.size(), ec);
    if (ec || n != body.size() || !p.done()) return false;
    const AnswerSummary& h = p.handler();
    // False does not mean that documents failed: Answer then parses the whole body and Send reads
    // the items one by one. An answer without a boolean "errors" takes that way too, since
    // noErrors_ starts out false.
    return h.object_ && h.noErrors_ && h.itemsSeen_ && !h.odd_ && h.items_ == docs;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) object_ = true;
    // Must come before depth_ grows, because Element judges a value by the depth of the container
    // around it.
    Element(true);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    Element(false);
    // last_ still names the key this array belongs to, as keys are recorded at depth 1 and nested
    // ones leave it alone.
    if (depth_ == 1 && last_ == "items") inItems_ = itemsSeen_ = true;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    // Closing "items" brings the depth back to 1; an array inside an entry ends deeper and leaves
    // the flag set.
    if (--depth_ == 1) inItems_ = false;
    return true;
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    // The parser may deliver a key in pieces: the earlier ones arrive here, the last one in
    // on_key, so both append.
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
      last_ = std::move(key_);
      // A moved-from string has an unspecified value; clearing it gives the next key an empty
      // start.
      key_.clear();
    }
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return Scalar(); }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return Scalar(); }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return Scalar(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return Scalar(); }
  bool on_bool(bool b, bj::error_code&) {
    if (depth_ == 1 && last_ == "errors") noErrors_ = !b;
    return Scalar();
  }
  bool on_null(bj::error_code&) { return Scalar(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // A value begins at the current depth: an entry of "items" when directly
  // inside it, where anything but an object is an odd item.
  void Element(bool object) {
    // Depth 2 is the root object plus the array. In
    // {"errors":false,"items":[{"index":{"status":201}}]} the entry begins at depth 2 and is
    // counted, while the "index" object begins at depth 3 and is not.
    if (!inItems_ || depth_ != 2) return;
    ++items_;
    if (!object) odd_ = true;
  }
  bool Scalar() {
    Element(false);
    return true;
  }

  std::string key_, last_;  // the top-level key being read, the last one read
  int depth_ = 0;
  bool object_ = false, noErrors_ = false, itemsSeen_ = false, inItems_ = false, odd_ = false;
  std::size_t items_ = 0;
};

// Sends the chunks handed to it from a few threads and runs the item
// callbacks there; at most as many chunks wait as there are threads.
class BulkRun {
 public:
  // The client, the index name and the callbacks are kept as references and must outlive the run.
  // workers must be at least 1: with a capacity of 0, Add would wait forever.
  BulkRun(const ESClient& client, std::string target, const std::string& index,
          global::Context cbCtx, const SuccessCallback& success, const ErrorCallback& error,
          const AcceptedCallback& accepted, const UndeliveredCallback& undelivered,
          unsigned workers)
      : client_(client),
        target_(std::move(target)),
        index_(index),
        cbCtx_(std::move(cbCtx)),
        success_(success),
        error_(error),
        accepted_(accepted),
        undelivered_(undelivered),
        capacity_(workers) {
    // Started in the constructor's body, when the members that Work uses all exist.
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  // Joins the workers also when an exception leaves the owner's scope before its own Close. A
  // second Close finds no threads left and changes nothing.
  ~BulkRun() { Close(); }

  void Add(Chunk chunk) {
    std::unique_lock lock(mu_);
    // Holds the caller back while the queue is full, which bounds the memory: with 4 workers, up
    // to 4 chunks wait while 4 more are being sent.
    space_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(chunk));
    ready_.notify_one();
  }

  // Waits until every chunk was sent and its callbacks ran.
  void Close() {
    {
      // Without the lock, a worker could find closed_ false, miss the notification and then sleep
      // for good, and the join below would hang.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    // Destroying a jthread joins it, so this returns after the workers have emptied the queue.
    threads_.clear();
  }

  int64_t Failures() const { return failures_.load(); }

 private:
  void Work() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // An empty queue after the wait means that the run is closed. Chunks still queued at that
        // time are sent first.
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      // The slot is free once the chunk is taken, so Add can refill it while this request is still
      // under way.
      space_.notify_one();
      Send(chunk);
    }
  }

  void Fail(const IndexDoc& d, const base::Error& err) {
    // Counted before the callback, so the tally does not depend on how the callback ends.
    ++failures_;
    global::Log(cbCtx_).Error().Err(err).Msg("Error indexing");
    if (error_) error_(cbCtx_, index_, d, err);
  }
  // accepted belongs to a single Send call, so filling it needs no lock although several workers
  // run this method.
  void Succeed(const IndexDoc& d, std::vector<const IndexDoc*>& accepted) {
    global::Log(cbCtx_).Trace().Msgf("Indexed item: %q", d.DocID);
    if (accepted_) {
      accepted.push_back(&d);
    } else if (success_) {
      success_(cbCtx_, index_, d);
    }
  }

  // The whole request's failure, or none when the answer lists one item
  // per document; *items stays null when every document was accepted.
  // *away: the failure says the engine did not take the request.
  static std::shared_ptr<const base::Error> Answer(const Chunk& chunk, const elastic::Reply& reply,
                                                   bj::value& parsed, const bj::array** items,
                                                   bool* away) {
    // A failure of the whole request. A 503 also sets *away, so its documents can go out as
    // undelivered; a 400 leaves it false, and they are reported as refused.
    if (reply.status > 299) {
      *away = UndeliveredStatus(reply.status);
      return std::make_shared<base::Error>(
          base::Sprintf("bulk request failed: %s", NewErrorResponse(reply.body).String()));
    }
    // No tree is built on this path. *items stays null, which Send takes as acceptance of the
    // whole chunk.
    if (AnswerSummary::AllAccepted(reply.body, chunk.docs.size())) return nullptr;
    bj::error_code ec;
    // The caller owns parsed, because *items and the error texts read later point into it.
    parsed = bj::parse(reply.body, ec);
    const bj::value* list = nullptr;
    if (!ec && parsed.is_object()) list = parsed.get_object().if_contains("items");
    // The count has to match, since item i is read as the verdict on document i.
    if (list == nullptr || !list->is_array() || list->get_array().size() != chunk.docs.size()) {
      // Cut short or garbled on the way: which items the engine took is
      // unknown.
      *away = true;
      return std::make_shared<base::Error>("bulk request failed: unreadable answer");
    }
    *items = &list->get_array();
    return nullptr;
  }

  // The cause of the request of this run that went undelivered as a
  // whole; null while none did.
  std::shared_ptr<const base::Error> Away() {
    // The lock covers the copying of the shared_ptr; the copy keeps the error alive after the lock
    // is released.
    std::lock_guard lock(mu_);
    return away_;
  }
  void SetAway(const std::shared_ptr<const base::Error>& cause) {
    std::lock_guard lock(mu_);
    // The first cause stays. A request that was already under way and fails later does not replace
    // it.
    if (!away_) away_ = cause;
  }
  // Requires undelivered_ to be set, which Send makes sure of on each path that leads here.
  void Undeliver(const std::vector<const IndexDoc*>& docs, const base::Error& cause) {
    if (docs.empty()) return;
    base::Recover([&] { undelivered_(cbCtx_, index_, docs, cause); });
  }

  // A chunk ends in one of three ways: undelivered as a whole, failed as a whole with the same
  // error for each document, or sorted item by item. Runs on several workers at once, so its
  // working state is local.
  void Send(const Chunk& chunk) {
    const bj::array* items = nullptr;
    bj::value parsed;
    std::shared_ptr<const base::Error> whole;
    bool away = false;
    if (undelivered_) {
      // Asked before sending, so requests other workers have already begun still run to their end.
      // The documents skipped here get the first request's cause.
      if (std::shared_ptr<const base::Error> cause = Away()) {
        Undeliver(chunk.docs, *cause);
        return;
      }
    }
    try {
      const elastic::Reply reply = client_.Request(cbCtx_, "POST", target_, chunk.body);
      whole = Answer(chunk, reply, parsed, &items, &away);
    } catch (const std::exception& e) {
      // An exception in place of a reply leaves open what the engine did, so it counts as not
      // taken. Clone makes a copy that outlives this handler and can be shared through away_.
      whole = base::Wrap(e, "bulk request failed").Clone();
      away = true;
    }
    // Without an undelivered callback an away failure falls through, and the loop below passes it
    // to Fail for each document, as it does a refused request.
    if (whole && away && undelivered_) {
      SetAway(whole);
      Undeliver(chunk.docs, *whole);
      return;
    }
    std::vector<const IndexDoc*> rejected;
    std::shared_ptr<const base::Error> rejectedCause;
    std::vector<const IndexDoc*> accepted;
    if (!whole && items == nullptr) accepted.reserve(chunk.docs.size());
    for (std::size_t i = 0; i < chunk.docs.size(); ++i) {
      const IndexDoc& d = *chunk.docs[i];
      // Each document has its own Recover, and the returns inside leave just the lambda, so the
      // loop goes on to the next document.
      base::Recover([&] {
        if (whole) return Fail(d, *whole);
        if (items == nullptr) return Succeed(d, accepted);
        const bj::value& item = (*items)[i];
        const bj::object* entry = nullptr;
        if (item.is_object() && !item.get_object().empty()) {
          // An item wraps its result under the name of the action, as in {"index":{"status":201}}.
          // The first member is taken whatever its key.
          const bj::value& v = item.get_object().begin()->value();
          if (v.is_object()) entry = &v.get_object();
        }
        // The outcome of this document is unknown, so it is grouped with the undelivered ones if
        // there is a callback for them.
        if (entry == nullptr) {
          base::Error err("bulk request failed: unreadable item");
          if (!undelivered_) return Fail(d, err);
          if (!rejectedCause) rejectedCause = err.Clone();
          rejected.push_back(&d);
          return;
        }
        int64_t status = 0;
        if (const bj::value* s = entry->if_contains("status"); s != nullptr && s->is_int64()) {
          status = s->as_int64();
        }
        // Views into parsed, which lives until Send returns.
        std::string_view type, reason;
        if (const bj::value* e = entry->if_contains("error"); e != nullptr && e->is_object()) {
          type = FieldText(e->get_object(), "type");
          reason = FieldText(e->get_object(), "reason");
        }
        // A status of 201 without an error type is accepted. A 400 with a type goes on to Fail,
        // and a 429 joins the rejected documents when an undelivered callback is set.
        if (type.empty() && status <= 201) return Succeed(d, accepted);
        base::Error err(base::Sprintf("Item: %q Document: %q: Error: %s: Reason: %s", d.DocID,
                                      d.CompileDocID(), type, reason));
        // Items turned down for load are not counted in failures_. They go out together after the
        // loop, under the cause of the first of them.
        if (undelivered_ && (status == 429 || OverloadError(type))) {
          if (!rejectedCause) rejectedCause = err.Clone();
          rejected.push_back(&d);
          return;
        }
        Fail(d, err);
      });
    }
    if (!accepted.empty()) base::Recover([&] { accepted_(cbCtx_, index_, accepted); });
    // rejectedCause is set only where undelivered_ exists, so no further test is needed. SetAway
    // is not called for single items, so later chunks are still sent.
    if (rejectedCause) Undeliver(rejected, *rejectedCause);
  }

  const ESClient& client_;
  const std::string target_;
  const std::string& index_;
  const global::Context cbCtx_;
  const SuccessCallback& success_;
  const ErrorCallback& error_;
  const AcceptedCallback& accepted_;
  const UndeliveredCallback& undelivered_;
  const std::size_t capacity_;
  std::shared_ptr<const base::Error> away_;  // guarded by mu_
  // Atomic because the workers count at the same time, outside mu_.
  std::atomic<int64_t> failures_{0};
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Chunk> queue_;
  bool closed_ = false;
  // Close must join these before the mutex, the queue and the other members are destroyed.
  std::vector<std::jthread> threads_;
};

}  // namespace

std::string IndexDoc::CompileDocID() const { return Table + ":" + std::to_string(ID); }

// 500 is not among them, so a bulk request answered 500 is reported as refused, document by
// document.
bool UndeliveredStatus(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

bool OverloadError(std::string_view type) { return type == "es_rejected_execution_exception"; }

// ---- batch sender ---------------------------------------------------------------

BatchSender::BatchSender(int indexKind, uint64_t maxBytes, SendFunc send)
    : indexKind_(indexKind), maxBytes_(maxBytes), started_(Clock::now()), send_(std::move(send)) {}

void BatchSender::Append(const global::Context& ctx, std::shared_ptr<IndexDoc> doc) {
  // Read before the move below, which leaves doc empty.
  const uint64_t size = doc->Doc.size();
  docs_.push_back(std::move(doc));
  batchBytes_ += size;
  // The totals grow when a document is added, so they include documents that still wait in the
  // batch; batchBytes_ restarts with each successful send.
  totalBytes_ += size;
  ++totalCount_;
  SendAndInit(ctx, false);
}

void BatchSender::SendAndInit(const global::Context& ctx, bool force) {
  // The limit must be exceeded, not just reached: with maxBytes 100, documents of 60 and 40 bytes
  // wait, and a further one of 1 byte sends all three.
  const bool full = maxBytes_ > 0 && batchBytes_ > maxBytes_;
  if (!full && !(force && !docs_.empty())) return;
  const auto start = Clock::now();
  try {
    send_(ctx, indexKind_, docs_);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Indexing failed");
  }
  // Reached only when send_ returned. After a failure the batch is still over its limit, so the
  // next Append tries the kept documents again.
  ++sendCount_;
  docs_.clear();
  batchBytes_ = 0;
  engineTime_ += Clock::now() - start;
}

IndexDocsStat BatchSender::Stat() const {
  // Build time is the sender's age less the time of successful sends: 10 s of age with 3 s of
  // sending give 7 s. The time of a failed send counts as building.
  return IndexDocsStat{.TotalBytes = totalBytes_,
                       .TotalCount = totalCount_,
                       .DocBuildTime = (Clock::now() - started_) - engineTime_,
                       .ElasticInjectTime = engineTime_};
}

// ---- bulk send ------------------------------------------------------------------

void IndexDocs(const ESClient& client, const global::Context& ctx, const std::string& index,
               const IndexDocList& docs, const SuccessCallback& success, const ErrorCallback& error,
               const BulkOptions& options) {
  const std::string target = IndexPath(index) + "/_bulk";
  const auto start = Clock::now();
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Panic("indexDocsBulk: Unable to index, systemconfig not in context");
  // hardware_concurrency may return 0 when the number is unknown; max keeps at least the one
  // worker that BulkRun needs.
  const unsigned workers =
      options.Workers > 0 ? options.Workers : std::max(1u, std::thread::hardware_concurrency());

  uint64_t bytes = 0;
  std::shared_ptr<const base::Error> ended;
  int64_t failures = 0;
  {
    // The run does not get ctx itself: when ctx ends, no more documents are added, but chunks
    // already handed over are still sent and reported.
    BulkRun run(client, target, index, sc->Context(global::Context::Background()), success, error,
                options.Accepted, options.Undelivered, workers);
    // The bodies are sized once: grown by doubling, a body of megabytes
    // would be copied over and over. A body goes once it holds the flush
    // size; the room of a few more documents spares the one that crosses
    // it a copy.
    std::size_t left = 0;
    for (const auto& d : docs) left += ActionSize(*d);
    // With the default of 5,000,000 bytes a sixteenth is 312,500, so the cap of 65,536 applies and
    // room is 5,065,536. With 160,000 it is 160,000 + 10,000 = 170,000.
    const std::size_t room =
        options.FlushBytes + std::min<std::size_t>(options.FlushBytes / 16, 64 << 10);
    Chunk chunk;
    chunk.body.reserve(std::min(left, room));
    for (const auto& d : docs) {
      // Documents not yet handed over when ctx ends get no callback; the exception thrown below
      // stands for them.
      if (ctx.Done()) {
        ended = std::make_shared<base::Error>(std::string(ctx.Err()));
        break;
      }
      ObserveDocSize(*d);
      AppendAction(chunk.body, *d);
      chunk.docs.push_back(d.get());
      bytes += d->Doc.size();
      // Takes off the same measure that built the sum, so the unsigned left cannot wrap below
      // zero.
      left -= ActionSize(*d);
      // Tested after the document is added, so a body may pass the flush size, and a document
      // larger than that still travels in one request.
      if (chunk.body.size() >= options.FlushBytes) {
        // Hands over the full chunk and leaves an empty one, so body and docs start again
        // together.
        run.Add(std::exchange(chunk, Chunk{}));
        chunk.body.reserve(std::min(left, room));
      }
    }
    // Sends the remainder that never reached the flush size; after ctx ended, this part is
    // dropped.
    if (!chunk.docs.empty() && !ended) run.Add(std::move(chunk));
    // Closed by hand so that failures is read after the last callback and not while workers still
    // count.
    run.Close();
    failures = run.Failures();
  }
  // Thrown outside the block, when the workers are joined and nothing refers to the locals any
  // more.
  if (ended) throw base::Wrap(ended, "Error in BulkIndexer");
  global::Log(ctx)
      .Trace()
      .Int("Errors", failures)
      .Str("Index", index)
      .Msgf("Sent %d documents with %s in %s to Elastic", docs.size(), base::HumanByteSize(bytes),
            base::DurationString(Clock::now() - start));
}

// ---- deletion -------------------------------------------------------------------

void DeleteDocs(const ESClient& client, const global::Context& ctx, const std::string& index,
                const IndexDocList& docs, const SuccessCallback& success,
                const ErrorCallback& error, const UndeliveredCallback& undelivered) {
  const auto start = Clock::now();
  const std::string prefix = IndexPath(index) + "/_doc/";
  std::size_t failed = 0;
  // first is the earliest refusal, named by the final exception; away is the failure that ended
  // the sending.
  std::shared_ptr<const base::Error> first, away;
  std::vector<const IndexDoc*> notTaken;
  for (const auto& d : docs) {
    if (away) {
      notTaken.push_back(d.get());
      continue;
    }
    std::shared_ptr<const base::Error> err;
    bool transient = false;
    try {
      std::string target = prefix;
      base::AppendPathEscaped(target, d->DocID, false);
      const elastic::Reply reply = client.Request(ctx, "DELETE", target, "");
      // 404 passes as success, so deleting the same document twice raises no error.
      if (reply.status >= 300 && reply.status != 404) {
        const ErrorResponse answer = NewErrorResponse(reply.body);
        // The error type is looked at as well, because the engine can report overload under a
        // status that UndeliveredStatus does not list.
        transient = UndeliveredStatus(reply.status) || OverloadError(answer.ErrorValue.Type);
        err = base::Wrap(answer.Error().Clone(), "failed indexing \x1b[34m" + d->DocID + "\x1b[0m")
                  .Clone();
      }
    } catch (const base::Panic&) {
      // A panic ends the call at once: the documents left are neither deleted nor reported.
      throw;
    } catch (const std::exception& e) {
      transient = true;
      err = base::Wrap(e, "failed indexing \x1b[34m" + d->DocID + "\x1b[0m").Clone();
    }
    // Without an undelivered callback a transient failure takes the next branch, counts as
    // refused, and the loop goes on sending.
    if (err && transient && undelivered) {
      away = err;
      notTaken.push_back(d.get());
    } else if (err) {
      ++failed;
      if (!first) first = err;
      if (error) base::Recover([&] { error(ctx, index, *d, *err); });
    } else if (success) {
      base::Recover([&] { success(ctx, index, *d); });
    }
  }
  // away is set only when the callback exists, so it can be called without another test.
  if (away) base::Recover([&] { undelivered(ctx, index, notTaken, *away); });
  global::Log(ctx)
      .Debug()
      .Str("index", index)
      .Str("took", base::DurationString(Clock::now() - start))
      .Int("docs", static_cast<int64_t>(docs.size()))
      .Msg("Elastic document deleted");
  // Undelivered documents are not counted: of 10 documents with 2 refused and 3 undelivered, the
  // message says 2 of 10.
  if (failed > 0) {
    throw base::Wrap(first, base::Sprintf("failed indexing: %d of %d documents not deleted", failed,
                                          docs.size()));
  }
}

void Delete(const global::Context& ctx, const std::string& table, std::span<const int64_t> ids,
            const SuccessCallback& success, const ErrorCallback& error,
            const UndeliveredCallback& undelivered) {
  IndexDocList docs;
  docs.reserve(ids.size());
  for (int64_t id : ids) {
    auto d = std::make_shared<IndexDoc>();
    d->Table = table;
    d->ID = id;
    // The id must match the one used for indexing, here "<table>:<id>", for example "user:5". Doc
    // stays empty, as a deletion sends no body.
    d->DocID = d->CompileDocID();
    docs.push_back(std::move(d));
  }
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Panic("Delete: systemconfig not in context");
  // Holding the shared_ptr keeps the client alive for the whole call.
  std::shared_ptr<ESClient> client = global::G().Find(kElasticKey);
  if (!client) throw base::Panic("Delete: no search client");
  try {
    DeleteDocs(*client, ctx, sc->IndexNames.BaseWrite, docs, success, error, undelivered);
  } catch (const base::Panic&) {
    // Passed on without the log entry that other failures get below.
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Deleting docs");
    throw;
  }
  // Builds the ids for the log, separated by spaces: 3, 7 and 9 become [3 7 9], and an empty list
  // becomes [].
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ' ';
    list += std::to_string(ids[i]);
  }
  list += ']';
  global::Log(ctx).Debug().Msgf("Elastic deleted documents: %q ids: %s", table, list);
}

}  // namespace vyro::indexer
