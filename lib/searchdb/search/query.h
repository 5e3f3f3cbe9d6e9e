// searchdb search, private: compiled queries and their evaluation over one
// segment's search structures.
//
// A query is compiled once per index of a search (fields resolved against
// its mapping, query texts analysed), then evaluated segment by segment: in
// filter context as a bitmap of matching search documents, in query context
// also with a BM25 score per document. Evaluation happens at a level: the
// root documents, or inside a nested query the documents of its path. Deleted
// documents are removed by the caller, at the root level. A compiled query is
// immutable; evaluation keeps its state in the Context.
#pragma once

#include <roaring/roaring.hh>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "searchdb/store/search_index.h"

namespace boost::json {
class value;
}

namespace searchdb::catalog {
class Index;
}

namespace searchdb::base {
class Error;
}

namespace searchdb::search {

// Term statistics over every segment of the search, for BM25.
class Stats {
 public:
  explicit Stats(std::vector<const store::SearchIndex*> segments)
      : segments_(std::move(segments)) {}
  uint64_t DocFreq(const std::string& field, const std::string& term);
  // Documents with the field, and their summed lengths.
  std::pair<uint64_t, uint64_t> FieldStats(const std::string& field);

 private:
  std::vector<const store::SearchIndex*> segments_;
  std::map<std::pair<std::string, std::string>, uint64_t> docFreq_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> fields_;
};

struct Context {
  const store::SearchIndex& index;
  Stats& stats;
  // Set while a bool query scores its clauses: only documents in it can
  // match, so a Score may leave out the others. Match ignores it.
  const Roaring* within = nullptr;
};

// Matching documents with their scores, in document order.
struct Scored {
  Roaring docs;
  std::vector<float> scores;
};

// What a query looks for in each field, for highlighting: exact terms,
// term patterns (prefix, wildcard) and phrases (terms at relative
// positions). Clauses that exclude (must_not) add nothing.
struct HighlightTerms {
  struct Field {
    std::set<std::string> terms;
    std::vector<std::function<bool(std::string_view)>> patterns;
    std::vector<std::vector<std::pair<std::string, int32_t>>> phrases;
  };
  std::map<std::string, Field> fields;
};

class Query {
 public:
  // Adds what the query matches on to into; default: nothing.
  virtual void Highlight(HighlightTerms& into) const { (void)into; }
  virtual ~Query() = default;
  virtual Roaring Match(Context& c, const std::string& level) const = 0;
  // Whether MatchAmong can tell the matches among a few candidates without
  // finding every match: a conjunction then applies it last.
  virtual bool TellsAmong() const { return false; }
  // The matches among candidates (documents of the level); default: every
  // match, intersected.
  virtual Roaring MatchAmong(Context& c, const std::string& level,
                             const Roaring& candidates) const {
    return Match(c, level) & candidates;
  }
  // Default: every match scores the boost.
  virtual Scored Score(Context& c, const std::string& level) const;
  // The score of every match when it is the same for all (a bool query
  // of filters), else none.
  virtual std::optional<float> ConstantScore() const { return std::nullopt; }
  float boost = 1;
  // The clause as given: the key of the filter cache.
  std::string key;
};

using QueryPtr = std::shared_ptr<const Query>;

// The bounds of queries an index takes.
struct QueryLimits {
  int64_t maxTermsCount = 65536;
  int64_t maxClauseCount = 1024;
};

// A query given a name (_name): hits report the names of those they match.
struct NamedQuery {
  std::string name;
  QueryPtr query;
};

// The inner hits asked for by a nested query: the documents of its path
// that its inner query matches, per hit.
struct InnerHitsRequest {
  std::string name;        // by default the path
  bool nameGiven = false;  // name given in the request
  std::string path;
  QueryPtr query;  // evaluated at the level of path
  int64_t from = 0;
  int64_t size = 3;
  bool source = true;
  std::vector<NamedQuery> named;  // inside query: the inner hits' matched_queries
};

struct CompiledQuery {
  QueryPtr query;
  std::vector<NamedQuery> named;  // in the order they appear
  std::vector<InnerHitsRequest> innerHits;
};

// Compiles a query of the DSL (null: match_all). Throws base::Error 400:
// parsing_exception for a malformed query, others (query_shard_exception,
// illegal_argument_exception, ...) for what the mapping refuses.
CompiledQuery CompileSearch(const boost::json::value* query, const catalog::Index& index,
                            const QueryLimits& limits);
QueryPtr Compile(const boost::json::value* query, const catalog::Index& index,
                 const QueryLimits& limits);

// Whether an error of Compile or of a search is the shard's (answered as
// "all shards failed") rather than the request's (malformed, or outside
// what the engine supports).
bool IsShardError(const base::Error& e);

}  // namespace searchdb::search
