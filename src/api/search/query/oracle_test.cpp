// Our tables against the bison-generated canonical LR(1) parser of the same
// rules: the same token streams must be accepted or fail at the same token
// with the same expected names, and accepted texts build the same requests.
// VYRO_QUERY_STREAMS sets how many random
// streams run (10000 unless set).
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/search/query/errors.h"
#include "api/search/query/lexer.h"
#include "api/search/query/oracle/oracle.h"
#include "api/search/query/parser.h"

namespace vyro::search::query {
namespace {

// Hands out a fixed list of tokens, then the end of the input; counts reads.
class TokenList final : public Scanner {
 public:
  explicit TokenList(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  Token Scan() override {
    Token t = next_ < tokens_.size() ? tokens_[next_] : Token{TokenType::End, "", {}};
    // The copy's offset becomes the token's index. Both parsers report an error by its token's
    // position, so the offset they return says which token failed.
    t.Pos.Offset = static_cast<int64_t>(next_++);
    return t;
  }
  // Needed before each further parse, since a run uses up the tokens it reads.
  void Rewind() { next_ = 0; }

 private:
  std::vector<Token> tokens_;
  size_t next_ = 0;
};

struct Outcome {
  bool accepted = false;
  int64_t index = -1;
  std::vector<std::string> expected;
  bool operator==(const Outcome&) const = default;
};

std::string Show(const Outcome& o) {
  std::string s =
      o.accepted ? "accepted" : "error at token " + std::to_string(o.index) + ", expected:";
  for (const auto& e : o.expected) s += " " + e;
  return s;
}

// Runs the tables without actions, so a SyntaxError caught here comes from the grammar or the
// nesting bounds. Other exceptions leave the function and fail the test.
Outcome Ours(Scanner& s) {
  Parser p;
  try {
    p.Check(s);
    return {true, -1, {}};
  } catch (const SyntaxError& e) {
    Outcome o{false, e.ErrorPos().Offset, {}};
    for (auto name : e.ExpectedTokens()) o.expected.emplace_back(name);
    return o;
  }
}

// Takes the offset, not ErrorIndex, because TokenList has put the index there and Ours reads the
// same place.
Outcome Bison(Scanner& s) {
  const oracle::Result r = oracle::Run(s);
  return {r.Accepted, r.Accepted ? -1 : r.ErrorPos.Offset, r.Expected};
}

// Parses the same list up to four times: first for both verdicts without actions, then, if both
// accept, for both requests as JSON text.
void Compare(std::vector<Token> tokens, const std::string& label) {
  TokenList list(std::move(tokens));
  const Outcome ours = Ours(list);
  list.Rewind();
  const Outcome bison = Bison(list);
  EXPECT_EQ(ours, bison) << label << "\n ours:  " << Show(ours) << "\n bison: " << Show(bison);
  if (!ours.accepted || !bison.accepted) return;
  // The actions may fail ("null only with == or !="); then on both sides.
  const auto built = [&](auto parse) -> std::string {
    // Each run gives the JSON text or a "failed: " message, so that equal failures count as
    // agreement too.
    list.Rewind();
    try {
      return boost::json::serialize(parse());
    } catch (const SyntaxError& e) {
      // Our parser wraps an action's error in a SyntaxError; the cause is taken out so that it can
      // match the bare error thrown on the other side.
      return "failed: " + (e.Err() ? e.Err()->Message() : e.Message());
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  };
  Parser p;
  EXPECT_EQ(built([&] { return p.Parse(list); }),
            built([&] { return oracle::Run(list, true).Request; }))
      << label;
}

// The literals stand in the order of TokenType and are picked by its number, so a new type needs
// its literal at the same place. 20 to 23 are null, a string, a number and a field.
Token Of(int type) {
  static const std::string_view lits[kTypeCount] = {
      "~",  "",   "&&", "||", "(",  ")",  "!", "==", "?",    "!=",    "=@", "!@",
      "=*", "!*", "=^", "!^", ">=", "<=", ">", "<",  "null", "\"s\"", "1",  "f"};
  return Token{static_cast<TokenType>(type), lits[type], {}};
}

std::string Label(const std::vector<Token>& tokens) {
  std::string s;
  for (const auto& t : tokens) s += std::string(TypeName(static_cast<int>(t.Type))) + " ";
  return s;
}

TEST(Oracle, TheEdgeCaseTexts) {
  for (std::string_view text : {"",
                                "   ",
                                "title",
                                "Title == 1",
                                "x = 5",
                                "x == -5",
                                "x == -0",
                                "x == 1.5",
                                "nul == 1",
                                "null == 1",
                                "!(a == 1)",
                                "(a == 1",
                                "a == 1)",
                                "a == 1 && b == 1 || c == 1",
                                "a\n== 1 2",
                                "a == 12345678901234567890",
                                "a < null",
                                "\"a\" \"b\"",
                                "a == ?(b == ?(c =@ \"x\")) && !d != null",
                                "a == ?(",
                                "a == ?)",
                                "!!a == 1",
                                "((((a == 1)) || b > 2) && c <= \"x\")"}) {
    std::vector<Token> tokens;
    Lexer lx(text);
    // The end token is not kept, as TokenList supplies its own.
    for (Token t = lx.Scan(); t.Type != TokenType::End; t = lx.Scan()) tokens.push_back(t);
    Compare(tokens, std::string(text));
  }
}

// With the actions run, both build the same request.
TEST(Oracle, TheSameRequests) {
  for (std::string_view text :
       {"a == 1 && b == 2 || c == 3 && !d != null", "(a == 1 && b == 2) || \"w\" || 5",
        "x == ?(y =* \"a\\\"b\" && z == ?(w < 3)) && v !^ \"p\"",
        "a >= -5 || a <= 7 || a > 1 || a < 2"}) {
    // Each parser needs its own lexer, because reading moves it. Here the requests are compared as
    // JSON values and built straight from the text.
    Lexer ours(text), theirs(text);
    Parser p;
    const oracle::Result r = oracle::Run(theirs, true);
    ASSERT_TRUE(r.Accepted) << text;
    EXPECT_EQ(p.Parse(ours), r.Request) << text;
  }
}

// Random streams: mostly well-formed pieces, so that errors land deep in the
// text and not only at its first tokens.
TEST(Oracle, RandomTokenStreams) {
  const char* env = std::getenv("VYRO_QUERY_STREAMS");
  const int streams = env ? std::atoi(env) : 10000;
  // With a fixed seed, and a plain remainder in pick instead of a library distribution, each run
  // gets the same streams.
  std::mt19937 rng(87);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < streams; ++i) {
    std::vector<Token> tokens;
    const int len = 1 + pick(24);
    // A piece is added whole, so a stream can pass len: with 23 tokens of 24, a four-token head
    // makes 27.
    while (static_cast<int>(tokens.size()) < len) {
      switch (pick(6)) {
        case 0:
          // Any type, even End or Invalid, so the input can end in the middle of the list.
          tokens.push_back(Of(pick(kTypeCount)));
          break;
        case 1:  // a comparison
          tokens.push_back(Of(23));
          // The twelve comparison operators; 8 is left out because it is "?".
          tokens.push_back(
              Of(std::vector<int>{7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}[pick(12)]));
          // null, a string or a number. null after an operator such as "<" fits the grammar but is
          // refused by the action, which brings failure messages into the comparison.
          tokens.push_back(Of(20 + pick(3)));
          break;
        case 2:
          tokens.push_back(Of(2 + pick(2)));
          break;
        case 3:
          tokens.push_back(Of(4 + pick(2)));
          break;
        case 4:  // the head of a sub-search
          tokens.push_back(Of(23));
          tokens.push_back(Of(7));
          tokens.push_back(Of(8));
          tokens.push_back(Of(4));
          break;
        default:
          tokens.push_back(Of(21 + pick(2)));
          break;
      }
    }
    Compare(tokens, Label(tokens));
    // Stops at the first stream that differs, so one label is reported instead of thousands.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vyro::search::query
