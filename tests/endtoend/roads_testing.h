// The roads to a search engine besides the in-process one, and the replay
// corpus: every search body a run sent, replayed at the end of the run
// against the engine it ran on, with the answers in the form that two
// engines must agree on.
#pragma once

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "crypto/base64.h"
#include "harness_testing.h"
#include "http/engine/server.h"
#include "searchdb/engine.h"

namespace vyro::endtoend {

// The embedded engine of a folder served on loopback over HTTP behind basic
// authentication, as a cluster is reached.
class EngineFront {
 public:
  static constexpr const char* kUser = "elastic";
  static constexpr const char* kPassword = "front-secret-1";

  explicit EngineFront(const fs::path& dir) : engine_(searchdb::Engine::Open(dir)) {
    server_.Listen("127.0.0.1:0");
    server_.Start();
    url_ = "http://127.0.0.1:" + std::to_string(server_.Port());
  }
  const std::string& Url() const { return url_; }
  searchdb::Engine& Engine() { return *engine_; }

 private:
  std::shared_ptr<searchdb::Engine> engine_;
  http::engine::Server server_{
      [] {
        http::engine::Options o;
        o.IoThreads = 2;
        o.MaxBodyBytes = 256 << 20;
        return o;
      }(),
      [this](http::Request& r, http::ResponseWriter& w) {
        const std::string body = r.ReadBody(256 << 20);
        w.Header().Set("Content-Type", "application/json");
        if (r.Headers.Get("Authorization") !=
            "Basic " + crypto::Base64Std(std::string(kUser) + ":" + kPassword)) {
          w.WriteHeader(401);
          w.Write(
              R"({"error":{"type":"security_exception","reason":"unauthorized"},"status":401})");
          return;
        }
        const searchdb::Response a = engine_->Handle(r.Method, r.Target, body);
        w.WriteHeader(a.status);
        w.Write(a.body);
      }};
  std::string url_;
};

// One request to the engine of a run; its status and body.
using EngineCall = std::function<std::pair<int, std::string>(
    const std::string& method, const std::string& target, const std::string& body)>;

// The instance UUID in index names, written "UUID" in the corpus.
inline const std::regex& UuidPattern() {
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return re;
}

// A search a run sent: method, target without the address (index names
// with "UUID"), body.
struct Sent {
  std::string method, target, body;
  bool operator<(const Sent& o) const {
    return std::tie(method, target, body) < std::tie(o.method, o.target, o.body);
  }
  bool operator==(const Sent& o) const = default;
};

// The distinct searches in the server's request log (elastic.logger JSON on
// standard output), and the UUID of the run's index names.
inline std::set<Sent> SearchesOfLog(const std::string& log, std::string* uuid) {
  std::set<Sent> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("{\"@timestamp\"")) continue;
    boost::system::error_code ec;
    const bj::value v = bj::parse(line, ec);
    if (ec) continue;
    std::string url = Text(v, "url.full");
    const std::string method = Text(v, "http.request.method");
    // The target: the URL behind its scheme and host.
    if (const size_t scheme = url.find("://"); scheme != std::string::npos) {
      const size_t slash = url.find('/', scheme + 3);
      url = slash == std::string::npos ? "/" : url.substr(slash);
    } else if (url.starts_with("embedded:")) {
      // "embedded:<dir>/<target>": the folder is the configured one.
      const size_t search = url.find("/search/");
      url = search == std::string::npos ? url : url.substr(search + 7);
    }
    const size_t q = url.find('?');
    const std::string path = url.substr(0, q);
    if (!path.ends_with("/_search")) continue;
    std::smatch m;
    if (uuid != nullptr && uuid->empty() && std::regex_search(url, m, UuidPattern())) {
      *uuid = m.str();
    }
    Sent s{method, std::regex_replace(url, UuidPattern(), "UUID"),
           std::regex_replace(Text(v, "http.request.body"), UuidPattern(), "UUID")};
    out.insert(std::move(s));
  }
  return out;
}

// The requests of the server's request log that the engine refused: every
// answer of status 400 or more but the 404 of an absent index or document.
inline std::vector<std::string> Refusals(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("{\"@timestamp\"")) continue;
    boost::system::error_code ec;
    const bj::value v = bj::parse(line, ec);
    if (ec) continue;
    const int64_t status = Int(v, "http.response.status_code");
    if (status < 400 || status == 404) continue;
    out.push_back(Text(v, "http.request.method") + " " + Text(v, "url.full") + " " +
                  Text(v, "http.request.body").substr(0, 2000) + "\n=> " + std::to_string(status) +
                  " " + Text(v, "http.response.body").substr(0, 2000));
  }
  return out;
}

