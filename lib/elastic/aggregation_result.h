// The aggregation results of a search answer: raw JSON under their names,
// decoded into a typed record when a caller asks for one by name and kind.
//
// An accessor (Terms, Stats, ...) gives null for a name that is missing or
// whose value is no JSON object (JSON null gives an empty record). The
// first call for a name and kind decodes that part of the answer; later
// calls return the same record. Inside a result, values of the wrong JSON
// type leave their field empty and are not reported. Every result record
// has an Aggregations of its own with every key of its JSON object raw (the
// known ones too), so that sub-aggregations, and keys such as a date
// range's "from", are read from it the same way.
//
// An Aggregations is shared by its copies and never changes once decoded
// (the kept records aside, which are guarded): any number of threads may
// read one at once. The raw texts live as long as a copy of it or of a
// record read from it does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elastic/search_hits.h"

namespace elastic {

struct AggregationValueMetric;
struct AggregationStatsMetric;
struct AggregationExtendedStatsMetric;
struct AggregationMatrixStats;
struct AggregationPercentilesMetric;
struct AggregationTopHitsMetric;
struct AggregationSingleBucket;
struct AggregationBucketFilters;
struct AggregationBucketAdjacencyMatrix;
struct AggregationBucketKeyItems;
struct AggregationBucketMultiKeyItems;
struct AggregationBucketSignificantTerms;
struct AggregationBucketRangeItems;
struct AggregationBucketKeyedRangeItems;
struct AggregationBucketHistogramItems;
struct AggregationBucketKeyedHistogramItems;
struct AggregationGeoBoundsMetric;
struct AggregationGeoCentroidMetric;
struct AggregationPipelineSimpleValue;
struct AggregationPipelineStatsMetric;
struct AggregationPipelinePercentilesMetric;
struct AggregationPipelineBucketMetricValue;
struct AggregationPipelineDerivative;
struct AggregationBucketCompositeItems;
struct AggregationScriptedMetric;
struct AggregationTopMetricsItems;

namespace detail {
struct AggregationsImpl;
}

// Aggregation name to the raw JSON of its result.
class Aggregations {
 public:
  Aggregations() = default;
  // Every member of the JSON object `object` (which must be valid JSON);
  // throws base::Error when it is no object. JSON null gives an empty map.
  static Aggregations FromJson(std::string_view object);

  size_t Size() const;
  // The names in the answer's order.
  std::vector<std::string_view> Names() const;
  // The raw JSON under the name.
  std::optional<std::string_view> Raw(std::string_view name) const;

  template <class T>
  using Ptr = std::shared_ptr<const T>;

