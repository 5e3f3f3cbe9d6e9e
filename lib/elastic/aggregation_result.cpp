/*
 * Decodes the aggregations part of a search answer in two stages. The first pass only splits an
 * object into names and raw value texts; a typed accessor later decodes one member into the record
 * it asks for and keeps the result. Each record made by VYRO_ELASTIC_RECORD also keeps its own
 * members raw, so sub-aggregations are read from buckets in the same way at any depth. All levels
 * share one owned copy of the answer's text, which the raw views point into.
 */
#include "elastic/aggregation_result.h"

#include <mutex>
#include <typeinfo>

#include "base/error.h"
#include "elastic/answer_decode.h"

namespace elastic {

namespace detail {

// The state behind an Aggregations. The owner and members are filled while decoding and then only
// read, so they need no lock; the kept records grow as accessors are called and do need one.
struct AggregationsImpl {
  explicit AggregationsImpl(std::shared_ptr<const std::string> owner) : owner(std::move(owner)) {}

  // Fixed once decoded.
  std::shared_ptr<const std::string> owner;  // holds every raw text below
  // In the order of the text, with repeated names kept as separate entries. Names are copies of
  // their own, while values are views into the string held by owner.
  std::vector<std::pair<std::string, std::string_view>> members;

  // The records decoded so far, by member index and record kind; a null
  // record for a member that is no object.
  struct Kept {
    // An index, not a name, identifies the member; it stays valid because members does not change
    // after decoding.
    size_t member;
    const std::type_info* kind;
    // The type is erased so that one list can hold every record kind. The shared pointer still
    // destroys the record as its real type, and kind tells which cast is right.
    std::shared_ptr<const void> record;
  };
  // Mutable because reading through a const Aggregations may still add a record.
  mutable std::mutex mu;
  mutable std::vector<Kept> kept;  // guarded by mu

  // The index of the member named so, the last of equal names; -1 if none.
  ptrdiff_t Find(std::string_view name) const {
    // Counts down with an unsigned index: the test compares before it decrements, so the body sees
    // size - 1 down to 0 and an empty list ends at once without wrapping.
    for (size_t i = members.size(); i-- > 0;) {
      if (members[i].first == name) return ptrdiff_t(i);
    }
    return -1;
  }
};

namespace {

// Reads the object next at the cursor into a record: member(key) decodes
// the keys the record knows (leniently) and skips the rest; every member's
// raw text goes to the record's Aggregations.
template <class F>
Aggregations MembersKept(Cursor& c, const char* what, F member) {
  // Takes the cursor's owner along, so the views stored below remain valid for as long as this
  // Aggregations exists, even after the enclosing one is gone.
  auto impl = std::make_shared<AggregationsImpl>(c.Owner());
  c.Members(what, [&](std::string_view key) {
    c.Peek();
    // The start has to be noted before member(key) moves the cursor, because the span reaches from
    // here to wherever the decoder stops. Each branch of member must therefore consume exactly one
    // value; reading less or more would store a wrong raw text.
    const char* start = c.Pos();
    member(key);
    // Known keys are stored as well as unknown ones, so a bucket's "doc_count" can also be fetched
    // with Raw. A sub-aggregation needs no key of its own in the record: it is skipped by the
    // decoder and found here by name.
    impl->members.emplace_back(std::string(key), c.Span(start));
  });
  return Aggregations(std::move(impl));
}

}  // namespace

// Nothing is interpreted at this stage. Skipping each value leaves its span to be decoded when an
// accessor first asks for it.
void DecodeValue(Cursor& c, Aggregations& v) {
  v = MembersKept(c, "aggregations", [&](std::string_view) { c.Skip(); });
}

}  // namespace detail

using detail::Cursor;
using detail::Lenient;

// Every record's decoder: known keys leniently, the whole object kept raw.
#define VYRO_ELASTIC_RECORD(Record, ...)                                         \
  void DecodeJson(Cursor& c, Record& r) {                                        \
    r.Aggregations = detail::MembersKept(c, #Record, [&](std::string_view key) { \
      auto decode = [&](auto& field) { Lenient(c, field); };                     \
      if (false) {                                                               \
      }                                                                          \
      __VA_ARGS__ else c.Skip();                                                 \
    });                                                                          \
  }

