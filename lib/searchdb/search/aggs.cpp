/*
 * Turns a JSON aggregation request into a tree of Agg and evaluates it over the documents a search
 * matched, giving a JSON result. ParseAggs does all checks that need no mapping; field types,
 * range bounds and the bucket limit are settled when RunAggs runs the tree. Eval handles one
 * aggregation at a time: each segment is counted on its own, perhaps on several threads, the
 * partial results are merged on the calling thread, and the buckets are then written out.
 * Sub-aggregations go through the same path again, with each segment's documents narrowed to those
 * of one bucket. Segments number their values independently, so ordinals are used only within a
 * segment and merging goes by key.
 */
#include "searchdb/search/aggs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/search/regexp.h"
#include "searchdb/search/values.h"
#include "searchdb/store/search_index.h"

namespace searchdb::search {

namespace json = boost::json;
using catalog::Field;
using catalog::FieldType;
using store::SearchIndex;

// The limit holds for one RunAggs call as a whole: buckets of all aggregations, nested ones
// included, add up against it. Exactly 65535 is still allowed.
constexpr int64_t kMaxBuckets = 65535;

// Bounds stay as raw JSON because the field's type, and with it the date format, is known only
// when the aggregation runs; Eval::Bound reads them then. An unset bound leaves that side open.
struct Range {
  std::optional<json::value> from, to;  // as given
  std::optional<std::string> key;
};

struct Agg {
  // kHistogram is not run: it is refused by the type of its field.
  enum Kind { kTerms, kRange, kStats, kHistogram } kind = kTerms;
  // Becomes the member name in the result and appears in error texts, so ParseOne sets it before
  // it calls a parser for the type.
  std::string name;
  // Empty means not given, which the parsers refuse.
  std::string field;
  // terms
  int64_t size = 10;
  // Negative means the request gave none, as CountOption lets no value below 1 through. The half
  // of size is rounded down: size 5 gives 5 + 2 + 10 = 17.
  int64_t shardSize = -1;  // -1: size * 1.5 + 10
  // Zero has a meaning of its own: keys that no matched document holds get buckets too.
  int64_t minDocCount = 1;
  bool byKey = false;  // else by count, then key ascending
  bool ascending = false;
  // At most one of include and includeValues is set, by whether the option was a string or an
  // array. An empty array is still set, and lets no key through.
  std::optional<Regexp> include;
  std::optional<std::vector<json::value>> includeValues;
  // range
  std::vector<Range> ranges;
  // Evaluated once per bucket of this aggregation; ParseOne leaves it empty for stats, which makes
  // no buckets.
  std::vector<Agg> subs;
};

struct AggRequest {
  std::vector<Agg> aggs;
};

namespace {

base::Error Parsing(std::string reason) {
  return base::Error(400, "parsing_exception", std::move(reason));
}

// Declared ahead because it and ParseOne call each other: an aggregation may hold a list of
// further ones.
std::vector<Agg> ParseList(const json::value& v);

// A terms option refused while the request is read: the failure to parse
// the option, caused by why.
base::Error TermsOptionError(std::string_view key, const base::Error& why) {
  base::Error e(400, "x_content_parse_exception",
                "[terms] failed to parse field [" + std::string(key) + "]");
  e.CausedBy(why);
  return e;
}

// A count option of a terms aggregation: an integer of at least least
// (0 or 1), named shown in the error.
int64_t CountOption(const json::object& o, const char* key, const char* shown, int64_t least,
                    const Agg& a) {
  auto n = base::GetInt(o, key, key);
  // The caller has found key in o already, so o.at(key) in the error text cannot fail.
  if (!n || *n < least)
    throw TermsOptionError(key,
                           base::BadRequest("[" + std::string(shown) + "] must be greater than " +
                                            (least ? "0" : "or equal to 0") + ". Found [" +
                                            base::ScalarText(o.at(key)) + "] in [" + a.name + "]"));
  return *n;
}

void ParseTerms(Agg& a, const json::object& o) {
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    const json::value& v = kv.value();
    if (k == "field") {
      a.field = base::ScalarText(v);
    } else if (k == "size") {
      a.size = CountOption(o, "size", "size", 1, a);
    } else if (k == "shard_size") {
      // Counts are exact here; the shard size only decides which buckets
      // below min_doc_count leave sum_other_doc_count, as it does with one
      // shard.
      a.shardSize = CountOption(o, "shard_size", "shardSize", 1, a);
    } else if (k == "min_doc_count") {
      a.minDocCount = CountOption(o, "min_doc_count", "minDocCount", 0, a);
    } else if (k == "order") {
      const json::object* ord = v.if_object();
      // The order may also come as an array, but only with one element, which is then read like
      // the plain object.
      if (!ord && v.is_array() && v.get_array().size() == 1) ord = v.get_array()[0].if_object();
      if (!ord || ord->size() != 1) throw Parsing("[order] must hold one key");
      std::string_view by = ord->begin()->key();
      std::string dir = base::ScalarText(ord->begin()->value());
      if (dir != "asc" && dir != "desc")
        throw Parsing("Unknown terms order direction [" + dir + "]");
      if (by == "_key" || by == "_term")
        a.byKey = true;
      else if (by != "_count")
        throw base::NotSupported("a terms order by [" + std::string(by) + "]");
      a.ascending = dir == "asc";
    } else if (k == "include") {
      if (v.is_string()) {
        try {
          // Compiled while the request is read, so a bad pattern is refused before any document is
          // counted, and the compiled form serves all segments.
          a.include = Regexp::Compile(v.get_string());
        } catch (const base::Error& e) {
          throw TermsOptionError("include", e);
        }
      } else if (v.is_array()) {
        a.includeValues.emplace(v.get_array().begin(), v.get_array().end());
      } else {
        throw base::NotSupported("an [include] partition");
      }
    } else {
      throw base::NotSupported("the terms option [" + std::string(k) + "]");
    }
  }
  // Checked after the loop, since the options may come in any order.
  if (a.field.empty()) throw base::NotSupported("a terms aggregation without [field]");
}

void ParseRange(Agg& a, const json::object& o) {
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k == "field") {
      a.field = base::ScalarText(kv.value());
    } else if (k == "ranges") {
      if (!kv.value().is_array()) throw Parsing("[ranges] must be an array");
      for (const auto& r : kv.value().get_array()) {
        if (!r.is_object()) throw Parsing("[ranges] entries must be objects");
        Range range;
        for (const auto& p : r.get_object()) {
          if (p.key() == "from") {
            // A null bound counts as not given, so that side of the range stays open.
            if (!p.value().is_null()) range.from = p.value();
          } else if (p.key() == "to") {
            if (!p.value().is_null()) range.to = p.value();
          } else if (p.key() == "key") {
            range.key = base::ScalarText(p.value());
          } else {
            throw Parsing("[range] unknown field [" + std::string(p.key()) + "]");
          }
        }
        a.ranges.push_back(std::move(range));
      }
    } else {
      throw base::NotSupported("the range option [" + std::string(k) + "]");
    }
  }
  if (a.field.empty()) throw base::NotSupported("a range aggregation without [field]");
  if (a.ranges.empty())
    throw base::BadRequest("No [ranges] specified for the [" + a.name + "] aggregation");
}

