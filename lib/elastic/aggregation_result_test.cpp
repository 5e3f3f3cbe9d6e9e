/*
 * Feeds JSON to Aggregations, through recorded and hand-written answer files or literals in the
 * tests, and compares the typed records that its accessors return. The checks follow one path: an
 * accessor picks a result by name, its record gives buckets or values, and the record's own
 * Aggregations leads to raw keys and sub-aggregations. Much of the weight lies on the edges: null
 * or wrongly typed values, numbers that a double can't hold, and the identity of kept records
 * across calls, copies and threads. ASSERT guards stand before pointers and indexes that later
 * lines depend on, since a failed EXPECT would let the test run on into them.
 */
#include "elastic/aggregation_result.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "elastic/answers_test.h"
#include "json/json.h"

namespace elastic {
namespace {

// Returns the Aggregations by value, so the result stays usable after the temporary answer is
// gone: a copy shares the raw texts and keeps them alive.
Aggregations AggregationsOf(const std::string& file) { return Answer(file).Aggregations; }

TEST(Aggregations, RecordedTermsRangeAndStats) {
  Aggregations aggs = AggregationsOf("aggregations.json");
  EXPECT_EQ(aggs.Names(), (std::vector<std::string_view>{"types", "sizes", "size_ranges",
                                                         "size_stats", "years"}));
  auto types = aggs.Terms("types");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->DocCountErrorUpperBound, 0);
  ASSERT_EQ(types->Buckets.size(), 2u);
  // std::get throws when the variant holds another alternative, so this line also checks that a
  // text key is decoded as a string.
  EXPECT_EQ(std::get<std::string>(types->Buckets[1].Key), "texte");
  EXPECT_EQ(types->Buckets[1].DocCount, 2);
  EXPECT_TRUE(types->Buckets[1].KeyNumber.empty());
  EXPECT_FALSE(types->Buckets[1].KeyAsString.has_value());

  // A long key beyond 2^53: the float is rounded, KeyNumber exact.
  auto sizes = aggs.Terms("sizes");
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->Buckets.size(), 3u);
  // 9007199254740993 is 2^53 + 1 and lies halfway between the doubles 9007199254740992 and
  // 9007199254740994; the tie goes to the even mantissa, hence ...992. Code that needs the exact
  // key must read KeyNumber.
  EXPECT_EQ(std::get<double>(sizes->Buckets[0].Key), 9007199254740992.0);
  EXPECT_EQ(sizes->Buckets[0].KeyNumber, "9007199254740993");
  EXPECT_EQ(sizes->Buckets[2].KeyNumber, "2048");

  auto ranges = aggs.Range("size_ranges");
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->Buckets.size(), 3u);
  EXPECT_EQ(ranges->Buckets[0].Key, "*-100.0");
  // The range "*-100.0" is open below, so From has no value at all; a 0 here would be a real
  // bound. The last range is open above and lacks To in the same way.
  EXPECT_FALSE(ranges->Buckets[0].From.has_value());
  EXPECT_EQ(ranges->Buckets[0].To, 100.0);
  EXPECT_EQ(ranges->Buckets[2].From, 10000.0);
  EXPECT_FALSE(ranges->Buckets[2].To.has_value());
  EXPECT_EQ(ranges->Buckets[2].DocCount, 2);

  auto stats = aggs.Stats("size_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Count, 4);
  EXPECT_EQ(stats->Min, 17.0);
  EXPECT_EQ(stats->Max, 9007199254740992.0);

  // A date range bucket keeps its raw "from" for the reader of dates.
  auto years = aggs.DateRange("years");
  ASSERT_TRUE(years);
  ASSERT_EQ(years->Buckets.size(), 2u);
  EXPECT_EQ(years->Buckets[1].FromAsString, "2020-01-01T00:00:00.000Z");
  // Raw gives the number as the answer spelled it, exponent included. 1.5778368E12 is
  // 1577836800000 milliseconds since the epoch, the same instant as FromAsString.
  EXPECT_EQ(years->Buckets[1].Aggregations.Raw("from"), "1.5778368E12");
  EXPECT_EQ(years->Buckets[0].Aggregations.Raw("from"), std::nullopt);
}