// Declared ahead because records that contain these items are expanded before the items' own
// decoders are defined.
void DecodeJson(Cursor& c, AggregationBucketKeyItem& r);
void DecodeJson(Cursor& c, AggregationBucketRangeItem& r);
void DecodeJson(Cursor& c, AggregationBucketHistogramItem& r);
void DecodeJson(Cursor& c, AggregationBucketMultiKeyItem& r);
void DecodeJson(Cursor& c, AggregationBucketSignificantTerm& r);
void DecodeJson(Cursor& c, AggregationBucketCompositeItem& r);
void DecodeJson(Cursor& c, AggregationMatrixStatsField& r);
void DecodeJson(Cursor& c, AggregationTopMetricsItem& r);
// The two geo types get their decoders from VYRO_ELASTIC_PLAIN near the end, not from the macro
// above.
void DecodeJson(Cursor& c, GeoPoint& r);
void DecodeJson(Cursor& c, GeoBox& r);

// clang-format off
VYRO_ELASTIC_RECORD(AggregationValueMetric,
    VYRO_ELASTIC_KEY("value", Value)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationStatsMetric,
    VYRO_ELASTIC_KEY("count", Count)
    VYRO_ELASTIC_KEY("min", Min)
    VYRO_ELASTIC_KEY("max", Max)
    VYRO_ELASTIC_KEY("avg", Avg)
    VYRO_ELASTIC_KEY("sum", Sum)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationExtendedStatsMetric,
    VYRO_ELASTIC_KEY("count", Count)
    VYRO_ELASTIC_KEY("min", Min)
    VYRO_ELASTIC_KEY("max", Max)
    VYRO_ELASTIC_KEY("avg", Avg)
    VYRO_ELASTIC_KEY("sum", Sum)
    VYRO_ELASTIC_KEY("sum_of_squares", SumOfSquares)
    VYRO_ELASTIC_KEY("variance", Variance)
    VYRO_ELASTIC_KEY("std_deviation", StdDeviation)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationMatrixStats,
    VYRO_ELASTIC_KEY("fields", Fields)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationPercentilesMetric,
    VYRO_ELASTIC_KEY("values", Values)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationGeoCentroidMetric,
    VYRO_ELASTIC_KEY("location", Location)
    VYRO_ELASTIC_KEY("count", Count)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationSingleBucket,
    VYRO_ELASTIC_KEY("doc_count", DocCount)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketRangeItems,
    VYRO_ELASTIC_KEY("doc_count_error_upper_bound", DocCountErrorUpperBound)
    VYRO_ELASTIC_KEY("sum_other_doc_count", SumOfOtherDocCount)
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketKeyedRangeItems,
    VYRO_ELASTIC_KEY("doc_count_error_upper_bound", DocCountErrorUpperBound)
    VYRO_ELASTIC_KEY("sum_other_doc_count", SumOfOtherDocCount)
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketRangeItem,
    VYRO_ELASTIC_KEY("key", Key)
    VYRO_ELASTIC_KEY("doc_count", DocCount)
    VYRO_ELASTIC_KEY("from", From)
    VYRO_ELASTIC_KEY("to", To)
    VYRO_ELASTIC_KEY("from_as_string", FromAsString)
    VYRO_ELASTIC_KEY("to_as_string", ToAsString))
VYRO_ELASTIC_RECORD(AggregationBucketKeyItems,
    VYRO_ELASTIC_KEY("doc_count_error_upper_bound", DocCountErrorUpperBound)
    VYRO_ELASTIC_KEY("sum_other_doc_count", SumOfOtherDocCount)
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketMultiKeyItems,
    VYRO_ELASTIC_KEY("doc_count_error_upper_bound", DocCountErrorUpperBound)
    VYRO_ELASTIC_KEY("sum_other_doc_count", SumOfOtherDocCount)
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketSignificantTerms,
    VYRO_ELASTIC_KEY("doc_count", DocCount)
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketSignificantTerm,
    VYRO_ELASTIC_KEY("key", Key)
    VYRO_ELASTIC_KEY("doc_count", DocCount)
    VYRO_ELASTIC_KEY("bg_count", BgCount)
    VYRO_ELASTIC_KEY("score", Score))
