// indexer client: the search-engine client of the process (ESClient):
// connecting with the cluster-info check, raw requests, analysis, document
// fetch, mappings, field capabilities, store statistics, index set-up and
// purge, and searches with custom top-level keys.
//
// Contract: one ESClient serves the whole process from any number of
// threads (it holds no state that changes after creation); Global holds it
// under kElasticKey once the engine is connected. Every operation goes
// through the transport, so a cluster and the embedded engine are served
// alike. Index names are sent as one percent-encoded path segment and
// refused ("invalid index name %q") outside the engine's index-name
// character set; document ids are encoded the same way. Calls that take a
// context check it first and fail when it has ended; the engine's own
// time-outs bound the calls. Failures throw base::Error.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/indexer/field_mapping.h"
#include "api/indexer/responses.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "elastic/search_result.h"
#include "elastic/search_source.h"

namespace elastic {
class Transport;
struct Reply;
}  // namespace elastic

namespace metrics {
class HistogramVec;
}

namespace vyro::indexer {

// A search body and the top-level keys merged into it (they replace keys
// of the body of the same name).
struct SearchSource {
  elastic::SearchSource Body;
  std::map<std::string, boost::json::value> Custom;

  // Sets a top-level key, replacing an earlier value of it.
  void AddCustom(std::string key, boost::json::value value);
  // The body's source with the custom keys set on it. Throws the body's
  // error.
  boost::json::value Source() const;
};

struct IndexSettings;
struct ElasticClientSettings;
class RequestLog;

// A failed document fetch ("get doc %s failed: ..."), with the engine's
// answer body (empty when none arrived).
class DocError : public base::ErrorBase<DocError, base::WrapError> {
 public:
  DocError(std::string context, std::shared_ptr<const base::Error> cause, std::string body)
      : ErrorBase(std::move(context), std::move(cause)), body_(std::move(body)) {}
  const std::string& Body() const { return body_; }

 private:
  std::string body_;
};

struct IndexStats {
  std::string Store;  // the store size, human-readable ("1.2kb")
};

class ESClient {
 public:
  // A client of the transport without the connection check (tests, and
  // callers that made the transport themselves). authenticated: whether
  // the transport sends credentials (only for the request log).
  explicit ESClient(std::shared_ptr<elastic::Transport> transport, Info info = {},
                    bool authenticated = false,
                    std::shared_ptr<const RequestLog> requestLog = nullptr);

  // Does nothing.
  void Close(const global::Context&) const {}

  // POSTs, GETs ... the JSON body to target (path and query, encoded) and
  // returns the answer whatever its status. Logged at trace level with the
  // credentials left out, and written to the request log when one is
  // configured. Every operation sends through it.
  elastic::Reply Request(const global::Context& ctx, std::string_view method,
                         std::string_view target, std::string_view body) const;
  // POST /<index>/_analyze, or /_analyze without an index. Throws "Error
  // from Elastic: <status text>" for any status but 200.
  AnalyzeTokenResponse Analyze(const global::Context& ctx, std::string_view index,
                               const AnalyzeRequest& request) const;
  // The analyzer's detail for the text (explain), POST /_analyze.
  AnalyzeDetailResponse AnalyzeWithDetail(const global::Context& ctx, std::string_view analyzer,
                                          std::string_view text) const;
  // The document's answer body (pretty). Throws DocError for a transport
  // failure or a status of 300 or more (a missing document: the body is
  // the engine's answer).
  std::string Get(const global::Context& ctx, std::string_view index, std::string_view id) const;
  // The mapping of the index. Throws "GetMapping failed", "Decoding mapping
  // failed" or "Unable find find mapping for index %q".
  FieldMapping GetMapping(std::string_view index) const;
  // The capabilities of all fields of the index. Throws "GetCapFields
  // failed" or "Decoding cap fields failed".
  FieldCapsContainer GetCapFields(std::string_view index) const;
  // The store statistics of the indexes by name. Throws "GetIndicesStats
  // failed: ..." or "Decoding indices stats failed: ...".
  std::map<std::string, IndexStats> GetIndicesStats(const global::Context& ctx,
                                                    const std::vector<std::string>& indices) const;
  // Posts the body to "/<index>/_search", or "/_search" without an index,
  // and observes the time in the search histogram under the status code
  // ("err" without an answer). Throws "search failed: <engine error>" for
  // any status but 200; the body's, transport and decoding errors as they
  // are.
  elastic::SearchResult Search(const global::Context& ctx, std::string_view index,
                               const SearchSource& source) const;

  // What keeps the engine from taking requests now, or null when it
  // answers: GET / without an answer (refused or reset connection,
  // time-out) or answered with a status of UndeliveredStatus (bulk.h).
  std::shared_ptr<const base::Error> Unreachable(const global::Context& ctx) const;

  // Creates the index with the settings (and their mappings) unless it
  // exists; an existing index is left as it is. A refused creation is
  // tried once more.
  void SetupIndex(const global::Context& ctx, std::string_view index,
                  const IndexSettings& settings) const;
  // Deletes the index; a missing index is no failure.
  void PurgeIndex(const global::Context& ctx, std::string_view index) const;

  const Info& ClusterInfo() const { return info_; }
  elastic::Transport& Transport() const { return *transport_; }

 private:
  // GETs the target (made inside, so that a refused name fails alike) and
  // returns an answer of status 200; else throws failure around the cause.
  elastic::Reply GetOk(const global::Context& ctx, const std::function<std::string()>& target,
                       const char* failure) const;

  std::shared_ptr<elastic::Transport> transport_;
  Info info_;
  bool authenticated_ = false;
  std::shared_ptr<const RequestLog> requestLog_;
};

struct ClientOptions {
  std::chrono::milliseconds RetryPause{std::chrono::seconds(5)};
  // Where the request logger of the settings writes (the program passes
  // its standard output); null: nowhere, whatever the settings say.
  std::ostream* RequestLogTo = nullptr;
};

// Connects the client: sends the cluster-info request up to 11 times, with
// the retry pause between the tries, and warns of each failed try ("Elastic
// connect: Try %d/%d failed. Trying again in 5 seconds"); an answer with
// a status of 300 or more is a failed try. Throws "Init new client
// failed", "Getting Elastic info failed: [addresses]" around the last
// cause, or "Unmarshal Info failed". A password sent over plain http is
// warned of once. The addresses appear in texts with their passwords
// masked.
std::shared_ptr<ESClient> NewClient(const global::Context& ctx,
                                    const ElasticClientSettings& settings,
                                    const ClientOptions& options = {});

// Refuses an index name outside the engine's index-name character set
// ("invalid index name %q"); the empty name too.
void CheckIndexName(std::string_view index);
// "/<index>": the checked name as one percent-encoded path segment.
std::string IndexPath(std::string_view index);

// The request histograms of the process metrics registry:
// vyro_elastic_doc_size (label "type": document sizes in megabytes as
// documents are added to a bulk run) and vyro_elastic_search (label
// "code": search durations in seconds). Registered at program start.
metrics::HistogramVec& DocSizeHistogram();
metrics::HistogramVec& SearchHistogram();

// Where Global keeps the process's client.
inline const global::Key<ESClient> kElasticKey{"Elastic"};

}  // namespace vyro::indexer