TEST(Aggregations, MissingNullAndNonObject) {
  // One name for each case: JSON null, a text, a list and an empty object. Only the text and the
  // list give a null pointer; null and {} both give a record with its defaults.
  Aggregations aggs = Aggregations::FromJson(R"({"n":null,"s":"text","l":[1],"t":{}})");
  EXPECT_EQ(aggs.Terms("absent"), nullptr);
  auto null = aggs.Terms("n");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->Buckets.empty());
  EXPECT_EQ(null->Aggregations.Size(), 0u);
  ASSERT_TRUE(aggs.TopHits("n"));
  // With JSON null as the whole result nothing is decoded over the default, so Hits is the empty
  // SearchHits it was made with. This differs from a result object whose "hits" is null.
  EXPECT_TRUE(aggs.TopHits("n")->Hits);
  EXPECT_EQ(aggs.Terms("s"), nullptr);
  EXPECT_EQ(aggs.Stats("l"), nullptr);
  EXPECT_EQ(aggs.TopMetrics("s"), nullptr);
  ASSERT_TRUE(aggs.Terms("t"));
  // A default-constructed Aggregations has a null impl_, so lookups must cope with that before
  // they search for a name.
  EXPECT_EQ(Aggregations().Terms("t"), nullptr);
  EXPECT_EQ(Aggregations::FromJson("null").Size(), 0u);
  // Escaped names, also around results with escaped names of their own.
  Aggregations escaped =
      Aggregations::FromJson(R"({"t\u0031":{"sub\u0032":{"value":1},"doc_count":2}})");
  EXPECT_EQ(escaped.Names(), std::vector<std::string_view>{"t1"});
  auto t1 = escaped.Filter("t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->DocCount, 2);
  EXPECT_EQ(t1->Aggregations.Names(), (std::vector<std::string_view>{"sub2", "doc_count"}));
  EXPECT_EQ(t1->Aggregations.Max("sub2")->Value, 1.0);
  EXPECT_THROW(Aggregations::FromJson("[]"), base::Error);
  // Text that breaks off is reported with the same exception type as valid JSON of the wrong kind,
  // so callers need only one handler.
  EXPECT_THROW(Aggregations::FromJson(R"({"a":)"), base::Error);
}