VYRO_ELASTIC_RECORD(AggregationBucketAdjacencyMatrix,
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketHistogramItems,
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketKeyedHistogramItems,
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketHistogramItem,
    VYRO_ELASTIC_KEY("key", Key)
    VYRO_ELASTIC_KEY("key_as_string", KeyAsString)
    VYRO_ELASTIC_KEY("doc_count", DocCount))
VYRO_ELASTIC_RECORD(AggregationPipelineSimpleValue,
    VYRO_ELASTIC_KEY("value", Value)
    VYRO_ELASTIC_KEY("value_as_string", ValueAsString)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationPipelineBucketMetricValue,
    VYRO_ELASTIC_KEY("keys", Keys)
    VYRO_ELASTIC_KEY("value", Value)
    VYRO_ELASTIC_KEY("value_as_string", ValueAsString)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationPipelineDerivative,
    VYRO_ELASTIC_KEY("value", Value)
    VYRO_ELASTIC_KEY("normalized_value", NormalizedValue)
    VYRO_ELASTIC_KEY("value_as_string", ValueAsString)
    VYRO_ELASTIC_KEY("normalized_value_as_string", NormalizedValueAsString)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationPipelineStatsMetric,
    VYRO_ELASTIC_KEY("count", Count)
    VYRO_ELASTIC_KEY("min", Min)
    VYRO_ELASTIC_KEY("max", Max)
    VYRO_ELASTIC_KEY("avg", Avg)
    VYRO_ELASTIC_KEY("sum", Sum)
    VYRO_ELASTIC_KEY("count_as_string", CountAsString)
    VYRO_ELASTIC_KEY("min_as_string", MinAsString)
    VYRO_ELASTIC_KEY("max_as_string", MaxAsString)
    VYRO_ELASTIC_KEY("avg_as_string", AvgAsString)
    VYRO_ELASTIC_KEY("sum_as_string", SumAsString)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationPipelinePercentilesMetric,
    VYRO_ELASTIC_KEY("values", Values)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketCompositeItems,
    VYRO_ELASTIC_KEY("buckets", Buckets)
    VYRO_ELASTIC_KEY("meta", Meta)
    VYRO_ELASTIC_KEY("after_key", AfterKey))
VYRO_ELASTIC_RECORD(AggregationBucketCompositeItem,
    VYRO_ELASTIC_KEY("key", Key)
    VYRO_ELASTIC_KEY("doc_count", DocCount))
// Numbers inside the value stay exact because it is kept as raw text.
VYRO_ELASTIC_RECORD(AggregationScriptedMetric,
    VYRO_ELASTIC_KEY("value", Value)
    VYRO_ELASTIC_KEY("meta", Meta))
// clang-format on

namespace {

// Called from a hand-written branch of the record macro's else-if chain, which opens with an empty
// if (false) so that every entry can start with else. Null leaves the record without hits; another
// value is decoded in place into the object that Hits points to.
void TopHitsHits(Cursor& c, AggregationTopHitsMetric& r) {
  if (c.TakeNull()) {
    r.Hits = nullptr;
  } else {
    Lenient(c, *r.Hits);
  }
}

// The form the answer has fills its field; the other stays empty.
void FiltersBuckets(Cursor& c, AggregationBucketFilters& r) {
  // Peek leaves the bracket unread, so the chosen decoder still sees the whole value. Anonymous
  // filters come as an array, named ones as an object.
  char first = c.Peek();
  if (first == '[') {
    Lenient(c, r.Buckets);
  } else if (first == '{') {
    Lenient(c, r.NamedBuckets);
  } else {
    // Any other value, such as null or a number, still has to be consumed, or the walk over the
    // members would go on from the middle of it.
    c.Skip();
  }
}

// The exact number text of a key: a JSON number, or a text that is one.
std::string KeyNumberOf(std::string_view raw) {
  // Copies the digits as written instead of converting them, so a key such as 9007199254740993,
  // which a double cannot hold, keeps its last digit. The texts 12 and "12" both give 12, and
  // "abc" gives an empty string, which callers take to mean no number.
  if (detail::IsNumber(raw)) return std::string(raw);
  // The length test matters for a lone quote, which is both front and back; without it, size - 2
  // would wrap around.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (detail::IsNumber(inner)) return std::string(inner);
  }
  return {};
}

