// Differential test of _search: random documents go through random
// sequences of bulks, updates, deletes, refreshes, merges and reopenings;
// random bool trees, sorts and pages are then answered by the engine and by
// a brute-force evaluator over the JSON documents that the last refresh
// made visible, and the answers must agree.
//
// The normal run checks 10,000 cases; the disabled Long test checks
// 200,000 on demand:
//   searchdb_test --gtest_also_run_disabled_tests --gtest_filter='*Differential*Long*'
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "searchdb/engine.h"
#include "searchdb/engine_impl.h"

namespace searchdb {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A small set, so that random queries often hit. It mixes upper and lower case, letters of two
// bytes in UTF-8 and a value holding a literal '*', which the escaped wildcard pattern below is
// meant to find.
const char* const kKeywords[] = {
    "a", "b", "ab", "B", "c", "\xc3\xa9t\xc3\xa9", "b*", "AB", "\xc3\x89t\xc3\xa9"};
// Lower-case words without punctuation, so the brute-force side can split at spaces and compare
// directly, without an analyzer of its own.
const char* const kWords[] = {"red", "green", "blue", "fox", "dog"};

// ---- the brute-force side ---------------------------------------------------

std::vector<const json::value*> Values(const json::object& doc, const std::string& field) {
  std::vector<const json::value*> out;
  auto it = doc.find(field);
  if (it == doc.end()) return out;
  if (it->value().is_array()) {
    for (const auto& e : it->value().get_array())
      if (!e.is_null()) out.push_back(&e);
  } else if (!it->value().is_null()) {
    out.push_back(&it->value());
  }
  return out;
}

std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The first byte tells the length, and the mask keeps its payload bits. For C3 A9, n is 2, C3
    // & 1F is 3, and 3 << 6 together with 29 gives E9, which is "é". The input must be well-formed
    // UTF-8; nothing is checked here.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

// Lower case as case insensitive queries fold it: ASCII letters only, so
// "É" and "é" stay apart.
std::u32string Lower(std::u32string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c += 32;
  return s;
}

// A plain recursion over code points, so '?' takes a whole "é" and not half of it. A star either
// ends here or swallows one more character and stays. A backslash makes the next character
// literal, and one at the very end stands for itself. The running time can grow steeply with
// several stars, which the short patterns here don't reach.
bool GlobMatch(std::u32string_view p, std::u32string_view t) {
  if (p.empty()) return t.empty();
  if (p[0] == '*') return GlobMatch(p.substr(1), t) || (!t.empty() && GlobMatch(p, t.substr(1)));
  if (p[0] == '\\' && p.size() > 1)
    return !t.empty() && t[0] == p[1] && GlobMatch(p.substr(2), t.substr(1));
  return !t.empty() && (p[0] == '?' || p[0] == t[0]) && GlobMatch(p.substr(1), t.substr(1));
}

std::vector<std::string> Words(const json::object& doc) {
  std::vector<std::string> out;
  for (const auto* v : Values(doc, "t")) {
    std::string s(v->get_string());
    size_t b = 0;
    while (b < s.size()) {
      size_t e = s.find(' ', b);
      if (e == std::string::npos) e = s.size();
      // Two spaces in a row would give an empty word, which is skipped.
      if (e > b) out.push_back(s.substr(b, e - b));
      b = e + 1;
    }
  }
  return out;
}

// Declared ahead because EvalBool and Eval call each other.
bool Eval(const json::value& q, const json::object& doc);

bool EvalBool(const json::object& b, const json::object& doc) {
  // A clause may be a single query or an array of them, and Gen::Query writes both forms. A
  // missing clause gives an empty list.
  auto list = [&](const char* key) {
    std::vector<const json::value*> out;
    if (auto v = b.if_contains(key)) {
      if (v->is_array())
        for (const auto& e : v->get_array()) out.push_back(&e);
      else
        out.push_back(v);
    }
    return out;
  };
  auto must = list("must"), filter = list("filter"), should = list("should"),
       not_ = list("must_not");
  for (auto* q : must)
    if (!Eval(*q, doc)) return false;
  for (auto* q : filter)
    if (!Eval(*q, doc)) return false;
  for (auto* q : not_)
    if (Eval(*q, doc)) return false;
  // The should clauses are optional beside a must or filter, and otherwise at least one has to
  // match. A must_not doesn't change that. With no should clause the minimum is 0, so a bool of
  // must_not alone, or an empty one, matches whatever isn't excluded.
  int64_t msm = must.empty() && filter.empty() && !should.empty() ? 1 : 0;
  // Read as text, since the generator writes "1" or "2" in quotes. A minimum of 2 over one should
  // clause can't be met, and the query then matches nothing.
  if (auto m = b.if_contains("minimum_should_match")) msm = std::stoll(std::string(m->as_string()));
  int64_t n = 0;
  for (auto* q : should) n += Eval(*q, doc);
  return n >= msm;
}

// Answers one query for one document straight from its JSON. A query object has a single member,
// whose key is the type, so the first member is all that is looked at.
bool Eval(const json::value& qv, const json::object& doc) {
  const auto& [type, body] = *qv.as_object().begin();
  const json::object& o = body.as_object();
  if (type == "bool") return EvalBool(o, doc);
  if (type == "match_all") return true;
  if (type == "nested") {
    const json::value& inner = o.at("query");
    // Each nested object is made into a small document whose keys carry the "nest." prefix, as the
    // inner query names them. The inner query must therefore be met by one object as a whole and
    // can't combine values of two.
    for (const auto* e : Values(doc, "nest")) {
      json::object child;
      for (const auto& kv : e->as_object()) child["nest." + std::string(kv.key())] = kv.value();
      if (Eval(inner, child)) return true;
    }
    return false;
  }
  if (type == "exists") return !Values(doc, std::string(o.at("field").as_string())).empty();
  const auto& [field, given] = *o.begin();
  auto values = Values(doc, std::string(field));
  // The long form {"value", "case_insensitive"} of term, prefix and wildcard.
  const json::value& arg = given.is_object() && given.as_object().contains("value")
                               ? given.as_object().at("value")
                               : given;
  // The presence of the option is what counts, as the generator writes no other value than true.
  // Both sides are folded in the same way, and the pattern of a wildcard is folded too.
  if (given.is_object() && given.as_object().contains("case_insensitive")) {
    auto want = Lower(CodePoints(arg.as_string()));
    for (const auto* v : values) {
      auto have = Lower(CodePoints(v->as_string()));
      if (type == "term"     ? have == want
          : type == "prefix" ? have.substr(0, want.size()) == want
                             : GlobMatch(want, have))
        return true;
    }
    return false;
  }
  if (type == "term" || type == "terms") {
    std::vector<json::value> want;
    if (type == "term")
      want.push_back(arg);
    else
      for (const auto& e : arg.as_array()) want.push_back(e);
    for (const auto* v : values)
      for (const auto& w : want)
        if (*v == w ||
            (v->is_number() && w.is_number() && v->to_number<double>() == w.to_number<double>()))
          return true;
    return false;
  }
  if (type == "range") {
    const json::object& r = arg.as_object();
    for (const auto* v : values) {
      // The bounds have to be met by one and the same value: the array [1, 9] doesn't match gt 3
      // with lt 5, although each bound is met by one of the two.
      bool ok = true;
      for (const auto& [op, bound] : r) {
        int c;
        if (v->is_string()) {
          // Strings compare byte by byte, so upper case sorts before lower case and "é" after
          // both. The result is brought to -1, 0 or 1 to share the tests below with the numbers.
          int x = std::string_view(v->get_string()).compare(std::string_view(bound.as_string()));
          c = x < 0 ? -1 : x > 0;
        } else {
          double a = v->to_number<double>(), b = bound.to_number<double>();
          c = a < b ? -1 : a > b;
        }
        if ((op == "gt" && c <= 0) || (op == "gte" && c < 0) || (op == "lt" && c >= 0) ||
            (op == "lte" && c > 0))
          ok = false;
      }
      if (ok) return true;
    }
    return false;
  }
  if (type == "prefix") {
    std::string p(arg.as_string());
    // An empty prefix matches every document that has a value in the field, and none that lacks
    // one.
    for (const auto* v : values)
      if (std::string_view(v->get_string()).substr(0, p.size()) == p) return true;
    return false;
  }
  if (type == "wildcard") {
    auto p = CodePoints(arg.as_string());
    for (const auto* v : values)
      if (GlobMatch(p, CodePoints(v->get_string()))) return true;
    return false;
  }
  if (type == "match") {
    auto words = Words(doc);
    std::string text(arg.at("query").as_string());
    bool all = arg.at("operator") == "and";
    // A set gives a count of 0 or 1, so each query word adds at most one to found. The query "red
    // red" has a total of 2 and finds 2 in a document with one "red", which satisfies "and".
    std::set<std::string> have(words.begin(), words.end());
    size_t found = 0, total = 0;
    size_t b = 0;
    while (b < text.size()) {
      size_t e = text.find(' ', b);
      if (e == std::string::npos) e = text.size();
      ++total;
      found += have.count(text.substr(b, e - b));
      b = e + 1;
    }
    return all ? found == total : found > 0;
  }
  // A query type added to the generator without an evaluator fails the test here instead of
  // passing as one that matches nothing.
  ADD_FAILURE() << "no evaluator for " << type;
  return false;
}

// A sort key: missing keywords last; numbers with their sentinels.
struct Spec {
  std::string field;
  bool desc;
};

// Negative when a comes first, positive when b does, and 0 when the next sort key must decide.
int Compare(const json::object& a, const json::object& b, const Spec& s) {
  auto key = [&](const json::object& d) -> std::optional<json::value> {
    auto v = Values(d, s.field);
    if (v.empty()) return std::nullopt;
    auto better = [&](const json::value* x, const json::value* y) {
      if (x->is_string())
        return std::string_view(x->get_string()) < std::string_view(y->get_string());
      return x->to_number<double>() < y->to_number<double>();
    };
    // With several values, an ascending sort goes by the smallest and a descending one by the
    // largest. The comparison is a plain less-than in both cases.
    return s.desc ? **std::max_element(v.begin(), v.end(), better)
                  : **std::min_element(v.begin(), v.end(), better);
  };
  auto x = key(a), y = key(b);
  // Returns before the sign is turned for a descending sort, so a document without a value comes
  // last in both directions.
  if (!x || !y) return x ? -1 : (y ? 1 : 0);
  int c;
  if (x->is_string()) {
    int r = std::string_view(x->get_string()).compare(std::string_view(y->get_string()));
    c = r < 0 ? -1 : r > 0;
  } else {
    double p = x->to_number<double>(), q = y->to_number<double>();
    c = p < q ? -1 : p > q;
  }
  return s.desc ? -c : c;
}

// ---- random generation ------------------------------------------------------

class Gen {
 public:
  // All random choices come from this one generator, so a seed fixes the whole run. Adding or
  // removing a draw anywhere changes everything that follows it.
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Both ends are included, hence the size minus one where an array is indexed.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Coin(int percent = 50) { return Int(1, 100) <= percent; }
  std::string Keyword() { return kKeywords[Int(0, std::size(kKeywords) - 1)]; }
  std::string Word() { return kWords[Int(0, std::size(kWords) - 1)]; }