TEST(Aggregations, RepeatedAccessReturnsTheKeptRecord) {
  Aggregations aggs = AggregationsOf("aggregations.json");
  auto first = aggs.Terms("sizes");
  // Comparing shared_ptrs compares addresses, so this demands the very same record and not merely
  // an equal one.
  EXPECT_EQ(aggs.Terms("sizes"), first);
  Aggregations copy = aggs;
  // Copies share one impl, kept records included, so a record decoded through one copy is found
  // through the other.
  EXPECT_EQ(copy.Terms("sizes"), first);
  // Another kind for the same name is its own record.
  auto asHistogram = aggs.Histogram("sizes");
  ASSERT_TRUE(asHistogram);
  // The two records have unrelated types, so their addresses can be compared only as void
  // pointers. Both are still held here, so one can't have reused the memory of the other.
  EXPECT_NE(static_cast<const void*>(asHistogram.get()), static_cast<const void*>(first.get()));
  EXPECT_EQ(aggs.Histogram("sizes"), asHistogram);
  EXPECT_EQ(asHistogram->Buckets[0].Key, 9007199254740992.0);
  // A name that is no object is remembered as such too.
  Aggregations bad = Aggregations::FromJson(R"({"s":"x"})");
  EXPECT_EQ(bad.Terms("s"), nullptr);
  EXPECT_EQ(bad.Terms("s"), nullptr);

  // Readers on several threads at once all get the one record.
  std::vector<Aggregations::Ptr<AggregationBucketRangeItems>> seen(4);
  {
    // The inner scope is needed: the jthread destructors join at its end, so all writes to seen
    // are finished before the loop below reads it.
    std::vector<std::jthread> readers;
    // Each thread writes an element of its own, and seen has its full size before the first thread
    // starts, so the captured references stay valid. The only state the threads share is aggs.
    for (auto& s : seen) readers.emplace_back([&aggs, &s] { s = aggs.Range("size_ranges"); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(Aggregations, WrongTypesLeaveFieldsEmpty) {
  Aggregations aggs = Aggregations::FromJson(
      R"({"stats":{"count":"4","min":null,"max":9,"avg":[1],"sum":{"a":1}},)"
      R"("terms":{"sum_other_doc_count":1.5,"buckets":[{"key":"a","doc_count":1},7]},)"
      R"("bucket":{"buckets":[{"key":{"x":1},"doc_count":"2","key_as_string":5,)"
      R"("from":{"value":3},"to":{"value":4}}]}})");
  auto stats = aggs.Stats("stats");
  ASSERT_TRUE(stats);
  // The text "4" is not converted to a number; Count keeps its default 0.
  EXPECT_EQ(stats->Count, 0);
  EXPECT_FALSE(stats->Min.has_value());
  // A field of the wrong type doesn't stop the decoding: max is read although count and min before
  // it gave nothing.
  EXPECT_EQ(stats->Max, 9.0);
  EXPECT_FALSE(stats->Avg.has_value());
  EXPECT_FALSE(stats->Sum.has_value());
  // The list that Avg could not take is still there raw, so a caller can tell a wrong type from a
  // missing key.
  EXPECT_EQ(stats->Aggregations.Raw("avg"), "[1]");

  auto terms = aggs.Terms("terms");
  ASSERT_TRUE(terms);
  // 1.5 is not cut to 1: a fraction is a wrong type for an integer field, which stays 0.
  EXPECT_EQ(terms->SumOfOtherDocCount, 0);
  EXPECT_TRUE(terms->Buckets.empty());  // one bucket is no object: the list fails

  // A sub-aggregation named "from" in a terms bucket stays raw beside the
  // bucket's own keys.
  auto bucket = aggs.Terms("bucket");
  ASSERT_TRUE(bucket);
  // Here the bucket itself is an object and only its fields have wrong types, so it stays in the
  // list, unlike the list above with a bare 7 in it.
  ASSERT_EQ(bucket->Buckets.size(), 1u);
  const AggregationBucketKeyItem& b = bucket->Buckets[0];
  // A key that is an object fits none of the plain alternatives and is held as raw JSON text.
  EXPECT_EQ(std::get<record::RawJson>(b.Key).data, R"({"x":1})");
  EXPECT_TRUE(b.KeyNumber.empty());
  EXPECT_EQ(b.DocCount, 0);
  EXPECT_FALSE(b.KeyAsString.has_value());
  EXPECT_EQ(b.Aggregations.Names(),
            (std::vector<std::string_view>{"key", "doc_count", "key_as_string", "from", "to"}));
  EXPECT_EQ(b.Aggregations.Raw("from"), R"({"value":3})");
  EXPECT_EQ(b.Aggregations.Raw("key"), R"({"x":1})");
  // The name "from" is no bound in a terms bucket. It is an ordinary sub-aggregation, decoded on
  // request from the bucket's own map.
  auto from = b.Aggregations.Max("from");
  ASSERT_TRUE(from);
  EXPECT_EQ(from->Value, 3.0);
}

TEST(Aggregations, KeyNumberForms) {
  struct Case {
    const char* key;
    const char* number;
  } cases[] = {
      {"12345678901234567890", "12345678901234567890"},
      {"-9007199254740993", "-9007199254740993"},
      {"1.5e3", "1.5e3"},
      {R"("18446744073709551615")", "18446744073709551615"},
      {R"("abc")", ""},
      {R"("1x")", ""},
      {"true", ""},
      {"null", ""},
  };
  // The number text is kept as written: "1.5e3" doesn't become 1500, and 12345678901234567890
  // survives although it exceeds the int64 maximum 9223372036854775807. A quoted key counts only
  // if its whole text is a number, so "1x" gives nothing.
  for (const Case& c : cases) {
    auto aggs = Aggregations::FromJson(std::string(R"({"t":{"buckets":[{"key":)") + c.key +
                                       R"(,"doc_count":1}]}})");
    auto t = aggs.Terms("t");
    ASSERT_TRUE(t && t->Buckets.size() == 1) << c.key;
    EXPECT_EQ(t->Buckets[0].KeyNumber, c.number) << c.key;
  }
  auto t = Aggregations::FromJson(R"({"t":{"buckets":[{"key":true},{"key":"x"},{"key":2}]}})")
               .Terms("t");
  // The Aggregations that produced t was a temporary and is gone by now; the record is held by its
  // own shared_ptr and stays readable.
  EXPECT_EQ(std::get<bool>(t->Buckets[0].Key), true);
  EXPECT_EQ(std::get<std::string>(t->Buckets[1].Key), "x");
  EXPECT_EQ(std::get<double>(t->Buckets[2].Key), 2.0);
}

TEST(Aggregations, HandWrittenMetricKinds) {
  Aggregations aggs = AggregationsOf("aggregation_kinds.json");
  EXPECT_EQ(aggs.Cardinality("size_cardinality")->Value, 4.0);
  auto empty = aggs.Avg("size_avg_empty");
  ASSERT_TRUE(empty);
  // The record exists while its Value is empty, so callers must check both the pointer and the
  // optional.
  EXPECT_FALSE(empty->Value.has_value());

  auto ext = aggs.ExtendedStats("size_ext");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Count, 4);
  EXPECT_EQ(ext->Sum, 2096.0);
  EXPECT_EQ(ext->SumOfSquares, 4194594.0);
  EXPECT_EQ(ext->Variance, 774000.5);
  EXPECT_EQ(ext->StdDeviation, 879.77);
  // The bounds have no field in the record; a key like this is read through Raw and parsed by the
  // caller.
  EXPECT_EQ(json::ParseStrict(*ext->Aggregations.Raw("std_deviation_bounds")).at("upper"), 2283.5);

  auto pct = aggs.Percentiles("size_percentiles");
  ASSERT_TRUE(pct);
  EXPECT_EQ(pct->Values, (std::map<std::string, double, std::less<>>{
                             {"1.0", 17.0}, {"50.0", 512.5}, {"99.0", 2048.0}}));
  // Meta holds raw JSON, so a text value still has its quotes.
  EXPECT_EQ(pct->Meta.at("unit").data, R"("bytes")");

  auto top = aggs.TopHits("latest");
  ASSERT_TRUE(top && top->Hits);
  EXPECT_EQ(top->Hits->TotalHits->Value, 2);
  ASSERT_EQ(top->Hits->Hits.size(), 1u);
  EXPECT_EQ(top->Hits->Hits[0].Source.data, R"({"title": "River bank at dawn"})");
  EXPECT_EQ(top->Meta.at("purpose").data, R"("preview")");
  auto none = aggs.TopHits("latest_none");
  ASSERT_TRUE(none && none->Hits);  // present and empty
  EXPECT_TRUE(none->Hits->Hits.empty());
  // An explicit null for "hits" resets the default pointer, so Hits must be checked before use
  // even when the record exists.
  EXPECT_FALSE(Aggregations::FromJson(R"({"h":{"hits":null}})").TopHits("h")->Hits);

  auto bounds = aggs.GeoBounds("area");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->Bounds.TopLeft.Latitude, 48.86);
  EXPECT_EQ(bounds->Bounds.BottomRight.Longitude, 2.35);
  auto centre = aggs.GeoCentroid("centre");
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->Count, 6);
  EXPECT_EQ(centre->Location.Longitude, 3.9662131341174245);

  auto scripted = aggs.ScriptedMetric("scripted");
  ASSERT_TRUE(scripted);
  // The value is compared as text, spaces included. Its total is far beyond 2^53 and would lose
  // digits if it went through a double.
  EXPECT_EQ(scripted->Value.data, R"({"total": 12345678901234567890, "parts": [1.5, 2]})");

  auto newest = aggs.TopMetrics("newest");
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->Top.size(), 1u);
  EXPECT_EQ(newest->Top[0].Sort, std::vector<record::RawJson>{{"1614852000000"}});
  EXPECT_EQ(newest->Top[0].Metrics.at("size").data, "9007199254740993");
  EXPECT_EQ(newest->Aggregations.Size(), 0u);  // only from a key "aggregations"

  auto matrix = aggs.MatrixStats("correlation");
  ASSERT_TRUE(matrix);
  ASSERT_EQ(matrix->Fields.size(), 1u);
  EXPECT_EQ(matrix->Fields[0].Name, "size");
  EXPECT_EQ(matrix->Fields[0].Count, 50);
  EXPECT_EQ(matrix->Fields[0].Kurtosis, 2.5);
  EXPECT_EQ(matrix->Fields[0].Covariance.at("width"), -0.5);
  EXPECT_EQ(matrix->Fields[0].Correlation.at("width"), -0.2);
}