// Reads the key once and uses the same stretch of text for both forms: Key gets the decoded value
// and KeyNumber the exact digits, or an empty string when the key is not numeric.
void BucketKey(Cursor& c, AggregationBucketKeyItem& r) {
  c.Peek();
  const char* start = c.Pos();
  Lenient(c, r.Key);
  r.KeyNumber = KeyNumberOf(c.Span(start));
}

// The keys once as values and once as number texts, which stop at the first
// key that is none.
void MultiBucketKey(Cursor& c, AggregationBucketMultiKeyItem& r) {
  // Goes over the value twice: once to decode it into Key, then again from the saved start to
  // collect number texts. The end position of the first pass is saved so that the cursor can be
  // put back there. For [1, "2", "x", 3] Key is decoded from the whole array, while KeyNumber
  // becomes 1 and 2.
  Cursor::State s = c.Save();
  Lenient(c, r.Key);
  Cursor::State after = c.Save();
  c.Restore(s);
  // If "key" occurs twice in one bucket, the number texts of the first must not remain in front of
  // those of the second.
  r.KeyNumber.clear();
  if (c.Peek() == '[') {
    bool numbers = true;
    c.Elements("keys", [&] {
      // Skips before testing the flag, because each element must be consumed even after the
      // collection has stopped.
      std::string_view raw = c.Skip();
      if (!numbers) return;
      std::string n = KeyNumberOf(raw);
      // Once false, the flag stays false, so KeyNumber is always an unbroken run from the first
      // key and its positions match those of the array. A shorter KeyNumber tells that some key
      // was not a number.
      numbers = !n.empty();
      if (numbers) r.KeyNumber.push_back(std::move(n));
    });
  }
  // Needed when the value is no array: the second pass then consumed nothing, and the cursor would
  // still stand before the key's value.
  c.Restore(after);
}

}  // namespace

// clang-format off
VYRO_ELASTIC_RECORD(AggregationTopHitsMetric,
    else if (key == "hits") TopHitsHits(c, r);
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationGeoBoundsMetric,
    VYRO_ELASTIC_KEY("bounds", Bounds)
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketFilters,
    else if (key == "buckets") FiltersBuckets(c, r);
    VYRO_ELASTIC_KEY("meta", Meta))
VYRO_ELASTIC_RECORD(AggregationBucketKeyItem,
    else if (key == "key") BucketKey(c, r);
    VYRO_ELASTIC_KEY("key_as_string", KeyAsString)
    VYRO_ELASTIC_KEY("doc_count", DocCount))
VYRO_ELASTIC_RECORD(AggregationBucketMultiKeyItem,
    else if (key == "key") MultiBucketKey(c, r);
    VYRO_ELASTIC_KEY("key_as_string", KeyAsString)
    VYRO_ELASTIC_KEY("doc_count", DocCount))
// clang-format on

// The records below have no decoder of their own: a wrong type fails them.
// clang-format off
VYRO_ELASTIC_PLAIN(GeoPoint,
    VYRO_ELASTIC_KEY("lat", Latitude)
    VYRO_ELASTIC_KEY("lon", Longitude))
VYRO_ELASTIC_PLAIN(GeoBox,
    VYRO_ELASTIC_KEY("top_left", TopLeft)
    VYRO_ELASTIC_KEY("bottom_right", BottomRight))
VYRO_ELASTIC_PLAIN(AggregationMatrixStatsField,
    VYRO_ELASTIC_KEY("name", Name)
    VYRO_ELASTIC_KEY("count", Count)
    VYRO_ELASTIC_KEY("mean", Mean)
    VYRO_ELASTIC_KEY("variance", Variance)
    VYRO_ELASTIC_KEY("skewness", Skewness)
    VYRO_ELASTIC_KEY("kurtosis", Kurtosis)
    VYRO_ELASTIC_KEY("covariance", Covariance)
    VYRO_ELASTIC_KEY("correlation", Correlation))
VYRO_ELASTIC_PLAIN(AggregationTopMetricsItem,
    VYRO_ELASTIC_KEY("sort", Sort)
    VYRO_ELASTIC_KEY("metrics", Metrics))
VYRO_ELASTIC_PLAIN(AggregationTopMetricsItems,
    VYRO_ELASTIC_KEY("top", Top)
    VYRO_ELASTIC_KEY("aggregations", Aggregations))
// clang-format on

Aggregations::Aggregations(std::shared_ptr<detail::AggregationsImpl> impl)
    : impl_(std::move(impl)) {}

