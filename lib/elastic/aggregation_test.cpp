// The aggregation builders against bodies written by hand from the
// aggregations reference: one case table per builder.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/times.h"
#include "elastic/builder_cases.h"
#include "elastic/range_aggregation.h"
#include "elastic/script.h"
#include "elastic/stats_aggregation.h"
#include "elastic/terms_aggregation.h"
#include "elastic/test_support.h"

namespace elastic {
namespace {

class BrokenAggregation : public Aggregation {
 public:
  boost::json::value Source() const override { throw base::Error("sub-aggregation failed"); }
};

// 5 May 2021, 10:00:00 UTC and the given hours later, in a zone of the
// given offset.
base::ZonedTime At(int hoursLater, std::chrono::minutes offset) {
  using namespace std::chrono;
  return {sys_days{year{2021} / May / 5} + (10 + hoursLater) * 1h, offset};
}

TEST(AggregationForms, Range) {
  using std::chrono::minutes;
  ExpectSources<AggregationPtr>({
      {"no range writes null",
       [] { return Configured(NewRangeAggregation(), [](auto& a) { a.Field("price"); }); },
       R"({"range":{"field":"price","ranges":null}})"},
      {"unbounded sides are named after the open side",
       [] {
         return Configured(NewRangeAggregation(), [](auto& a) {
           a.Field("price").AddUnboundedTo(10).AddUnboundedFrom(10).Gt(20).Lt(5.5);
         });
       },
       R"({"range":{"field":"price","ranges":[{"from":10},{"to":10},{"from":20},{"to":5.5}]}})"},
      {"ranges with and without keys, in order",
       [] {
         return Configured(NewRangeAggregation(), [](auto& a) {
           a.Field("price")
               .AddRange(100, 200)
               .Between("a", "m")
               .AddRangeWithKey("cheap", 0, 100)
               .BetweenWithKey("mid", 100, 200)
               .AddUnboundedToWithKey("expensive", 200)
               .GtWithKey("luxury", 1000)
               .AddUnboundedFromWithKey("low", 50)
               .LtWithKey("lowest", 10)
               .AddRangeWithKey("", 1, 2);
         });
       },
       R"({"range":{"field":"price","ranges":[{"from":100,"to":200},{"from":"a","to":"m"},)"
       R"({"key":"cheap","from":0,"to":100},{"key":"mid","from":100,"to":200},)"
       R"({"key":"expensive","from":200},{"key":"luxury","from":1000},{"key":"low","to":50},)"
       R"({"key":"lowest","to":10},{"from":1,"to":2}]}})"},
      {"optional bounds: null when empty",
       [] {
         return Configured(NewRangeAggregation(), [](auto& a) {
           a.Field("_changed")
               .AddRange(std::optional<int64_t>(), std::optional<int64_t>(1620208800));
           a.AddRange(std::optional<std::string>("x"), std::optional<double>());
         });
       },
       R"({"range":{"field":"_changed","ranges":[{"from":null,"to":1620208800},{"from":"x","to":null}]}})"},
      {"bounds of no bound kind are left out, the range stays",
       [] {
         return Configured(NewRangeAggregation(), [](auto& a) {
           a.Field("f")
               .AddRange(true, 5)
               .AddRangeWithKey("k", 1, 7u)
               .AddUnboundedTo(boost::json::array{1});
         });
       },
       R"({"range":{"field":"f","ranges":[{"to":5},{"key":"k","from":1},{}]}})"},
      {"zoned times in their own offset, whole seconds",
       [] {
         return Configured(NewRangeAggregation(), [](auto& a) {
           base::ZonedTime withFraction = At(0, minutes(0));
           withFraction.Time += std::chrono::milliseconds(250);
           a.Field("date")
               .AddRange(withFraction, At(0, minutes(120)))
               .AddRange(At(0, minutes(-330)), std::optional<base::ZonedTime>(At(1, minutes(0))));
         });
       },
       R"({"range":{"field":"date","ranges":[{"from":"2021-05-05T10:00:00Z","to":"2021-05-05T12:00:00+02:00"},)"
       R"({"from":"2021-05-05T04:30:00-05:30","to":"2021-05-05T11:00:00Z"}]}})"},
      {"shared settings, keyed and unmapped false",
       [] {
         auto sub = NewStatsAggregation();
         sub->Field("price");
         return Configured(NewRangeAggregation(), [&](auto& a) {
           a.Field("price")
               .Missing(0)
               .Script(NewScript("_value * 2"))
               .Keyed(false)
               .Unmapped(false)
               .Meta({{"facet", "price"}})
               .SubAggregation("stats", sub)
               .Lt(100);
         });
       },
       R"({"range":{"field":"price","script":"_value * 2","missing":0,"keyed":false,"unmapped":false,)"
       R"("ranges":[{"to":100}]},"aggregations":{"stats":{"stats":{"field":"price"}}},)"
       R"("meta":{"facet":"price"}})"},
  });
}

TEST(AggregationForms, Stats) {
  ExpectSources<AggregationPtr>({
      {"new", [] { return NewStatsAggregation(); }, R"({"stats":{}})"},
      {"field, format, missing",
       [] {
         return Configured(NewStatsAggregation(),
                           [](auto& a) { a.Field("grade").Format("0.00").Missing(10); });
       },
       R"({"stats":{"field":"grade","format":"0.00","missing":10}})"},
      {"script, meta and a sub-aggregation",
       [] {
         auto script = NewScript("doc['grade'].value");
         script->Lang("painless");
         return Configured(NewStatsAggregation(), [&](auto& a) {
           a.Script(script).Meta({{"n", 1}}).SubAggregation("t", NewTermsAggregation());
         });
       },
       R"({"stats":{"script":{"source":"doc['grade'].value","lang":"painless"}},)"
       R"("aggregations":{"t":{"terms":{}}},"meta":{"n":1}})"},
      {"empty texts and meta are unset",
       [] {
         return Configured(NewStatsAggregation(), [](auto& a) { a.Field("").Format("").Meta({}); });
       },
       R"({"stats":{}})"},
  });
}

TEST(AggregationForms, Terms) {
  ExpectSources<AggregationPtr>({
      {"field and size",
       [] { return Configured(NewTermsAggregation(), [](auto& a) { a.Field("genre").Size(10); }); },
       R"({"terms":{"field":"genre","size":10}})"},
      {"the field constructor", [] { return std::make_shared<TermsAggregation>("genre"); },
       R"({"terms":{"field":"genre"}})"},
      {"numbers: 0 written, negative not",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           a.Size(0).ShardSize(-1).RequiredSize(3).MinDocCount(0).ShardMinDocCount(-5);
         });
       },
       R"({"terms":{"size":0,"required_size":3,"min_doc_count":0}})"},
      {"size -1 writes no size",
       [] { return Configured(NewTermsAggregation(), [](auto& a) { a.Size(-1); }); },
       R"({"terms":{}})"},
      {"options",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           a.Field("tags")
               .ShowTermDocCountError(false)
               .CollectionMode("breadth_first")
               .ValueType("string")
               .ExecutionHint("map")
               .Missing("N/A")
               .Script(NewScript("_value.toLowerCase()"));
         });
       },
       R"j({"terms":{"field":"tags","script":"_value.toLowerCase()","missing":"N/A",)j"
       R"("show_term_doc_count_error":false,"collect_mode":"breadth_first","value_type":"string",)"
       R"("execution_hint":"map"}})"},
      {"order entries in order",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           a.OrderByKeyAsc()
               .OrderByCountDesc()
               .OrderByCount(true)
               .OrderByTermAsc()
               .OrderByTermDesc()
               .OrderByTerm(false)
               .OrderByKeyDesc()
               .OrderByKey(true)
               .OrderByCountAsc()
               .OrderByAggregation("max_play_count", false)
               .OrderByAggregationAndMetric("stats", "max", false)
               .Order("_key", true);
         });
       },
       R"({"terms":{"order":[{"_key":"asc"},{"_count":"desc"},{"_count":"asc"},{"_term":"asc"},)"
       R"({"_term":"desc"},{"_term":"desc"},{"_key":"desc"},{"_key":"asc"},{"_count":"asc"},)"
       R"({"max_play_count":"desc"},{"stats.max":"desc"},{"_key":"asc"}]}})"},
      {"include as regular expression drops the values",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           a.Field("_linked").IncludeValues("x", "y").Include("a.*").Exclude("water_.*");
         });
       },
       R"({"terms":{"field":"_linked","include":"a.*","exclude":"water_.*"}})"},
      {"include and exclude as value lists",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           a.IncludeValues("mazda", "honda").IncludeValues(3).ExcludeValues("rover", "jensen");
         });
       },
       R"({"terms":{"include":["mazda","honda",3],"exclude":["rover","jensen"]}})"},
      {"partitions",
       [] {
         return Configured(NewTermsAggregation(),
                           [](auto& a) { a.Field("account_id").Partition(0).NumPartitions(20); });
       },
       R"({"terms":{"field":"account_id","include":{"partition":0,"num_partitions":20}}})"},
      {"partition without partitions writes no include",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) { a.Partition(2).NumPartitions(0); });
       },
       R"({"terms":{}})"},
      {"the whole record replaces",
       [] {
         TermsAggregationIncludeExclude record;
         record.ExcludeValues = {1, 2};
         return Configured(NewTermsAggregation(),
                           [&](auto& a) { a.Include("gone").IncludeExclude(record); });
       },
       R"({"terms":{"exclude":[1,2]}})"},
      {"sub-aggregations and meta",
       [] {
         auto stats = NewStatsAggregation();
         stats->Field("year");
         auto replaced = NewTermsAggregation();
         return Configured(NewTermsAggregation(), [&](auto& a) {
           a.Field("genre")
               .SubAggregation("stats", replaced)
               .SubAggregation("stats", stats)
               .SubAggregation("gone", NewStatsAggregation())
               .SubAggregation("gone", nullptr)
               .Meta({{"color", "blue"}, {"n", 2}});
         });
       },
       R"({"terms":{"field":"genre"},"aggregations":{"stats":{"stats":{"field":"year"}}},)"
       R"("meta":{"color":"blue","n":2}})"},
  });
}

