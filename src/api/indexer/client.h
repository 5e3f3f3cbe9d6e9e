// indexer client: the search-engine client of the process (ESClient), the
// search body with custom top-level keys, and the index store statistics.
//
// Contract: one ESClient serves the whole process from any number of
// threads (the transport has no per-request state); Global holds it under
// kElasticKey once the engine is connected. Every call checks the context
// first and fails when it has ended; the engine's own time-outs bound the
// calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "elastic/search_result.h"
#include "elastic/search_source.h"

namespace elastic {
class Transport;
}

namespace vyro::indexer {

// A search body and the top-level keys merged into it (they replace keys
// of the body of the same name).
struct SearchSource {
  elastic::SearchSource Body;
  std::map<std::string, boost::json::value> Custom;

  boost::json::value Source() const;
};

struct IndexStats {
  std::string Store;  // the store size, human-readable ("1.2kb")
};

class ESClient {
 public:
  explicit ESClient(std::shared_ptr<elastic::Transport> transport);

  // Posts the body to "/<index>/_search" (the name escaped as one path
  // segment). Throws "search failed: ..." for any status but 200 or a
  // transport failure.
  elastic::SearchResult Search(const global::Context& ctx, std::string_view index,
                               const SearchSource& source) const;
  // The store statistics of the indexes by name. Throws "GetIndicesStats
  // failed: ..." or "Decoding indices stats failed: ...".
  std::map<std::string, IndexStats> GetIndicesStats(const global::Context& ctx,
                                                    const std::vector<std::string>& indices) const;

  elastic::Transport& Transport() const { return *transport_; }

 private:
  std::shared_ptr<elastic::Transport> transport_;
};

// Where Global keeps the process's client.
inline const global::Key<ESClient> kElasticKey{"Elastic"};

}  // namespace vyro::indexer
