// The scanner's tokens and positions, the parser's grouping and its exact
// error messages, the typed Parse error and the nesting bound.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/search/query/errors.h"
#include "api/search/query/lexer.h"
#include "api/search/query/parser.h"
#include "api/search/query/query.h"

namespace vyro::search::query {
namespace {

// Scans up to the end token and writes each token as name(literal)@line:column and a space, the
// end token included. An invalid token does not stop the loop, so the cases also show where
// scanning goes on after one.
std::string Tokens(std::string_view text) {
  Lexer lx(text);
  std::string out;
  for (;;) {
    const Token t = lx.Scan();
    out += std::string(TypeName(static_cast<int>(t.Type))) + "(" + std::string(t.Lit) + ")@" +
           std::to_string(t.Pos.Line) + ":" + std::to_string(t.Pos.Column) + " ";
    if (t.Type == TokenType::End) return out;
  }
}

TEST(Lexer, TokensAndPositions) {
  // How much text an invalid token takes matters as well as its type. In "= 1" the lone = takes
  // the blank with it and the number starts at column 3, while "!x" leaves the x to be read as a
  // field. A number ends after a leading 0, so 007 is three tokens, yet -0 is a single invalid
  // one.
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"", "␚()@1:1 "},
      {"007", "number(0)@1:1 number(0)@1:2 number(7)@1:3 ␚()@1:4 "},
      {"-0 -12", "INVALID(-0)@1:1 number(-12)@1:4 ␚()@1:7 "},
      {"1.5", "number(1)@1:1 INVALID(.)@1:2 number(5)@1:3 ␚()@1:4 "},
      {"n nu nul null nulls null1",
       "field(n)@1:1 field(nu)@1:3 field(nul)@1:6 null(null)@1:10 "
       "field(nulls)@1:15 field(null1)@1:21 ␚()@1:26 "},
      {"_a.b:c_9 Ab", "field(_a.b:c_9)@1:1 INVALID(A)@1:10 field(b)@1:11 ␚()@1:12 "},
      {"a-b", "field(a)@1:1 INVALID(-b)@1:2 ␚()@1:4 "},
      {"&& || ( ) ! ? == != =@ !@ =* !* =^ !^ >= <= > <",
       "&&(&&)@1:1 ||(||)@1:4 ((()@1:7 )())@1:9 !(!)@1:11 ?(?)@1:13 ==(==)@1:15 !=(!=)@1:18 "
       "=@(=@)@1:21 !@(!@)@1:24 =*(=*)@1:27 !*(!*)@1:30 =^(=^)@1:33 !^(!^)@1:36 >=(>=)@1:39 "
       "<=(<=)@1:42 >(>)@1:45 <(<)@1:47 ␚()@1:48 "},
      {"= 1", "INVALID(= )@1:1 number(1)@1:3 ␚()@1:4 "},
      {"& |", "INVALID(& )@1:1 INVALID(|)@1:3 ␚()@1:4 "},
      {"=", "INVALID(=)@1:1 ␚()@1:2 "},
      {"!x", "!(!)@1:1 field(x)@1:2 ␚()@1:3 "},
      // Strings: the first character is content even when it is a quote.
      {R"("a\"b" x)", R"(string("a\"b")@1:1 field(x)@1:8 ␚()@1:9 )"},
      {R"(""")", R"(string(""")@1:1 ␚()@1:4 )"},
      {R"("" a)", R"(INVALID("" a)@1:1 ␚()@1:5 )"},
      {R"("ab)", R"(INVALID("ab)@1:1 ␚()@1:4 )"},
      {"\"a\nb\" c", "string(\"a\nb\")@1:1 field(c)@2:4 ␚()@2:5 "},
      // Columns count characters; a tab adds 4, a carriage return goes back.
      {"\"äö\" a", "string(\"äö\")@1:1 field(a)@1:6 ␚()@1:7 "},
      {"\ta\r b\n\nc", "field(a)@1:5 field(b)@1:2 field(c)@3:1 ␚()@3:2 "},
      {"\xff"
       "a",
       "INVALID(\xff)@1:1 field(a)@1:2 ␚()@1:3 "},
      {"é", "INVALID(é)@1:1 ␚()@1:2 "},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

TEST(Lexer, EndRepeatsAndResetRestarts) {
  Lexer lx("a");
  EXPECT_EQ(lx.Scan().Type, TokenType::Field);
  EXPECT_EQ(lx.Scan().Type, TokenType::End);
  EXPECT_EQ(lx.Scan().Type, TokenType::End);
  lx.Reset();
  const Token t = lx.Scan();
  EXPECT_EQ(t.Lit, "a");
  EXPECT_EQ(t.String(), "Pos(offset=0, line=1, column=1)");
}

// 23 is the last type and 24 equals kTypeCount, so these two calls stand on either side of the
// range check. TypeOf gives Invalid for an unknown name, the same answer as for "INVALID" itself.
TEST(TokenNames, BothDirections) {
  EXPECT_EQ(TypeName(1), "\u241A");
  EXPECT_EQ(TypeName(0), "INVALID");
  EXPECT_EQ(TypeName(23), "field");
  EXPECT_EQ(TypeName(24), "unknown");
  EXPECT_EQ(TypeOf("=^"), TokenType::Prefix);
  EXPECT_EQ(TypeOf("error"), TokenType::Invalid);
}

// Returns the SyntaxError's message, or "accepted" when none is thrown; the parsed value is
// dropped. Other exceptions are not caught and fail the calling test.
std::string ErrorOf(std::string_view text) {
  Parser p;
  Lexer lx(text);
  try {
    p.Parse(lx);
  } catch (const SyntaxError& e) {
    return e.what();
  }
  return "accepted";
}

// The expected names tell how far the parser has come: kStart where an operand may begin, kOps
// after a field, kOutside after a complete operand at the top level and kInside after one within
// parentheses.
constexpr std::string_view kStart = R"x(expected one of "(", "!", string, number, or field)x";
constexpr std::string_view kOps =
    R"(expected one of "==", "!=", "=@", "!@", "=*", "!*", "=^", "!^", ">=", "<=", ">", or "<")";
constexpr std::string_view kOutside = R"(expected one of ␚, "&&" or "||")";
// The x delimiter is needed because the text holds a closing parenthesis followed by a quote,
// which would end a plain raw string.
constexpr std::string_view kInside = R"x(expected one of "&&", "||" or ")")x";

std::string At(std::string_view pos, std::string_view expected, std::string_view got) {
  return std::string(pos) + ": error: " + std::string(expected) + "; got: " + std::string(got);
}

TEST(Parser, ErrorMessages) {
  // Positions are those of the token that could not be taken: in " \t" the blank adds 1 and the
  // tab 4 to column 1, so the end lies at 1:6. The range and null errors instead name the token
  // after the value. 12345678901234567890 fills columns 6 to 25, and its error stands at 26 for
  // the end or at 27 for &&.
  struct Case {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"", At("1:1", kStart, "end-of-file")},
      {"   ", At("1:4", kStart, "end-of-file")},
      {" \t", At("1:6", kStart, "end-of-file")},
      {"title", At("1:6", kOps, "end-of-file")},
      {"Title == 1", At("1:1", kStart, R"(unknown/invalid token "T")")},
      {"x = 5", At("1:3", kOps, R"(unknown/invalid token "= ")")},
      {"x == -0", At("1:6", R"(expected one of "?", null, string, or number)",
                     R"(unknown/invalid token "-0")")},
      {"x != ?", At("1:6", "expected one of null, string or number", R"("?")")},
      {"x == ? a", At("1:8", R"x(expected "(")x", R"("a")")},
      {"x == 1.5", At("1:7", kOutside, R"(unknown/invalid token ".")")},
      {"null == 1", At("1:1", kStart, R"("null")")},
      {"a == 1 && null", At("1:11", kStart, R"("null")")},
      {"!(a == 1)", At("1:2", "expected one of string, number or field", R"x("(")x")},
      {"(a == 1", At("1:8", kInside, "end-of-file")},
      {"a == 1)", At("1:7", kOutside, R"x(")")x")},
      {"a == ?(b == 1", At("1:14", kInside, "end-of-file")},
      {R"("a" "b")", At("1:5", kOutside, R"("\"b\"")")},
      {"a\n== 1 2", At("2:6", kOutside, R"("2")")},
      {"a == \"x\ny\" )", At("2:4", kOutside, R"x(")")x")},
      {"a == 12345678901234567890",
       "1:26: error: ParseInt: parsing \"12345678901234567890\": value out of range"},
      {"a == 12345678901234567890 && b",
       "1:27: error: ParseInt: parsing \"12345678901234567890\": value out of range"},
      {"a < null", "1:9: error: null only with == or !="},
      {"(a =@ null)", "1:11: error: null only with == or !="},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.want) << c.text;
}

TEST(Parser, AcceptedTexts) {
  // nul and nulls are fields, as null counts only as a whole word. A string or a number may stand
  // alone without an operator, and blanks or line breaks between tokens change nothing.
  for (std::string_view text :
       {"nul == 1", "x == -5", "nulls != null", "\"w\"", "5", "!a == 1", "!\"w\"",
        "a == ?(b == ?(c == 1))", "((a == 1)) && (b == 2 || !c =* \"x\")", "  a\t>=\n3  "}) {
    EXPECT_EQ(ErrorOf(text), "accepted") << text;
  }
}

TEST(Parser, AndOrGroupFromTheRight) {
  // Reduces a parsed text to a form such as (a&(b|c)), so that only the grouping is compared. walk
  // is a std::function because it calls itself.
  const auto shape = [](std::string_view text) {
    // Reduce each comparison to its field, each join to a letter.
    std::function<std::string(const boost::json::value&)> walk =
        [&](const boost::json::value& v) -> std::string {
      const auto& o = v.as_object();
      if (o.at("type") != "complex") return std::string(o.at("fields").as_array()[0].as_string());
      const auto& s = o.at("search").as_array();
      // An or-join comes as two elements that each wrap one operand, the first of them complex and
      // marked "should"; an and-join holds its two operands directly. The wrappers are skipped so
      // that they do not show as extra grouping.
      if (s.size() == 2 && s[0].as_object().at("type") == "complex" &&
          s[0].as_object().at("bool") == "should") {
        return "(" + walk(s[0].as_object().at("search").as_array()[0]) + "|" +
               walk(s[1].as_object().at("search").as_array()[0]) + ")";
      }
      return "(" + walk(s[0]) + "&" + walk(s[1]) + ")";
    };
    return walk(ParseText(text).as_object().at("search").as_array()[0]);
  };
  // && does not bind tighter than ||: both group from the right, so it takes parentheses, as in
  // the last case, to join the left pair first.
  EXPECT_EQ(shape("a == 1 && b == 1 || c == 1"), "(a&(b|c))");
  EXPECT_EQ(shape("a == 1 || b == 1 && c == 1"), "(a|(b&c))");
  EXPECT_EQ(shape("a == 1 && b == 1 && c == 1"), "(a&(b&c))");
  EXPECT_EQ(shape("(a == 1 && b == 1) || c == 1"), "((a&b)|c)");
}

TEST(Parser, TablesAreTheCanonicalCollection) {
  const TableStats s = Stats();
  EXPECT_EQ(s.States, 68);
  EXPECT_EQ(s.Rules, 30);
  EXPECT_GT(s.ResolvedShiftReduce, 0);
}

TEST(Parser, NestingDeeperThanTheBoundFails) {
  const auto nested = [](int n, std::string_view open, std::string_view close) {
    std::string t;
    for (int i = 0; i < n; ++i) t += open;
    t += "a == 1";
    for (int i = 0; i < n; ++i) t += close;
    return t;
  };
  EXPECT_EQ(ErrorOf(nested(kMaxNesting, "(", ")")), "accepted");
  // The error stands at the first opening parenthesis over the bound. Column 257 is the 257th one,
  // so this line holds only while kMaxNesting is 256 and has to change with it.
  EXPECT_EQ(ErrorOf(nested(kMaxNesting + 1, "(", ")")), "1:257: error: nesting too deep");
  EXPECT_EQ(ErrorOf(nested(kMaxNesting, "x == ?(", ")")), "accepted");
  // Each "x == ?(" has seven characters with the parenthesis last, so the one over the bound is at
  // 7 * 256 + 7 = 1799.
  EXPECT_EQ(ErrorOf(nested(kMaxNesting + 1, "x == ?(", ")")),
            "1:" + std::to_string(kMaxNesting * 7 + 7) + ": error: nesting too deep");
  // Closed parentheses do not count.
  std::string flat;
  for (int i = 0; i < 2 * kMaxNesting; ++i) flat += "(a == 1) && ";
  EXPECT_EQ(ErrorOf(flat + "b == 1"), "accepted");
}

// Joins group from the right, so a chain of them nests the tree as deep as
// it is long; each pending join holds two stack entries.
TEST(Parser, ChainsLongerThanTheStackBoundFail) {
  const auto chain = [](int joins) {
    std::string t;
    for (int i = 0; i < joins; ++i) t += i % 2 ? "a==1||" : "a==1&&";
    return t + "a==1";
  };
  // Two entries per join leave at least four for the last comparison and what lies below the
  // joins.
  const int fits = (kMaxStack - 4) / 2;
  EXPECT_EQ(ErrorOf(chain(fits)), "accepted");
  // The first token that would not fit is the operator of the last
  // comparison.
  EXPECT_EQ(ErrorOf(chain(fits + 1)),
            "1:" + std::to_string(6 * (fits + 1) + 2) + ": error: nesting too deep");
  // Grouped, the same comparisons fit.
  std::string grouped;
  // A closed group shrinks to one operand, so at most 99 joins inside a group and 39 before it are
  // pending together, though the text has 4000 joins.
  for (int g = 0; g < 40; ++g) grouped += "(" + chain(99) + ") && ";
  EXPECT_EQ(ErrorOf(grouped + "b == 1"), "accepted");
}

TEST(ParseText, SyntaxErrorsBecomeTheTypedParseError) {
  try {
    ParseText("title");
    FAIL() << "accepted";
  } catch (const ErrParseError& e) {
    EXPECT_EQ(e.ErrorCode(), "Parse");
    EXPECT_EQ(e.GetStatusCode(), 400);
    EXPECT_EQ(e.GetQuery(), "title");
    EXPECT_EQ(e.Message(), "title: " + At("1:6", kOps, "end-of-file"));
  }
  try {
    // This text is grammatical but fails the null check; it must come out as the same typed error
    // as a syntax error.
    ParseText("a < null");
    FAIL() << "accepted";
  } catch (const ErrParseError& e) {
    EXPECT_EQ(e.Message(), "a < null: 1:9: error: null only with == or !=");
  }
}

}  // namespace
}  // namespace vyro::search::query