TEST(AggregationForms, IncludeExcludeAndOrderRecords) {
  TermsAggregationIncludeExclude ie;
  ie.IncludeValues = {"a"};
  ie.Exclude = "b.*";
  EXPECT_TRUE(SameJson(ie.Source(), R"({"include":["a"],"exclude":"b.*"})"));
  boost::json::object target{{"include", "old"}, {"size", 1}};
  ie.MergeInto(target);
  EXPECT_TRUE(SameJson(target, R"({"include":["a"],"exclude":"b.*","size":1})"));
  EXPECT_TRUE(SameJson(TermsAggregationIncludeExclude{}.Source(), "{}"));
  EXPECT_TRUE(SameJson(TermsOrder{"_count", false}.Source(), R"({"_count":"desc"})"));
}

TEST(AggregationForms, ChildErrorsPass) {
  auto broken = NewScript("{broken");
  broken->Lang("painless");
  const std::string scriptError = ErrorOf([&] { broken->Source(); });
  ASSERT_FALSE(scriptError.empty());
  auto range = NewRangeAggregation();
  range->Script(broken);
  EXPECT_EQ(ErrorOf([&] { range->Source(); }), scriptError);
  auto stats = NewStatsAggregation();
  stats->Script(broken);
  EXPECT_EQ(ErrorOf([&] { stats->Source(); }), scriptError);

  auto inner = NewTermsAggregation();
  inner->SubAggregation("bad", std::make_shared<BrokenAggregation>());
  auto outer = NewTermsAggregation();
  outer->Field("f").SubAggregation("inner", inner);
  EXPECT_EQ(ErrorOf([&] { outer->Source(); }), "sub-aggregation failed");
}

TEST(AggregationForms, ChildrenAreHeldByReference) {
  auto stats = NewStatsAggregation();
  auto terms = NewTermsAggregation();
  terms->Field("genre").SubAggregation("stats", stats);
  stats->Field("year");
  EXPECT_TRUE(SameJson(
      terms->Source(),
      R"({"terms":{"field":"genre"},"aggregations":{"stats":{"stats":{"field":"year"}}}})"));
}

}  // namespace
}  // namespace elastic