// Whether the body's sort is total: it has one and it does not end in the
// score.
inline bool TotalSort(const bj::value& body) {
  const bj::array& sort = Array(body, "sort");
  if (sort.empty()) return false;
  const bj::value& last = sort.back();
  if (last.is_string()) return last != "_score";
  return !(last.is_object() && last.as_object().contains("_score"));
}

// Drops what engines may differ in: scores, "took", shard counts, point
// in time ids, highlight fragments.
inline void Comparable(bj::value& v) {
  if (v.is_object()) {
    bj::object& o = v.as_object();
    for (const char* key : {"took", "_shards", "_score", "max_score", "pit_id", "highlight",
                            "_seq_no", "_primary_term", "_version"}) {
      o.erase(key);
    }
    for (auto& kv : o) Comparable(kv.value());
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) Comparable(e);
  }
}

// The answer in the form two engines must agree on: status, total, the hit
// ids in order (as a sorted set under relevance sorting), their sort values
// and the aggregations; the error type of a refusal.
inline bj::value AnswerForm(const bj::value& body, int status, const std::string& text) {
  boost::system::error_code ec;
  bj::value a = bj::parse(text, ec);
  bj::object out{{"status", status}};
  if (ec) {
    out["text"] = text;
    return out;
  }
  if (status != 200) {
    out["error"] = At(a, "error.type");
    return out;
  }
  out["total"] = At(a, "hits.total");
  bj::array ids;
  for (const auto& h : Array(a, "hits.hits")) ids.push_back(At(h, "_id"));
  if (!TotalSort(body)) {
    // Under relevance the set; of a page short of the total only its
    // length, since engines may break ties between equal scores apiece.
    if (Int(a, "hits.total.value") > static_cast<int64_t>(ids.size())) {
      out["page"] = ids.size();
      ids.clear();
    }
    std::sort(ids.begin(), ids.end(), [](const bj::value& x, const bj::value& y) {
      return json::Write(x) < json::Write(y);
    });
  } else {
    bj::array sorts;
    for (const auto& h : Array(a, "hits.hits")) sorts.push_back(At(h, "sort"));
    out["sort"] = std::move(sorts);
  }
  out["ids"] = std::move(ids);
  bj::value aggs = At(a, "aggregations");
  Comparable(aggs);
  out["aggregations"] = std::move(aggs);
  return out;
}

// The texts of the fixture whose analysis two engines must agree on.
inline const std::vector<std::string>& AnalyzedTexts() {
  static const std::vector<std::string> texts = {"river stone uniq1000", "A tale of stone",
                                                 "Eine Geschichte",      "Chapter one of winter",
                                                 "Author writera",       "Œuvre Ærø straße 10-15"};
  return texts;
}