TEST(Aggregations, HandWrittenBucketKinds) {
  Aggregations aggs = AggregationsOf("aggregation_kinds.json");
  auto untagged = aggs.Missing("untagged");
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->DocCount, 3);
  // Sub-aggregations are reached through the bucket's own Aggregations with the same accessors as
  // at the top level.
  auto sub = untagged->Aggregations.Terms("types");
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::get<std::string>(sub->Buckets.at(0).Key), "texte");

  auto named = aggs.Filters("named_filters");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->Buckets.empty());
  ASSERT_EQ(named->NamedBuckets.size(), 2u);
  EXPECT_EQ(named->NamedBuckets.at("warnings").DocCount, 2);
  EXPECT_EQ(named->NamedBuckets.at("warnings").Aggregations.Max("max_size")->Value, 2048.0);
  auto anonymous = aggs.Filters("anonymous_filters");
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->NamedBuckets.empty());
  ASSERT_EQ(anonymous->Buckets.size(), 2u);
  EXPECT_EQ(anonymous->Buckets[1].DocCount, 2);

  auto matrix = aggs.AdjacencyMatrix("interactions");
  ASSERT_TRUE(matrix);
  EXPECT_EQ(std::get<std::string>(matrix->Buckets.at(1).Key), "grpA&grpB");

  auto months = aggs.DateHistogram("per_month");
  ASSERT_TRUE(months);
  ASSERT_EQ(months->Buckets.size(), 2u);
  // 1606780800000 is in milliseconds since the epoch and equals midnight UTC on 2020-12-01, the
  // instant KeyAsString spells out.
  EXPECT_EQ(months->Buckets[0].Key, 1606780800000.0);
  EXPECT_EQ(months->Buckets[0].KeyAsString, "2020-12-01T00:00:00.000Z");
  // A bucket without documents keeps its place in the list, so indexes follow the answer's
  // buckets.
  EXPECT_EQ(months->Buckets[1].DocCount, 0);
  auto keyedMonths = aggs.KeyedDateHistogram("per_month_keyed");
  ASSERT_TRUE(keyedMonths);
  EXPECT_EQ(keyedMonths->Buckets.at("2021-03-01").Key, 1614556800000.0);

  auto keyedRanges = aggs.KeyedRange("size_keyed_ranges");
  ASSERT_TRUE(keyedRanges);
  EXPECT_EQ(keyedRanges->Buckets.at("small").To, 100.0);
  EXPECT_EQ(keyedRanges->Buckets.at("large").DocCount, 2);

  auto significant = aggs.SignificantTerms("significant_tags");
  ASSERT_TRUE(significant);
  EXPECT_EQ(significant->DocCount, 47347);
  ASSERT_EQ(significant->Buckets.size(), 1u);
  EXPECT_EQ(significant->Buckets[0].Key, "Fluss");
  EXPECT_EQ(significant->Buckets[0].BgCount, 66799);
  EXPECT_EQ(significant->Buckets[0].Score, 0.371235374214817);

  auto multi = aggs.MultiTerms("type_and_pool");
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->Buckets.size(), 2u);
  const AggregationBucketMultiKeyItem& first = multi->Buckets[0];
  ASSERT_EQ(first.Key.size(), 2u);
  EXPECT_EQ(std::get<std::string>(first.Key[0]), "bilder");
  // 18446744073709551615 is 2^64 - 1 and has no exact double. The literal and the decoded key both
  // round to 2^64, so they compare equal, but the exact value is lost in Key.
  EXPECT_EQ(std::get<double>(first.Key[1]), 18446744073709551615.0);
  // Number texts stop at the first key that is none.
  EXPECT_TRUE(first.KeyNumber.empty());
  EXPECT_EQ(first.KeyAsString, "bilder|18446744073709551615");
  auto numeric =
      Aggregations::FromJson(
          R"({"m":{"buckets":[{"key":[18446744073709551615,"7",true,3],"doc_count":1}]}})")
          .MultiTerms("m");
  // The third key, true, ends the list, so the 3 after it is left out as well. Whatever KeyNumber
  // holds thus lines up with Key by index, but it may be shorter, and its size must be checked
  // before indexing.
  EXPECT_EQ(numeric->Buckets.at(0).KeyNumber,
            (std::vector<std::string>{"18446744073709551615", "7"}));

  auto composite = aggs.Composite("by_pool");
  ASSERT_TRUE(composite);
  // AfterKey is what a caller sends back to get the next page. Being raw, it keeps
  // 9007199254740993 exact, where a double would turn it into ...992 and move the starting point.
  EXPECT_EQ(composite->AfterKey.at("pool").data, "9007199254740993");
  ASSERT_EQ(composite->Buckets.size(), 2u);
  EXPECT_EQ(composite->Buckets[0].Key.at("type").data, R"("bilder")");
  EXPECT_EQ(composite->Buckets[1].DocCount, 1);
}