  // A quarter of the values are arrays of 0 to 3 elements, a tenth of these null; the rest are
  // single values with a few nulls among them. This brings in empty arrays, repeated values and
  // arrays of nulls alone.
  json::value MaybeArray(const std::function<json::value()>& one) {
    if (Coin(25)) {
      json::array a;
      int n = Int(0, 3);
      for (int i = 0; i < n; ++i) a.push_back(Coin(10) ? json::value(nullptr) : one());
      return a;
    }
    return Coin(8) ? json::value(nullptr) : one();
  }

  json::object Doc(const std::string& uid) {
    json::object d;
    // Present in each document and equal to its id, so it can settle ties at the end of a sort.
    d["uid"] = uid;
    if (Coin(85)) d["k"] = MaybeArray([&] { return json::value(Keyword()); });
    if (Coin(80)) d["n"] = MaybeArray([&] { return json::value(Int(-5, 5)); });
    // Quarters between -2 and 2 are exact in binary, so comparing them as doubles involves no
    // rounding on either side.
    if (Coin(70)) d["f"] = MaybeArray([&] { return json::value(Int(-8, 8) / 4.0); });
    if (Coin(70)) {
      d["t"] = MaybeArray([&] {
        std::string s;
        int n = Int(1, 4);
        for (int i = 0; i < n; ++i) s += (i ? " " : "") + Word();
        return json::value(s);
      });
    }
    if (Coin(60)) d["b"] = Coin();
    if (Coin(60)) {
      json::array nest;
      int n = Int(0, 3);
      for (int i = 0; i < n; ++i) {
        json::object e;
        if (Coin(85)) e["k"] = Keyword();
        if (Coin(85)) e["n"] = Int(-3, 3);
        nest.push_back(std::move(e));
      }
      d["nest"] = std::move(nest);
    }
    return d;
  }

