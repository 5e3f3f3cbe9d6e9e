/*
 * Pins the JSON reader and writer to exact texts: tables pair an input with its wanted output,
 * first for writing, then for parsing and its failures, then for key sorting. The sorting tests
 * mostly compare two routes to one text: the sorting writer against SortKeys followed by Write,
 * the text writer against the writer fed with the parse, and a member list against the document
 * ToObject builds from it. Several of them start from a buffer that already holds a bracket, so a
 * writer that replaced the buffer instead of appending to it would fail. Where writing must throw,
 * the buffer has to keep its old content.
 */
#include "json/json.h"
#include "json/sorted_write.h"

#include <cmath>
#include <deque>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.h"

namespace json {
namespace {

// The cases sit on both sides of the two switches to exponent form: 1e20 is written out in full
// while 1e21 becomes 1e+21, and 1e-6 stays decimal while 1e-7 does not. Exponents carry a plus
// sign but no padding zero. Where the shortest digits run out before the decimal point, zeros fill
// up, as in 123456789012345680000.
TEST(JsonWrite, FloatsAsGoPrintsThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {3.14159, "3.14159"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e25, "-2.5e+25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(boost::json::value(c.in)), c.want) << c.want;
  }
}

TEST(JsonWrite, IntegersKeepAllBits) {
  // The smallest int64 has no positive counterpart, so a writer that negated first and then
  // printed digits would overflow here.
  EXPECT_EQ(Write(boost::json::value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Write(boost::json::value(std::numeric_limits<uint64_t>::max())),
            "18446744073709551615");
  // This is 2^53 + 1, which no double can hold; a detour through double would print
  // 9007199254740992.
  EXPECT_EQ(Write(ParseStrict("[9007199254740993]")), "[9007199254740993]");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), true, "\"\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", false, R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       true, R"("a\ufffdb")"},
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},            // truncated
      {"/", true, R"("/")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(boost::json::value(c.in), WriteOptions{.EscapeHtml = c.html}), c.want)
        << c.want;
  }
}

// Texts are read in words: every length around the word sizes, with each
// kind of byte that needs care at every position, inside plain text and
// beside the text's end, and long texts past the writer's chunk of input.
TEST(JsonWrite, EscapesAtEveryPositionAndLength) {
  // The wanted text with HTML escaping on and off; the two differ just for "<", ">" and "&".
  struct Special {
    std::string in;
    const char* html;
    const char* raw;
  } specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\x7f", "\x7f", "\x7f"},
      // Neighbours of the bytes that need care stay as they are.
      {" ", " ", " "},
      {"'", "'", "'"},
      {"=", "=", "="},
      {"?", "?", "?"},
      {"]", "]", "]"},
  };
  for (size_t len : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 2047, 2048, 2049, 5000}) {
    for (const Special& sp : specials) {
      // Up to 64 bytes the special text goes to each position, both ends included. Longer inputs
      // are sampled to keep the run short: for 2048 the step is 293, which gives the seven
      // positions 0 to 1758.
      for (size_t at = 0; at <= len; at += len > 64 ? len / 7 + 1 : 1) {
        std::string in(len, 'x');
        // A running alphabet instead of one repeated letter, so that a block copied twice, dropped
        // or shifted changes the result.
        for (size_t k = 0; k < len; ++k) in[k] = static_cast<char>('a' + k % 26);
        std::string html = in, raw = in;
        in.insert(at, sp.in);
        html.insert(at, sp.html);
        raw.insert(at, sp.raw);
        EXPECT_EQ(Write(boost::json::value(in)), "\"" + html + "\"") << len << " " << at;
        EXPECT_EQ(Write(boost::json::value(in), WriteOptions{.EscapeHtml = false}),
                  "\"" + raw + "\"")
            << len << " " << at;
      }
    }
  }
  // Only escapes: the output is six times the input, across many chunks.
  const std::string controls(10000, '\x01');
  // 10000 input bytes become 60000 bytes of escapes plus the two quotes, so room reckoned from the
  // input's length alone would not do.
  std::string want = "\"";
  for (size_t k = 0; k < controls.size(); ++k) want += "\\u0001";
  EXPECT_EQ(Write(boost::json::value(controls)), want + "\"");
}