// Copies the text first, so the result does not depend on the caller's buffer. The cursor gets the
// shared owner along with the text, which is how MembersKept can hold on to it. Decoding and End
// are in one try block, so a std::runtime_error from either gets the "aggregations: " prefix.
Aggregations Aggregations::FromJson(std::string_view object) {
  auto owner = std::make_shared<const std::string>(object);
  Cursor c(*owner, &owner);
  Aggregations out;
  try {
    detail::Decode(c, out);
    c.End();
  } catch (const std::runtime_error& e) {
    throw base::Error(std::string("aggregations: ") + e.what());
  }
  return out;
}

// Counts entries, not distinct names: {"a":1,"a":2} has size 2. A default-constructed Aggregations
// has no impl and counts as empty.
size_t Aggregations::Size() const { return impl_ ? impl_->members.size() : 0; }

// Returned in the order of the text, repeated names included. The views point into the names held
// by the impl and must not be used after it is gone.
std::vector<std::string_view> Aggregations::Names() const {
  std::vector<std::string_view> out;
  if (impl_) {
    for (const auto& m : impl_->members) out.push_back(m.first);
  }
  return out;
}

// For a repeated name this gives the last value, the same one the typed accessors decode. The view
// points into the shared text, so it needs the owner to stay alive; nullopt means that there is no
// such member.
std::optional<std::string_view> Aggregations::Raw(std::string_view name) const {
  if (!impl_) return std::nullopt;
  ptrdiff_t i = impl_->Find(name);
  if (i < 0) return std::nullopt;
  return impl_->members[size_t(i)].second;
}

// Finds the member, returns the record already kept for this type, or decodes one and keeps it.
// Repeated calls therefore return the same object. Null stands both for a missing name and for a
// value of the wrong type; Raw tells the two apart.
template <class T>
Aggregations::Ptr<T> Aggregations::Get(std::string_view name) const {
  if (!impl_) return nullptr;
  ptrdiff_t i = impl_->Find(name);
  if (i < 0) return nullptr;
  // Held through the decoding too, so two threads asking for the same record cannot both build it.
  // Decoding does not take this lock again: nested objects get an impl, and thus a mutex, of their
  // own. Find needs no lock because members is fixed.
  std::lock_guard lock(impl_->mu);
  for (const auto& k : impl_->kept) {
    // Compares the type_info objects, not their addresses, which the language does not promise to
    // be equal for one type. The type is part of the key because one member may be read as
    // different records: Min("x") and Stats("x") keep two entries.
    if (k.member == size_t(i) && *k.kind == typeid(T)) {
      // A kept null comes back as null here, so a member that failed before is not decoded again.
      return std::static_pointer_cast<const T>(k.record);
    }
  }
  auto record = std::make_shared<T>();
  // Passes on the same owner, so the record's own Aggregations refer to the original text without
  // copying it, and the record can outlive the object it was fetched from.
  Cursor c(impl_->members[size_t(i)].second, &impl_->owner);
  try {
    detail::Decode(c, *record);
  } catch (const detail::TypeMismatch&) {
    // A mismatch at this level becomes a null record and is kept like any other. Other exceptions
    // leave the function before anything is kept, so a later call decodes again.
    record = nullptr;
  }
  impl_->kept.push_back({size_t(i), &typeid(T), record});
  return record;
}

// Defines the public accessors as plain functions around Get, whose template body is in this
// source file; expanding them here instantiates it for every record type they name.
#define VYRO_ELASTIC_ACCESSOR(Name, Record)                                   \
  Aggregations::Ptr<Record> Aggregations::Name(std::string_view name) const { \
    return Get<Record>(name);                                                 \
  }