  // Kinds 0 to 4 use the fields k and n, which exist at the root and inside nest, while the others
  // use fields or patterns for the root alone. A prefix therefore limits the draw to the first
  // five.
  json::value Leaf(const std::string& prefix) {
    int kind = Int(0, prefix.empty() ? 10 : 4);
    std::string k = prefix + "k", n = prefix + "n";
    switch (kind) {
      case 0:
        if (Coin(20)) return {{"term", {{k, {{"value", Keyword()}, {"case_insensitive", true}}}}}};
        return {{"term", {{k, Keyword()}}}};
      case 1: {
        json::array vals;
        // May be 0, which gives a terms query with an empty list that has to match nothing.
        int c = Int(0, 3);
        for (int i = 0; i < c; ++i) vals.push_back(json::value(Keyword()));
        return {{"terms", {{k, vals}}}};
      }
      case 2:
        return {{"term", {{n, Int(-5, 5)}}}};
      case 3: {
        // At most one lower and one upper bound: a second one replaces the
        // first, as in a cluster.
        json::object r;
        if (Coin(70)) r[Coin() ? "gt" : "gte"] = Int(-5, 5);
        // The test for an empty object makes sure that the range has at least one bound. Lower and
        // upper are drawn independently, so ranges that can't match also occur.
        if (r.empty() || Coin()) r[Coin() ? "lt" : "lte"] = Int(-5, 5);
        return {{"range", {{n, r}}}};
      }
      case 4:
        return {{"exists", {{"field", Coin() ? k : n}}}};
      case 5: {
        json::object r;
        r[Coin() ? "gte" : "lt"] = Keyword();
        return {{"range", {{"k", r}}}};
      }
      case 6:
        return {{"range", {{"f", {{Coin() ? "gt" : "lte", Int(-8, 8) / 4.0}}}}}};
      case 7: {
        std::string q = Word();
        if (Coin()) q += " " + Word();
        return {{"match", {{"t", {{"query", q}, {"operator", Coin() ? "and" : "or"}}}}}};
      }
      case 8: {
        static const char* prefixes[] = {"a", "b", "B", "\xc3\xa9", "ab", ""};
        if (Coin(30))
          return {
              {"prefix", {{"k", {{"value", prefixes[Int(0, 5)]}, {"case_insensitive", true}}}}}};
        return {{"prefix", {{"k", prefixes[Int(0, 5)]}}}};
      }
      case 9: {
        // The fourth pattern reaches the engine as b\* and matches the keyword "b*" literally; the
        // fifth needs '?' to stand for one character between two that take two bytes each.
        static const char* patterns[] = {"a*", "?", "*b", "b\\*", "\xc3\xa9?\xc3\xa9", "*"};
        if (Coin(30))
          return {
              {"wildcard", {{"k", {{"value", patterns[Int(0, 5)]}, {"case_insensitive", true}}}}}};
        return {{"wildcard", {{"k", patterns[Int(0, 5)]}}}};
      }
      default:
        return {{"exists", {{"field", std::string(Coin() ? "t" : "f")}}}};
    }
  }