TEST(JsonWrite, GoldenPerMode) {
  auto doc = ParseStrict(R"({"b":[1,"<x>",{}],"a":{"k":null,"e":[]},"t":true})");
  struct Case {
    const char* name;
    WriteOptions opts;
    const char* want;
  } cases[] = {
      {"compact html", {}, R"({"b":[1,"\u003cx\u003e",{}],"a":{"k":null,"e":[]},"t":true})"},
      {"compact raw",
       {.EscapeHtml = false},
       R"({"b":[1,"<x>",{}],"a":{"k":null,"e":[]},"t":true})"},
      {"four blanks",
       {.Indent = "    "},
       "{\n    \"b\": [\n        1,\n        \"\\u003cx\\u003e\",\n        {}\n    ],\n"
       "    \"a\": {\n        \"k\": null,\n        \"e\": []\n    },\n    \"t\": true\n}"},
      {"prefix and tab",
       {.Indent = "\t", .Prefix = "//", .EscapeHtml = false},
       "{\n//\t\"b\": [\n//\t\t1,\n//\t\t\"<x>\",\n//\t\t{}\n//\t],\n"
       "//\t\"a\": {\n//\t\t\"k\": null,\n//\t\t\"e\": []\n//\t},\n//\t\"t\": true\n//}"},
      {"prefix only",
       {.Prefix = ">"},
       "{\n>\"b\": [\n>1,\n>\"\\u003cx\\u003e\",\n>{}\n>],\n"
       ">\"a\": {\n>\"k\": null,\n>\"e\": []\n>},\n>\"t\": true\n>}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(doc, c.opts), c.want) << c.name;
}

TEST(JsonWrite, NonFiniteFailsAndLeavesOutputAlone) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {{std::nan(""), "NaN"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const auto& c : cases) {
    // The valid 1 comes before the bad number, so the failure strikes when part of the array has
    // already been handled, and a writer working straight into out would leave "[1," behind.
    boost::json::array a{1, c.in};
    std::string out = "keep";
    try {
      WriteTo(out, a);
      // Reached when nothing was thrown. ADD_FAILURE does not end the test, so the remaining cases
      // still run.
      ADD_FAILURE() << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), std::string("json: unsupported value: ") + c.text);
    }
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(DebugText(a), std::string("[1,") + c.text + "]");
  }
}

TEST(JsonParse, StrictAndLenient) {
  struct Case {
    const char* in;
    bool strictOk;
    bool lenientOk;
  } cases[] = {
      {R"({"a":1})", true, true},   {R"({"a":1,})", false, true}, {"[1,2] // note", false, true},
      {"/* c */ [1]", false, true}, {"[1] x", false, false},      {"", false, false},
      {"{'a':1}", false, false},    {"\"\xff\"", true, true},  // invalid UTF-8 is kept, as Go
                                                               // accepts it
  };
  for (const auto& c : cases) {
    // Turns a base::Error into false. An exception of another type passes through and fails the
    // test, so the parsers' error type is checked as well.
    auto ok = [](auto fn, const char* in) {
      try {
        fn(in);
        return true;
      } catch (const base::Error&) {
        return false;
      }
    };
    EXPECT_EQ(ok([](std::string_view s) { return ParseStrict(s); }, c.in), c.strictOk) << c.in;
    EXPECT_EQ(ok([](std::string_view s) { return ParseLenient(s); }, c.in), c.lenientOk) << c.in;
  }
}

// Offsets count from zero: in the last text the brace is 0, the quoted key takes 1 to 3, the blank
// is 4 and the stray digit is 5.
TEST(JsonParse, FailureTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[1,", "unexpected end of JSON input"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' at offset 5"},
  };
  for (const auto& c : cases) {
    try {
      ParseStrict(c.in);
      ADD_FAILURE() << c.in;
    } catch (const base::Error& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test and the
      // message may go on after the wanted text.
      EXPECT_EQ(e.Message().rfind(c.want, 0), 0u) << e.Message();
    }
  }
}

// Boost.JSON stops at 32 levels by default, so 500 levels parse only if the limit has been raised.
TEST(JsonParse, DeepDocuments) {
  std::string deep(500, '[');
  deep += std::string(500, ']');
  EXPECT_EQ(Write(ParseStrict(deep)), deep);
}

