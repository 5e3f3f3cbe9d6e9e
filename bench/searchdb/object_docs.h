// Documents shaped like the system's object index, for the searchdb
// benchmarks: the index settings of resources/indexer (the icu_text and
// keyword_lowercase analyzers), an object mapping with `_fulltext` (text
// with a keyword sub-field, and a keyword list), the system fields, a
// nested table kept in the root too, and the searches the system sends.
//
// Text comes from a 20,000-word vocabulary drawn with a Zipf distribution
// (s = 1): words of Latin letters with accents and ligatures, about one in
// thirty of CJK ideographs. Keyword facets hold 12 (object type), 200
// (pool), 500 (tags, 1-3 per object) and 5,000 (place) values, also
// Zipf-distributed; read rights are 1-3 of 300 groups and the owner, one
// of 5,000 users; the best mask one of 6.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace searchdb_bench {

constexpr int kGroups = 300;
constexpr int kUsers = 5000;
constexpr int kMasks = 6;

// Ranks drawn with P(r) ~ 1 / (r + 1).
class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t r = 0; r < n; ++r) cdf_[r] = sum += 1.0 / static_cast<double>(r + 1);
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min<size_t>(
        static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()),
        cdf_.size() - 1);
  }
  size_t size() const { return cdf_.size(); }

 private:
  std::vector<double> cdf_;
};

inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// n distinct words, the same on every run.
inline std::vector<std::string> Vocabulary(size_t n, uint64_t seed) {
  static const char* const kOnsets[] = {"b",  "c",  "d",   "f",  "g",  "h",  "k",  "l", "m",
                                        "n",  "p",  "r",   "s",  "t",  "v",  "w",  "z", "br",
                                        "st", "tr", "sch", "kr", "pl", "gr", "ch", "ß", "ž"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ä", "ö", "ü", "é",
                                        "è", "å", "ø", "æ", "œ", "í", "ó", "y", "ei"};
  std::mt19937_64 rng(seed);
  std::vector<std::string> words;
  std::vector<bool> seen;
  std::string w;
  while (words.size() < n) {
    w.clear();
    if (rng() % 30 == 0) {
      int len = 2 + static_cast<int>(rng() % 2);
      for (int i = 0; i < len; ++i) AppendUtf8(w, 0x4E00 + static_cast<char32_t>(rng() % 3000));
    } else {
      int syllables = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < syllables; ++i) {
        w += kOnsets[rng() % std::size(kOnsets)];
        w += kVowels[rng() % (i == 0 ? 8 : std::size(kVowels))];
      }
      if (rng() % 3 == 0) w += "n";
      if (rng() % 9 == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    }
    words.push_back(w);
  }
  // Duplicates are rare and harmless: they only make a word more frequent.
  return words;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body that creates the index: the system's settings file and the
// object mapping.
inline std::string CreateIndexBody() {
  std::string settings =
      ReadFile(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
  if (settings.empty()) {
    std::fprintf(stderr, "cannot read resources/indexer/index_settings.json\n");
    std::exit(1);
  }
  const char* kText =
      R"({"type":"text","analyzer":"icu_text","fields":{"keyword":{"type":"keyword","ignore_above":8191}}})";
  const char* kKeyword = R"({"type":"keyword","ignore_above":8191})";
  std::string k = kKeyword, t = kText;
  std::string mapping = R"({"properties":{
    "_fulltext":{"properties":{"text":)" +
                        t + R"(,"string":)" + k + R"(}},
    "_objecttype":)" + k +
                        R"(,"_mask":)" + k + R"(,"_acl":)" + k + R"(,
    "_system_object_id":{"type":"long"},"_global_object_id":)" +
                        k + R"(,"_uuid":)" + k + R"(,
    "_pool":)" + k + R"(,
    "object":{"properties":{
      "title":)" + t + R"(,
      "summary":{"type":"text","analyzer":"icu_text"},
      "tags":)" + k + R"(,"place":)" +
                        k + R"(,
      "created":{"type":"date"},"pages":{"type":"integer"},"price":{"type":"double"},
      "_nested:object__authors":{"type":"nested","include_in_root":true,"properties":{
        "name":)" + t + R"(,"role":)" +
                        k + R"(,"year":{"type":"integer"}}}}}}})";
  return R"({"settings":)" + settings + R"(,"mappings":)" + mapping + "}";
}

inline void AppendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Generates object documents by number; the same number gives the same
// document (a version changes its text).
class ObjectDocs {
 public:
  ObjectDocs()
      : words_(Vocabulary(20000, 1)),
        tags_(Vocabulary(500, 2)),
        places_(Vocabulary(5000, 3)),
        pools_(Vocabulary(200, 4)),
        zWords_(words_.size()),
        zTags_(tags_.size()),
        zPlaces_(places_.size()),
        zPools_(pools_.size()),
        zTypes_(12),
        zGroups_(kGroups) {}

  const std::string& Word(std::mt19937_64& rng) const { return words_[zWords_(rng)]; }
  const std::string& Tag(size_t i) const { return tags_[i]; }
  const std::string& Pool(size_t i) const { return pools_[i]; }
  static std::string Group(size_t g) { return "g:" + std::to_string(g); }
  static std::string User(size_t u) { return "u:" + std::to_string(u); }
  static std::string Mask(size_t m) { return "mask_" + std::to_string(m); }
  static std::string Type(size_t t) { return "ot_" + std::to_string(t); }

  // One document's _source.
  std::string Source(uint64_t n, uint64_t version = 0) const {
    std::mt19937_64 rng(n * 0x9E3779B97F4A7C15ull + version);
    auto words = [&](int count) {
      std::string s;
      for (int i = 0; i < count; ++i) {
        if (i) s += ' ';
        s += Word(rng);
      }
      return s;
    };
    std::string title = words(2 + static_cast<int>(rng() % 5));
    std::string summary = words(15 + static_cast<int>(rng() % 50));
    std::vector<std::string> tags;
    for (int i = 0, c = 1 + static_cast<int>(rng() % 3); i < c; ++i)
      tags.push_back(tags_[zTags_(rng)]);
    std::string place = places_[zPlaces_(rng)];
    std::string pool = pools_[zPools_(rng)];
    std::string type = Type(zTypes_(rng));
    std::vector<std::string> authors;
    std::vector<std::string> roles;
    for (int i = 0, c = static_cast<int>(rng() % 4); i < c; ++i) {
      authors.push_back(words(2));
      roles.push_back("role_" + std::to_string(rng() % 12));
    }
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%016llx-%08llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng() & 0xffffffff));
    std::string o;
    o.reserve(1400);
    o += R"({"_system_object_id":)" + std::to_string(n) + R"(,"_global_object_id":")" +
         std::to_string(n) + R"(@vyro","_uuid":")" + uuid + R"(","_objecttype":")" + type +
         R"(","_pool":)";
    AppendJsonString(o, pool);
    o += R"(,"_mask":")" + Mask(rng() % kMasks) + R"(","_acl":[)";
    for (int i = 0, c = 1 + static_cast<int>(rng() % 3); i < c; ++i)
      o += "\"" + Group(zGroups_(rng)) + "\",";
    o += "\"" + User(rng() % kUsers) + "\"]";
    o += R"(,"object":{"title":)";
    AppendJsonString(o, title);
    o += R"(,"summary":)";
    AppendJsonString(o, summary);
    o += R"(,"tags":[)";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) o += ',';
      AppendJsonString(o, tags[i]);
    }
    o += R"(],"place":)";
    AppendJsonString(o, place);
    char date[40];
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:00Z",
                  1990 + static_cast<int>(rng() % 36), 1 + static_cast<int>(rng() % 12),
                  1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                  static_cast<int>(rng() % 60));
    o += R"(,"created":")" + std::string(date) + R"(","pages":)" + std::to_string(rng() % 2000) +
         R"(,"price":)" + std::to_string(static_cast<double>(rng() % 100000) / 100.0);
    o += R"(,"_nested:object__authors":[)";
    for (size_t i = 0; i < authors.size(); ++i) {
      if (i) o += ',';
      o += R"({"name":)";
      AppendJsonString(o, authors[i]);
      o += R"(,"role":")" + roles[i] + R"(","year":)" + std::to_string(1900 + rng() % 125) + "}";
    }
    o += "]}";
    // What the system gathers for full-text search: the texts and the
    // keyword values of the object.
    o += R"(,"_fulltext":{"text":[)";
    AppendJsonString(o, title);
    o += ',';
    AppendJsonString(o, summary);
    for (const auto& a : authors) {
      o += ',';
      AppendJsonString(o, a);
    }
    o += R"(],"string":[)";
    AppendJsonString(o, place);
    for (const auto& t : tags) {
      o += ',';
      AppendJsonString(o, t);
    }
    o += "]}}";
    return o;
  }

  // The filters the system puts in front of every object search: the
  // user's read principals (ten groups and the user) and the best mask.
  std::string ReadFilter(std::mt19937_64& rng) const {
    std::string p;
    for (int i = 0; i < 10; ++i) p += "\"" + Group(zGroups_(rng)) + "\",";
    p += "\"" + User(rng() % kUsers) + "\"";
    std::string m;
    for (int i = 0; i < kMasks - 2; ++i) m += std::string(i ? "," : "") + "\"" + Mask(i) + "\"";
    return R"({"terms":{"_acl":[)" + p + R"(]}},{"terms":{"_mask":[)" + m + "]}}";
  }

 private:
  std::vector<std::string> words_, tags_, places_, pools_;
  Zipf zWords_, zTags_, zPlaces_, zPools_, zTypes_, zGroups_;
};

// A _bulk body of index actions for documents from first on, until it
// holds about bytes; count is told how many it holds.
inline std::string BulkBody(const ObjectDocs& g, uint64_t first, size_t bytes, uint64_t& count,
                            uint64_t limit, uint64_t version = 0) {
  std::string body;
  body.reserve(bytes + 4096);
  count = 0;
  for (uint64_t n = first; n < limit && body.size() < bytes; ++n, ++count) {
    body += R"({"index":{"_id":")" + std::to_string(n) + "\"}}\n";
    body += g.Source(n, version);
    body += '\n';
  }
  return body;
}

}  // namespace searchdb_bench