// The analyzers the object index's mapping names.
inline std::set<std::string> Analyzers(const bj::value& mapping) {
  std::set<std::string> out;
  std::function<void(const bj::value&)> walk = [&](const bj::value& v) {
    if (v.is_object()) {
      for (const auto& kv : v.as_object()) {
        if ((kv.key() == "analyzer" || kv.key() == "search_analyzer") && kv.value().is_string()) {
          out.insert(std::string(kv.value().as_string()));
        }
        walk(kv.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e);
    }
  };
  walk(mapping);
  return out;
}

// The answer without the event log's documents: events are logged (and
// indexed) as the run's timing falls, one per indexing among others, so
// their number differs from run to run, while every other count holds.
inline bj::value WithoutEvents(bj::value answer) {
  bj::object* o = answer.if_object();
  bj::value* aggs = o != nullptr ? o->if_contains("aggregations") : nullptr;
  bj::value* types =
      aggs != nullptr && aggs->is_object() ? aggs->as_object().if_contains("basetypes") : nullptr;
  bj::value* list =
      types != nullptr && types->is_object() ? types->as_object().if_contains("buckets") : nullptr;
  if (list == nullptr || !list->is_array()) return answer;
  bj::array kept;
  int64_t events = 0;
  for (const bj::value& b : list->as_array()) {
    if (At(b, "key") == "event") {
      events += At(b, "doc_count").to_number<int64_t>();
    } else {
      kept.push_back(b);
    }
  }
  *list = std::move(kept);
  bj::value* total = o->if_contains("total");
  if (total != nullptr && total->is_object()) {
    if (bj::value* v = total->as_object().if_contains("value")) {
      *v = v->to_number<int64_t>() - events;
    }
  }
  return answer;
}

// The corpus of a run: each distinct search with its answer form, and the
// tokens of each analyzer for the fixture texts; one JSON document per line.
inline std::vector<bj::object> Replay(const std::set<Sent>& sent, const std::string& uuid,
                                      const EngineCall& call) {
  std::vector<bj::object> out;
  auto real = [&](const std::string& s) { return std::regex_replace(s, std::regex("UUID"), uuid); };
  for (const Sent& s : sent) {
    boost::system::error_code ec;
    const bj::value body = bj::parse(s.body, ec);
    // A point in time lives only as long as the run that opened it.
    if (At(body, "pit").is_object()) continue;
    const auto [status, text] = call(s.method, real(s.target), real(s.body));
    out.push_back(bj::object{{"method", s.method},
                             {"target", s.target},
                             {"body", s.body},
                             {"answer", s.target.find("-base-") != std::string::npos
                                            ? WithoutEvents(AnswerForm(body, status, text))
                                            : AnswerForm(body, status, text)}});
  }
  // The object index the searches read, "/e2e-UUID-object-<version>".
  std::string object = "/e2e-UUID-object-0";
  const std::regex read("^(/e2e-UUID-object-[0-9]+)/_search");
  for (const Sent& s : sent) {
    std::smatch m;
    if (std::regex_search(s.target, m, read)) object = m[1].str();
  }
  const std::string index = real(object);
  const auto [status, text] = call("GET", index + "/_mapping", "");
  boost::system::error_code ec;
  const bj::value mapping = bj::parse(text, ec);
  for (const std::string& analyzer : Analyzers(mapping)) {
    for (const std::string& t : AnalyzedTexts()) {
      const std::string body = json::Write(bj::object{{"analyzer", analyzer}, {"text", t}});
      const auto [st, answer] = call("POST", index + "/_analyze", body);
      boost::system::error_code ec2;
      const bj::value a = bj::parse(answer, ec2);
      bj::array tokens;
      for (const auto& tok : Array(a, "tokens")) {
        tokens.push_back(bj::array{At(tok, "token"), At(tok, "position")});
      }
      out.push_back(bj::object{{"method", "POST"},
                               {"target", object + "/_analyze"},
                               {"body", body},
                               {"answer", bj::object{{"status", st}, {"tokens", tokens}}}});
    }
  }
  return out;
}

// The differences of a replay from the corpus, one text each with the body.
inline std::vector<std::string> Differences(const std::vector<bj::object>& corpus,
                                            const std::vector<bj::object>& run) {
  std::map<std::string, const bj::object*> byRequest;
  auto key = [](const bj::object& e) {
    return Text(e.at("method"), "") + " " + Text(e.at("target"), "") + " " + Text(e.at("body"), "");
  };
  for (const bj::object& e : run) byRequest[key(e)] = &e;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const bj::object& e : corpus) {
    const std::string k = key(e);
    seen.insert(k);
    const auto it = byRequest.find(k);
    if (it == byRequest.end()) {
      out.push_back("not sent by this run: " + k);
    } else if (it->second->at("answer") != e.at("answer")) {
      out.push_back("answers differ for " + k + "\n  corpus: " + json::Write(e.at("answer")) +
                    "\n  this run: " + json::Write(it->second->at("answer")));
    }
  }
  for (const auto& [k, e] : byRequest) {
    if (!seen.contains(k)) out.push_back("not in the corpus: " + k);
  }
  return out;
}

inline fs::path CorpusPath() { return fs::path(VYRO_SOURCE_DIR) / "tests/endtoend/corpus.jsonl"; }

inline void WriteCorpus(const std::vector<bj::object>& entries) {
  std::ofstream f(CorpusPath(), std::ios::trunc);
  for (const bj::object& e : entries) f << json::Write(e) << "\n";
}

inline std::vector<bj::object> ReadCorpus() {
  std::vector<bj::object> out;
  std::ifstream f(CorpusPath());
  std::string line;
  while (std::getline(f, line)) {
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(std::move(v.as_object()));
  }
  return out;
}

}  // namespace vyro::endtoend
