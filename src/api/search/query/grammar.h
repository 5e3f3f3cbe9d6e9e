// query grammar: the grammar of the query language and the canonical LR(1)
// tables the generator builds from it. Internal to the parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/search/query/token.h"

namespace vyro::search::query::grammar {

// What a completed rule computes from its right-hand values.
enum class Act : uint8_t {
  Accept,
  Pass1,  // the first value
  Pass2,  // the second value
  SearchRequest,
  And,
  Or,
  Not,
  MatchTerm,
  Match,
  SubSearch,
  Null,
  String,
  Number,
  Field,
};

inline constexpr int kNonterminals = 11;  // S' and the ten grammar symbols
inline constexpr int16_t kAcceptAction = INT16_MIN;

struct Rule {
  int Lhs = 0;  // nonterminal index
  int Length = 0;
  Act Action = Act::Pass1;
  std::string Text;
};

// Action: 0 is an error, v > 0 shifts to state v - 1, v < 0 reduces by
// rule -v, kAcceptAction accepts. Goto: the state after a reduction to a
// nonterminal, -1 where there is none.
struct Tables {
  std::vector<Rule> Rules;
  std::vector<std::array<int16_t, kTypeCount>> Action;
  std::vector<std::array<int16_t, kNonterminals>> Goto;
  std::vector<std::vector<std::string_view>> Expected;  // names, in type order
  int ResolvedShiftReduce = 0;
};

// Built at the first call; Panic when the grammar has a conflict other than
// the shift/reduce ones of "&&" and "||" (decided for the shift).
const Tables& Get();

}  // namespace vyro::search::query::grammar
