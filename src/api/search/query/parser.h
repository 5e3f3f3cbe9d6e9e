// query parser: the table-driven LR(1) parser of the query language.
//
// The tables are the canonical LR(1) collection of the grammar in
// grammar.cpp, built once at the first use (thread-safe) and then only read.
// A Parser is one parse at a time on one thread; it keeps its stack between
// parses. Failures throw SyntaxError (errors.h): at the first token that
// cannot continue the text, or at the token after a construct whose action
// failed. Parentheses and sub-searches nested deeper than kMaxNesting fail
// with the cause "nesting too deep", and so does a text that needs more than
// kMaxStack stack entries: "&&" and "||" group from the right, so a chain of
// n joins nests the tree n deep and holds 2n entries until its end. Both
// bounds keep every later recursion over the request (compile, JSON writers,
// destruction) as shallow as that of a posted JSON request.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/search/query/lexer.h"

namespace vyro::search::query {

inline constexpr int kMaxNesting = 256;
inline constexpr size_t kMaxStack = 4096;

class Parser {
 public:
  explicit Parser(size_t stackCapacity = 100);

  // The search request (JSON) of the text the scanner reads.
  boost::json::value Parse(Scanner& scanner);
  // The same tables and checks without running the actions (nothing is
  // built); for comparing the tables with other parsers.
  void Check(Scanner& scanner);

 private:
  template <bool kBuild>
  boost::json::value Run(Scanner& scanner);

  std::vector<int> states_;
};

// What the generator made of the grammar: for tests and diagnostics.
struct TableStats {
  int States = 0;
  int Rules = 0;
  int ResolvedShiftReduce = 0;  // decided for the shift
};
TableStats Stats();

}  // namespace vyro::search::query