  Ptr<AggregationValueMetric> Min(std::string_view name) const;
  Ptr<AggregationValueMetric> Max(std::string_view name) const;
  Ptr<AggregationValueMetric> Sum(std::string_view name) const;
  Ptr<AggregationValueMetric> Avg(std::string_view name) const;
  Ptr<AggregationValueMetric> WeightedAvg(std::string_view name) const;
  Ptr<AggregationValueMetric> MedianAbsoluteDeviation(std::string_view name) const;
  Ptr<AggregationValueMetric> ValueCount(std::string_view name) const;
  Ptr<AggregationValueMetric> Cardinality(std::string_view name) const;
  Ptr<AggregationStatsMetric> Stats(std::string_view name) const;
  Ptr<AggregationExtendedStatsMetric> ExtendedStats(std::string_view name) const;
  Ptr<AggregationMatrixStats> MatrixStats(std::string_view name) const;
  Ptr<AggregationPercentilesMetric> Percentiles(std::string_view name) const;
  Ptr<AggregationPercentilesMetric> PercentileRanks(std::string_view name) const;
  Ptr<AggregationTopHitsMetric> TopHits(std::string_view name) const;
  Ptr<AggregationSingleBucket> Global(std::string_view name) const;
  Ptr<AggregationSingleBucket> Filter(std::string_view name) const;
  Ptr<AggregationSingleBucket> Missing(std::string_view name) const;
  Ptr<AggregationSingleBucket> Nested(std::string_view name) const;
  Ptr<AggregationSingleBucket> ReverseNested(std::string_view name) const;
  Ptr<AggregationSingleBucket> Children(std::string_view name) const;
  Ptr<AggregationSingleBucket> Sampler(std::string_view name) const;
  Ptr<AggregationSingleBucket> DiversifiedSampler(std::string_view name) const;
  Ptr<AggregationBucketFilters> Filters(std::string_view name) const;
  Ptr<AggregationBucketAdjacencyMatrix> AdjacencyMatrix(std::string_view name) const;
  Ptr<AggregationBucketKeyItems> Terms(std::string_view name) const;
  Ptr<AggregationBucketKeyItems> RareTerms(std::string_view name) const;
  Ptr<AggregationBucketKeyItems> GeoHash(std::string_view name) const;
  Ptr<AggregationBucketKeyItems> GeoTile(std::string_view name) const;
  Ptr<AggregationBucketMultiKeyItems> MultiTerms(std::string_view name) const;
  Ptr<AggregationBucketSignificantTerms> SignificantTerms(std::string_view name) const;
  Ptr<AggregationBucketRangeItems> Range(std::string_view name) const;
  Ptr<AggregationBucketRangeItems> DateRange(std::string_view name) const;
  Ptr<AggregationBucketRangeItems> IPRange(std::string_view name) const;
  Ptr<AggregationBucketRangeItems> GeoDistance(std::string_view name) const;
  Ptr<AggregationBucketKeyedRangeItems> KeyedRange(std::string_view name) const;
  Ptr<AggregationBucketHistogramItems> Histogram(std::string_view name) const;
  Ptr<AggregationBucketHistogramItems> AutoDateHistogram(std::string_view name) const;
  Ptr<AggregationBucketHistogramItems> DateHistogram(std::string_view name) const;
  Ptr<AggregationBucketKeyedHistogramItems> KeyedDateHistogram(std::string_view name) const;
  Ptr<AggregationGeoBoundsMetric> GeoBounds(std::string_view name) const;
  Ptr<AggregationGeoCentroidMetric> GeoCentroid(std::string_view name) const;
  Ptr<AggregationPipelineSimpleValue> AvgBucket(std::string_view name) const;
  Ptr<AggregationPipelineSimpleValue> SumBucket(std::string_view name) const;
  Ptr<AggregationPipelineSimpleValue> MovAvg(std::string_view name) const;
  Ptr<AggregationPipelineSimpleValue> MovFn(std::string_view name) const;
  Ptr<AggregationPipelineSimpleValue> CumulativeSum(std::string_view name) const;
  Ptr<AggregationPipelineSimpleValue> BucketScript(std::string_view name) const;
  Ptr<AggregationPipelineSimpleValue> SerialDiff(std::string_view name) const;
  Ptr<AggregationPipelineStatsMetric> StatsBucket(std::string_view name) const;
  Ptr<AggregationPipelinePercentilesMetric> PercentilesBucket(std::string_view name) const;
  Ptr<AggregationPipelineBucketMetricValue> MaxBucket(std::string_view name) const;
  Ptr<AggregationPipelineBucketMetricValue> MinBucket(std::string_view name) const;
  Ptr<AggregationPipelineDerivative> Derivative(std::string_view name) const;
  Ptr<AggregationBucketCompositeItems> Composite(std::string_view name) const;
  Ptr<AggregationScriptedMetric> ScriptedMetric(std::string_view name) const;
  Ptr<AggregationTopMetricsItems> TopMetrics(std::string_view name) const;

  // For the decoders: the map over members of a text that `owner` holds.
  explicit Aggregations(std::shared_ptr<detail::AggregationsImpl> impl);

 private:
  template <class T>
  Ptr<T> Get(std::string_view name) const;