  // The depth falls by one at each bool level and a leaf ends the branch at 0, so the recursion is
  // bounded. A third or so of the branches end earlier.
  json::value Query(int depth, const std::string& prefix = "") {
    if (depth == 0 || Coin(35)) {
      // Drawn at the root alone, because the prefix is no longer empty inside. A nested query thus
      // never holds another one, which Eval relies on when it looks for "nest" in the document.
      if (prefix.empty() && Coin(12))
        return {{"nested", {{"path", "nest"}, {"query", Query(1, "nest.")}}}};
      return Leaf(prefix);
    }
    json::object b;
    static const char* kinds[] = {"must", "filter", "should", "must_not"};
    for (const char* kind : kinds) {
      int c = Int(0, 2);
      if (c == 0) continue;
      // A single clause is written half the time as a bare object and otherwise as an array of
      // one, so both notations reach the engine.
      if (c == 1 && Coin()) {
        b[kind] = Query(depth - 1, prefix);
      } else {
        json::array a;
        for (int i = 0; i < c; ++i) a.push_back(Query(depth - 1, prefix));
        b[kind] = std::move(a);
      }
    }
    if (b.contains("should") && Coin(20)) b["minimum_should_match"] = Coin() ? "1" : "2";
    return {{"bool", b}};
  }