Agg ParseOne(const std::string& name, const json::value& v) {
  if (!v.is_object())
    throw Parsing("Expected [START_OBJECT] under [" + name + "], but got a value");
  Agg a;
  a.name = name;
  bool typed = false;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    // Sub-aggregations may stand before or after the type, so they do not count as one; typed
    // makes sure exactly one other key is present.
    if (k == "aggs" || k == "aggregations") {
      a.subs = ParseList(kv.value());
      continue;
    }
    if (typed)
      throw Parsing("Found two aggregation type definitions in [" + name + "]: [" + std::string(k) +
                    "]");
    typed = true;
    if (!kv.value().is_object())
      throw Parsing("Expected [START_OBJECT] under [" + std::string(k) + "]");
    const json::object& o = kv.value().get_object();
    if (k == "terms") {
      a.kind = Agg::kTerms;
      ParseTerms(a, o);
    } else if (k == "range") {
      a.kind = Agg::kRange;
      ParseRange(a, o);
    } else if (k == "stats") {
      a.kind = Agg::kStats;
      for (const auto& p : o) {
        if (p.key() != "field")
          throw base::NotSupported("the stats option [" + std::string(p.key()) + "]");
        a.field = base::ScalarText(p.value());
      }
      if (a.field.empty()) throw base::NotSupported("a stats aggregation without [field]");
    } else if (k == "histogram" && o.contains("field") && o.at("field").is_string()) {
      // Only the field is kept: the refusal in Eval::One depends on the type of the field, which
      // is not known here.
      a.kind = Agg::kHistogram;
      a.field = o.at("field").get_string();
    } else {
      throw base::NotSupported("the aggregation [" + std::string(k) + "]");
    }
  }
  if (!typed) throw Parsing("Missing definition for aggregation [" + name + "]");
  // This waits for the end of the loop because the nested list may follow the stats key. An empty
  // nested list passes.
  if (a.kind == Agg::kStats && !a.subs.empty())
    throw base::Error(400, "aggregation_initialization_exception",
                      "Aggregator [" + name + "] of type [stats] cannot accept sub-aggregations");
  return a;
}

std::vector<Agg> ParseList(const json::value& v) {
  if (!v.is_object()) throw Parsing("[aggs] must be an object");
  std::vector<Agg> out;
  for (const auto& kv : v.get_object()) out.push_back(ParseOne(std::string(kv.key()), kv.value()));
  return out;
}

// Java's Double.toString, which range bucket keys are written in.
std::string JavaDouble(double d) {
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Zero is handled apart because it falls below the plain notation range tested next; the sign of
  // negative zero is kept.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  double a = std::fabs(d);
  // Values from 0.001 up to, but not including, 10 million are written plainly, and whole ones
  // gain a fraction: 100 becomes 100.0, while 12.5 stays as it is.
  if (a >= 1e-3 && a < 1e7) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  // The exponent comes with a sign and at least two digits, and stoi removes the plus and the
  // leading zero: 15000000 is written 1.5e+07 and ends as 1.5E7, 0.00015 as 1.5E-4.
  int exp = std::stoi(s.substr(e + 1));
  if (mant.find('.') == std::string::npos) mant += ".0";
  return mant + "E" + std::to_string(exp);
}

