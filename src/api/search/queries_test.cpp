/*
 * Compares the JSON that search fields and query helpers build, and the errors they throw, with
 * fixed texts. Most tests are tables: a case names a field, Get looks it up for one query type, a
 * builder such as InQuery, RangeQuery or Sorter runs, and Source() is compared through SameJson.
 * Get itself refuses a field in a context it is not allowed in, so an error can come before any
 * builder runs. The languages in SearchOpts decide how many clauses or sort keys a localized field
 * yields, which is why many cases come once with kTwoLangs and once with kNoLang. The last test
 * makes its fields directly instead of taking them from the shop model.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/search/errors.h"
#include "api/search/fields.h"
#include "api/search/test_model.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "elastic/test_support.h"

namespace vyro::search {
namespace {

using boost::json::value;
using elastic::SameJson;

// The model is static so that the table behind the returned reference stays alive after the call;
// tests keep references to single fields from it.
const SearchFields& Book() {
  static const auto dm = testing::ShopModel();
  return CompileSearchFields(*dm->TableByName("book"));
}

const SearchOpts kNoLang;
// The first list holds the search languages and the second the frontend languages. Their order
// matters: sort keys follow it, and an aggregation name takes the first search language.
const SearchOpts kTwoLangs{{"de-DE", "en-US"}, {}};

// One field can yield several sort keys, and the engine uses a later key only to break ties of the
// earlier ones, so the array keeps their order.
value SortsJson(const Sorts& sorts) {
  boost::json::array a;
  for (const auto& s : sorts) a.push_back(s->Source());
  return a;
}

// The values are 0 to n - 1, so the value at any position is known: the last of 65536 values is
// 65535.
std::vector<value> Numbers(size_t n) {
  std::vector<value> v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(static_cast<int64_t>(i));
  return v;
}

// Checks both sides of the limit: 65535 values stay one terms query, one value more gives a bool
// query over two lists.
TEST(Queries, TermsAreSplitAbove65535Values) {
  const value one = inQuery("f", Numbers(65535))->Source();
  ASSERT_TRUE(one.as_object().contains("terms"));
  EXPECT_EQ(one.at("terms").at("f").as_array().size(), 65535u);

  const value two = inQuery("f", Numbers(65536))->Source();
  // A hit needs to be in just one of the lists, so splitting the values does not change what is
  // found.
  EXPECT_EQ(two.at("bool").at("minimum_should_match"), "1");
  const auto& should = two.at("bool").at("should").as_array();
  ASSERT_EQ(should.size(), 2u);
  EXPECT_EQ(should[0].at("terms").at("f").as_array().size(), 65535u);
  // The first list takes the values 0 to 65534, which leaves the single value 65535 for the
  // second. A value lost or doubled at the cut would show here.
  EXPECT_TRUE(SameJson(should[1], R"({"terms": {"f": [65535]}})"));
}

// An inclusion flag has an effect only if its own bound is there. A missing flag means inclusive,
// and a JSON null counts as a missing bound.
TEST(Queries, RangeFlagsCountOnlyWithTheirBound) {
  const std::optional<value> none;
  const struct {
    const char* name;
    std::optional<value> from;
    std::optional<bool> fromEq;
    std::optional<value> to;
    std::optional<bool> toEq;
    const char* want;
  } cases[] = {
      {"both bounds, no flags",
       value(1),
       {},
       value(9),
       {},
       R"({"from":1,"to":9,"include_lower":true,"include_upper":true})"},
      {"both bounds, flags false", value(1), false, value(9), false,
       R"({"from":1,"to":9,"include_lower":false,"include_upper":false})"},
      {"both bounds, flags true", value(1), true, value(9), true,
       R"({"from":1,"to":9,"include_lower":true,"include_upper":true})"},
      {"only to, to_equals false",
       none,
       {},
       value("m"),
       false,
       R"({"from":null,"to":"m","include_lower":true,"include_upper":false})"},
      {"flags without bounds are ignored", none, false, none, false,
       R"({"from":null,"to":null,"include_lower":true,"include_upper":true})"},
      {"a null bound is no bound", value(nullptr), false, value(nullptr), false,
       R"({"from":null,"to":null,"include_lower":true,"include_upper":true})"},
      {"only from, from_equals false; to_equals without to", value(1), false, none, false,
       R"({"from":1,"to":null,"include_lower":false,"include_upper":true})"},
  };
  // In the last case from is 1 with fromEq false, so include_lower becomes false; toEq is false as
  // well, but without a to it is dropped and include_upper stays true.
  for (const auto& c : cases) {
    const value got = rangeQuery("f", c.from, c.fromEq, c.to, c.toEq)->Source();
    EXPECT_TRUE(SameJson(got.at("range").at("f"), c.want)) << c.name;
  }
}

// Shows how an API name becomes index names. A localized text is searched in one subfield per
// language, while exists asks for the bare name and needs no language; an in on a date looks at
// both of its ends; custom data sits under an added "custom" level.
TEST(Queries, FieldQueryParts) {
  const std::vector<value> berlin{value("Berlin")};
  const struct {
    const char* name;
    // The query is built only in the loop at the end, within the check that prints the case name.
    // The lambdas refer to berlin by reference, which works because it lives as long as the table.
    std::function<elastic::QueryPtr()> build;
    const char* want;
  } cases[] = {
      {"exists on a text",
       [] { return Book().Get("book.title", QueryType::QUERY_IN).ExistsQuery({}); },
       R"({"exists":{"field":"book.title"}})"},
      {"in on a text",
       [&] { return Book().Get("book.title", QueryType::QUERY_IN).InQuery({}, berlin); },
       R"({"terms":{"book.title":["Berlin"]}})"},
      {"in on a localized text, two languages",
       [&] { return Book().Get("book.names", QueryType::QUERY_IN).InQuery(kTwoLangs, berlin); },
       R"({"bool":{"should":[{"terms":{"book.names.de-DE":["Berlin"]}},
                             {"terms":{"book.names.en-US":["Berlin"]}}],
                   "minimum_should_match":"1"}})"},
      {"exists on a localized text",
       [] { return Book().Get("book.names", QueryType::QUERY_IN).ExistsQuery(kTwoLangs); },
       R"({"exists":{"field":"book.names"}})"},
      {"in on a date uses the raw texts",
       [] { return Book().Get("book.when", QueryType::QUERY_IN).InQuery({}, {value("2020-05")}); },
       R"({"bool":{"should":[{"terms":{"book.when.date_from":["2020-05"]}},
                             {"terms":{"book.when.date_to":["2020-05"]}}],
                   "minimum_should_match":"1"}})"},
      {"standard in, per language",
       [&] {
         // One terms query is added per search language. With kNoLang in the next case none is
         // added, and the bool query keeps only minimum_should_match.
         return Book().Get("_standard.1.text", QueryType::QUERY_IN).InQuery(kTwoLangs, berlin);
       },
       R"({"bool":{"should":[{"terms":{"_standard.1.text.de-DE":["Berlin"]}},
                             {"terms":{"_standard.1.text.en-US":["Berlin"]}}],
                   "minimum_should_match":"1"}})"},
      {"standard in without language",
       [&] { return Book().Get("_standard.1.text", QueryType::QUERY_IN).InQuery(kNoLang, berlin); },
       R"({"bool":{"minimum_should_match":"1"}})"},
      {"pool in",
       [] { return Book().Get("_pool.pool._id", QueryType::QUERY_IN).InQuery({}, {value(3)}); },
       R"({"terms":{"_pool.pool._id":[3]}})"},
      {"tags in",
       [] { return Book().Get("_tags._id", QueryType::QUERY_IN).InQuery({}, {value(3)}); },
       R"({"terms":{"_tags._id":[3]}})"},
      {"custom mapping in",
       [&] { return Book().Get("book.geo.label", QueryType::QUERY_IN).InQuery({}, berlin); },
       R"({"terms":{"book.geo.custom.label":["Berlin"]}})"},
      {"linked id in",
       [] { return Book().Get("_linked.place._id", QueryType::QUERY_IN).InQuery({}, {value(7)}); },
       R"({"terms":{"_linked.place._id":[7]}})"},
      {"file key exists",
       [] { return Book().Get("book.file.class", QueryType::QUERY_IN).ExistsQuery({}); },
       R"({"exists":{"field":"book.file.class"}})"},
      {"nested with only null: exists, negated by the in compile",
       [] { return Book().Get("book._nested:book__rows", QueryType::QUERY_IN).ExistsQuery({}); },
       R"({"exists":{"field":"book._nested:book__rows"}})"},
      {"number range keeps the values",
       [] {
         // From stays the number 1.5, without conversion. ToEquals has no To beside it, so
         // include_upper is still true.
         SearchObject e;
         e.From = value(1.5);
         e.ToEquals = false;
         return Book().Get("book.geo.lat", QueryType::QUERY_RANGE).RangeQuery({}, e);
       },
       R"({"range":{"book.geo.custom.lat":{"from":1.5,"to":null,"include_lower":true,"include_upper":true}}})"},
      {"system range keeps the texts",
       [] {
         // The text "2021" goes to the engine as it is, unlike in the date fields of the next
         // test, which turn it into seconds. To is set here, so ToEquals = false does count.
         SearchObject e;
         e.To = value("2021");
         e.ToEquals = false;
         return Book().Get("_created", QueryType::QUERY_RANGE).RangeQuery({}, e);
       },
       R"({"range":{"_created":{"from":null,"to":"2021","include_lower":true,"include_upper":false}}})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(SameJson(c.build()->Source(), c.want)) << c.name;
}

// A date field is indexed in several forms, and the suffix of the API name picks one. Without a
// suffix, ranges use date_range, but sorting and aggregations use date.from_to.
TEST(Queries, DatesPerRangeType) {
  // A partial date stands for its whole span: as From, "2020" is its first second, 1577836800, and
  // as To its last, 1609459199, both in UTC. The same text on both sides thus covers the full
  // year.
  SearchObject year;
  year.From = value("2020");
  year.To = value("2020");
  const struct {
    const char* field;
    const char* key;
    const char* agg;
  } cases[] = {
      {"book.when", "book.when.date_range", "book.when.date.from_to"},
      {"book.when.from", "book.when.date.from", "book.when.date.from"},
      {"book.when.to", "book.when.date.to", "book.when.date.to"},
      {"book.when.from_to", "book.when.date.from_to", "book.when.date.from_to"},
      {"book.when.range", "book.when.date.range", "book.when.date.range"},
  };
  for (const auto& c : cases) {
    const SearchField& f = Book().Get(c.field, QueryType::QUERY_RANGE);
    const value got = f.RangeQuery({}, year)->Source();
    EXPECT_TRUE(SameJson(
        got.at("range").at(c.key),
        R"({"from":1577836800,"to":1609459199,"include_lower":true,"include_upper":true})"))
        << c.field;
    EXPECT_EQ(f.AggName({}), c.agg) << c.field;
    // Descending is asked for so that the check also proves that the direction is passed on;
    // ascending is the default.
    EXPECT_TRUE(SameJson(SortsJson(f.Sorter({}, {.Ascending = false})),
                         std::string(R"([{")") + c.agg + R"(":{"order":"desc"}}])"))
        << c.field;
  }
  const SearchField& when = Book().Get("book.when", QueryType::QUERY_RANGE);
  SearchObject open;
  // An empty text counts as no bound, so from is null and FromEquals is ignored. To runs to the
  // end of May 2021, which is 1622505599.
  open.From = value("");
  open.To = value("2021-05");
  open.FromEquals = false;
  EXPECT_TRUE(SameJson(when.RangeQuery({}, open)->Source(),
                       R"({"range":{"book.when.date_range":{"from":null,"to":1622505599,
                           "include_lower":true,"include_upper":true}}})"));
  SearchObject before;
  before.From = value("1969");
  // Dates before 1970 give negative seconds: 1969 begins 365 days earlier, and 365 * 86400 =
  // 31536000.
  EXPECT_EQ(parseDatesToInts(before.From, {}).From, -31536000);

  // A bound must be a string and then a date, and the message names the side that failed. In the
  // last case From is valid, so the error is about to, whose month 13 does not exist.
  const struct {
    std::optional<value> from, to;
    const char* want;
  } bad[] = {
      {value(2020), {}, R"(from "2020" must be string)"},
      {value("2020"), value(true), R"(to "true" must be string)"},
      {value("spring"), {}, R"(from "spring" must be date: )"},
      {value("2020"), value("2020-13"), R"(to "2020-13" must be date: )"},
  };
  for (const auto& c : bad) {
    SearchObject e;
    e.From = c.from;
    e.To = c.to;
    const std::string got = base::test::ErrorText([&] { when.RangeQuery({}, e); });
    // Only the beginning is compared, because the date messages go on with the text of the parse
    // error after the colon.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

// The lookup for QUERY_IN succeeds, since asking whether nested rows exist is allowed; only
// InQuery with values on the whole nested field throws.
TEST(Queries, NestedInWithValuesIsRefused) {
  const SearchField& rows = Book().Get("book._nested:book__rows", QueryType::QUERY_IN);
  try {
    rows.InQuery({}, {value("x")});
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test as well.
    FAIL();
  } catch (const ErrNestedQueryInError& e) {
    EXPECT_EQ(e.ErrorCode(), "NestedQueryIn");
    EXPECT_EQ(e.GetStatusCode(), 400);
    EXPECT_EQ(e.GetRealm(), "api");
    EXPECT_EQ(
        e.Message(),
        R"(Unable to perform an "in" query with values on an entire nested book._nested:book__rows)");
    // Wrap changes the error, so it is tried on a copy of the const reference. The first cause is
    // accepted, the second is refused because the error can have only one parent.
    ErrNestedQueryInError again = e;
    again.Wrap(base::Error("cause"));
    EXPECT_EQ(base::test::ErrorText([&] { again.Wrap(base::Error("second")); }),
              "Unable to wrap ErrNestedQueryIn with already existing parent.");
  }
}

// Without a user, the range runs over the plain timestamp. With a user it runs over a combined key
// of user id, colon and timestamp, so both ends must carry the user's prefix, even where the
// request leaves one open.
TEST(Queries, ChangelogRange) {
  const SearchField& log = Book().Get("_changelog", QueryType::QUERY_CHANGELOG_RANGE);
  // For user 5 and only a from, the upper end is "5;": the semicolon directly follows the colon in
  // ASCII, so "5;" sorts after each key that starts with "5:". For only a to, the lower end is the
  // bare "5:". Keys of user 50 stay outside, because "0" sorts before ":".
  const struct {
    const char* name;
    SearchObject e;
    const char* want;
  } cases[] = {
      {"only from",
       {.From = value("2021")},
       R"({"bool":{"must":{"range":{"_changelog.timestamp_utc":{"from":"2021-01-01T00:00:00",
           "to":null,"include_lower":true,"include_upper":true}}}}})"},
      {"from and to",
       {.From = value("2021-03"), .To = value("2021-03-02")},
       R"({"bool":{"must":{"range":{"_changelog.timestamp_utc":{"from":"2021-03-01T00:00:00",
           "to":"2021-03-02T23:59:59","include_lower":true,"include_upper":true}}}}})"},
      {"user and from: the upper side ends with the user's prefix",
       {.From = value("2021"), .User = 5},
       R"({"bool":{"must":[{"range":{"_changelog.user_id_timestamp_utc":{"from":"5:2021-01-01T00:00:00",
           "to":"5;","include_lower":true,"include_upper":true}}},
           {"term":{"_changelog.user_id":5}}]}})"},
      {"user and to: the lower side begins with the user's prefix",
       {.To = value("2021"), .User = 5},
       R"({"bool":{"must":[{"range":{"_changelog.user_id_timestamp_utc":{"from":"5:",
           "to":"5:2021-12-31T23:59:59","include_lower":true,"include_upper":true}}},
           {"term":{"_changelog.user_id":5}}]}})"},
      {"user, both bounds and an operation",
       {.From = value("2020"), .To = value("2021"), .User = 12, .Operation = "UPDATE"},
       R"({"bool":{"must":[{"range":{"_changelog.user_id_timestamp_utc":{"from":"12:2020-01-01T00:00:00",
           "to":"12:2021-12-31T23:59:59","include_lower":true,"include_upper":true}}},
           {"term":{"_changelog.user_id":12}},{"term":{"_changelog.operation":"UPDATE"}}]}})"},
      {"only a user", {.User = 7}, R"({"bool":{"must":{"term":{"_changelog.user_id":7}}}})"},
      {"only an operation",
       {.Operation = "INSERT"},
       R"({"bool":{"must":{"term":{"_changelog.operation":"INSERT"}}}})"},
  };
  for (const auto& c : cases) {
    // The range is written only if a date is given; user and operation become term clauses of
    // their own. A single clause stands in must as an object, several as an array.
    EXPECT_TRUE(SameJson(log.ChangelogRangeQuery(global::Context(), {}, c.e)->Source(), c.want))
        << c.name;
  }
  // User 0 and empty dates count as not given, so they end in the general message, while a
  // negative user has its own. Operations are compared with their case, so "insert" is refused
  // although "INSERT" is accepted above.
  const struct {
    SearchObject e;
    const char* want;
  } bad[] = {
      {{.User = 0}, "changelog_range: Needs user, from, to, operation or comment"},
      {{.From = value(""), .To = value("")},
       "changelog_range: Needs user, from, to, operation or comment"},
      {{.User = -1}, "changelog_range: User (-1) needs to be > 0"},
      {{.Operation = "insert"}, R"(changelog_range: Unknown operation "insert")"},
      {{.Operation = "DELETE"}, R"(changelog_range: Unknown operation "DELETE")"},
      {{.From = value(2021)}, R"(changelog_range: Date error: from "2021" must be string)"},
      {{.Comment = "late", .Query = "fuzzy"}, R"(changelog_range: Unsupported query "fuzzy")"},
      {{.Comment = "*", .Query = "text"}, "changelog_range: Unable to search wildcard only"},
  };
  for (const auto& c : bad) {
    // The whole message is compared here, including the "changelog_range: " prefix that is also
    // put before a date error.
    EXPECT_EQ(base::test::ErrorText([&] { log.ChangelogRangeQuery(global::Context(), {}, c.e); }),
              c.want);
  }
}

// SortsByOthers tells whether a field sorts by texts that come from linked or parent objects, and
// if so which index field holds the ids of those objects.
TEST(Sorts, ByTheTextsOfOtherObjects) {
  static const auto dm = testing::ShopModel();
  // Places are hierarchical, so their path and parent texts come from other places, whereas a
  // book's own title and standard text give no ids.
  const SearchFields& place = CompileSearchFields(*dm->TableByName("place"));
  const struct {
    const SearchFields& fields;
    const char* name;
    const char* ids;  // nullptr: the field sorts by its own values
    // False for a link inside nested rows. For the cases without ids the value is not looked at.
    bool topLevel;
  } cases[] = {
      {Book(), "book.place", "book.place._system_object_id", true},
      {Book(), "book.place._standard.1.text", "book.place._system_object_id", true},
      {Book(), "book.place._path._standard.1.text", "book.place._path._system_object_id", true},
      {Book(), "book._nested:book__rows.owner", "book._nested:book__rows.owner._system_object_id",
       false},
      {Book(), "book.title", nullptr, false},
      {Book(), "_standard.1.text", nullptr, false},
      {place, "_path._standard.1.text", "_path._system_object_id", true},
      {place, "_standard_parent", "_path._system_object_id", true},
  };
  for (const auto& c : cases) {
    const std::optional<SearchField::OthersIds> got =
        c.fields.Get(c.name, QueryType::SORT).SortsByOthers(kTwoLangs);
    // This must be an ASSERT: after it, got holds a value in each case that names ids, and reading
    // it below is valid.
    ASSERT_EQ(got.has_value(), c.ids != nullptr) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Index, c.ids) << c.name;
    EXPECT_EQ(got->TopLevel, c.topLevel) << c.name;
  }
}

// An empty sort means ascending. Texts are sorted by their "sort" subfield, once per search
// language; numbers and system fields are sorted by the field itself.
TEST(Sorts, PerField) {
  const struct {
    const char* name;
    SearchOpts opts;
    // For a link, WithPath switches to the text that includes the path, and _child_idx is added as
    // the last key in the same direction. ByLinkedId replaces the language keys by one id key,
    // wins over WithPath, and changes nothing for a field that sorts by its own values, such as
    // book.title.
    SearchRequestSort sort;
    const char* want;
  } cases[] = {
      {"book.title", kTwoLangs, {}, R"([{"book.title.sort":{"order":"asc"}}])"},
      {"book.names",
       kTwoLangs,
       {.Ascending = false},
       R"([{"book.names.de-DE.sort":{"order":"desc"}},{"book.names.en-US.sort":{"order":"desc"}}])"},
      {"book.names", kNoLang, {}, "[]"},
      {"book.geo.lat", kNoLang, {}, R"([{"book.geo.custom.lat":{"order":"asc"}}])"},
      {"_uuid", kNoLang, {.Ascending = false}, R"([{"_uuid":{"order":"desc"}}])"},
      {"_standard.1.text",
       kTwoLangs,
       {},
       R"([{"_standard.1.text.de-DE.sort":{"order":"asc"}},{"_standard.1.text.en-US.sort":{"order":"asc"}}])"},
      {"_standard.1.text", kNoLang, {}, "[]"},
      {"_changelog.date_created", kNoLang, {}, R"([{"_created":{"order":"asc"}}])"},
      {"_changelog.date_last_updated",
       kNoLang,
       {.Ascending = false},
       R"([{"_last_modified":{"order":"desc"}}])"},
      {"_pool", {{"de-DE"}, {}}, {}, R"([{"_pool:sort.de-DE":{"order":"asc"}}])"},
      {"_score", kNoLang, {.Ascending = false}, R"([{"_score":{"order":"desc"}}])"},
      {"book._nested:book__rows",
       kTwoLangs,
       {},
       R"([{"book._nested:book__rows:sort.de-DE":{"order":"asc"}},
           {"book._nested:book__rows:sort.en-US":{"order":"asc"}}])"},
      {"book.place",
       kTwoLangs,
       {},
       R"([{"book.place._standard.1.text.de-DE.sort":{"order":"asc"}},
           {"book.place._standard.1.text.en-US.sort":{"order":"asc"}},
           {"book.place._child_idx":{"order":"asc"}}])"},
      {"book.place",
       kTwoLangs,
       {.WithPath = true},
       R"([{"book.place._standard_1_with_path.de-DE":{"order":"asc"}},
           {"book.place._standard_1_with_path.en-US":{"order":"asc"}},
           {"book.place._child_idx":{"order":"asc"}}])"},
      {"book.place",
       kTwoLangs,
       {.Ascending = false, .WithPath = false},
       R"([{"book.place._standard.1.text.de-DE.sort":{"order":"desc"}},
           {"book.place._standard.1.text.en-US.sort":{"order":"desc"}},
           {"book.place._child_idx":{"order":"desc"}}])"},
      {"book._nested:book__rows.owner",
       {{"de-DE"}, {}},
       {},
       R"([{"book._nested:book__rows.owner._standard.1.text.de-DE.sort":{"order":"asc"}},
           {"book._nested:book__rows.owner._child_idx":{"order":"asc"}}])"},
      // By the linked objects' ids, as their id stubs show them.
      {"book.place",
       kTwoLangs,
       {.WithPath = true, .ByLinkedId = true},
       R"([{"book.place._system_object_id":{"order":"asc"}},
           {"book.place._child_idx":{"order":"asc"}}])"},
      {"book.place._standard.1.text",
       kTwoLangs,
       {.Ascending = false, .ByLinkedId = true},
       R"([{"book.place._system_object_id":{"order":"desc"}}])"},
      {"book.title", kTwoLangs, {.ByLinkedId = true}, R"([{"book.title.sort":{"order":"asc"}}])"},
  };
  for (const auto& c : cases) {
    const SearchField& f = Book().Get(c.name, QueryType::SORT);
    EXPECT_TRUE(SameJson(SortsJson(f.Sorter(c.opts, c.sort)), c.want)) << c.name;
  }
  static const auto dm = testing::ShopModel();
  const SearchFields& place = CompileSearchFields(*dm->TableByName("place"));
  EXPECT_TRUE(SameJson(
      SortsJson(place.Get("_standard_parent", QueryType::SORT).Sorter(kTwoLangs, {})),
      R"([{"_standard_parent:sort.de-DE":{"order":"asc"}},{"_standard_parent:sort.en-US":{"order":"asc"}}])"));

  // On the nested link even WithPath = false is refused, so what counts is that the option is set,
  // not its value. Sorting by _pool without a language is an error, while book.names without one
  // just gives no sort keys.
  const struct {
    const char* name;
    SearchRequestSort sort;
    const char* want;
  } bad[] = {
      {"book._nested:book__rows.owner",
       {.WithPath = false},
       R"(field "book._nested:book__rows.owner" does not support "with_path")"},
      {"_pool", {}, R"(Sorting by "_pool" needs a search language)"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(
        base::test::ErrorText([&] { Book().Get(c.name, QueryType::SORT).Sorter(kNoLang, c.sort); }),
        c.want)
        << c.name;
  }
  // Reverse nested fields cannot be sorted; the lookup refuses them.
  static const auto withReverse = testing::ShopModel(true);
  // This model is compiled separately because it adds the reverse nested field that the model
  // behind Book() is not asked for.
  const SearchFields& book = CompileSearchFields(*withReverse->TableByName("book"));
  EXPECT_EQ(
      base::test::ErrorText([&] { book.Get("book._reverse_nested:review:book", QueryType::SORT); }),
      R"(Field "book._reverse_nested:review:book" not allowed in context "SORT")");
  // The same name passes for an in query, which shows that the refusal depends on the query type
  // and not on an unknown field.
  EXPECT_NO_THROW(book.Get("book._reverse_nested:review:book", QueryType::QUERY_IN));
}

// An aggregation works on one index field, so with two languages only the first, de-DE, goes into
// the name.
TEST(Aggregations, Names) {
  const struct {
    const char* name;
    QueryType kind;
    SearchOpts opts;
    const char* want;
  } cases[] = {
      {"book.place", QueryType::AGG_LINKED_OBJECT, kTwoLangs, "book.place._facet_term.de-DE"},
      {"book.place", QueryType::AGG_LINKED_OBJECT, kNoLang, "book.place._facet_term.<lang>"},
      {"_pool", QueryType::AGG_LINKED_OBJECT, kTwoLangs, "_pool._facet_term.de-DE"},
      {"_pool", QueryType::AGG_LINKED_OBJECT, kNoLang, "_pool._facet_term.<lang>"},
      {"_linked.place", QueryType::AGG_LINKED_OBJECT, kTwoLangs, "_linked.place._facet_term.de-DE"},
      {"_pool.pool._id", QueryType::AGG_TERM, kNoLang, "_pool.pool._id"},
      {"book.names", QueryType::AGG_TERM, kTwoLangs, "book.names.de-DE"},
      {"book.title", QueryType::AGG_TERM, kTwoLangs, "book.title"},
      {"_tags._id", QueryType::AGG_TERM, kNoLang, "_tags._id"},
      {"book.when.to", QueryType::AGG_DATE_RANGE, kNoLang, "book.when.date.to"},
      {"book.file.class", QueryType::AGG_TERM, kNoLang, "book.file.class"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Book().Get(c.name, c.kind).AggName(c.opts), c.want) << c.name;
  }
  // A linked object without a language keeps the literal "<lang>" in its name, as in the cases
  // above, but a localized text throws instead.
  EXPECT_EQ(
      base::test::ErrorText([] { Book().Get("book.names", QueryType::AGG_TERM).AggName(kNoLang); }),
      R"(Field "book.names" needs a search language for an aggregation)");
}

TEST(BaseFields, NameForms) {
  using Q = QueryType;
  // The two lists have no language in common, so a field that took the wrong one would show at
  // once in its index names.
  const SearchOpts opts{{"de-DE"}, {"fr-FR", "it-IT"}};
  const std::vector<value> v{value("x")};
  const auto perFrontend = NewBaseField("displayname", BaseFieldTyp::kPerFrontendLang,
                                        {Q::QUERY_IN, Q::QUERY_MATCH, Q::SORT});
  EXPECT_TRUE(SameJson(perFrontend->InQuery(opts, v)->Source(),
                       R"({"bool":{"should":[{"terms":{"displayname.fr-FR":["x"]}},
                           {"terms":{"displayname.it-IT":["x"]}}],"minimum_should_match":"1"}})"));
  EXPECT_TRUE(SameJson(
      SortsJson(perFrontend->Sorter(opts, {})),
      R"([{"displayname.fr-FR.sort":{"order":"asc"}},{"displayname.it-IT.sort":{"order":"asc"}}])"));
  // Only the query types given at construction are allowed, and AGG_TERM is not among them.
  EXPECT_FALSE(perFrontend->FieldAllowed(Q::AGG_TERM));
  // The last argument sets an index name that differs from the API name: requests say "id", while
  // queries and sort keys use "_id". A plain field has no "sort" subfield.
  const auto plain = NewBaseField("id", BaseFieldTyp::kPlain,
                                  {Q::QUERY_IN, Q::QUERY_RANGE, Q::AGG_TERM, Q::SORT}, "_id");
  EXPECT_EQ(plain->APIname(), "id");
  EXPECT_EQ(plain->IndexName(opts), "_id");
  EXPECT_TRUE(SameJson(plain->InQuery(opts, v)->Source(), R"({"terms":{"_id":["x"]}})"));
  EXPECT_TRUE(SameJson(SortsJson(plain->Sorter(opts, {})), R"([{"_id":{"order":"asc"}}])"));
  const auto keyword = NewBaseField("name", BaseFieldTyp::kKeyword, {Q::QUERY_IN});
  // SORT is not in this field's list, yet Sorter still answers: it does not check the allowed
  // types itself, so callers have to ask FieldAllowed or look the field up for SORT first.
  EXPECT_TRUE(SameJson(SortsJson(keyword->Sorter(opts, {})), R"([{"name.sort":{"order":"asc"}}])"));
  const auto perSearch = NewBaseField("title", BaseFieldTyp::kPerSearchLang, {Q::SORT});
  // Takes only the search language de-DE; the two frontend languages add no keys here.
  EXPECT_TRUE(SameJson(SortsJson(perSearch->Sorter(opts, {})),
                       R"([{"title.de-DE.sort":{"order":"asc"}}])"));
}

}  // namespace
}  // namespace vyro::search
