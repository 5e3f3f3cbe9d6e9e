/*
 * Checks the text, rounded and JSON forms of ByteSize with tables of cases, mostly at the edges:
 * zero, exact unit sizes and the last count before 2^64. Failures are checked for both the error
 * thrown and the count left behind. The last test carries a ByteSize through Boost.JSON
 * conversions and through a described record.
 */
#include "datasize/datasize.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "json/codec.h"
#include "json/json.h"

namespace datasize {
namespace {

constexpr uint64_t kMax = ~uint64_t{0};

TEST(ByteSize, StringRoundTripsThroughText) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1536, "1536B"},
      {2048, "2KB"},
      {10485760, "10MB"},
      {3 * GB, "3GB"},
      {5 * TB, "5TB"},
      {PB, "1PB"},
      {EB, "1EB"},
      {15 * EB, "15EB"},
      {kMax, "18446744073709551615B"},
      {GB + MB, "1025MB"},
  };
  for (const auto& c : cases) {
    ByteSize b(c.n);
    EXPECT_EQ(b.String(), c.text);
    // Starts at a count other than 0, so the "0B" case passes only if the parser really writes the
    // result.
    ByteSize back(7);
    back.UnmarshalText(b.MarshalText());
    EXPECT_EQ(back.Bytes(), c.n) << c.text;
  }
}

// The cases 1024, MB and GB pin the strict comparison: a count equal to a unit is still shown in
// the next smaller one, and 1025 is the first to be shown in KB.
TEST(ByteSize, HumanReadable) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1.0 KB"},
      {MB, "1024.0 KB"},
      {1610612736, "1.5 GB"},
      {GB, "1024.0 MB"},
      {EB + EB / 2, "1.5 EB"},
      {3 * TB + TB / 4, "3.2 TB"},  // 3.25 rounds to even
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSize(c.n).HR(), c.want) << c.n;
  EXPECT_DOUBLE_EQ(ByteSize(1536).KBytes(), 1.5);
}

// 16384 PB is 2^14 * 2^50 = 2^64, so 16383P is the largest whole number of PB that fits, just as
// 15e is for EB. The failure test below takes the next step up for both.
TEST(ByteSize, UnmarshalTextUnits) {
  struct Case {
    const char* in;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"10MB", 10 * MB},
      {"10 mb", 10 * MB},
      {"10 Megabytes", 10 * MB},
      {"10m", 10 * MB},
      {"10 MB  ", 10 * MB},
      {"10\tMB", 10 * MB},
      {"7", 7},
      {"7 byte", 7},
      {"7b", 7},
      {"512 kilobytes", 512 * KB},
      {"2 Giga", 2 * GB},
      {"3t", 3 * TB},
      {"1 petabyte", PB},
      {"15e", 15 * EB},
      {"16383P", 16383 * PB},
      {"18446744073709551615", kMax},
  };
  for (const auto& c : cases) {
    ByteSize b(99);
    b.UnmarshalText(c.in);
    EXPECT_EQ(b.Bytes(), c.want) << c.in;
  }
}

// Range errors must leave kMax and the other failures 0. An empty message in a case means that its
// wording is not compared.
TEST(ByteSize, UnmarshalTextFailures) {
  using Reason = base::NumError::Reason;
  const char* bits = "unit with capital unit prefix and lower case unit (b) - bits, not bytes ";
  struct Case {
    const char* in;
    Reason reason;
    uint64_t countAfter;
    std::string message;
  } cases[] = {
      {"10 Mb", Reason::kOther, 0, std::string("UnmarshalText: parsing \"10 Mb\": ") + bits},
      {"10 bytes", Reason::kSyntax, 0, R"(UnmarshalText: parsing "10 bytes": invalid syntax)"},
      {"10kib", Reason::kSyntax, 0, ""},
      {"10 exabytes", Reason::kSyntax, 0, ""},
      {" 10MB", Reason::kSyntax, 0, ""},
      {"-1", Reason::kSyntax, 0, ""},
      {"MB", Reason::kSyntax, 0, ""},
      {"16e", Reason::kRange, kMax, R"(UnmarshalText: parsing "16e": value out of range)"},
      {"16384p", Reason::kRange, kMax, ""},
      {"18446744073709551616", Reason::kRange, kMax, ""},
  };
  for (const auto& c : cases) {
    // 99 matches no expected count, so a failure that left the old value in place would show.
    ByteSize b(99);
    try {
      b.UnmarshalText(c.in);
      ADD_FAILURE() << c.in << ": no error";
    } catch (const base::NumError& e) {
      EXPECT_EQ(e.GetReason(), c.reason) << c.in;
      EXPECT_EQ(e.Num(), c.in);
      if (!c.message.empty()) {
        EXPECT_EQ(e.Message(), c.message);
      }
    }
    EXPECT_EQ(b.Bytes(), c.countAfter) << c.in;
  }
}

// The numbers cover the integer and floating-point branches: 1.9 is cut to 1, 1e3 is accepted as a
// whole number, and 9223372036854775808 is 2^63, the first integer beyond int64. 1e20 lies above
// 2^64 and is refused.
TEST(ByteSize, Json) {
  struct Case {
    const char* raw;
    uint64_t want;
  } cases[] = {
      {R"("5GB")", 5 * GB},
      {"5368709120", 5 * GB},
      {"1.9", 1},
      {"1e3", 1000},
      {"18446744073709551615", kMax},
      {"9223372036854775808", uint64_t{1} << 63},
  };
  for (const auto& c : cases) {
    ByteSize b;
    b.UnmarshalJSON(c.raw);
    EXPECT_EQ(b.Bytes(), c.want) << c.raw;
  }
  for (const char* bad : {"true", "null", "[1]", "{}", "-1", "1e20"}) {
    ByteSize b;
    try {
      b.UnmarshalJSON(bad);
      ADD_FAILURE() << bad << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(),
                std::string("Unable to unmarshal \"") + bad + "\" to datasize.ByteSize");
    }
  }
  ByteSize b;
  EXPECT_THROW(b.UnmarshalJSON("{"), base::Error);
  EXPECT_THROW(b.UnmarshalJSON(R"("16e")"), base::NumError);
  // The string went through UnmarshalText, so its range error leaves the same maximum count as in
  // plain text.
  EXPECT_EQ(b.Bytes(), kMax);
}

// A minimal record with one ByteSize field, so that the codec has to find the tag_invoke
// conversions by itself.
struct Limits {
  ByteSize upload;
  static constexpr auto Fields() {
    return record::Describe(record::Field("upload", &Limits::upload));
  }
};

TEST(ByteSize, RoundTripsThroughJsonDocuments) {
  EXPECT_EQ(boost::json::value_from(ByteSize(10 * MB)), boost::json::value("10MB"));
  EXPECT_EQ(boost::json::value_to<ByteSize>(boost::json::value(1536)), ByteSize(1536));

  // The extra 512 MB keeps GB from dividing the count, so it is written as 3 * 1024 + 512 = 3584
  // MB.
  Limits in{ByteSize(3 * GB + 512 * MB)};
  std::string text = json::Write(json::Encode(in));
  EXPECT_EQ(text, R"({"upload":"3584MB"})");
  Limits out;
  json::Decode(json::ParseStrict(text), out);
  EXPECT_EQ(out.upload, in.upload);
}

}  // namespace
}  // namespace datasize
