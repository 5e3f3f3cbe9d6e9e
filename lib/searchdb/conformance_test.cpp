// Conformance cases: JSON files under testdata/conformance, each a list of
// requests with the status and the part of the answer they must give. They
// run in-process against an Engine on a fresh directory (or, when
// SEARCHDB_CONFORMANCE_URL names a cluster, http://host:9200, against that
// cluster), and against the two test clusters over HTTP (Elasticsearch
// 7.10.2 in VYRO_TEST_ES_URL, 7.17.28 in VYRO_TEST_ES717_URL), so that the
// cases themselves are checked against the real thing. A cluster without
// its address is skipped, unless the test command runs the cases
// (VYRO_TEST_REQUIRE_CLUSTER), where that fails.
//
// Case file: {"name", "cleanup": [indexes deleted before and after],
//             "steps": [{"method", "path", "body" (JSON) or "text",
//                        "status", "expect" (JSON subset),
//                        "embedded_only" (skipped on a cluster),
//                        "since" ("7.12": behaviour of that version and
//                                 later; skipped on older clusters),
//                        "before" ("7.17": behaviour of the clusters older
//                                 than that version only; skipped elsewhere,
//                                 the embedded engine included),
//                        "cluster_fault" ({"why", "since" (optional)}: the
//                                 clusters (of that version and later)
//                                 answer unsoundly, where the embedded
//                                 engine keeps the sound answer; skipped on
//                                 them, "why" says what they answer),
//                        "needs" (["analysis-common"]: more of that module
//                                 than the 7.17 cluster's stand-in
//                                 tokenizers; skipped there),
//                        "reopen" (in-process: reopen the directory first),
//                        "wait_ms" (a pause before the request),
//                        "merge" (an index whose segments are merged first:
//                                 in-process, or by _forcemerge on a cluster),
//                        "capture" ({"name": "/json/pointer"}: keeps a value
//                                   of the answer; in a later path or
//                                   text ${name} stands for a text, and in
//                                   a body "${name}" for the value)}]}
// Matching: objects match when each expected key matches; arrays element by
// element and in order, unless given as {"$set": [...]} (any order) or
// {"$ties_by_id": [...]} (hits with equal "sort" values ordered by "_id");
// "$any" matches any value, "$absent" a missing key, {"$prefix": "..."} a
// text that starts so. "_score" and "max_score" are not compared.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "elastic/transport.h"
#include "searchdb/engine.h"
#include "searchdb/engine_impl.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A target of the cases: its name and the variable of its address (none
// for the embedded engine).
struct TargetKind {
  std::string name;
  std::string variable;
  bool standinAnalysis = false;  // the four stand-in tokenizers only
};

const std::vector<TargetKind>& TargetKinds() {
  static const std::vector<TargetKind> kinds{
      {"embedded", ""}, {"es7_10", "VYRO_TEST_ES_URL"}, {"es7_17", "VYRO_TEST_ES717_URL", true}};
  return kinds;
}

void PrintTo(const TargetKind& k, std::ostream* os) { *os << k.name; }

// A version as numbers, "7.10.2" as {7, 10, 2}.
std::vector<int> VersionOf(std::string_view text) {
  std::vector<int> out;
  int n = 0;
  bool any = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      any = true;
    } else if (c == '.') {
      out.push_back(n);
      n = 0;
      any = false;
    } else {
      break;
    }
  }
  if (any) out.push_back(n);
  return out;
}