// How a field's values are keyed. kBytes covers keyword fields and text fields with fielddata,
// whose keys are term bytes; the other mapped kinds use int64 keys, which for kDouble must go
// through store::KeyDouble to give the value. kUnmapped means that no target maps the field.
enum class Kind { kUnmapped, kBytes, kLong, kDouble, kDate, kBool };

// Calls fn(doc) for each of docs, ascending, read a block at a time.
template <class Fn>
void ForMatched(const Roaring& docs, Fn&& fn) {
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&docs.roaring, &it);
  uint32_t block[256];
  // The read returns how many ids it wrote, and 0 at the end, which stops the loop; the last block
  // may be partly filled.
  while (uint32_t n = roaring_read_uint32_iterator(&it, block, 256))
    for (uint32_t i = 0; i < n; ++i) fn(block[i]);
}

// Calls fn(i) for each segment i of docs: on up to threads threads when
// they matched many documents together, else in turn. fn must only write
// what belongs to its segment.
void ForSegments(const std::vector<SegmentDocs>& docs, size_t threads,
                 const std::function<void(size_t)>& fn) {
  uint64_t total = 0;
  for (const auto& s : docs) total += s.docs.cardinality();
  threads = std::min(threads, docs.size());
  // Starting threads is worth it only for much work: the matched documents of all segments
  // together must reach 100000, and there must be at least two segments and two threads.
  if (total < 100000 || threads < 2) {
    for (size_t i = 0; i < docs.size(); ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  // One slot per thread, so a failure can be stored without a lock. An exception must not leave a
  // jthread's function, as that would end the program.
  std::vector<std::exception_ptr> failed(threads);
  auto work = [&](size_t t) {
    try {
      // Segments are handed out one by one, so a thread that drew small ones goes on to take more.
      // A thread whose fn throws takes no further segment, while the others carry on.
      for (size_t i; (i = next.fetch_add(1)) < docs.size();) fn(i);
    } catch (...) {
      failed[t] = std::current_exception();
    }
  };
  {
    // The calling thread is one of them.
    std::vector<std::jthread> pool;
    // Starts at 1 because slot 0 belongs to the calling thread. The pool's destructor joins the
    // threads at the end of this block, so failed is read only after all writes to it are done.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// Dictionaries up to this size are counted by intersecting each term's
// postings with the matched documents, larger ones by ordinals.
constexpr size_t kTinyDictionary = 16;

// Counts the distinct values of the documents by ordinal, in an array when
// the values are not many more than the documents, else in a hash (an
// array costs a few cycles per value to clear and scan, a hash some tens
// per document); add(ord, count) is called once per counted ordinal, in no
// particular order.
template <class Add>
void CountOrds(const store::DocOrds& ords, const Roaring& docs, size_t values, Add&& add) {
  uint64_t matched = docs.cardinality();
  auto each = [&](auto&& bump) {
    ords.Visit([&](const auto& reader) {
      ForMatched(docs, [&](uint32_t d) {
        uint32_t last = UINT32_MAX;
        reader.ForEach(d, [&](uint32_t o) {
          // A document counts once for a value even if the reader yields the same ordinal several
          // times in a row: ordinals 3, 3, 7 bump 3 once and 7 once. The last ordinal is reset for
          // each document.
          if (o != last) bump(o);
          last = o;
        });
      });
    });
  };
  // With 100 matched documents the array is used for up to 16 * 100 + 4096 = 5696 values. The
  // constant keeps small dictionaries on the array even when few documents matched.
  if (values <= 16 * matched + 4096) {
    std::vector<uint32_t> counts(values, 0);
    each([&](uint32_t o) { ++counts[o]; });
    // Ordinals that were not seen are left out, as they are with the hash, so both ways report the
    // same set.
    for (size_t o = 0; o < values; ++o)
      if (counts[o]) add(o, counts[o]);
    return;
  }
  std::unordered_map<uint32_t, uint32_t> counts;
  // A first guess of one distinct value per document; the map grows if documents hold more.
  counts.reserve(matched);
  each([&](uint32_t o) { ++counts[o]; });
  for (const auto& [o, c] : counts) add(o, c);
}

// Holds the state of one run. The targets are kept by reference and must outlive it. The bucket
// total is changed only on the calling thread, outside ForSegments, so it needs no lock; work
// passed to ForSegments must not touch it.
class Eval {
 public:
  Eval(const std::vector<Target>& targets, size_t threads) : targets_(targets), threads_(threads) {}

  json::object Run(const std::vector<Agg>& aggs, const std::vector<SegmentDocs>& docs) {
    json::object out;
    // Aggregations run one after another; threads are used only within one of them, across its
    // segments.
    for (const auto& a : aggs) out[a.name] = One(a, docs);
    return out;
  }

 private:
  using Sets = std::vector<SegmentDocs>;

  const Field* FieldOf(size_t target, const std::string& path) const {
    return targets_[target].index->GetMapping().Find(path);
  }

  Kind KindOf(const Agg& a, const Sets& docs) const {
    for (size_t t = 0; t < targets_.size(); ++t) {
      const Field* f = FieldOf(t, a.field);
      // The first target that maps the field decides the kind for all of them; targets without it
      // are passed over.
      if (!f) continue;
      (void)docs;
      switch (f->type) {
        case FieldType::kKeyword:
          return Kind::kBytes;
        case FieldType::kText:
          if (f->fielddata) return Kind::kBytes;
          throw base::BadRequest(
              "Text fields are not optimised for operations that require per-document field data "
              "like aggregations and sorting, so these operations are disabled by default. Please "
              "use a keyword field instead. Alternatively, set fielddata=true on [" +
              f->path +
              "] in order to load field data by uninverting the inverted index. Note that this "
              "can use significant memory.");
        case FieldType::kDate:
          return Kind::kDate;
        case FieldType::kBoolean:
          return Kind::kBool;
        default:
          break;
      }
      // Reached only by types the first switch did not settle, which must be numeric to be
      // aggregated.
      switch (NumericOf(*f)) {
        case Numeric::kLong:
          return Kind::kLong;
        case Numeric::kDouble:
          return Kind::kDouble;
        default:
          throw base::NotSupported("aggregating on [" + std::string(catalog::TypeName(f->type)) +
                                   "] fields");
      }
    }
    return Kind::kUnmapped;
  }

  void Count(int64_t n) {
    // Added before the buckets are built, so a request that goes over the limit fails without
    // building the buckets that broke it.
    buckets_ += n;
    if (buckets_ > kMaxBuckets) {
      base::Error e(400, "too_many_buckets_exception",
                    "Trying to create too many buckets. Must be less than or equal to: [" +
                        std::to_string(kMaxBuckets) + "] but was [" + std::to_string(buckets_) +
                        "]. This limit can be set by changing the [search.max_buckets] cluster "
                        "level setting.");
      e.With("max_buckets", std::to_string(kMaxBuckets));
      throw e;
    }
  }

  json::value One(const Agg& a, const Sets& docs) {
    // Found anew for each aggregation, nested ones too, as a sub-aggregation may name another
    // field. A field that cannot be aggregated is refused here, whatever the aggregation type.
    Kind kind = KindOf(a, docs);
    switch (a.kind) {
      case Agg::kTerms:
        return Terms(a, kind, docs);
      case Agg::kRange:
        return RangeAgg(a, kind, docs);
      case Agg::kStats:
        return Stats(a, kind, docs);
      case Agg::kHistogram:
        if (kind == Kind::kBytes)
          throw base::BadRequest(
              "Field [" + a.field +
              "] of type [keyword] is not supported for aggregation [histogram]");
        throw base::NotSupported("the aggregation [histogram]");
    }
    // Each case above returns or throws; this only gives the function an end.
    return nullptr;
  }

  static double AsDouble(Kind k, int64_t key) {
    return k == Kind::kDouble ? store::KeyDouble(key) : static_cast<double>(key);
  }

  json::value Stats(const Agg& a, Kind kind, const Sets& docs) {
    if (kind == Kind::kBytes)
      throw base::BadRequest("Field [" + a.field +
                             "] of type [keyword] is not supported for aggregation [stats]");
    struct Part {
      uint64_t count = 0;
      // The infinities are the neutral start for min and max, so a segment without values does not
      // affect the merge.
      double sum = 0, mn = HUGE_VAL, mx = -HUGE_VAL;
    };
    std::vector<Part> parts(docs.size());
    if (kind != Kind::kUnmapped)
      ForSegments(docs, threads_, [&](size_t i) {
        const auto& s = docs[i];
        const auto* f = s.index->Find(a.field);
        // A segment need not hold the field even if the mapping has it; its part then stays at the
        // neutral start.
        if (!f || f->numbers.keys.empty() || s.docs.isEmpty()) return;
        const store::DocOrds& ords = s.index->NumberOrds(*f);
        // Values are summed in document order; the smallest and largest
        // are the keys of the least and greatest ordinal seen, as keys
        // order as their values.
        const auto& keys = ords.keys;
        uint32_t lo = UINT32_MAX, hi = 0;
        uint64_t n = 0;
        double sum = 0;
        ords.Visit([&](const auto& reader) {
          ForMatched(s.docs, [&](uint32_t d) {
            reader.ForEach(d, [&](uint32_t o) {
              // Values are counted here, not documents: a document with three values adds 3 to the
              // count and all three to the sum.
              ++n;
              sum += AsDouble(kind, keys[o]);
              lo = std::min(lo, o);
              hi = std::max(hi, o);
            });
          });
        });
        if (n == 0) return;
        Part& p = parts[i];
        p.count = n;
        p.sum = sum;
        p.mn = AsDouble(kind, keys[lo]);
        p.mx = AsDouble(kind, keys[hi]);
      });
    uint64_t count = 0;
    double sum = 0, mn = HUGE_VAL, mx = -HUGE_VAL;
    // Merged in segment order on the calling thread, so the floating-point sum does not depend on
    // which thread took which segment.
    for (const auto& p : parts) {
      count += p.count;
      sum += p.sum;
      mn = std::min(mn, p.mn);
      mx = std::max(mx, p.mx);
    }
    json::object o;
    o["count"] = count;
    if (count) {
      o["min"] = mn;
      o["max"] = mx;
      o["avg"] = sum / static_cast<double>(count);
    } else {
      o["min"] = nullptr;
      o["max"] = nullptr;
      o["avg"] = nullptr;
    }
    // Without values the sum is 0, while min, max and avg are null, as they have no meaning then.
    o["sum"] = sum;
    if (count && kind == Kind::kDate) {
      std::string format;
      for (size_t t = 0; t < targets_.size() && format.empty(); ++t)
        if (const Field* f = FieldOf(t, a.field)) format = DateFormatOf(*f);
      // Dates are formatted from whole numbers, so a fraction is cut off: an average of 1500.5 is
      // formatted as 1500, though avg itself keeps the half.
      o["min_as_string"] = FormatDate(format, static_cast<int64_t>(mn));
      o["max_as_string"] = FormatDate(format, static_cast<int64_t>(mx));
      o["avg_as_string"] = FormatDate(format, static_cast<int64_t>(sum / double(count)));
      o["sum_as_string"] = FormatDate(format, static_cast<int64_t>(sum));
    }
    return o;
  }

  // A bucket's key: bytes for keyword-like fields, else the numeric key.
  struct Key {
    std::string bytes;
    int64_t num = 0;
    // Only one part is in use for a given field and the other is equal in all its keys, so this
    // orders by bytes or by number, not by a mix.
    bool operator<(const Key& o) const { return bytes != o.bytes ? bytes < o.bytes : num < o.num; }
  };

  // Whether include lets the key through: bytes for keyword-like fields,
  // else the numeric key num.
  bool Included(const Agg& a, Kind kind, std::string_view bytes, int64_t num, size_t target) const {
    if (a.include) return a.include->Matches(bytes);
    if (!a.includeValues) return true;
    for (const auto& v : *a.includeValues) {
      if (kind == Kind::kBytes) {
        if (base::ScalarText(v) == bytes) return true;
      } else if (const Field* f = FieldOf(target, a.field)) {
        // The listed value is turned into a key by the mapping of the segment's own target, so it
        // is compared in the form the index stores. A value that gives no key matches nothing.
        if (auto key = IndexKey(*f, v); key && *key == num) return true;
      }
    }
    return false;
  }

  // The documents of s that hold the key.
  static Roaring BucketDocs(const SegmentDocs& s, const std::string& field, Kind kind,
                            const Key& k) {
    const auto* f = s.index->Find(field);
    if (!f) return Roaring();
    if (kind == Kind::kBytes) {
      size_t i = f->terms.LowerBound(k.bytes);
      // LowerBound gives the first term not below the key, which may be another term or the end,
      // so equality is checked before the postings are used.
      if (i >= f->terms.terms.size() || f->terms.terms[i] != k.bytes) return Roaring();
      return f->terms.postings.And(i, s.docs);
    }
    const auto& n = f->numbers;
    // Equal keys form one run, and Point turns its two ends into positions in keyDocs. A key the
    // segment lacks gives an empty run and so an empty set.
    auto [b, e] = std::equal_range(n.keys.begin(), n.keys.end(), k.num);
    const auto& keyDocs = n.keyDocs;
    std::vector<uint32_t> d(
        keyDocs.begin() + static_cast<std::ptrdiff_t>(n.Point(b - n.keys.begin())),
        keyDocs.begin() + static_cast<std::ptrdiff_t>(n.Point(e - n.keys.begin())));
    std::sort(d.begin(), d.end());
    Roaring r;
    r.addMany(d.size(), d.data());
    // The run covers all documents of the segment with the key; the intersection leaves those of
    // the current set.
    return r & s.docs;
  }

  json::value Terms(const Agg& a, Kind kind, const Sets& docs) {
    // Patterns match only term bytes. An unmapped field passes, as it yields no keys to match and
    // ends with an empty bucket list.
    if (a.include && kind != Kind::kBytes && kind != Kind::kUnmapped)
      throw base::Error(
          500, "aggregation_execution_exception",
          "Aggregation [" + a.name +
              "] cannot support regular expression style include/exclude settings as they can only "
              "be applied to string fields. Use an array of numeric values for include/exclude "
              "clauses used to filter numeric fields");
    // Segments are counted by ordinal and merged by key: term bytes (which
    // the segments hold while the search runs) or numeric keys.
    struct Part {
      std::vector<std::pair<std::string_view, uint64_t>> bytes;
      std::vector<std::pair<int64_t, uint64_t>> nums;
    };
    std::vector<Part> parts(docs.size());
    if (kind != Kind::kUnmapped) {
      ForSegments(docs, threads_, [&](size_t si) {
        const auto& s = docs[si];
        Part& part = parts[si];
        const auto* f = s.index->Find(a.field);
        if (!f) return;
        if (kind == Kind::kBytes) {
          const auto& terms = f->terms.terms;
          auto add = [&](size_t t, uint64_t c) {
            if (Included(a, kind, terms[t], 0, s.target)) part.bytes.push_back({terms[t], c});
          };
          // Each term is entered with count 0 first, even in segments where nothing matched. Real
          // counts follow as separate entries and the merge adds them up: a 0 and a 3 for one term
          // give 3.
          if (a.minDocCount == 0)
            for (size_t t = 0; t < terms.size(); ++t) add(t, 0);
          if (s.docs.isEmpty()) return;
          if (a.includeValues && !a.include && a.minDocCount > 0) {
            // Only the listed keys can make buckets: their postings alone are
            // intersected with the matched documents, however many terms the
            // documents hold.
            std::vector<size_t> listed;
            listed.reserve(a.includeValues->size());
            for (const auto& v : *a.includeValues) {
              const std::string key = base::ScalarText(v);
              const size_t t = f->terms.LowerBound(key);
              if (t < terms.size() && terms[t] == key) listed.push_back(t);
            }
            std::sort(listed.begin(), listed.end());
            // A value listed twice would otherwise add its count twice: for ["a", "a"] with 4
            // documents the merge would make 8.
            listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
            for (size_t t : listed)
              if (uint64_t c = f->terms.postings.AndCardinality(t, s.docs))
                part.bytes.push_back({terms[t], c});
            return;
          }
          if (terms.size() <= kTinyDictionary) {
            for (size_t t = 0; t < terms.size(); ++t)
              if (uint64_t c = f->terms.postings.AndCardinality(t, s.docs)) add(t, c);
          } else {
            CountOrds(s.index->TermOrds(*f), s.docs, terms.size(), add);
          }
          return;
        }
        if (f->numbers.keys.empty()) return;
        const store::DocOrds& ords = s.index->NumberOrds(*f);
        auto add = [&](size_t o, uint64_t c) {
          if (Included(a, kind, "", ords.keys[o], s.target)) part.nums.push_back({ords.keys[o], c});
        };
        // Seeds the numeric keys with 0 in the same way as the terms above.
        if (a.minDocCount == 0)
          for (size_t o = 0; o < ords.keys.size(); ++o) add(o, 0);
        if (!s.docs.isEmpty()) CountOrds(ords, s.docs, ords.keys.size(), add);
      });
    }
    std::unordered_map<std::string_view, uint64_t> byBytes;
    std::unordered_map<int64_t, uint64_t> byNum;
    size_t most = 0;
    for (const auto& p : parts) most = std::max(most, p.bytes.size() + p.nums.size());
    // The views and numbers are merged without copying term bytes. Room is made for twice the keys
    // of the largest segment, as segments may share keys; the maps can still grow.
    byBytes.reserve(kind == Kind::kBytes ? 2 * most : 0);
    byNum.reserve(kind == Kind::kBytes ? 0 : 2 * most);
    for (const auto& p : parts) {
      for (const auto& [k, c] : p.bytes) byBytes[k] += c;
      for (const auto& [k, c] : p.nums) byNum[k] += c;
    }
    std::vector<std::pair<Key, uint64_t>> all;
    all.reserve(byBytes.size() + byNum.size());
    for (const auto& [k, c] : byBytes) all.push_back({Key{std::string(k), 0}, c});
    for (const auto& [k, c] : byNum) all.push_back({Key{"", k}, c});
    auto keyLess = [&](const Key& x, const Key& y) {
      if (kind == Kind::kDouble) return store::KeyDouble(x.num) < store::KeyDouble(y.num);
      return x < y;
    };
    auto order = [&](const std::pair<Key, uint64_t>& x, const std::pair<Key, uint64_t>& y) {
      if (a.byKey) return a.ascending ? keyLess(x.first, y.first) : keyLess(y.first, x.first);
      // With equal counts the smaller key goes first whether counts ascend or descend, so ties do
      // not follow the hash map's order.
      if (x.second != y.second) return a.ascending ? x.second < y.second : x.second > y.second;
      return keyLess(x.first, y.first);
    };
    // As one shard does: the best shard_size buckets are gathered, those
    // below min_doc_count among them dropped, and what is not shown of the
    // rest counted as other.
    auto size = static_cast<size_t>(a.size);
    size_t shard = a.shardSize < 0 ? size + size / 2 + 10 : static_cast<size_t>(a.shardSize);
    // A shard size below size is raised to it, and the result is cut to the buckets there are,
    // which keeps the end given to partial_sort within the vector.
    shard = std::min(std::max(shard, size), all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shard), all.end(),
                      order);
    uint64_t other = 0;
    size_t n = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      // Only the first shard entries are sorted, so nothing behind them may be shown. With size 2,
      // min_doc_count 2 and counts 9, 5, 3, 1, shard is min(13, 4) = 4: 9 and 5 are shown, 3 goes
      // to other, and 1 is dropped without being counted.
      bool kept = i < shard && all[i].second >= static_cast<uint64_t>(a.minDocCount);
      if (kept && n < size) {
        // Kept buckets close the gaps left by dropped ones. As n never passes i, only slots
        // already read are overwritten, and the test avoids moving an entry onto itself.
        if (n != i) all[n] = std::move(all[i]);
        ++n;
      } else if (kept || i >= shard)
        other += all[i].second;
    }
    Count(static_cast<int64_t>(n));
    std::string format;
    if (kind == Kind::kDate)
      for (size_t t = 0; t < targets_.size() && format.empty(); ++t)
        if (const Field* f = FieldOf(t, a.field)) format = DateFormatOf(*f);
    json::array buckets;
    for (size_t i = 0; i < n; ++i) {
      const auto& [k, c] = all[i];
      json::object b;
      switch (kind) {
        case Kind::kBytes:
        case Kind::kUnmapped:
          b["key"] = k.bytes;
          break;
        case Kind::kDouble:
          b["key"] = store::KeyDouble(k.num);
          break;
        case Kind::kLong:
          b["key"] = k.num;
          break;
        case Kind::kDate:
          b["key"] = k.num;
          b["key_as_string"] = FormatDate(format, k.num);
          break;
        case Kind::kBool:
          b["key"] = k.num;
          b["key_as_string"] = k.num ? "true" : "false";
          break;
      }
      b["doc_count"] = c;
      if (!a.subs.empty()) {
        Sets sub;
        // One entry per segment is kept, in the same order, even if its set becomes empty. The
        // documents are looked up by key because counting kept only the counts.
        for (const auto& s : docs)
          sub.push_back({s.target, s.index, BucketDocs(s, a.field, kind, k)});
        for (const auto& sa : a.subs) b[sa.name] = One(sa, sub);
      }
      buckets.push_back(std::move(b));
    }
    json::object o;
    o["doc_count_error_upper_bound"] = 0;
    o["sum_other_doc_count"] = other;
    o["buckets"] = std::move(buckets);
    return o;
  }

  // A range bound as a double: numbers as they are, dates also as text in
  // the field's format.
  double Bound(const Agg& a, Kind kind, const json::value& v) const {
    if (v.is_number()) return v.to_number<double>();
    std::string t = base::ScalarText(v);
    if (kind == Kind::kDate) {
      // Targets may map the field with different formats; the first one that can read the text
      // gives the bound.
      for (size_t i = 0; i < targets_.size(); ++i)
        if (const Field* f = FieldOf(i, a.field))
          if (auto ms = ParseDate(DateFormatOf(*f), t)) return static_cast<double>(*ms);
      throw ParseError("failed to parse date field [" + t + "]");
    }
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The whole text must be a number: an empty text or one with a rest, such as 12abc, is
    // refused.
    if (t.empty() || *end)
      throw base::Error(400, "number_format_exception", "For input string: \"" + t + "\"");
    return d;
  }

  static base::Error ParseError(std::string reason) { return base::ParseError(std::move(reason)); }

  json::value RangeAgg(const Agg& a, Kind kind, const Sets& docs) {
    if (kind == Kind::kBytes)
      throw base::BadRequest("Field [" + a.field +
                             "] of type [keyword] is not supported for aggregation [range]");
    struct R {
      double from, to;
      const Range* spec;
    };
    std::vector<R> rs;
    for (const auto& r : a.ranges)
      rs.push_back({r.from ? Bound(a, kind, *r.from) : -HUGE_VAL,
                    r.to ? Bound(a, kind, *r.to) : HUGE_VAL, &r});
    // Buckets come out by lower, then upper bound, not in the order of the request. Ranges with
    // equal bounds keep their request order.
    std::stable_sort(rs.begin(), rs.end(), [](const R& x, const R& y) {
      return x.from != y.from ? x.from < y.from : x.to < y.to;
    });
    // Each range makes a bucket even if no document falls into it, so the number is known before
    // counting.
    Count(static_cast<int64_t>(rs.size()));
    std::string format;
    if (kind == Kind::kDate)
      for (size_t t = 0; t < targets_.size() && format.empty(); ++t)
        if (const Field* f = FieldOf(t, a.field)) format = DateFormatOf(*f);
    auto text = [&](double d) {
      return kind == Kind::kDate ? FormatDate(format, static_cast<int64_t>(d)) : JavaDouble(d);
    };
    // Per segment and range: the documents (for sub-aggregations) or only
    // their count, found in one pass over the matched documents.
    const bool keepDocs = !a.subs.empty();
    // One row per segment, sized up front: each thread writes only the row of its own segment, and
    // the rows do not move.
    std::vector<std::vector<Roaring>> hits(docs.size(), std::vector<Roaring>(rs.size()));
    std::vector<std::vector<uint64_t>> counts(docs.size(), std::vector<uint64_t>(rs.size(), 0));
    ForSegments(docs, threads_, [&](size_t si) {
      const auto& s = docs[si];
      const auto* f = kind == Kind::kUnmapped ? nullptr : s.index->Find(a.field);
      if (!f || f->numbers.keys.empty() || s.docs.isEmpty()) return;
      const store::DocOrds& ords = s.index->NumberOrds(*f);
      const auto& keys = ords.keys;
      // Keys order as their values, so a range is one run of ordinals.
      std::vector<std::pair<uint32_t, uint32_t>> runs;
      for (const R& r : rs) {
        // The lower bound is inclusive and the upper exclusive. With keys 5, 10, 20, 30 the range
        // from 10 to 30 gives lo 1 and hi 3, so the ordinals of 10 and 20.
        auto lo = static_cast<uint32_t>(
            std::partition_point(keys.begin(), keys.end(),
                                 [&](int64_t k) { return AsDouble(kind, k) < r.from; }) -
            keys.begin());
        // The search starts at lo, so a range whose upper bound is below its lower one gives hi
        // equal to lo, an empty run, and never a reversed one.
        auto hi = static_cast<uint32_t>(
            std::partition_point(keys.begin() + lo, keys.end(),
                                 [&](int64_t k) { return AsDouble(kind, k) < r.to; }) -
            keys.begin());
        runs.push_back({lo, hi});
      }
      std::vector<std::vector<uint32_t>> in(keepDocs ? rs.size() : 0);
      std::vector<uint64_t>& count = counts[si];
      auto hit = [&](uint32_t doc, size_t ri) {
        ++count[ri];
        if (keepDocs) in[ri].push_back(doc);
      };
      // 64 is the number of bits in the mask; with more ranges, each one is tested against the
      // document's values instead, with the same result.
      if (runs.size() <= 64) {
        // Each ordinal's ranges as bits: a document's ranges are the union
        // of its values'.
        std::vector<uint64_t> rangesOf(keys.size(), 0);
        for (size_t ri = 0; ri < runs.size(); ++ri)
          for (uint32_t o = runs[ri].first; o < runs[ri].second; ++o)
            rangesOf[o] |= uint64_t{1} << ri;
        ords.Visit([&](const auto& reader) {
          ForMatched(s.docs, [&](uint32_t doc) {
            uint64_t bits = 0;
            reader.ForEach(doc, [&](uint32_t o) { bits |= rangesOf[o]; });
            // Visits the set bits from the lowest up, clearing one each time: binary 101 hits
            // range 0, then range 2. Overlapping ranges each count the document, but two of its
            // values in one range count once.
            for (; bits; bits &= bits - 1) hit(doc, static_cast<size_t>(std::countr_zero(bits)));
          });
        });
      } else {
        ords.Visit([&](const auto& reader) {
          ForMatched(s.docs, [&](uint32_t doc) {
            for (size_t ri = 0; ri < runs.size(); ++ri) {
              bool any = false;
              reader.ForEach(
                  doc, [&](uint32_t o) { any |= o >= runs[ri].first && o < runs[ri].second; });
              if (any) hit(doc, ri);
            }
          });
        });
      }
      // in has no entries unless documents are kept, so the sets stay empty then. The ids are
      // ascending, as ForMatched visits them in that order.
      for (size_t ri = 0; ri < in.size(); ++ri) hits[si][ri].addMany(in[ri].size(), in[ri].data());
    });
    json::array buckets;
    for (size_t ri = 0; ri < rs.size(); ++ri) {
      const R& r = rs[ri];
      Sets in;
      uint64_t count = 0;
      for (size_t si = 0; si < docs.size(); ++si) {
        count += counts[si][ri];
        // The set can be moved out, as each pair of range and segment is visited once; the entries
        // for all segments are needed by the sub-aggregations below.
        if (keepDocs) in.push_back({docs[si].target, docs[si].index, std::move(hits[si][ri])});
      }
      json::object b;
      std::string from = std::isinf(r.from) ? "*" : text(r.from);
      std::string to = std::isinf(r.to) ? "*" : text(r.to);
      // A given key wins; otherwise it is made from the bounds: a number range with only an upper
      // bound of 50 is called *-50.0.
      b["key"] = r.spec->key ? *r.spec->key : from + "-" + to;
      if (!std::isinf(r.from)) {
        b["from"] = r.from;
        if (kind == Kind::kDate) b["from_as_string"] = from;
      }
      if (!std::isinf(r.to)) {
        b["to"] = r.to;
        if (kind == Kind::kDate) b["to_as_string"] = to;
      }
      b["doc_count"] = count;
      for (const auto& sa : a.subs) b[sa.name] = One(sa, in);
      buckets.push_back(std::move(b));
    }
    return json::object{{"buckets", std::move(buckets)}};
  }

  // In the order that SegmentDocs::target indexes, so FieldOf can find the mapping a segment
  // belongs to.
  const std::vector<Target>& targets_;
  const size_t threads_;  // for the segments of one aggregation
  int64_t buckets_ = 0;
};

}  // namespace

std::shared_ptr<const AggRequest> ParseAggs(const json::value& aggs) {
  auto r = std::make_shared<AggRequest>();
  // The finished request is handed out as const; running it changes nothing in it, so the same one
  // can be run again.
  r->aggs = ParseList(aggs);
  return r;
}

json::object RunAggs(const AggRequest& aggs, const std::vector<Target>& targets,
                     const std::vector<SegmentDocs>& matched, size_t threads) {
  // A new Eval per call starts the bucket total at 0. A thread count of 0 is taken as 1, the
  // calling thread alone.
  return Eval(targets, std::max<size_t>(threads, 1)).Run(aggs.aggs, matched);
}

}  // namespace searchdb::search