 private:
  std::mt19937_64 rng_;
};

// ---- the run ------------------------------------------------------------------

fs::path TestDir() {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps test processes that run at the same time out of each other's data. Within
  // one process the path is the same at each call.
  return base / ("searchdb-diff-" + std::to_string(::getpid()));
}

// Calls the engine directly, without a server. A status other than 200 is recorded as a failure
// with the request and the answer, but the test goes on and still parses the body.
json::value Send(Engine& e, const std::string& method, const std::string& path,
                 const std::string& body) {
  auto r = e.Handle(method, path, body);
  EXPECT_EQ(r.status, 200) << method << " " << path << " " << body << "\n" << r.body;
  return json::parse(r.body);
}

// Alternates bursts of writes with up to 25 queries until enough cases are done. A mismatch is
// reported with its round and query, and the run continues.
void RunDifferential(int cases, uint64_t seed) {
  fs::path dir = TestDir();
  // Removes what an earlier run that broke off may have left under the same name.
  fs::remove_all(dir);
  auto engine = Engine::Open(dir);
  // With a refresh interval of -1 nothing becomes searchable until the test asks for it, which is
  // what lets it know the visible state. The strict mapping refuses a field that isn't listed
  // here.
  Send(*engine, "PUT", "/diff",
       R"({"settings":{"index":{"number_of_replicas":0,"refresh_interval":"-1"}},
           "mappings":{"dynamic":"strict","properties":{
             "uid":{"type":"keyword"},"k":{"type":"keyword"},"n":{"type":"long"},
             "f":{"type":"double"},"t":{"type":"text"},"b":{"type":"boolean"},
             "nest":{"type":"nested","properties":{"k":{"type":"keyword"},"n":{"type":"long"}}}}}})");
  Gen g(seed);
  // live follows each write at once, while visible is a copy taken when the engine makes the
  // writes searchable. Queries are judged by visible, so a write that shows too early is noticed
  // as well as one that is lost.
  std::map<std::string, json::object> live, visible;
  int done = 0, round = 0;
  while (done < cases) {
    ++round;
    // A burst of writes.
    int ops = g.Int(1, 6);
    for (int i = 0; i < ops; ++i) {
      // Out of ten, six draws write, two refresh and one merges. The last one reopens the engine
      // in a fifth of its cases and otherwise does nothing.
      int what = g.Int(0, 9);
      if (what < 6) {
        std::string body;
        int n = g.Int(1, 8);
        for (int j = 0; j < n; ++j) {
          // Forty ids in all, so documents are often overwritten, deleted and written again, also
          // within one bulk. live is changed in the order of the lines, as the engine must apply
          // them.
          std::string id = "d" + std::to_string(g.Int(0, 39));
          if (g.Coin(15) && live.count(id)) {
            body += json::serialize(json::object{{"delete", {{"_id", id}}}}) + "\n";
            live.erase(id);
          } else {
            auto doc = g.Doc(id);
            body += json::serialize(json::object{{"index", {{"_id", id}}}}) + "\n" +
                    json::serialize(doc) + "\n";
            live[id] = std::move(doc);
          }
        }
        auto r = Send(*engine, "POST", "/diff/_bulk", body);
        // Stops the run at once, since after a refused write live would no longer describe the
        // index and later comparisons would mean nothing.
        ASSERT_FALSE(r.at("errors").as_bool()) << r;
      } else if (what < 8) {
        Send(*engine, "POST", "/diff/_refresh", "");
        visible = live;
      } else if (what == 8) {
        auto& impl = ImplOf(*engine);
        std::shared_ptr<const catalog::Index> index;
        {
          std::shared_lock lock(impl.mu);
          index = impl.indices.at("diff");
        }
        // visible stays as it is: a merge may rearrange the stored data but must not change an
        // answer, nor bring unrefreshed writes to light.
        impl.ShardOf(*index)->Merge(2);
      } else if (g.Coin(20)) {
        // Reopening makes what the log recovered searchable.
        engine.reset();
        // The old engine is destroyed on the line before, so the directory isn't open twice.
        engine = Engine::Open(dir);
        visible = live;
      }
    }
    // Queries against what the last refresh made visible.
    for (int qn = 0; qn < 25 && done < cases; ++qn, ++done) {
      json::value query = g.Query(3);
      std::vector<std::string> expected;
      std::vector<const json::object*> docs;
      // expected and docs are filled side by side, so one index serves both when the order is
      // worked out below.
      for (const auto& [id, doc] : visible)
        if (Eval(query, doc)) {
          expected.push_back(id);
          docs.push_back(&doc);
        }
      std::string label = "round " + std::to_string(round) + " query " + json::serialize(query);
      // The evaluator computes no scores, so the order can't be checked here and the ids are
      // compared as sets. A size of 100 takes in all forty possible documents, and the total stays
      // below the default tracking limit.
      if (g.Coin(25)) {
        // By score: the set of hits and the total.
        json::object body{{"query", query}, {"size", 100}, {"_source", false}};
        auto r = Send(*engine, "POST", "/diff/_search", json::serialize(body));
        std::set<std::string> got;
        for (const auto& h : r.at("hits").at("hits").as_array())
          got.insert(std::string(h.at("_id").as_string()));
        EXPECT_EQ(got, std::set<std::string>(expected.begin(), expected.end())) << label;
        EXPECT_EQ(r.at("hits").at("total").at("value").as_int64(), int64_t(expected.size()))
            << label;
        continue;
      }
      std::vector<Spec> specs;
      static const char* fields[] = {"k", "n", "f"};
      int ns = g.Int(0, 2);
      json::array sort;
      for (int i = 0; i < ns; ++i) {
        Spec s{fields[g.Int(0, 2)], g.Coin()};
        specs.push_back(s);
        sort.push_back(json::object{{s.field, s.desc ? "desc" : "asc"}});
      }
      // No two documents share a uid, so with it as the last key there are no ties and the
      // expected order is unique. The random keys before it may be none, or the same field twice.
      specs.push_back({"uid", false});
      sort.push_back("uid");
      std::vector<size_t> order(docs.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorts positions instead of documents, so the ids in expected can be put into the same
      // order afterwards. The first key that differs decides.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        for (const auto& s : specs)
          if (int c = Compare(*docs[a], *docs[b], s)) return c < 0;
        return false;
      });
      std::vector<std::string> sorted;
      for (size_t i : order) sorted.push_back(expected[i]);
      int size = g.Int(1, 8);
      bool after = g.Coin();
      // May lie beyond the last hit, in which case an empty page is expected together with the
      // full total.
      int from = after ? 0 : g.Int(0, 6);
      json::value searchAfter;
      size_t at = static_cast<size_t>(from);
      // Up to three pages: by from, or following search_after.
      for (int page = 0; page < 3; ++page) {
        json::object body{{"query", query},
                          {"sort", sort},
                          {"size", size},
                          {"_source", false},
                          {"track_total_hits", true}};
        // The first page of a search_after run has no values to continue from yet and goes by
        // from, which is 0 then.
        if (after && !searchAfter.is_null())
          body["search_after"] = searchAfter;
        else
          body["from"] = static_cast<int64_t>(at);
        auto r = Send(*engine, "POST", "/diff/_search", json::serialize(body));
        std::vector<std::string> got;
        const auto& hits = r.at("hits").at("hits").as_array();
        for (const auto& h : hits) got.push_back(std::string(h.at("_id").as_string()));
        std::vector<std::string> want;
        // at counts the hits already passed in both ways of paging, so the same slice of the
        // sorted list is right for either.
        for (size_t i = at; i < sorted.size() && i < at + size; ++i) want.push_back(sorted[i]);
        EXPECT_EQ(got, want) << label << " sort " << json::serialize(sort) << " page " << page
                             << " body " << json::serialize(body);
        EXPECT_EQ(r.at("hits").at("total").at("value").as_int64(), int64_t(expected.size()))
            << label;
        // A wrong page would make the following ones wrong as well, so one mismatch is reported
        // once. An empty page means that the end is reached.
        if (got != want || hits.empty()) break;
        at += hits.size();
        // The sort values of the last hit go back exactly as the engine gave them, which tests
        // that they can be read again, nulls for missing values included.
        searchAfter = hits.back().at("sort");
      }
    }
  }
  engine.reset();
  fs::remove_all(dir);
}