// Where the requests go: the embedded engine or a cluster.
class Target {
 public:
  // An empty url: the embedded engine.
  explicit Target(std::string url) : url_(std::move(url)) {
    if (!url_.empty()) {
      while (!url_.empty() && url_.back() == '/') url_.pop_back();
      elastic::Reply about = Send("GET", "/", "");
      boost::system::error_code ec;
      json::value v = json::parse(about.body, ec);
      if (!ec)
        if (const json::value* n = v.find_pointer("/version/number", ec); n && n->is_string())
          version_ = VersionOf(n->get_string());
    } else {
      dir_ = fs::temp_directory_path() / ("searchdb-conformance-" + std::to_string(::getpid()));
      fs::remove_all(dir_);
      engine_ = searchdb::Engine::Open(dir_);
    }
  }
  ~Target() {
    engine_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Embedded() const { return url_.empty(); }
  // Whether the target has the behaviour of that version: the embedded
  // engine follows the newest cluster.
  bool Since(std::string_view version) const {
    return Embedded() || version_.empty() || version_ >= VersionOf(version);
  }
  // Whether the target is a cluster older than that version.
  bool Before(std::string_view version) const {
    return !Embedded() && !version_.empty() && version_ < VersionOf(version);
  }
  void Reopen() {
    if (!Embedded()) return;
    engine_.reset();
    engine_ = searchdb::Engine::Open(dir_);
  }
  // Merges the index's segments until the shard has nothing left to merge.
  void Merge(const std::string& index) {
    if (!Embedded()) {
      Send("POST", "/" + index + "/_forcemerge?max_num_segments=1", "");
      return;
    }
    auto& impl = searchdb::ImplOf(*engine_);
    std::shared_ptr<const searchdb::catalog::Index> found;
    {
      std::shared_lock lock(impl.mu);
      found = impl.Resolve(index).at(0);
    }
    auto shard = impl.ShardOf(*found);
    while (shard->Merge(2)) {
    }
  }
  elastic::Reply Send(const std::string& method, const std::string& path, const std::string& body) {
    if (!Embedded()) {
      elastic::TransportOptions o;
      o.addresses = {url_};
      return elastic::Transport(o).Send(method, path, body);
    }
    auto r = engine_->Handle(method, path, body);
    return {r.status, r.body};
  }

 private:
  std::string url_;
  std::vector<int> version_;
  fs::path dir_;
  std::shared_ptr<searchdb::Engine> engine_;
};

std::string Show(const json::value& v) { return json::serialize(v); }

void Match(const json::value& expected, const json::value* actual, const std::string& at,
           std::vector<std::string>& failures);

bool Matches(const json::value& expected, const json::value& actual) {
  std::vector<std::string> f;
  Match(expected, &actual, "", f);
  return f.empty();
}

void MatchArray(const json::array& expected, const json::array& actual, const std::string& at,
                std::vector<std::string>& failures) {
  if (expected.size() != actual.size()) {
    failures.push_back(at + ": expected " + std::to_string(expected.size()) + " elements, got " +
                       std::to_string(actual.size()) + ": " + Show(actual));
    return;
  }
  for (size_t i = 0; i < expected.size(); ++i)
    Match(expected[i], &actual[i], at + "[" + std::to_string(i) + "]", failures);
}

void Match(const json::value& expected, const json::value* actual, const std::string& at,
           std::vector<std::string>& failures) {
  if (expected.is_string() && expected.get_string() == "$absent") {
    if (actual) failures.push_back(at + ": expected no value, got " + Show(*actual));
    return;
  }
  if (!actual) {
    failures.push_back(at + ": missing, expected " + Show(expected));
    return;
  }
  if (expected.is_string() && expected.get_string() == "$any") return;
  if (expected.is_object()) {
    const json::object& e = expected.get_object();
    if (e.size() == 1 && e.contains("$prefix")) {
      std::string_view p = e.at("$prefix").as_string();
      if (!actual->is_string() || actual->get_string().subview().substr(0, p.size()) != p)
        failures.push_back(at + ": expected a text starting with " + std::string(p) + ", got " +
                           Show(*actual));
      return;
    }
    if (e.size() == 1 && (e.contains("$set") || e.contains("$ties_by_id"))) {
      if (!actual->is_array()) {
        failures.push_back(at + ": expected an array, got " + Show(*actual));
        return;
      }
      json::array a = actual->get_array();
      if (e.contains("$set")) {
        const json::array& want = e.at("$set").as_array();
        if (want.size() != a.size()) {
          failures.push_back(at + ": expected " + std::to_string(want.size()) + " elements, got " +
                             Show(a));
          return;
        }
        std::vector<bool> used(a.size());
        for (const auto& w : want) {
          bool found = false;
          for (size_t i = 0; i < a.size() && !found; ++i)
            if (!used[i] && Matches(w, a[i])) used[i] = found = true;
          if (!found) failures.push_back(at + ": no element matches " + Show(w) + " in " + Show(a));
        }
        return;
      }
      std::stable_sort(a.begin(), a.end(), [](const json::value& x, const json::value& y) {
        const json::object& ox = x.as_object();
        const json::object& oy = y.as_object();
        auto sx = ox.if_contains("sort"), sy = oy.if_contains("sort");
        if (sx && sy && *sx != *sy) return false;  // keep the engine's order between sort values
        return json::serialize(ox.at("_id")) < json::serialize(oy.at("_id"));
      });
      MatchArray(e.at("$ties_by_id").as_array(), a, at, failures);
      return;
    }
    if (!actual->is_object()) {
      failures.push_back(at + ": expected an object, got " + Show(*actual));
      return;
    }
    for (const auto& kv : e) {
      if (kv.key() == "_score" || kv.key() == "max_score") continue;
      Match(kv.value(), actual->get_object().if_contains(kv.key()),
            at + "." + std::string(kv.key()), failures);
    }
    return;
  }
  if (expected.is_array()) {
    if (!actual->is_array()) {
      failures.push_back(at + ": expected an array, got " + Show(*actual));
      return;
    }
    MatchArray(expected.get_array(), actual->get_array(), at, failures);
    return;
  }
  bool same = expected == *actual;
  if (!same && expected.is_number() && actual->is_number())
    same = expected.to_number<double>() == actual->to_number<double>();
  if (!same) failures.push_back(at + ": expected " + Show(expected) + ", got " + Show(*actual));
}

std::vector<fs::path> CaseFiles() {
  std::vector<fs::path> out;
  for (const auto& e :
       fs::directory_iterator(fs::path(VYRO_SOURCE_DIR) / "lib/searchdb/testdata/conformance"))
    if (e.path().extension() == ".json") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class Conformance : public ::testing::TestWithParam<std::tuple<TargetKind, fs::path>> {};

TEST_P(Conformance, Case) {
  const auto& [kind, file] = GetParam();
  std::string url;
  if (kind.variable.empty()) {
    if (const char* u = std::getenv("SEARCHDB_CONFORMANCE_URL"); u && *u) url = u;
  } else {
    const char* u = std::getenv(kind.variable.c_str());
    if (u == nullptr || *u == '\0') {
      if (std::getenv("VYRO_TEST_REQUIRE_CLUSTER") != nullptr)
        GTEST_FAIL() << kind.variable << " is not set: the test command starts the cluster";
      GTEST_SKIP() << kind.variable << " is not set";
    }
    url = u;
  }
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  json::value doc = json::parse(ss.str());
  const json::object& c = doc.as_object();
  Target target(url);
  auto cleanup = [&] {
    if (auto list = c.if_contains("cleanup"))
      for (const auto& name : list->as_array())
        target.Send("DELETE", "/" + std::string(name.as_string()), "");
  };
  cleanup();
  int n = 0;
  std::map<std::string, json::value> captured;
  auto substitute = [&](std::string text) {
    auto replace = [&](const std::string& token, const std::string& with) {
      for (size_t at = text.find(token); at != std::string::npos;
           at = text.find(token, at + with.size()))
        text.replace(at, token.size(), with);
    };
    for (const auto& [name, value] : captured) {
      // A JSON string token takes the value as JSON (a text keeps its
      // escapes); a bare one, as in a path, the text itself.
      replace("\"${" + name + "}\"", json::serialize(value));
      if (value.is_string()) replace("${" + name + "}", std::string(value.get_string()));
    }
    return text;
  };
  for (const auto& stepValue : c.at("steps").as_array()) {
    const json::object& step = stepValue.as_object();
    ++n;
    if (step.contains("embedded_only") && step.at("embedded_only").as_bool() && !target.Embedded())
      continue;
    if (auto since = step.if_contains("since"); since && !target.Since(since->as_string()))
      continue;
    if (auto before = step.if_contains("before"); before && !target.Before(before->as_string()))
      continue;
    if (auto fault = step.if_contains("cluster_fault"); fault && !target.Embedded()) {
      auto since = fault->as_object().if_contains("since");
      if (!since || target.Since(since->as_string())) continue;
    }
    if (auto needs = step.if_contains("needs"); needs && kind.standinAnalysis) {
      bool common = false;
      for (const auto& n : needs->as_array()) common |= n.as_string() == "analysis-common";
      if (common) continue;
    }
    if (step.contains("reopen") && step.at("reopen").as_bool()) target.Reopen();
    if (auto w = step.if_contains("wait_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(w->as_int64()));
    if (auto m = step.if_contains("merge")) target.Merge(std::string(m->as_string()));
    if (!step.contains("method")) continue;
    std::string method(step.at("method").as_string());
    std::string path = substitute(std::string(step.at("path").as_string()));
    std::string body;
    if (auto b = step.if_contains("body")) body = substitute(json::serialize(*b));
    if (auto t = step.if_contains("text")) body = substitute(std::string(t->as_string()));
    std::string label = "step " + std::to_string(n) + " " + method + " " + path;
    if (auto note = step.if_contains("note")) label += " (" + std::string(note->as_string()) + ")";
    elastic::Reply a = target.Send(method, path, body);
    if (auto s = step.if_contains("status")) {
      EXPECT_EQ(a.status, s->as_int64()) << label << "\n" << a.body;
    }
    if (auto expect = step.if_contains("expect")) {
      boost::system::error_code ec;
      json::value actual = json::parse(a.body, ec);
      if (ec) {
        ADD_FAILURE() << label << ": answer is not JSON: " << a.body;
        continue;
      }
      std::vector<std::string> failures;
      Match(*expect, &actual, "", failures);
      for (const auto& f : failures) ADD_FAILURE() << label << ": " << f;
    }
    if (auto cap = step.if_contains("capture")) {
      boost::system::error_code ec;
      json::value actual = json::parse(a.body, ec);
      for (const auto& kv : cap->as_object()) {
        const json::value* v = ec ? nullptr : actual.find_pointer(kv.value().as_string(), ec);
        if (!v) {
          ADD_FAILURE() << label << ": nothing to capture at " << kv.value().as_string();
          continue;
        }
        captured[std::string(kv.key())] = *v;
      }
    }
  }
  cleanup();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conformance,
    ::testing::Combine(::testing::ValuesIn(TargetKinds()), ::testing::ValuesIn(CaseFiles())),
    [](const ::testing::TestParamInfo<std::tuple<TargetKind, fs::path>>& info) {
      std::string name = std::get<1>(info.param).stem().string();
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      const std::string& target = std::get<0>(info.param).name;
      // The embedded engine's cases keep their old names.
      return target == "embedded" ? name : target + "_" + name;
    });

}  // namespace
