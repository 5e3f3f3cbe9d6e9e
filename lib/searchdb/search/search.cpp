#include "searchdb/search/search.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>

#include "base/cores.h"
#include "searchdb/base/json_util.h"
#include "searchdb/search/aggs.h"
#include "searchdb/search/highlight.h"
#include "searchdb/search/query.h"
#include "searchdb/search/values.h"
#include "searchdb/store/segment.h"

namespace searchdb::search {

namespace json = boost::json;
using catalog::Field;
using catalog::FieldType;

namespace {

// One sort value: a long, a double, or bytes (absent bytes: missing).
struct Key {
  enum Kind : uint8_t { kMissing, kLong, kDouble, kBytes } kind = kMissing;
  int64_t l = 0;
  double d = 0;
  std::string_view b;
  std::string owned;  // search_after bytes
};

double AsDouble(const Key& k) { return k.kind == Key::kLong ? static_cast<double>(k.l) : k.d; }

// The key of a stored number of a long or double field (doubles are kept
// as their order-preserving integer).
Key NumberKey(bool isLong, int64_t v) {
  Key k;
  if (isLong) {
    k.kind = Key::kLong;
    k.l = v;
  } else {
    k.kind = Key::kDouble;
    k.d = store::KeyDouble(v);
  }
  return k;
}

int CompareKeys(const Key& a, const Key& b, const SortSpec& s) {
  if (a.kind == Key::kMissing || b.kind == Key::kMissing) {
    if (a.kind == b.kind) return 0;
    int missingAfter = s.missingFirst ? -1 : 1;
    return a.kind == Key::kMissing ? missingAfter : -missingAfter;
  }
  int c = 0;
  if (a.kind == Key::kBytes || b.kind == Key::kBytes) {
    c = a.b.compare(b.b);
    c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else if (a.kind == Key::kLong && b.kind == Key::kLong) {
    c = a.l < b.l ? -1 : (a.l > b.l ? 1 : 0);
  } else {
    double x = AsDouble(a), y = AsDouble(b);
    c = x < y ? -1 : (x > y ? 1 : 0);
  }
  return s.descending ? -c : c;
}

enum class SortKind { kScore, kDoc, kShardDoc, kLong, kDouble, kBytes, kCollation, kAbsent };

struct ResolvedSort {
  SortKind kind = SortKind::kAbsent;
  std::string field;
};

base::Error SortShardError(const catalog::Index& index, std::string reason,
                           std::string type = "query_shard_exception") {
  base::Error e(400, std::move(type), std::move(reason));
  if (e.Type() == "query_shard_exception")
    e.With("index_uuid", index.Definition().uuid).With("index", index.Name());
  return e;
}

ResolvedSort Resolve(const catalog::Index& index, const SortSpec& s) {
  if (s.field == "_score") return {SortKind::kScore, ""};
  if (s.field == "_doc") return {SortKind::kDoc, ""};
  if (s.field == "_shard_doc") return {SortKind::kShardDoc, ""};
  const auto& mapping = index.GetMapping();
  const Field* f = mapping.Find(s.field);
  if (!f || f->type == FieldType::kObject || f->type == FieldType::kNested) {
    if (!f && s.unmappedType) return {SortKind::kAbsent, s.field};
    if (!f)
      throw SortShardError(index, "No mapping found for [" + s.field + "] in order to sort on");
    throw base::NotSupported("sorting on the object field [" + s.field + "]");
  }
  if (!s.nestedPath.empty()) {
    const Field* n = mapping.Find(s.nestedPath);
    if (!n || n->type != FieldType::kNested)
      throw SortShardError(
          index, "[nested] failed to find nested object under path [" + s.nestedPath + "]");
    if (!s.field.starts_with(s.nestedPath + "."))
      throw base::NotSupported("a nested sort whose path does not hold the field [" + s.field +
                               "]");
  }
  // A value of nested objects needs the nested context, unless the objects
  // are also indexed into the root.
  for (size_t dot = s.field.rfind('.'); dot != std::string::npos && dot > 0;
       dot = s.field.rfind('.', dot - 1)) {
    std::string parent = s.field.substr(0, dot);
    const Field* up = mapping.Find(parent);
    if (!up || up->type != FieldType::kNested) continue;
    if (parent == s.nestedPath) break;
    if (!up->includeInRoot)
      throw SortShardError(index,
                           "it is mandatory to set the [nested] context on the nested sort "
                           "field: [" +
                               s.field + "].");
  }
  switch (f->type) {
    case FieldType::kText:
      if (!f->fielddata)
        throw SortShardError(
            index,
            "Text fields are not optimised for operations that require per-document field data "
            "like aggregations and sorting, so these operations are disabled by default. Please "
            "use a keyword field instead. Alternatively, set fielddata=true on [" +
                f->path +
                "] in order to load field data by uninverting the inverted index. Note that this "
                "can use significant memory.",
            "illegal_argument_exception");
      return {SortKind::kBytes, f->path};
    case FieldType::kKeyword:
    case FieldType::kIcuCollationKeyword:
      if (!f->docValues)
        throw SortShardError(index,
                             "Can't load fielddata on [" + f->path +
                                 "] because fielddata is unsupported on fields of type [" +
                                 std::string(catalog::TypeName(f->type)) +
                                 "]. Use doc values instead.",
                             "illegal_argument_exception");
      return {f->type == FieldType::kKeyword ? SortKind::kBytes : SortKind::kCollation, f->path};
    default:
      break;
  }
  switch (NumericOf(*f)) {
    case Numeric::kLong:
      return {SortKind::kLong, f->path};
    case Numeric::kDouble:
      return {SortKind::kDouble, f->path};
    default:
      throw base::NotSupported("sorting on [" + std::string(catalog::TypeName(f->type)) +
                               "] fields");
  }
}

bool TakesMax(const SortSpec& s) { return s.mode.empty() ? s.descending : s.mode == "max"; }

// Where a missing value sorts: a sentinel for numbers, as a cluster
// reports it; absent bytes stay missing.
Key MissingKey(SortKind kind, const SortSpec& s) {
  Key k;
  bool high = s.missingFirst == s.descending;  // last ascending, first descending
  if (kind == SortKind::kLong || kind == SortKind::kDoc || kind == SortKind::kShardDoc) {
    k.kind = Key::kLong;
    k.l = high ? INT64_MAX : INT64_MIN;
  } else if (kind == SortKind::kDouble || kind == SortKind::kScore) {
    k.kind = Key::kDouble;
    k.d = high ? HUGE_VAL : -HUGE_VAL;
  }
  return k;
}

// f: the segment's field (null when it has none); nullopt for a document
// without a value.
std::optional<Key> PresentKey(const store::SearchIndex::Field* f, const ResolvedSort& r,
                              const SortSpec& s, uint32_t doc, size_t& cursor) {
  if (f) {
    bool max = TakesMax(s);
    if (r.kind == SortKind::kLong || r.kind == SortKind::kDouble) {
      if (auto i = store::PlaceOf(f->numbers.docs, doc, cursor)) {
        return NumberKey(r.kind == SortKind::kLong,
                         max ? f->numbers.Max(*i) : f->numbers.Min(*i));
      }
    } else if (auto i = store::PlaceOf(f->sortBytes.docs, doc, cursor)) {
      Key k;
      k.kind = Key::kBytes;
      k.b = f->sortBytes.Values()[max ? f->sortBytes.MaxOrd(*i) : f->sortBytes.minOrd[*i]];
      return k;
    }
  }
  return std::nullopt;
}

Key FieldKey(const store::SearchIndex::Field* f, const ResolvedSort& r, const SortSpec& s,
             uint32_t doc, size_t& cursor) {
  if (auto k = PresentKey(f, r, s, doc, cursor)) return *k;
  return MissingKey(r.kind, s);
}

// A collation key as Elasticsearch writes it in sort values: the key's bits,
// most significant first, in 15-bit code units (the last one padded with
// zeros), then one unit holding the key's length less the bytes that the
// data units before the last one hold. The units stay below U+8000, so they
// are never surrogates, and the text is their UTF-8. The key is written with
// the zero byte that ends an ICU sort key (no other byte of one is zero),
// which the stored keys leave out.
std::string CollationText(std::string_view stored) {
  std::string out;
  std::string key(stored);
  if (key.empty() || key.back() != '\0') key.push_back('\0');
  auto put = [&](uint32_t u) {  // UTF-8 of one unit
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  };
  const size_t bits = key.size() * 8;
  const size_t units = (bits + 14) / 15;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = 0;
    for (size_t b = i * 15; b < i * 15 + 15; ++b) {
      u <<= 1;
      if (b < bits) u |= (static_cast<uint8_t>(key[b / 8]) >> (7 - b % 8)) & 1;
    }
    put(u);
  }
  put(static_cast<uint32_t>(key.size() - ((units - 1) * 15 + 7) / 8));
  return out;
}

// The key back from that text; none for a text of another form.
std::optional<std::string> CollationKey(std::string_view text) {
  std::vector<uint32_t> units;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    uint32_t u = 0;
    size_t n = 0;
    if (c < 0x80) {
      u = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      u = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      u = c & 0x0F, n = 3;
    } else {
      return std::nullopt;
    }
    if (i + n > text.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<uint8_t>(text[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      u = (u << 6) | (d & 0x3F);
    }
    if (u >= 0x8000) return std::nullopt;
    units.push_back(u);
    i += n;
  }
  if (units.size() < 2) return std::string();
  const size_t data = units.size() - 1;
  const size_t size = ((data - 1) * 15 + 7) / 8 + units.back();
  if (size * 8 > data * 15) return std::nullopt;
  std::string key(size, '\0');
  for (size_t b = 0; b < size * 8; ++b)
    if ((units[b / 15] >> (14 - b % 15)) & 1) key[b / 8] |= static_cast<char>(0x80 >> (b % 8));
  if (!key.empty() && key.back() == '\0') key.pop_back();
  return key;
}

json::value KeyJson(const Key& k, SortKind kind) {
  switch (k.kind) {
    case Key::kMissing:
      return nullptr;
    case Key::kLong:
      return k.l;
    case Key::kDouble:
      if (std::isinf(k.d)) return json::string(k.d > 0 ? "Infinity" : "-Infinity");
      return k.d;
    case Key::kBytes:
      if (kind == SortKind::kCollation) return json::string(CollationText(k.b));
      return json::string(k.b);
  }
  return nullptr;
}

// A search_after value as the sort's key; throws 400 for a value of the
// wrong form.
Key AfterKey(const json::value& v, SortKind kind, const SortSpec& s) {
  Key k;
  auto bad = [&] {
    return base::BadRequest("Failed to parse search_after value for field [" + s.field + "]: [" +
                            base::ScalarText(v) + "]");
  };
  switch (kind) {
    case SortKind::kLong:
    case SortKind::kDoc:
    case SortKind::kShardDoc: {
      k.kind = Key::kLong;
      if (v.is_int64()) {
        k.l = v.get_int64();
      } else if (v.is_uint64()) {
        k.l =
            v.get_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.get_uint64());
      } else {
        double d = 0;
        if (v.is_double()) {
          d = v.get_double();
        } else if (v.is_string()) {
          std::string t(v.get_string());
          char* end = nullptr;
          d = std::strtod(t.c_str(), &end);
          if (t.empty() || *end) throw bad();
          if (auto exact = base::GetInt(json::object{{"v", v}}, "v", "search_after")) {
            k.l = *exact;
            return k;
          }
        } else {
          throw bad();
        }
        // A long sent through a double (9.223372036854776e18) is the
        // sentinel it stood for.
        if (d >= 9.2233720368547758e18)
          k.l = INT64_MAX;
        else if (d <= -9.2233720368547758e18)
          k.l = INT64_MIN;
        else
          k.l = static_cast<int64_t>(d);
      }
      return k;
    }
    case SortKind::kDouble:
    case SortKind::kScore:
      k.kind = Key::kDouble;
      if (v.is_number()) {
        k.d = v.to_number<double>();
      } else if (v.is_string()) {
        std::string t(v.get_string());
        if (t == "Infinity")
          k.d = HUGE_VAL;
        else if (t == "-Infinity")
          k.d = -HUGE_VAL;
        else {
          char* end = nullptr;
          k.d = std::strtod(t.c_str(), &end);
          if (t.empty() || *end) throw bad();
        }
      } else {
        throw bad();
      }
      return k;
    case SortKind::kBytes:
    case SortKind::kCollation:
    case SortKind::kAbsent:
      if (v.is_null()) return k;
      k.kind = Key::kBytes;
      if (kind == SortKind::kCollation) {
        if (!v.is_string()) throw bad();
        auto raw = CollationKey(v.get_string());
        if (!raw) throw bad();
        k.owned = *raw;
      } else {
        k.owned = v.is_string() ? std::string(v.get_string()) : base::ScalarText(v);
      }
      return k;
  }
  return k;
}

struct Candidate {
  size_t target;
  size_t segment;
  uint32_t doc;
  float score;
  std::vector<Key> keys;
};

// Each root document's sort value over its nested objects of the sort's
// path (those filter matches): the smallest or largest of their values.
std::unordered_map<uint32_t, Key> NestedKeys(Context& c, const store::SearchIndex::Field* f,
                                             const ResolvedSort& r, const SortSpec& s,
                                             const Query* filter) {
  std::unordered_map<uint32_t, Key> out;
  Roaring children = c.index.Level(s.nestedPath);
  if (filter) children &= filter->Match(c, s.nestedPath);
  const Roaring& roots = c.index.Level("");
  SortSpec ascending = s;
  ascending.descending = false;
  bool max = TakesMax(s);
  size_t cursor = 0;
  for (uint32_t x : children) {
    std::optional<Key> k = PresentKey(f, r, s, x, cursor);
    if (!k) continue;
    uint32_t holder = 0;
    if (!roots.select(static_cast<uint32_t>(roots.rank(x)), &holder)) continue;
    auto [it, fresh] = out.try_emplace(holder, *k);
    if (fresh) continue;
    int cmp = CompareKeys(*k, it->second, ascending);
    if (max ? cmp > 0 : cmp < 0) it->second = *k;
  }
  return out;
}

// The nested objects of a path in a document's source, in the order they
// were indexed (arrays flattened, objects only).
void NestedObjects(const json::value& v, std::string_view path,
                   std::vector<const json::object*>& out) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) NestedObjects(e, path, out);
    return;
  }
  if (!v.is_object()) return;
  if (path.empty()) {
    out.push_back(&v.get_object());
    return;
  }
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    if (path == k)
      NestedObjects(kv.value(), "", out);
    else if (path.size() > k.size() && path.starts_with(k) && path[k.size()] == '.')
      NestedObjects(kv.value(), path.substr(k.size() + 1), out);
  }
}