// The fixed seed makes each run repeat the same cases.
TEST(SearchDifferential, TenThousandCases) { RunDifferential(10000, 20261217); }

// Takes a new seed each time, so repeated runs cover different cases.
TEST(SearchDifferential, DISABLED_Long) { RunDifferential(200000, std::random_device{}()); }

// A collation key given back as search_after continues after its hit.
TEST(SearchDifferential, CollationSortValuesRoundTrip) {
  // The suffix keeps this directory apart from the one that RunDifferential uses in the same
  // process.
  fs::path dir = TestDir().string() + "-collation";
  fs::remove_all(dir);
  {
    auto engine = Engine::Open(dir);
    Send(*engine, "PUT", "/c",
         R"({"mappings":{"properties":{"w":{"type":"icu_collation_keyword","language":"de"}}}})");
    // By German collation the order is Apfel, Äpfel, Zebra, so ids 2, 1, 3. By bytes Äpfel would
    // come last, which makes a wrong collation visible. The refresh in the URL makes the documents
    // searchable at once.
    Send(*engine, "POST", "/c/_bulk?refresh=true",
         "{\"index\":{\"_id\":\"1\"}}\n{\"w\":\"\xc3\x84pfel\"}\n{\"index\":{\"_id\":\"2\"}}\n"
         "{\"w\":\"Apfel\"}\n{\"index\":{\"_id\":\"3\"}}\n{\"w\":\"Zebra\"}\n");
    auto first = Send(*engine, "POST", "/c/_search", R"({"sort":["w"],"size":1})");
    // A reference into first, which must therefore stay alive until the second request has been
    // built from it.
    const auto& hit = first.at("hits").at("hits").at(0);
    EXPECT_EQ(hit.at("_id"), "2");
    EXPECT_TRUE(hit.at("_score").is_null()) << "a field sort leaves _score null";
    EXPECT_TRUE(first.at("hits").at("max_score").is_null());
    json::object next{{"sort", json::array{"w"}}, {"search_after", hit.at("sort")}};
    auto rest = Send(*engine, "POST", "/c/_search", json::serialize(next));
    std::vector<std::string> ids;
    for (const auto& h : rest.at("hits").at("hits").as_array())
      ids.push_back(std::string(h.at("_id").as_string()));
    // Id 2 must not come again and id 1 must not be skipped, although the two words differ in
    // nothing but the accent.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
  }
  // Placed after the inner block, so the engine is closed before its files are removed.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace searchdb