TEST(Aggregations, HandWrittenPipelineKinds) {
  Aggregations aggs = AggregationsOf("aggregation_kinds.json");
  auto biggest = aggs.MaxBucket("biggest_month");
  ASSERT_TRUE(biggest);
  ASSERT_EQ(biggest->Keys.size(), 1u);
  EXPECT_EQ(std::get<std::string>(biggest->Keys[0]), "2021-03-01T00:00:00.000Z");
  EXPECT_EQ(biggest->Value, 2048.0);
  EXPECT_EQ(biggest->ValueAsString, "2048");
  auto change = aggs.Derivative("size_change");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->Value, -35.5);
  EXPECT_EQ(change->NormalizedValue, -0.5);
  EXPECT_EQ(change->ValueAsString, "-35.5");
  // The text fields are plain strings, so a missing text shows as an empty one, whereas the
  // numeric fields beside them are optionals.
  EXPECT_TRUE(change->NormalizedValueAsString.empty());
  auto stats = aggs.StatsBucket("monthly_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Count, 2);
  EXPECT_EQ(stats->Avg, 1032.5);
  EXPECT_EQ(stats->SumAsString, "2065");
  EXPECT_EQ(aggs.SumBucket("monthly_total")->Value, 2065.0);
  // As with Percentiles, values are looked up by the percent's text, so "50.0" has to match the
  // answer's spelling; "50" would be another key.
  EXPECT_EQ(aggs.PercentilesBucket("monthly_percentiles")->Values.at("50.0"), 17.0);
}

}  // namespace
}  // namespace elastic