// An accessor's name decides only which record type is decoded; the kind of aggregation is not
// checked against the text. Accessors with the same record type also share the kept entry, so
// Min("x") and Max("x") return the same object.
VYRO_ELASTIC_ACCESSOR(Min, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(Max, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(Sum, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(Avg, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(WeightedAvg, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(MedianAbsoluteDeviation, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(ValueCount, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(Cardinality, AggregationValueMetric)
VYRO_ELASTIC_ACCESSOR(Stats, AggregationStatsMetric)
VYRO_ELASTIC_ACCESSOR(ExtendedStats, AggregationExtendedStatsMetric)
VYRO_ELASTIC_ACCESSOR(MatrixStats, AggregationMatrixStats)
VYRO_ELASTIC_ACCESSOR(Percentiles, AggregationPercentilesMetric)
VYRO_ELASTIC_ACCESSOR(PercentileRanks, AggregationPercentilesMetric)
VYRO_ELASTIC_ACCESSOR(TopHits, AggregationTopHitsMetric)
VYRO_ELASTIC_ACCESSOR(Global, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(Filter, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(Missing, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(Nested, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(ReverseNested, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(Children, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(Sampler, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(DiversifiedSampler, AggregationSingleBucket)
VYRO_ELASTIC_ACCESSOR(Filters, AggregationBucketFilters)
VYRO_ELASTIC_ACCESSOR(AdjacencyMatrix, AggregationBucketAdjacencyMatrix)
VYRO_ELASTIC_ACCESSOR(Terms, AggregationBucketKeyItems)
VYRO_ELASTIC_ACCESSOR(RareTerms, AggregationBucketKeyItems)
VYRO_ELASTIC_ACCESSOR(GeoHash, AggregationBucketKeyItems)
VYRO_ELASTIC_ACCESSOR(GeoTile, AggregationBucketKeyItems)
VYRO_ELASTIC_ACCESSOR(MultiTerms, AggregationBucketMultiKeyItems)
VYRO_ELASTIC_ACCESSOR(SignificantTerms, AggregationBucketSignificantTerms)
VYRO_ELASTIC_ACCESSOR(Range, AggregationBucketRangeItems)
VYRO_ELASTIC_ACCESSOR(DateRange, AggregationBucketRangeItems)
VYRO_ELASTIC_ACCESSOR(IPRange, AggregationBucketRangeItems)
VYRO_ELASTIC_ACCESSOR(GeoDistance, AggregationBucketRangeItems)
VYRO_ELASTIC_ACCESSOR(KeyedRange, AggregationBucketKeyedRangeItems)
VYRO_ELASTIC_ACCESSOR(Histogram, AggregationBucketHistogramItems)
VYRO_ELASTIC_ACCESSOR(AutoDateHistogram, AggregationBucketHistogramItems)
VYRO_ELASTIC_ACCESSOR(DateHistogram, AggregationBucketHistogramItems)
VYRO_ELASTIC_ACCESSOR(KeyedDateHistogram, AggregationBucketKeyedHistogramItems)
VYRO_ELASTIC_ACCESSOR(GeoBounds, AggregationGeoBoundsMetric)
VYRO_ELASTIC_ACCESSOR(GeoCentroid, AggregationGeoCentroidMetric)
VYRO_ELASTIC_ACCESSOR(AvgBucket, AggregationPipelineSimpleValue)
VYRO_ELASTIC_ACCESSOR(SumBucket, AggregationPipelineSimpleValue)
VYRO_ELASTIC_ACCESSOR(MovAvg, AggregationPipelineSimpleValue)
VYRO_ELASTIC_ACCESSOR(MovFn, AggregationPipelineSimpleValue)
VYRO_ELASTIC_ACCESSOR(CumulativeSum, AggregationPipelineSimpleValue)
VYRO_ELASTIC_ACCESSOR(BucketScript, AggregationPipelineSimpleValue)
VYRO_ELASTIC_ACCESSOR(SerialDiff, AggregationPipelineSimpleValue)
VYRO_ELASTIC_ACCESSOR(StatsBucket, AggregationPipelineStatsMetric)
VYRO_ELASTIC_ACCESSOR(PercentilesBucket, AggregationPipelinePercentilesMetric)
VYRO_ELASTIC_ACCESSOR(MaxBucket, AggregationPipelineBucketMetricValue)
VYRO_ELASTIC_ACCESSOR(MinBucket, AggregationPipelineBucketMetricValue)
VYRO_ELASTIC_ACCESSOR(Derivative, AggregationPipelineDerivative)
VYRO_ELASTIC_ACCESSOR(Composite, AggregationBucketCompositeItems)
VYRO_ELASTIC_ACCESSOR(ScriptedMetric, AggregationScriptedMetric)
VYRO_ELASTIC_ACCESSOR(TopMetrics, AggregationTopMetricsItems)

#undef VYRO_ELASTIC_ACCESSOR
#undef VYRO_ELASTIC_RECORD

}  // namespace elastic