// The same trailing words would make ParseStrict fail. A bare number has no closing character, so
// 42 is complete only once the stream ends. An empty stream and one that ends inside a value give
// different messages, which callers can use to tell no input from cut input.
TEST(JsonParse, StreamReadsOnlyTheFirstValue) {
  std::istringstream in(R"({"a":[1,2]} trailing garbage)");
  EXPECT_EQ(Write(ParseStream(in)), R"({"a":[1,2]})");
  std::istringstream num("42");
  EXPECT_EQ(Write(ParseStream(num)), "42");
  struct Case {
    const char* in;
    const char* want;
  } bad[] = {{"", "EOF"}, {"{\"a\":", "unexpected EOF"}};
  for (const auto& c : bad) {
    std::istringstream s(c.in);
    try {
      ParseStream(s);
      ADD_FAILURE() << c.in;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
  // A document larger than one read buffer.
  std::string big = "[";
  // The text comes to 33891 bytes: 18890 digits, 10000 quotes, 4999 commas and two brackets.
  for (int i = 0; i < 5000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  std::istringstream bigIn(big);
  EXPECT_EQ(ParseStream(bigIn).as_array().size(), 5000u);
}

// Byte order puts capitals before small letters, so "B" comes before "a". The sort must also reach
// objects that sit inside arrays, as under "A".
TEST(JsonSort, KeysInByteOrderDeep) {
  auto v = ParseStrict(R"({"b":1,"a":{"z":1,"B":2,"a":3},"A":[{"y":1,"x":2}]})");
  SortKeys(v);
  EXPECT_EQ(Write(v), R"({"A":[{"x":2,"y":1}],"a":{"B":2,"a":3,"z":1},"b":1})");
}

// The sorting writer gives what SortKeys and the plain writer give, and
// leaves the document as it was.
TEST(JsonSort, WriterSortsKeysLikeSortKeys) {
  // The third text needs a comparison that respects length: its order is the empty key, "a", "a"
  // with a zero byte, then "ab". A comparison that stopped at the zero byte would take the middle
  // two for equal. In the second, the accented key starts with byte 0xC3 and must come after "e"
  // even where char is signed.
  const char* docs[] = {
      R"({"b":1,"a":{"z":1,"B":2,"a":3},"A":[{"y":1,"x":2}]})",
      R"([{"k":{},"j":[],"i":[{"d":{"c":{"b":{"a":1,"0":2}}},"c":null}],"\u00e9":1,"e":2}])",
      R"({"ab":1,"a":2,"":3,"a\u0000":4})",
      R"("plain")",
      R"({})",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    const boost::json::value v = ParseStrict(doc);
    boost::json::value sorted = v;
    SortKeys(sorted);
    for (const WriteOptions& o :
         {WriteOptions{}, WriteOptions{.Indent = "  "}, WriteOptions{.EscapeHtml = false}}) {
      std::string got = "[";
      WriteSortedTo(got, v, o);
      EXPECT_EQ(got, "[" + Write(sorted, o));
    }
    // Compared with a fresh parse, which still has the source's key order, so sorting in place
    // would show.
    EXPECT_EQ(Write(v), Write(ParseStrict(doc))) << "the document is unchanged";
  }
}

// A JSON text is written as the sorting writer writes its parse, also
// where the text itself would do (copied) and where it only nearly would.
TEST(JsonSort, TextWrittenAsItsParse) {
  // Some texts look fit for copying but must change. 18446744073709551616 is one above the largest
  // uint64, so it is parsed as a double and written as 18446744073709552000.
  const std::string texts[] = {
      R"("plain words")",
      R"({"a":1,"ab":[true,false,null],"b":{"c":"d"}})",
      R"({"ab":1,"a":2})",             // keys out of order
      R"({"a":1,"a":2})",              // a key twice
      R"({"b":{"z":1,"y":2},"c":3})",  // nested keys out of order
      R"("x\u003cy\n\"")",             // escapes
      R"(["\u003c","\u00e9"])",
      R"("a<b&c>d")",                  // HTML characters
      R"([1.0,1e5,1.5,-0,0,-7,007])",  // number forms
      R"([123456789012345678,1234567890123456789,18446744073709551616])",
      R"({ "a" : [ 1 , 2 ] })",   // white space
      "\"line\xe2\x80\xa8sep\"",  // U+2028 unescaped
      "\"bad \xff byte\"",        // invalid UTF-8
      "\"caf\xc3\xa9\"",
      R"([{},[],"",{"":0}])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    boost::json::value v;
    try {
      v = ParseStrict(text);
    } catch (const base::Error&) {
      // A text that ParseStrict refuses has no parse to compare with and is passed over.
      continue;
    }
    for (const WriteOptions& o : {WriteOptions{}, WriteOptions{.EscapeHtml = false},
                                  WriteOptions{.Indent = "  ", .EscapeHtml = false}}) {
      std::string want = "[", got = "[";
      WriteSortedTo(want, v, o);
      WriteTextSortedTo(got, text, o);
      EXPECT_EQ(got, want);
    }
  }
  std::string out = "kept";
  EXPECT_THROW(WriteTextSortedTo(out, R"({"a":)"), base::Error);
  // Two values in a row: the first is complete and plain on its own, so the rest of the text must
  // be looked at before anything is appended.
  EXPECT_THROW(WriteTextSortedTo(out, R"("a" "b")"), base::Error);
  EXPECT_EQ(out, "kept");
}

// A member list is written as the document of its parts: keys in byte
// order at every level, the last of equal keys, texts as their parse.
TEST(JsonSort, MemberListWritesItsDocument) {
  const boost::json::value shared = ParseStrict(R"({"y":[2,{"b":1,"a":0}],"x":1})");
  const boost::json::value name = "n<1>";
  MemberList level;
  level.Text("t", R"({"q":1,"p":"<"})");
  level.Value("_id", boost::json::value(7));
  MemberList top;
  top.Value("_shared", shared);
  top.List("obj", level);
  top.Text("_raw", R"("r")");
  top.Value("_name", name);
  // The same key a second time, now as a text instead of a value: the later member must win across
  // kinds, both in ToObject and in the writer.
  top.Text("_name", R"("second wins")");
  top.Text("_gone", "1");
  top.Filter([](std::string_view key) { return key != "_gone"; });
  const boost::json::object doc = ToObject(top);
  EXPECT_EQ(doc.at("_name").as_string(), "second wins");
  EXPECT_FALSE(doc.contains("_gone"));
  for (const WriteOptions& o :
       {WriteOptions{}, WriteOptions{.EscapeHtml = false}, WriteOptions{.Indent = " "}}) {
    std::string want, got = "[";
    WriteSortedTo(want, boost::json::value(doc), o);
    WriteSortedTo(got, top, o);
    EXPECT_EQ(got, "[" + want);
  }
  std::string plain;
  WriteSortedTo(plain, top, {.EscapeHtml = false});
  // Spelled out so that the test does not rest on ToObject alone. The underscore (0x5F) sorts
  // before small letters, which puts "obj" last, and the keys inside the text member are sorted
  // too.
  EXPECT_EQ(plain, R"({"_name":"second wins","_raw":"r","_shared":{"x":1,"y":[2,{"a":0,"b":1}]},)"
                   R"("obj":{"_id":7,"t":{"p":"<","q":1}}})");
  MemberList broken;
  // Text stores the view without parsing it, so the broken JSON comes to light when the list is
  // written.
  broken.Text("a", "{");
  std::string out = "kept";
  EXPECT_THROW(WriteSortedTo(out, broken), base::Error);
  EXPECT_EQ(out, "kept");
}

// Short and long member lists, their keys against byte order and repeated
// far apart, are written as their documents.
TEST(JsonSort, MemberListsOfAnyLength) {
  for (size_t n : {2, 17, 48, 49, 130}) {
    std::vector<std::string> keys;
    // A deque because the member list keeps the address of each value: emplace_back on a deque
    // leaves earlier elements where they are, while a vector might move them.
    std::deque<boost::json::value> values;
    for (size_t i = 0; i < n; ++i) {
      // The numbers count down and start again after 23 keys. For n = 48, "k2" stands at 0, 23 and
      // 46, so 46 must be written. Byte order also differs from number order: "k10" comes before
      // "k2".
      keys.push_back("k" + std::to_string((n - i) % 23));
      values.emplace_back(static_cast<int64_t>(i));
    }
    MemberList m;
    // A second loop, because the list holds views of the keys and growing the vector could move
    // the strings.
    for (size_t i = 0; i < n; ++i) m.Value(keys[i], values[i]);
    std::string want, got;
    WriteSortedTo(want, boost::json::value(ToObject(m)), {.EscapeHtml = false});
    WriteSortedTo(got, m, {.EscapeHtml = false});
    EXPECT_EQ(got, want) << n;
  }
}

}  // namespace
}  // namespace json
