#include "json/util.h"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

namespace json {
namespace {

struct Params {
  int64_t limit = 0;
  std::string q = "keep";
  bool flag = false;
  std::vector<int64_t> ids;
  static constexpr auto Fields() {
    return record::Describe(record::Field("limit", &Params::limit), record::Field("q", &Params::q),
                            record::Field("flag", &Params::flag),
                            record::Field("ids", &Params::ids));
  }
};

TEST(JsonReader, StrictRefusesUnknownKeysAndWrapsFailures) {
  std::istringstream ok(R"({"limit":3} {"not":"read"})");
  Params p;
  JsonUnmarshalReaderStrict(ok, p);
  EXPECT_EQ(p.limit, 3);

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"limit":3,"other":1})", "json.Decode io.reader error: json: unknown field \"other\""},
      {R"({"limit":"3"})",
       "json.Decode io.reader error: json: cannot unmarshal string into field \"limit\" of type "
       "integer"},
      {"", "json.Decode io.reader error: EOF"},
      {"{", "json.Decode io.reader error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    try {
      JsonUnmarshalReaderStrict(in, p);
      ADD_FAILURE() << c.in;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.want);
      EXPECT_NE(e.Unwrap(), nullptr);
    }
  }
}

TEST(JsonText, IndentAndFailureTexts) {
  EXPECT_EQ(JsonBytesIndent(std::string("a<b"), "", ""), "\"a<b\"");
  boost::json::value doc{{"a", 1}, {"b", {true}}};
  EXPECT_EQ(JsonBytesIndent(doc, "", "  "), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
  EXPECT_EQ(JsonStringIndent(boost::json::value(), "", "  "), "");
  EXPECT_EQ(JsonStringIndent(std::optional<int>(), "", ""), "");
  EXPECT_EQ(JsonStringIndent(std::vector<double>{1, NAN}, "", ""),
            "[1,NaN] [Json Error:json: unsupported value: NaN]");
  EXPECT_THROW(JsonBytesIndent(std::vector<double>{NAN}, "", ""), base::Error);
}

TEST(JsonQuery, FillsMembersByJsonKind) {
  struct Case {
    base::UrlValues query;
    const char* err;  // empty: succeeds
    int64_t limit;
    std::string q;
    bool flag;
  } cases[] = {
      {{{"limit", {"10"}}, {"q", {"abc"}}, {"flag", {"true"}}}, "", 10, "abc", true},
      {{{"q", {""}}}, "", 0, "keep", false},
      {{{"q", {"\"\""}}}, "", 0, "keep", false},
      {{{"q", {"first", "second"}}}, "", 0, "first", false},
      {{{"q", {"\"123\""}}}, "", 0, "123", false},
      {{{"unknown", {"1"}}}, "", 0, "keep", false},
      {{{"q", {"123"}}},
       "json: cannot unmarshal number 123 into field \"q\" of type string",
       0,
       "keep",
       false},
      {{{"limit", {"1.5"}}},
       "json: cannot unmarshal number 1.5 into field \"limit\" of type integer",
       0,
       "keep",
       false},
  };
  for (const auto& c : cases) {
    Params p;
    std::string err;
    try {
      JsonUnmarshalQuery(c.query, p);
    } catch (const base::Error& e) {
      err = e.Message();
    }
    EXPECT_EQ(err, c.err);
    if (err.empty()) {
      EXPECT_EQ(p.limit, c.limit);
      EXPECT_EQ(p.q, c.q);
      EXPECT_EQ(p.flag, c.flag);
    }
  }
  Params lists;
  JsonUnmarshalQuery({{"ids", {"[9007199254740993,2]"}}}, lists);
  EXPECT_EQ(lists.ids, (std::vector<int64_t>{9007199254740993, 2}));
}

TEST(JsonObject, ConvertsThroughJson) {
  struct Wide {
    int64_t limit = 5;
    std::string q = "w";
    std::string extra = "x";
    static constexpr auto Fields() {
      return record::Describe(record::Field("limit", &Wide::limit), record::Field("q", &Wide::q),
                              record::Field("extra", &Wide::extra));
    }
  };
  Params p;
  p.flag = true;
  JsonUnmarshalObject(Wide{}, p);
  EXPECT_EQ(p.limit, 5);
  EXPECT_EQ(p.q, "w");
  EXPECT_TRUE(p.flag);
}

}  // namespace
}  // namespace json
