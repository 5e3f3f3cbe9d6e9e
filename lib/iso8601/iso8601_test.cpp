/*
 * Checks date spans against tables of literal values: what a text parses to, which texts are
 * refused, the sort keys, the calendar arithmetic and the JSON form. Spans are compared by writing
 * both ends through FormatInstant down to the second and its offset, so a wrong last second shows
 * even where the span's own text would hide it. Refusals of Parse are compared by their whole
 * message through ParseError. The tests share no state, and the order of rows matters only in
 * TextOrderIsTimeOrder, where neighbours are compared.
 */
#include "iso8601/iso8601.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/test_support.h"
#include "json/codec.h"

namespace iso8601 {
namespace {

// Both ends at full precision, so that each case states the span exactly.
std::string Full(const Instant& at) { return FormatInstant(at, Width::SecondOffsetSecond); }

// Turns a refusal into its message so that tables can compare it. An accepted text yields
// "(parsed)", which differs from the messages expected here and so fails the comparison; an
// exception of another type is not caught and fails the test.
std::string ParseError(std::string_view text) {
  try {
    Parse(text);
  } catch (const base::Error& e) {
    return e.Message();
  }
  return "(parsed)";
}

// The from and to texts are in the form of Full: an offset of zero reads Z and another one has its
// seconds, so an input with +01:00 is expected as +01:00:00 here but as +01:00 in written.
struct ParseCase {
  std::string text;
  Width width;
  std::string from;
  std::string to;
  std::string written;  // String() of the span
};

// Some rows pin results that are easy to break. A 29 February that a year before 0 does not have
// moves on to 1 March (-0001-02-29 becomes -0001-03-01), whereas 2021-02-29 is refused in the
// Errors test. Eight digits without separators are a year, so 20200101 is not 1 January 2020. An
// offset of +00:00 writes back as Z.
TEST(Iso8601Parse, FormsAndPrecisions) {
  const ParseCase cases[] = {
      // one case per accepted form, in the order they are tried
      {"2020", Width::Year, "2020-01-01T00:00:00Z", "2020-12-31T23:59:59Z", "2020"},
      {"2020-02", Width::Month, "2020-02-01T00:00:00Z", "2020-02-29T23:59:59Z", "2020-02"},
      {"2021-02", Width::Month, "2021-02-01T00:00:00Z", "2021-02-28T23:59:59Z", "2021-02"},
      {"2020-01-02", Width::Day, "2020-01-02T00:00:00Z", "2020-01-02T23:59:59Z", "2020-01-02"},
      {"2020:01:02", Width::Day, "2020-01-02T00:00:00Z", "2020-01-02T23:59:59Z", "2020-01-02"},
      {"2020-01-02T10:11", Width::Minute, "2020-01-02T10:11:00Z", "2020-01-02T10:11:59Z",
       "2020-01-02T10:11"},
      {"2020-01-02T10:11:12", Width::Second, "2020-01-02T10:11:12Z", "2020-01-02T10:11:12Z",
       "2020-01-02T10:11:12"},
      {"2020:01:02 10:11:12", Width::Second, "2020-01-02T10:11:12Z", "2020-01-02T10:11:12Z",
       "2020-01-02T10:11:12"},
      {"2020-01-02   10:11:12", Width::Second, "2020-01-02T10:11:12Z", "2020-01-02T10:11:12Z",
       "2020-01-02T10:11:12"},
      {"2020-01-02T10:11:12+01:00:30", Width::SecondOffsetSecond, "2020-01-02T10:11:12+01:00:30",
       "2020-01-02T10:11:12+01:00:30", "2020-01-02T10:11:12+01:00:30"},
      {"2020-01-02T10:11:12-013000", Width::SecondOffsetSecond, "2020-01-02T10:11:12-01:30:00",
       "2020-01-02T10:11:12-01:30:00", "2020-01-02T10:11:12-01:30:00"},
      {"2020-01-02T10:11:12Z", Width::SecondOffset, "2020-01-02T10:11:12Z", "2020-01-02T10:11:12Z",
       "2020-01-02T10:11:12Z"},
      {"2020-01-02T10:11:12+00:00", Width::SecondOffset, "2020-01-02T10:11:12Z",
       "2020-01-02T10:11:12Z", "2020-01-02T10:11:12Z"},
      {"2020-01-02T10:11:12+01:00", Width::SecondOffset, "2020-01-02T10:11:12+01:00:00",
       "2020-01-02T10:11:12+01:00:00", "2020-01-02T10:11:12+01:00"},
      {"2020-01-02T10:11:12+0100", Width::SecondOffset, "2020-01-02T10:11:12+01:00:00",
       "2020-01-02T10:11:12+01:00:00", "2020-01-02T10:11:12+01:00"},
      {"2020:01:02 10:11:12+02:00", Width::SecondOffset, "2020-01-02T10:11:12+02:00:00",
       "2020-01-02T10:11:12+02:00:00", "2020-01-02T10:11:12+02:00"},
      {"2020-01-02T10:11:12+01:00:00", Width::SecondOffsetSecond, "2020-01-02T10:11:12+01:00:00",
       "2020-01-02T10:11:12+01:00:00", "2020-01-02T10:11:12+01:00:00"},
      // fractions are dropped, single-digit hours allowed with seconds
      {"2020-01-02T10:11:12.999", Width::Second, "2020-01-02T10:11:12Z", "2020-01-02T10:11:12Z",
       "2020-01-02T10:11:12"},
      {"2020-01-02T10:11:12,5", Width::Second, "2020-01-02T10:11:12Z", "2020-01-02T10:11:12Z",
       "2020-01-02T10:11:12"},
      {"2020-01-02T10:11:12.25+01:00", Width::SecondOffset, "2020-01-02T10:11:12+01:00:00",
       "2020-01-02T10:11:12+01:00:00", "2020-01-02T10:11:12+01:00"},
      {"2020-01-02T5:11:12", Width::Second, "2020-01-02T05:11:12Z", "2020-01-02T05:11:12Z",
       "2020-01-02T05:11:12"},
      // years outside 1000 to 9999: before the common era, year 0, far future
      {"0800", Width::Year, "0800-01-01T00:00:00Z", "0800-12-31T23:59:59Z", "0800"},
      {"0800-02-29", Width::Day, "0800-02-29T00:00:00Z", "0800-02-29T23:59:59Z", "0800-02-29"},
      {"0000-02-29", Width::Day, "0000-02-29T00:00:00Z", "0000-02-29T23:59:59Z", "0000-02-29"},
      {"0000", Width::Year, "0000-01-01T00:00:00Z", "0000-12-31T23:59:59Z", "0000"},
      {"0999-02", Width::Month, "0999-02-01T00:00:00Z", "0999-02-28T23:59:59Z", "0999-02"},
      {"-0044-03-15", Width::Day, "-0044-03-15T00:00:00Z", "-0044-03-15T23:59:59Z", "-0044-03-15"},
      {"-0500-02-29", Width::Day, "-0500-03-01T00:00:00Z", "-0500-03-01T23:59:59Z", "-0500-03-01"},
      {"-0001-02-29", Width::Day, "-0001-03-01T00:00:00Z", "-0001-03-01T23:59:59Z", "-0001-03-01"},
      {"-0004-02", Width::Month, "-0004-02-01T00:00:00Z", "-0004-02-29T23:59:59Z", "-0004-02"},
      {"-0500-02", Width::Month, "-0500-02-01T00:00:00Z", "-0500-02-28T23:59:59Z", "-0500-02"},
      {"-13000000000", Width::Year, "-13000000000-01-01T00:00:00Z", "-13000000000-12-31T23:59:59Z",
       "-13000000000"},
      {"-0044-03-15T12:30:05+02:00", Width::SecondOffset, "-0044-03-15T12:30:05+02:00:00",
       "-0044-03-15T12:30:05+02:00:00", "-0044-03-15T12:30:05+02:00"},
      {"+12020-06", Width::Month, "12020-06-01T00:00:00Z", "12020-06-30T23:59:59Z", "12020-06"},
      {"10000-12-31T23:59", Width::Minute, "10000-12-31T23:59:00Z", "10000-12-31T23:59:59Z",
       "10000-12-31T23:59"},
      {"20200101", Width::Year, "20200101-01-01T00:00:00Z", "20200101-12-31T23:59:59Z", "20200101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Time t;
    // ASSERT ends the whole test at the first refused text, since the checks below would otherwise
    // run on a default Time.
    ASSERT_NO_THROW(t = Parse(c.text));
    EXPECT_EQ(t.Width, c.width);
    EXPECT_EQ(Full(t.From), c.from);
    EXPECT_EQ(Full(t.To), c.to);
    EXPECT_EQ(t.String(), c.written);
    // Both ends are written in the span's own width, so they agree although the seconds differ:
    // the ends of 2020 are twelve months apart and both write "2020". That is why String() gives
    // one text here and not "<from>-<to>".
    EXPECT_EQ(t.FromString(), t.ToString());
    EXPECT_EQ(t.HasTime(), c.width > Width::Day);
  }
}

// The parse table reads its results back through the library's own formatting, so an error shared
// by both directions could cancel out there. Plain second counts rule that out.
TEST(Iso8601Parse, AnchoredSeconds) {
  // Unix seconds known independently of this package.
  EXPECT_EQ(Parse("1970").From.Unix, 0);
  // 0001-01-01 lies 719162 days before 1970-01-01, and 719162 * 86400 = 62135596800.
  EXPECT_EQ(Parse("0001").From.Unix, -62135596800);
  // The year 0 exists and is a leap year, so it begins 366 days before the year 1.
  EXPECT_EQ(Parse("0000").From.Unix, -62135596800 - 366 * 86400);
  // To is the last second inside the span, not the first one after it: the year 10000 begins at
  // 253402300800.
  EXPECT_EQ(Parse("9999").To.Unix, 253402300799);
  // 10:11:12 read as UTC is 1577959872. A clock one hour east of UTC shows that time an hour
  // earlier, so the offset is subtracted.
  EXPECT_EQ(Parse("2020-01-02T10:11:12+01:00").From.Unix, 1577959872 - 3600);
  EXPECT_EQ(Parse("2020-01-02T10:11:12+01:00").From.Offset, 3600);
}

// The messages come in three groups: texts not readable as a date or a year at all, years of fewer
// than four digits, and texts that begin like a date but have a wrong field or tail. The quoted
// text is escaped: the input "2020-\n" holds a real line break, while the raw string expected for
// it holds a backslash and an n. An extra sign or leading zero is refused for a four-digit year
// (+2020-06, 02020-06), although +12020-06 parses.
TEST(Iso8601Parse, Errors) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", R"(Unable to parse BC date: "")"},
      {"2020/01/01", R"(Unable to parse BC date: "2020/01/01")"},
      {"2020-", R"(Unable to parse BC date: "2020-")"},
      {"2020-\n", R"(Unable to parse BC date: "2020-\n")"},
      {"x2020", R"(Unable to parse BC date: "x2020")"},
      {"99999999999999999999",
       R"(Unable to parse BC date: "99999999999999999999": parsing "99999999999999999999": value out of range)"},
      {"-200000000000",
       R"(Unable to parse BC date: "-200000000000": parsing "-200000000000": value out of range)"},
      {"202-01-01", R"(Unable to parse "202-01-01", year needs to be at least 4 digits.)"},
      {"-44", R"(Unable to parse "-44", year needs to be at least 4 digits.)"},
      {"1900-02-29", R"(Unparsable date "1900-02-29")"},
      {"2021-02-29", R"(Unparsable date "2021-02-29")"},
      {"2020-13", R"(Unparsable date "2020-13")"},
      {"2020-00-10", R"(Unparsable date "2020-00-10")"},
      {"2020-04-31", R"(Unparsable date "2020-04-31")"},
      {"+2020-06", R"(Unparsable date "+2020-06")"},
      {"02020-06", R"(Unparsable date "02020-06")"},
      {"2020-1", R"(Unparsable date "2020-1")"},
      {"2020-01-02T5:11", R"(Unparsable date "2020-01-02T5:11")"},
      {"2020-01-02T24:00:00", R"(Unparsable date "2020-01-02T24:00:00")"},
      {"2020-01-02T10:11:60", R"(Unparsable date "2020-01-02T10:11:60")"},
      {"2020-01-02T10:60", R"(Unparsable date "2020-01-02T10:60")"},
      {"2020-01-02T10:11:12.", R"(Unparsable date "2020-01-02T10:11:12.")"},
      {"2020-01-02T10:11:12+01:00:00Z", R"(Unparsable date "2020-01-02T10:11:12+01:00:00Z")"},
      {"2020:01:02 10:11:12Z", R"(Unparsable date "2020:01:02 10:11:12Z")"},
      {"2020-01-02T10:11:12+1:00", R"(Unparsable date "2020-01-02T10:11:12+1:00")"},
      {"2020-01-02T10:11:12 ", R"(Unparsable date "2020-01-02T10:11:12 ")"},
      {"2020-01-02 ", R"(Unparsable date "2020-01-02 ")"},
      {"2020-01-02T10:11\t", R"(Unparsable date "2020-01-02T10:11\t")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseError(c.text), c.message) << c.text;
  }
}

TEST(Iso8601Sort, KeysOfTheYear2020) {
  // A key is the Unix second plus 4611686018427387903 (2^62 - 1), padded with zeros to 22 digits.
  // The year starts at 1577836800, which gives 4611686020005224703. Its middle is 1593647999.5,
  // rounded to 1593648000. In the minute case below, the middle of 0 and 59 is 29.5 and counts as
  // 30.
  const Time t = Parse("2020");
  EXPECT_EQ(t.SortFrom(true).String(), "0004611686020005224703");
  EXPECT_EQ(t.SortTo(true).String(), "0004611686020036847102");
  EXPECT_EQ(t.Sort(true).String(), "0004611686020021035903");  // 2020-07-02T00:00:00Z
  // The middle of an odd span of seconds rounds half away from zero.
  EXPECT_EQ(Parse("1970-01-01T00:00").Sort(false).String(), "0004611686018427387933");
}

// The last key is 2^63 - 2, twice the shift added to a present second, so it stands for second
// 2^62 - 1; the 22 zeros stand for the same distance before 1970.
TEST(Iso8601Sort, MissingSpans) {
  EXPECT_EQ(SortFrom(nullptr, true).String(), std::string(22, '0'));
  EXPECT_EQ(SortTo(nullptr, false).String(), "0009223372036854775806");
  EXPECT_EQ(Sort(nullptr, false).String(), "0009223372036854775806");
}

// The row with +01:00 comes before the one with Z because the same wall clock is an hour earlier
// in UTC. A new row must begin and also end later than the row above it, as both From and To keys
// are compared strictly.
TEST(Iso8601Sort, TextOrderIsTimeOrder) {
  // In ascending time order; every key is 22 digits and sorts as text.
  const std::vector<std::string> texts = {
      "-99999999999",
      "-13000000000",
      "-10000",
      "-9999-12-31T23:59:59",
      "-0500-02",
      "-0044-03-15",
      "-0001",
      "0000-01-01",
      "0000-12-31T23:59:59",
      "0001",
      "0999-12-31",
      "1969-12-31T23:59:59",
      "1970",
      "2020-01-02T10:11:12+01:00",
      "2020-01-02T10:11:12Z",
      "9999-12-31T23:59:59",
      "10000",
      "+12020-06",
      "99999999999",
  };
  // Both lists run parallel to texts, so an index names the same span in all three.
  std::vector<std::string> from, to;
  for (const auto& s : texts) {
    const Time t = Parse(s);
    from.push_back(t.SortFrom(true).String());
    to.push_back(t.SortTo(true).String());
    for (const auto& k : {from.back(), to.back(), t.Sort(true).String()}) {
      // Equal length is what makes text order agree with number order; without the padding "10"
      // would sort before "9".
      EXPECT_EQ(k.size(), 22u) << s;
      // A minus sign would break the order, since among negative numbers the greater digits belong
      // to the earlier time.
      EXPECT_EQ(k.find_first_not_of("0123456789"), std::string::npos) << s;
    }
  }
  // Comparing neighbours is enough, because a strict order carries over from pair to pair.
  for (size_t i = 1; i < texts.size(); ++i) {
    EXPECT_LT(from[i - 1], from[i]) << texts[i - 1] << " < " << texts[i];
    EXPECT_LT(to[i - 1], to[i]) << texts[i - 1] << " < " << texts[i];
  }
  // Absent spans must fall outside the whole range of present ones, so they are held against the
  // smallest From key and the greatest To key.
  EXPECT_LT(SortFrom(nullptr, true).String(), from.front());
  EXPECT_GT(SortFrom(nullptr, false).String(), to.back());
}

TEST(Iso8601Calendar, RoundTripAcrossEras) {
  for (int64_t year : {-100000000000LL, -400LL, -401LL, -1LL, 0LL, 1LL, 1600LL, 1900LL, 2000LL,
                       9999LL, 10000LL, 100000000000LL}) {
    for (int month = 1; month <= 12; ++month) {
      // DaysIn takes the month before the year, while DaysFromCivil and Civil take the year first.
      // Swapped arguments still compile.
      for (int day : {1, DaysIn(month, year)}) {
        // A time late in the day catches rounding towards zero before 1970. 1969-12-31T23:59:58 is
        // second -2: rounding down gives day -1 and 86398 seconds into it, but cutting off the
        // fraction would give day 0.
        const Civil c{year, month, day, 23, 59, 58};
        const Civil back = CivilFromSeconds(SecondsFromCivil(c));
        EXPECT_EQ(back.Year, year);
        EXPECT_EQ(back.Month, month);
        EXPECT_EQ(back.Day, day);
        EXPECT_EQ(back.Second, 58);
      }
    }
    // Consecutive days are consecutive day numbers across the year end.
    EXPECT_EQ(DaysFromCivil(year, 12, 31) + 1, DaysFromCivil(year + 1, 1, 1)) << year;
  }
  // The Gregorian leap rule applies unchanged to negative years: -4 is divisible by 4, -100 by 100
  // but not by 400, and -400 by 400.
  EXPECT_EQ(DaysIn(2, -4), 29);
  EXPECT_EQ(DaysIn(2, -100), 28);
  EXPECT_EQ(DaysIn(2, -400), 29);
  EXPECT_EQ(DaysIn(2, 1900), 28);
  EXPECT_EQ(DaysIn(12, 2021), 31);
}

// Only From is written, so the precision is lost: "2020" comes back as its first second. With the
// offset +01:00:30 the wall clock 10:11:12 becomes 09:10:42 in UTC.
TEST(Iso8601NullTime, Json) {
  const struct {
    std::string json;
    bool valid;
    bool null;
    std::string written;  // JSON text, or the error message
  } cases[] = {
      {"null", true, true, "null"},
      {R"("2020")", true, false, R"("2020-01-01T00:00:00Z")"},
      {R"("2020-01-02T10:11:12+01:00")", true, false, R"("2020-01-02T10:11:12+01:00")"},
      {R"("2020-01-02T10:11:12-05:30:00")", true, false, R"("2020-01-02T10:11:12-05:30")"},
      // an offset with seconds has no RFC 3339 form: the same second in UTC
      {R"("2020-01-02T10:11:12+01:00:30")", true, false, R"("2020-01-02T09:10:42Z")"},
      {R"("0000-06")", true, false, R"("0000-06-01T00:00:00Z")"},
      {R"("-0044")", true, false, "Time.MarshalJSON: year outside of range [0,9999]"},
      {R"("10000")", true, false, "Time.MarshalJSON: year outside of range [0,9999]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    NullTime n;
    n.UnmarshalJSON(boost::json::parse(c.json));
    EXPECT_EQ(n.Valid, c.valid);
    EXPECT_EQ(n.Null, c.null);
    std::string written;
    // A year outside 0 to 9999 reads without error and leaves Valid true; it is the writing that
    // throws. The message then takes the place of the JSON text in the comparison.
    try {
      written = boost::json::serialize(n.MarshalJSON());
    } catch (const base::Error& e) {
      written = e.Message();
    }
    EXPECT_EQ(written, c.written);
  }
  // A NullTime that nothing was read into writes null, not the 1970 instant that its default From
  // holds.
  EXPECT_EQ(boost::json::serialize(NullTime{}.MarshalJSON()), "null");

  // One object takes both failed reads, so the last check shows that neither of them set Valid.
  NullTime bad;
  try {
    bad.UnmarshalJSON(boost::json::value(5));
    FAIL() << "number accepted";
  } catch (const base::Error& e) {
    // Finding the text at position 0 is a test for a prefix; what follows it is left open.
    EXPECT_EQ(std::string(e.Message()).rfind("Time.UnmarshalJSON: Unable to unmarshal string: ", 0),
              0u)
        << e.Message();
  }
  try {
    // A string that does not parse keeps the message of Parse, without the "Time.UnmarshalJSON"
    // prefix that a wrong JSON type gets.
    bad.UnmarshalJSON(boost::json::value("2020/01"));
    FAIL() << "bad text accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), R"(Unable to parse BC date: "2020/01")");
  }
  EXPECT_FALSE(bad.Valid);
}

// An absent key and a null both encode as null, and only Valid tells them apart after decoding.
// That works because NullTime converts through its own tag_invoke, so json::Decode hands it the
// null and does not skip it as it does for plain members.
TEST(Iso8601NullTime, InRecords) {
  struct Rec {
    NullTime when;
    static constexpr auto Fields() { return record::Describe(record::Field("when", &Rec::when)); }
  };
  const struct {
    std::string json;
    bool valid;
    bool null;
    std::string written;
  } cases[] = {
      {R"({})", false, false, R"({"when":null})"},
      {R"({"when":null})", true, true, R"({"when":null})"},
      {R"({"when":"2020-05"})", true, false, R"({"when":"2020-05-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh record for each case, since decoding {} leaves the member as it was and would show
    // the values of the case before.
    Rec r;
    json::Decode(json::ParseStrict(c.json), r);
    EXPECT_EQ(r.when.Valid, c.valid);
    EXPECT_EQ(r.when.Null, c.null);
    EXPECT_EQ(json::Write(json::Encode(r)), c.written);
  }
  // A field that fails to read reports the type's own text, unprefixed.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"when":"2020/01"})", R"(Unable to parse BC date: "2020/01")"},
      {R"({"when":"202"})", R"(Unable to parse "202", year needs to be at least 4 digits.)"},
  };
  // DecodeInto passes a base::Error on unchanged; another exception type would be reworded by
  // ThrowConversion with the field's name in front.
  for (const auto& [text, want] : refused) {
    Rec r;
    EXPECT_EQ(base::test::WhatOf([&] { json::Decode(json::ParseStrict(text), r); }), want);
  }
  Rec r;
  EXPECT_EQ(base::test::WhatOf([&] {
              json::Decode(json::ParseStrict(R"({"when":5})"), r);
            }).rfind("Time.UnmarshalJSON: Unable to unmarshal string: ", 0),
            0u);
}

}  // namespace
}  // namespace iso8601
