#include <pthread.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/sorted_write.h"

namespace json {
namespace {

double ReadBack(double d) { return ParseStrict(Write(boost::json::value(d))).to_number<double>(); }

TEST(JsonNumbers, DoublesRoundTripExactly) {
  const double cases[] = {
      0.1,
      0.3,
      1.0 / 3,
      2.0 / 3,
      123456.789,
      999999.9999999999,
      5e-324,                   // smallest subnormal
      2.2250738585072009e-308,  // largest subnormal
      2.2250738585072014e-308,  // smallest normal
      std::numeric_limits<double>::max(),
      9007199254740991.0,  // 2^53 - 1
      9007199254740992.0,  // 2^53
      9007199254740994.0,  // 2^53 + 2, next double after 2^53
      1e21,
      1e-7,
      1.7976931348623157e308,
      4.35,
      0.000001234,
      // values Boost.JSON 1.81 reads one unit in the last place off
      21024.228416727026,
      458124.55122160236,
      113174.08141314563,
      392523.93092058477,
  };
  for (double d : cases) {
    for (double v : {d, -d}) EXPECT_EQ(ReadBack(v), v) << Write(boost::json::value(v));
  }
}

TEST(JsonNumbers, TextsReadToNearestDouble) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"9007199254740993.0", 9007199254740992.0},  // 2^53 + 1 ties to even
      {"9007199254740995.0", 9007199254740996.0},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest subnormal
      {"0.1e1", 1.0},
      {"1E-2", 0.01},
      {"1e400", std::numeric_limits<double>::infinity()},  // out of range stays as parsed
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStrict(c.text).as_double(), c.want) << c.text;
    std::istringstream in(c.text);
    EXPECT_EQ(ParseStream(in).as_double(), c.want) << c.text;
  }
}

TEST(JsonNumbers, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> dist(0, 1e6);
  int bad = 0;
  for (int i = 0; i < 20000; i++) {
    double d = dist(rng);
    if (ReadBack(d) != d) bad++;
    double bits;
    uint64_t u = rng();
    std::memcpy(&bits, &u, sizeof bits);
    if (std::isfinite(bits) && ReadBack(bits) != bits) bad++;
  }
  EXPECT_EQ(bad, 0);
}

TEST(JsonNumbers, IntegersStayExact) {
  for (const char* text : {"9007199254740993", "-9223372036854775808", "18446744073709551615"}) {
    EXPECT_EQ(Write(ParseStrict(text)), text);
  }
}

TEST(JsonNumbers, NumberSplitAcrossStreamReads) {
  // The stream is read 8192 bytes at a time; the number straddles the cut.
  std::string text(8190, ' ');
  text += "[0.30000000000000004]";
  std::istringstream in(text);
  EXPECT_EQ(ParseStream(in).as_array()[0].as_double(), 0.30000000000000004);
}

// Found by the fuzzer: invalid UTF-8 in a string is written as \ufffd,
// which reads back as U+FFFD and is then written as itself, and keys that
// differed only in invalid bytes then repeat; a document settles after one
// round.
TEST(JsonFuzzFindings, InvalidUtf8SettlesAfterOneRound) {
  const std::string once = Write(ParseStrict("\"[0.\xca\xd4"
                                             "1\xc6\xc2<{~0993]\""),
                                 {.EscapeHtml = false});
  EXPECT_EQ(once, "\"[0.\\ufffd\\ufffd1\\ufffd\\ufffd<{~0993]\"");
  for (const char* text : {"\"[0.\xca\xd4"
                           "1\xc6\xc6\xcd\xca\xcb\xc2<{~0993]\"",
                           "{\"\xe1\":[1,3.5,20,1e21],\"\xa6\":{\"c\":\"\x9e{{rU\xb2\xb2"
                           "e\"}}"}) {
    const std::string twice = Write(ParseStrict(Write(ParseStrict(text))));
    EXPECT_EQ(Write(ParseStrict(twice)), twice) << text;
  }
}

// Runs fn on a thread with a 1 MiB stack.
void OnSmallStack(void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  reinterpret_cast<void (*)()>(arg)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonWriteDepth, DeepestParsedDocumentWritesOnSmallStack) {
  static bool ok = false;
  OnSmallStack([] {
    std::string deep = std::string(9999, '[') + std::string(9999, ']');
    std::string nested;
    for (int i = 0; i < 9999; i++) nested += "{\"a\":";
    nested += "1" + std::string(9999, '}');
    boost::json::value a = ParseStrict(deep);
    boost::json::value o = ParseStrict(nested);
    ok = Write(a) == deep && Write(o) == nested && Write(a, {.Indent = " "}).size() > deep.size() &&
         DebugText(o) == nested;
  });
  EXPECT_TRUE(ok);
}

TEST(JsonWriteDepth, IndentedNestingMatchesRecursiveLayout) {
  EXPECT_EQ(Write(ParseStrict(R"({"a":[1,{"b":[]},[[2]]],"c":{}})"), {.Indent = "  "}),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    },\n    [\n      [\n        2\n"
            "      ]\n    ]\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(DebugText(ParseStrict("[[],{}]")), "[[],{}]");
}

// The parser's memory bound is relative to the text: the densest documents
// (one-byte values, empty strings and containers) stay below it, and a
// sorted copy of a deep document needs no deep stack.
TEST(JsonMemoryBound, DenseDocumentsParse) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += unit;
    return s;
  };
  for (const std::string& text :
       {"[" + repeat("0,", 1 << 20) + "0]", "[" + repeat("\"\",", 1 << 20) + "\"\"]",
        "[" + repeat("[],", 1 << 20) + "{}]", "{" + repeat("\"\":0,", 1 << 18) + "\"\":0}"}) {
    EXPECT_NO_THROW(ParseStrict(text)) << text.substr(0, 20);
    std::istringstream in(text);
    EXPECT_NO_THROW(ParseStream(in)) << text.substr(0, 20);
  }
  static bool sorted = false;
  OnSmallStack([] {
    std::string nested;
    for (int i = 0; i < 9999; i++) nested += "{\"b\":1,\"a\":";
    nested += "1" + std::string(9999, '}');
    boost::json::value v = ParseStrict(nested);
    std::string text;
    WriteSortedTo(text, v);
    sorted = text.starts_with("{\"a\":{\"a\":");
    SortKeys(v);
    sorted = sorted && Write(v).starts_with("{\"a\":{\"a\":");
  });
  EXPECT_TRUE(sorted);
}

}  // namespace
}  // namespace json