  std::shared_ptr<const detail::AggregationsImpl> impl_;  // null: empty
};

// Keys of no fixed kind ("meta", "after_key", ...) map to their raw JSON.
using RawJsonMap = std::map<std::string, record::RawJson, std::less<>>;

struct AggregationValueMetric {
  elastic::Aggregations Aggregations;
  std::optional<double> Value;
  RawJsonMap Meta;
};

struct AggregationStatsMetric {
  elastic::Aggregations Aggregations;
  int64_t Count = 0;
  std::optional<double> Min, Max, Avg, Sum;
  RawJsonMap Meta;
};

struct AggregationExtendedStatsMetric {
  elastic::Aggregations Aggregations;
  int64_t Count = 0;
  std::optional<double> Min, Max, Avg, Sum;
  std::optional<double> SumOfSquares, Variance, StdDeviation;
  RawJsonMap Meta;
};

struct AggregationMatrixStatsField {
  std::string Name;
  int64_t Count = 0;
  double Mean = 0, Variance = 0, Skewness = 0, Kurtosis = 0;
  std::map<std::string, double, std::less<>> Covariance;
  std::map<std::string, double, std::less<>> Correlation;
};

struct AggregationMatrixStats {
  elastic::Aggregations Aggregations;
  std::vector<AggregationMatrixStatsField> Fields;
  RawJsonMap Meta;
};

// Percent text ("99.0") to value.
struct AggregationPercentilesMetric {
  elastic::Aggregations Aggregations;
  std::map<std::string, double, std::less<>> Values;
  RawJsonMap Meta;
};

struct AggregationTopHitsMetric {
  elastic::Aggregations Aggregations;
  // Present and empty when the result has no "hits"; null only for JSON null.
  std::shared_ptr<SearchHits> Hits = std::make_shared<SearchHits>();
  RawJsonMap Meta;
};

struct GeoPoint {
  double Latitude = 0;
  double Longitude = 0;
};

struct GeoBox {
  GeoPoint TopLeft;
  GeoPoint BottomRight;
};

struct AggregationGeoBoundsMetric {
  elastic::Aggregations Aggregations;
  GeoBox Bounds;
  RawJsonMap Meta;
};

struct AggregationGeoCentroidMetric {
  elastic::Aggregations Aggregations;
  GeoPoint Location;
  int Count = 0;
  RawJsonMap Meta;
};

struct AggregationSingleBucket {
  elastic::Aggregations Aggregations;
  int64_t DocCount = 0;
  RawJsonMap Meta;
};

struct AggregationBucketRangeItem {
  elastic::Aggregations Aggregations;
  std::string Key;
  int64_t DocCount = 0;
  std::optional<double> From, To;
  std::string FromAsString, ToAsString;
};

struct AggregationBucketRangeItems {
  elastic::Aggregations Aggregations;
  int64_t DocCountErrorUpperBound = 0;
  int64_t SumOfOtherDocCount = 0;
  std::vector<AggregationBucketRangeItem> Buckets;
  RawJsonMap Meta;
};

struct AggregationBucketKeyedRangeItems {
  elastic::Aggregations Aggregations;
  int64_t DocCountErrorUpperBound = 0;
  int64_t SumOfOtherDocCount = 0;
  std::map<std::string, AggregationBucketRangeItem, std::less<>> Buckets;
  RawJsonMap Meta;
};

struct AggregationBucketKeyItem {
  elastic::Aggregations Aggregations;
  AnyValue Key;
  // The key's exact number text, when it is a number (or a text that is a
  // JSON number); empty otherwise.
  std::string KeyNumber;
  std::optional<std::string> KeyAsString;
  int64_t DocCount = 0;
};

struct AggregationBucketKeyItems {
  elastic::Aggregations Aggregations;
  int64_t DocCountErrorUpperBound = 0;
  int64_t SumOfOtherDocCount = 0;
  std::vector<AggregationBucketKeyItem> Buckets;
  RawJsonMap Meta;
};

struct AggregationBucketMultiKeyItem {
  elastic::Aggregations Aggregations;
  std::vector<AnyValue> Key;
  // The exact number texts of the keys, as far as they are numbers.
  std::vector<std::string> KeyNumber;
  std::optional<std::string> KeyAsString;
  int64_t DocCount = 0;
};

struct AggregationBucketMultiKeyItems {
  elastic::Aggregations Aggregations;
  int64_t DocCountErrorUpperBound = 0;
  int64_t SumOfOtherDocCount = 0;
  std::vector<AggregationBucketMultiKeyItem> Buckets;
  RawJsonMap Meta;
};

struct AggregationBucketSignificantTerm {
  elastic::Aggregations Aggregations;
  std::string Key;
  int64_t DocCount = 0;
  int64_t BgCount = 0;
  double Score = 0;
};

struct AggregationBucketSignificantTerms {
  elastic::Aggregations Aggregations;
  int64_t DocCount = 0;
  std::vector<AggregationBucketSignificantTerm> Buckets;
  RawJsonMap Meta;
};

// "buckets" fills Buckets when the answer has a list (anonymous filters)
// and NamedBuckets when it has an object (named filters).
struct AggregationBucketFilters {
  elastic::Aggregations Aggregations;
  std::vector<AggregationBucketKeyItem> Buckets;
  std::map<std::string, AggregationBucketKeyItem, std::less<>> NamedBuckets;
  RawJsonMap Meta;
};

struct AggregationBucketAdjacencyMatrix {
  elastic::Aggregations Aggregations;
  std::vector<AggregationBucketKeyItem> Buckets;
  RawJsonMap Meta;
};

struct AggregationBucketHistogramItem {
  elastic::Aggregations Aggregations;
  double Key = 0;
  std::optional<std::string> KeyAsString;
  int64_t DocCount = 0;
};

struct AggregationBucketHistogramItems {
  elastic::Aggregations Aggregations;
  std::vector<AggregationBucketHistogramItem> Buckets;
  RawJsonMap Meta;
};

struct AggregationBucketKeyedHistogramItems {
  elastic::Aggregations Aggregations;
  std::map<std::string, AggregationBucketHistogramItem, std::less<>> Buckets;
  RawJsonMap Meta;
};

struct AggregationPipelineSimpleValue {
  elastic::Aggregations Aggregations;
  std::optional<double> Value;
  std::string ValueAsString;
  RawJsonMap Meta;
};

struct AggregationPipelineBucketMetricValue {
  elastic::Aggregations Aggregations;
  std::vector<AnyValue> Keys;
  std::optional<double> Value;
  std::string ValueAsString;
  RawJsonMap Meta;
};

struct AggregationPipelineDerivative {
  elastic::Aggregations Aggregations;
  std::optional<double> Value, NormalizedValue;
  std::string ValueAsString, NormalizedValueAsString;
  RawJsonMap Meta;
};

struct AggregationPipelineStatsMetric {
  elastic::Aggregations Aggregations;
  int64_t Count = 0;
  std::optional<double> Min, Max, Avg, Sum;
  std::string CountAsString, MinAsString, MaxAsString, AvgAsString, SumAsString;
  RawJsonMap Meta;
};

struct AggregationPipelinePercentilesMetric {
  elastic::Aggregations Aggregations;
  std::map<std::string, double, std::less<>> Values;
  RawJsonMap Meta;
};

struct AggregationBucketCompositeItem {
  elastic::Aggregations Aggregations;
  RawJsonMap Key;  // source name to its value
  int64_t DocCount = 0;
};

struct AggregationBucketCompositeItems {
  elastic::Aggregations Aggregations;
  std::vector<AggregationBucketCompositeItem> Buckets;
  RawJsonMap AfterKey;
  RawJsonMap Meta;
};

struct AggregationScriptedMetric {
  elastic::Aggregations Aggregations;
  record::RawJson Value;  // numbers in it exactly as the answer wrote them
  RawJsonMap Meta;
};

struct AggregationTopMetricsItem {
  std::vector<record::RawJson> Sort;
  RawJsonMap Metrics;
};

// Its Aggregations holds only what a key "aggregations" of the result has.
struct AggregationTopMetricsItems {
  elastic::Aggregations Aggregations;
  std::vector<AggregationTopMetricsItem> Top;
};

}  // namespace elastic