// What the named queries and inner hits of a search add to its hits,
// evaluated once per segment that holds a hit.
class HitExtras {
 public:
  HitExtras(const std::vector<Target>& targets, const std::vector<CompiledQuery>& compiled)
      : targets_(targets), compiled_(compiled) {}

  std::vector<std::string> Matched(size_t t, size_t segment, uint32_t doc) {
    std::vector<std::string> out;
    const auto& named = compiled_[t].named;
    if (named.empty()) return out;
    auto& per = matched_[{t, segment}];
    if (per.empty()) {
      Context c{Index(t, segment), StatsOf(t)};
      for (const auto& n : named) per.push_back(n.query->Match(c, ""));
    }
    for (size_t i = 0; i < named.size(); ++i)
      if (per[i].contains(doc) && std::find(out.begin(), out.end(), named[i].name) == out.end())
        out.push_back(named[i].name);
    return out;
  }

  json::object InnerHits(size_t t, size_t segment, uint32_t doc, const std::string& id,
                         const json::value& source) {
    json::object out;
    const store::SearchIndex& index = Index(t, segment);
    const Roaring& roots = index.Level("");
    // The hit's nested documents lie between the root document before it
    // and itself.
    uint64_t rank = roots.rank(doc);
    uint32_t before = 0;
    bool first = rank < 2 || !roots.select(static_cast<uint32_t>(rank - 2), &before);
    const auto& requests = compiled_[t].innerHits;
    for (size_t r = 0; r < requests.size(); ++r) {
      const InnerHitsRequest& req = requests[r];
      auto& scored = inner_[{t, segment, r}];
      if (!scored) {
        Context c{index, StatsOf(t)};
        Scored s = req.query->Score(c, req.path);
        scored = std::make_shared<std::vector<std::pair<uint32_t, float>>>();
        const Roaring& level = index.Level(req.path);
        size_t k = 0;
        for (uint32_t x : s.docs) {
          float score = s.scores[k++];
          if (level.contains(x)) scored->push_back({x, score});
        }
      }
      const Roaring& level = index.Level(req.path);
      uint64_t levelBefore = first ? 0 : level.rank(before);
      auto lo = std::lower_bound(scored->begin(), scored->end(),
                                 std::make_pair(first ? 0u : before + 1, -HUGE_VALF));
      auto hi = std::lower_bound(lo, scored->end(), std::make_pair(doc, -HUGE_VALF));
      std::vector<std::pair<uint32_t, float>> mine(lo, hi);
      std::stable_sort(mine.begin(), mine.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      std::vector<const json::object*> objects;
      if (req.source) NestedObjects(source, req.path, objects);
      json::array hits;
      float maxScore = -HUGE_VALF;
      for (const auto& [x, score] : mine) maxScore = std::max(maxScore, score);
      for (size_t i = static_cast<size_t>(req.from);
           i < mine.size() && i < static_cast<size_t>(req.from + req.size); ++i) {
        auto offset = static_cast<int64_t>(level.rank(mine[i].first) - 1 - levelBefore);
        json::object h;
        h["_index"] = targets_[t].index->Name();
        h["_type"] = "_doc";
        h["_id"] = id;
        h["_nested"] = json::object{{"field", req.path}, {"offset", offset}};
        h["_score"] = mine[i].second;
        if (req.source && offset < static_cast<int64_t>(objects.size()))
          h["_source"] = *objects[static_cast<size_t>(offset)];
        json::array names;
        for (size_t n = 0; n < req.named.size(); ++n)
          if (NamedMatches(t, segment, r, n).contains(mine[i].first) &&
              std::find(names.begin(), names.end(), json::value(req.named[n].name)) == names.end())
            names.emplace_back(req.named[n].name);
        if (!names.empty()) h["matched_queries"] = std::move(names);
        hits.push_back(std::move(h));
      }
      json::object total{{"value", mine.size()}, {"relation", "eq"}};
      json::value max = mine.empty() ? json::value(nullptr) : json::value(maxScore);
      out[req.name] = json::object{
          {"hits", json::object{{"total", std::move(total)}, {"max_score", max}, {"hits", hits}}}};
    }
    return out;
  }

 private:
  // The documents of the inner hits' path that their named query n matches.
  const Roaring& NamedMatches(size_t t, size_t segment, size_t request, size_t n) {
    auto& per = innerNamed_[{t, segment, request}];
    if (per.empty()) {
      const InnerHitsRequest& req = compiled_[t].innerHits[request];
      Context c{Index(t, segment), StatsOf(t)};
      for (const auto& named : req.named) per.push_back(named.query->Match(c, req.path));
    }
    return per[n];
  }

  const store::SearchIndex& Index(size_t t, size_t segment) const {
    return (*targets_[t].snapshot)[segment].segment->Search();
  }
  Stats& StatsOf(size_t t) {
    auto& s = stats_[t];
    if (!s) {
      std::vector<const store::SearchIndex*> segs;
      for (const auto& v : *targets_[t].snapshot) segs.push_back(&v.segment->Search());
      s = std::make_unique<Stats>(std::move(segs));
    }
    return *s;
  }

  const std::vector<Target>& targets_;
  const std::vector<CompiledQuery>& compiled_;
  std::map<size_t, std::unique_ptr<Stats>> stats_;
  std::map<std::pair<size_t, size_t>, std::vector<Roaring>> matched_;
  std::map<std::tuple<size_t, size_t, size_t>,
           std::shared_ptr<std::vector<std::pair<uint32_t, float>>>>
      inner_;
  std::map<std::tuple<size_t, size_t, size_t>, std::vector<Roaring>> innerNamed_;
};

// The field whose points a search may walk in the order of its first sort
// value (see Walk), or none: the first sort is on a number of the root
// documents, the page is a small part of the matches, and the matches are
// a fair part of the documents the walk passes over.
const store::SearchIndex::Field* WalkField(
    const SearchRequest& req, const std::vector<ResolvedSort>& kinds,
    const std::vector<const store::SearchIndex::Field*>& fields, size_t keep, uint64_t matches) {
  if (req.sort.empty() || keep == 0 || !req.sort[0].nestedPath.empty()) return nullptr;
  if (kinds[0].kind != SortKind::kLong && kinds[0].kind != SortKind::kDouble) return nullptr;
  const store::SearchIndex::Field* f = fields[0];
  if (f == nullptr || f->exists == nullptr || f->numbers.keys.empty()) return nullptr;
  // The walk meets the documents with values; the others are found as
  // the matches outside exists.
  if (f->exists->cardinality() != f->numbers.docs.size()) return nullptr;
  const uint64_t points = f->numbers.keyDocs.size();
  if (matches <= 2 * uint64_t{keep} || uint64_t{keep} * points >= matches * matches) return nullptr;
  return f;
}

// Gives take the documents of matches that hold a value of f, in the order
// of the first sort s (each at the value it sorts by, once), from the first
// value that is not before search_after's (after, when given), until page
// holds keep candidates and the values have gone past its worst one's.
// Documents of one value come in document order; the candidates' other
// sort values decide among them.
template <class Take>
void Walk(const store::SearchIndex::Field& f, const SortSpec& s, SortKind kind,
          const std::vector<Key>& after, const std::vector<Candidate>& page, size_t keep,
          const Roaring& matches, Take&& take) {
  const store::SearchIndex::Numbers& numbers = f.numbers;
  const size_t count = numbers.keys.size();
  // The place in keys of the p-th value in the sort's order.
  auto place = [&](size_t p) { return s.descending ? count - 1 - p : p; };
  auto keyAt = [&](size_t p) {
    return NumberKey(kind == SortKind::kLong, numbers.keys[place(p)]);
  };
  size_t p = 0;
  if (!after.empty()) {
    size_t hi = count;
    while (p < hi) {
      const size_t mid = p + (hi - p) / 2;
      if (CompareKeys(keyAt(mid), after[0], s) < 0)
        p = mid + 1;
      else
        hi = mid;
    }
  }
  const bool max = TakesMax(s);
  // A document with several values (or one value twice) has several
  // points; it is taken at the first point of the value it sorts by.
  const bool several = !numbers.maxAt.empty();
  Roaring taken;
  for (; p < count; ++p) {
    if (page.size() == keep && CompareKeys(keyAt(p), page.front().keys[0], s) > 0) return;
    const size_t k = place(p);
    for (size_t j = numbers.Point(k), e = numbers.Point(k + 1); j < e; ++j) {
      const uint32_t d = numbers.keyDocs[j];
      if (!matches.contains(d) || taken.contains(d)) continue;
      if (several) {
        size_t cursor = 0;
        const std::optional<size_t> i = store::PlaceOf(numbers.docs, d, cursor);
        if (!i || (max ? numbers.Max(*i) : numbers.Min(*i)) != numbers.keys[k]) continue;
      }
      taken.add(d);
      take(d);
    }
  }
}

// The searches running in this process now.
std::atomic<size_t> running{0};

// The threads an aggregation of this search may count segments on: the
// cores the process may use, shared among the searches running, so that
// concurrent searches do not crowd the cores with more threads than they
// have.
size_t AggThreads() {
  size_t now = std::max<size_t>(running.load(), 1);
  return std::max<size_t>(1, static_cast<size_t>(::base::UsableCores()) / now);
}

// The values of a numeric field that doc holds, ascending, as the answer
// gives them; none when the index does not map the field or doc holds no
// value. Throws base::Error 400 for fields of other kinds.
std::optional<json::array> DocValues(const catalog::Index& target, const store::SearchIndex& index,
                                     const std::string& name, uint32_t doc) {
  const Field* mapped = target.GetMapping().Find(name);
  if (mapped == nullptr) return std::nullopt;
  const Numeric numeric = NumericOf(*mapped);
  if (numeric == Numeric::kNone || mapped->type == FieldType::kDate ||
      mapped->type == FieldType::kBoolean)
    throw base::NotSupported("[docvalue_fields] on a field of type [" +
                             std::string(catalog::TypeName(mapped->type)) + "]");
  const store::SearchIndex::Field* f = index.Find(name);
  if (f == nullptr) return std::nullopt;
  json::array out;
  auto put = [&](int64_t key) {
    if (numeric == Numeric::kLong)
      out.emplace_back(key);
    else
      out.emplace_back(store::KeyDouble(key));
  };
  if (f->numbers.maxAt.empty()) {
    size_t cursor = 0;
    if (auto i = store::PlaceOf(f->numbers.docs, doc, cursor)) put(f->numbers.Min(*i));
  } else {
    const store::DocOrds& ords = index.NumberOrds(*f);
    ords.ForEach(doc, [&](uint32_t o) { put(ords.keys[o]); });
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Result Run(const std::vector<Target>& targets, const SearchRequest& req) {
  ++running;
  struct Done {
    ~Done() { --running; }
  } done;
  Result out;
  bool byScore = req.sort.empty();
  bool needScores = byScore;
  for (const auto& s : req.sort)
    if (s.field == "_score") needScores = true;
  // The best from + size candidates, kept as a heap with the worst on top.
  std::vector<Candidate> all;
  std::vector<std::vector<ResolvedSort>> kinds(targets.size());
  float maxScore = -HUGE_VALF;
  bool anyScore = false;
  auto less = [&](const Candidate& a, const Candidate& b) {
    if (byScore) {
      if (a.score != b.score) return a.score > b.score;
    } else {
      for (size_t i = 0; i < req.sort.size(); ++i) {
        int c = CompareKeys(a.keys[i], b.keys[i], req.sort[i]);
        if (c != 0) return c < 0;
      }
    }
    if (a.target != b.target) return a.target < b.target;
    if (a.segment != b.segment) return a.segment < b.segment;
    return a.doc < b.doc;
  };
  const size_t keep = static_cast<size_t>(std::max<int64_t>(req.from, 0)) +
                      static_cast<size_t>(std::max<int64_t>(req.size, 0));
  Candidate cand;
  uint64_t heapChanges = 0;
  std::vector<SegmentDocs> matched;
  std::vector<HighlightTerms> highlightTerms(targets.size());
  std::vector<CompiledQuery> compiled(targets.size());
  // Per target, per sort: the filter of a nested sort.
  std::vector<std::vector<QueryPtr>> sortFilters(targets.size());
  QueryLimits limits;
  limits.maxTermsCount = req.maxTermsCount;
  for (size_t t = 0; t < targets.size(); ++t) {
    const Target& target = targets[t];
    QueryPtr q;
    std::vector<Key> after;
    try {
      try {
        compiled[t] = CompileSearch(req.query, *target.index, limits);
        q = compiled[t].query;
        sortFilters[t].resize(req.sort.size());
        for (size_t i = 0; i < req.sort.size(); ++i)
          if (req.sort[i].nestedFilter)
            sortFilters[t][i] = Compile(req.sort[i].nestedFilter, *target.index, limits);
      } catch (const base::Error& e) {
        if (!IsShardError(e) || e.Type() == "query_shard_exception") throw;
        // A query the mapping refuses, as a cluster reports it.
        base::Error wrapped(400, "query_shard_exception", "failed to create query: " + e.Reason());
        wrapped.With("index_uuid", target.index->Definition().uuid)
            .With("index", target.index->Name());
        wrapped.CausedBy(e);
        throw wrapped;
      }
      int64_t window =
          base::GetInt(*target.index->Definition().settings, "index.max_inner_result_window",
                       "index.max_inner_result_window")
              .value_or(100);
      for (const auto& r : compiled[t].innerHits)
        if (int64_t wanted = r.from > INT64_MAX - r.size ? INT64_MAX : r.from + r.size;
            wanted > window)
          throw base::BadRequest(
              "Inner result window is too large, the inner hit definition's [" +
              (r.nameGiven ? r.name : "null") + "]'s from + size must be less than or equal to: [" +
              std::to_string(window) + "] but was [" + std::to_string(wanted) +
              "]. This limit can be set by changing the [index.max_inner_result_window] index "
              "level setting.");
      if (req.highlight) q->Highlight(highlightTerms[t]);
      for (const auto& s : req.sort) kinds[t].push_back(Resolve(*target.index, s));
      if (req.searchAfter)
        for (size_t i = 0; i < req.sort.size(); ++i)
          after.push_back(AfterKey((*req.searchAfter)[i], kinds[t][i].kind, req.sort[i]));
      for (auto& k : after)
        if (!k.owned.empty() || k.kind == Key::kBytes) k.b = k.owned;
    } catch (const base::Error& e) {
      if (!IsShardError(e)) throw;
      out.failures.push_back({t, e});
      continue;
    }
    std::vector<const store::SearchIndex*> segs;
    for (const auto& v : *target.snapshot) segs.push_back(&v.segment->Search());
    Stats stats(segs);
    uint32_t docBase = 0;
    try {
      for (size_t si = 0; si < target.snapshot->size(); ++si) {
        const auto& view = (*target.snapshot)[si];
        const store::SearchIndex& index = view.segment->Search();
        Context c{index, stats};
        Roaring live = index.Level("");
        roaring_uint32_iterator_t* it = roaring_create_iterator(view.deleted.get());
        while (it->has_value) {
          live.remove(index.RootDoc(it->current_value));
          roaring_advance_uint32_iterator(it);
        }
        roaring_free_uint32_iterator(it);
        std::vector<std::pair<uint32_t, float>> docs;
        Roaring m;  // the live matches, when not scored
        std::vector<const store::SearchIndex::Field*> sortFields;
        for (const auto& r : kinds[t])
          sortFields.push_back(
              r.kind == SortKind::kAbsent || r.field.empty() ? nullptr : index.Find(r.field));
        // A query whose every match scores the same, by score: ties go by
        // document, so only the first documents can still enter the page.
        bool constant = false;
        float constantScore = 0;
        if (byScore)
          if (auto k = q->ConstantScore()) constant = true, constantScore = *k;
        bool scored = needScores && !constant;
        // Under a sort whose first value is a number, the matches can be
        // visited in the order of that value, through the field's points,
        // from search_after's value on: only the documents of the page and
        // its ties are looked at, not every match. The documents without a
        // value are visited one by one, as usual.
        const store::SearchIndex::Field* walked = nullptr;
        if (scored) {
          Scored s = q->Score(c, "");
          size_t k = 0;
          for (uint32_t d : s.docs) {
            float score = s.scores[k++];
            if (live.contains(d)) docs.push_back({d, score});
          }
          out.total += docs.size();
        } else {
          m = q->Match(c, "") & live;
          uint64_t n = m.cardinality();
          out.total += n;
          if (constant && n > 0) {
            maxScore = std::max(maxScore, constantScore);
            anyScore = true;
          }
          walked = WalkField(req, kinds[t], sortFields, keep, n);
          if (walked) {
            // The matches without a value of the field.
            for (uint32_t d : m - *walked->exists) docs.push_back({d, constantScore});
          } else {
            size_t wanted = constant ? std::min<uint64_t>(n, keep - std::min(keep, all.size())) : n;
            docs.reserve(wanted);
            for (auto it = m.begin(); docs.size() < wanted; ++it)
              docs.push_back({*it, constantScore});
          }
        }
        std::vector<size_t> cursors(req.sort.size(), 0);
        // Nested sorts: each root document's value over its nested objects.
        std::vector<std::unordered_map<uint32_t, Key>> nestedKeys(req.sort.size());
        for (size_t i = 0; i < req.sort.size(); ++i)
          if (!req.sort[i].nestedPath.empty() && sortFields[i])
            nestedKeys[i] =
                NestedKeys(c, sortFields[i], kinds[t][i], req.sort[i], sortFilters[t][i].get());
        // Once the page is full, a document whose first sort value is worse
        // than that of the worst one kept cannot enter. For bytes this is
        // told by the value's place among the segment's values: below
        // (descending) or beyond (ascending) the place of the worst one's.
        const store::SearchIndex::Field* firstBytes = nullptr;
        if (!kinds[t].empty() && req.sort[0].nestedPath.empty() &&
            (kinds[t][0].kind == SortKind::kBytes || kinds[t][0].kind == SortKind::kCollation))
          firstBytes = sortFields[0];
        const bool firstMax = !req.sort.empty() && TakesMax(req.sort[0]);
        const bool firstDescending = !req.sort.empty() && req.sort[0].descending;
        uint64_t boundFor = UINT64_MAX;  // the heap change the bound was taken at
        std::optional<size_t> bound;     // none: no document is passed over
        // Likewise a document whose first value comes before search_after's
        // cannot follow it: the place of that value among the segment's
        // values bounds the ordinals from the other side.
        std::optional<size_t> afterBound;
        if (firstBytes && !after.empty() && after[0].kind == Key::kBytes) {
          const auto& values = firstBytes->sortBytes.Values();
          auto at = firstDescending ? std::upper_bound(values.begin(), values.end(), after[0].b)
                                    : std::lower_bound(values.begin(), values.end(), after[0].b);
          afterBound = static_cast<size_t>(at - values.begin());
        }
        // Takes d into the page when it belongs there. fresh: d comes out
        // of document order (the walk), so the document lists are searched
        // from their start.
        auto consider = [&](uint32_t d, float score, bool fresh) {
          if (needScores) {
            maxScore = std::max(maxScore, score);
            anyScore = true;
          }
          if (afterBound) {
            if (auto i = store::PlaceOf(firstBytes->sortBytes.docs, d, cursors[0])) {
              size_t ord =
                  firstMax ? firstBytes->sortBytes.MaxOrd(*i) : firstBytes->sortBytes.minOrd[*i];
              if (firstDescending ? ord >= *afterBound : ord < *afterBound) return;
            }
          }
          if (firstBytes && all.size() == keep && keep > 0) {
            if (boundFor != heapChanges) {
              boundFor = heapChanges;
              bound.reset();
              const Key& worst = all.front().keys[0];
              if (worst.kind == Key::kBytes) {
                const auto& values = firstBytes->sortBytes.Values();
                auto at = firstDescending ? std::lower_bound(values.begin(), values.end(), worst.b)
                                          : std::upper_bound(values.begin(), values.end(), worst.b);
                bound = static_cast<size_t>(at - values.begin());
              }
            }
            if (bound) {
              if (auto i = store::PlaceOf(firstBytes->sortBytes.docs, d, cursors[0])) {
                size_t ord =
                    firstMax ? firstBytes->sortBytes.MaxOrd(*i) : firstBytes->sortBytes.minOrd[*i];
                if (firstDescending ? ord < *bound : ord >= *bound) return;
              }
            }
          }
          cand.target = t;
          cand.segment = si;
          cand.doc = d;
          cand.score = score;
          cand.keys.resize(req.sort.size());
          if (fresh) std::fill(cursors.begin(), cursors.end(), 0);
          for (size_t i = 0; i < req.sort.size(); ++i) {
            const auto& r = kinds[t][i];
            Key k;
            if (r.kind == SortKind::kScore) {
              k.kind = Key::kDouble;
              k.d = score;
            } else if (r.kind == SortKind::kDoc) {
              k.kind = Key::kLong;
              k.l = docBase + d;
            } else if (r.kind == SortKind::kShardDoc) {
              k.kind = Key::kLong;
              k.l = (static_cast<int64_t>(t) << 40) + docBase + d;
            } else if (!req.sort[i].nestedPath.empty()) {
              auto it = nestedKeys[i].find(d);
              k = it != nestedKeys[i].end() ? it->second : MissingKey(r.kind, req.sort[i]);
            } else {
              k = FieldKey(sortFields[i], r, req.sort[i], d, cursors[i]);
            }
            // The first value alone may tell that d comes at or before
            // search_after's, or after the worst of a full page: the
            // others are then not looked up.
            if (i == 0 && !after.empty() && CompareKeys(k, after[0], req.sort[0]) < 0) return;
            if (i == 0 && keep > 0 && all.size() == keep &&
                CompareKeys(k, all.front().keys[0], req.sort[0]) > 0)
              return;
            cand.keys[i] = std::move(k);
          }
          if (!after.empty()) {
            int c2 = 0;
            for (size_t i = 0; i < after.size() && c2 == 0; ++i)
              c2 = CompareKeys(cand.keys[i], after[i], req.sort[i]);
            if (c2 <= 0) return;
          }
          if (keep == 0) return;
          if (all.size() < keep) {
            all.push_back(cand);
            std::push_heap(all.begin(), all.end(), less);
            ++heapChanges;
          } else if (less(cand, all.front())) {
            std::pop_heap(all.begin(), all.end(), less);
            std::swap(all.back(), cand);
            std::push_heap(all.begin(), all.end(), less);
            ++heapChanges;
          }
        };
        if (keep > 0 || needScores)
          for (const auto& [d, score] : docs) consider(d, score, false);
        if (walked)
          Walk(*walked, req.sort[0], kinds[t][0].kind, after, all, keep, m,
               [&](uint32_t d) { consider(d, constantScore, true); });
        if (req.aggs) {
          Roaring hitDocs;
          if (scored) {
            std::vector<uint32_t> ids;
            ids.reserve(docs.size());
            for (const auto& [d, _] : docs) ids.push_back(d);
            hitDocs.addMany(ids.size(), ids.data());
          } else {
            hitDocs = std::move(m);
          }
          matched.push_back({t, &index, std::move(hitDocs)});
        }
        docBase += index.DocCount();
      }
    } catch (const base::Error& e) {
      if (!IsShardError(e)) throw;
      out.failures.push_back({t, e});
      continue;
    }
  }
  auto from = static_cast<size_t>(std::max<int64_t>(req.from, 0));
  auto end = std::min(all.size(), from + static_cast<size_t>(std::max<int64_t>(req.size, 0)));
  if (from < end) {
    std::sort_heap(all.begin(), all.end(), less);
    HitExtras extras(targets, compiled);
    for (size_t i = from; i < end; ++i) {
      const Candidate& c = all[i];
      const auto& view = (*targets[c.target].snapshot)[c.segment];
      const store::SearchIndex& index = view.segment->Search();
      auto ord = static_cast<uint32_t>(index.Level("").rank(c.doc) - 1);
      Hit h;
      h.target = c.target;
      h.id = view.segment->Docs()[ord].id;
      const bool parse = req.highlight || !compiled[c.target].innerHits.empty();
      // Reading a source decompresses it: id-only answers skip it.
      if (req.source || parse) h.source = view.segment->Source(ord);
      if (byScore || needScores) h.score = c.score;
      for (size_t k = 0; k < c.keys.size(); ++k)
        h.sort.push_back(KeyJson(c.keys[k], kinds[c.target][k].kind));
      json::value src;
      if (parse) src = json::parse(h.source);
      if (!req.source) h.source.clear();
      if (req.highlight && src.is_object())
        h.highlight = Highlight(*req.highlight, *targets[c.target].index, highlightTerms[c.target],
                                src.get_object());
      h.matchedQueries = extras.Matched(c.target, c.segment, c.doc);
      if (!compiled[c.target].innerHits.empty())
        h.innerHits = extras.InnerHits(c.target, c.segment, c.doc, h.id, src);
      for (const std::string& name : req.docValueFields)
        if (auto values = DocValues(*targets[c.target].index, index, name, c.doc))
          h.docValues[name] = std::move(*values);
      out.hits.push_back(std::move(h));
    }
  }
  if (anyScore && needScores) out.maxScore = maxScore;
  if (req.aggs) out.aggregations = RunAggs(*req.aggs, targets, matched, AggThreads());
  return out;
}

}  // namespace searchdb::search
