/*
 * Runs a scanner's tokens through the grammar's tables, shifting and reducing until the text is
 * accepted or fails. Parse and Check share one loop; Parse also keeps a stack of values beside the
 * stack of states, and Reduce computes each rule's value from the top of it. The last value is the
 * finished request.
 */
#include "api/search/query/parser.h"

#include <memory>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "api/search/query/ast.h"
#include "api/search/query/errors.h"
#include "api/search/query/grammar.h"
#include "core/verrors/verrors.h"

namespace vyro::search::query {
namespace json = boost::json;
using grammar::Act;

namespace {

using Value = std::variant<std::monostate, Token, std::string, Term, json::value>;

// x points at the value of the rule's first symbol, so an index is a place in the rule's text: And
// skips x[1], the operator, and SubSearch, with Field == ? ( Query ), reads 0 and 4. Values may be
// moved out, as the caller drops them.
Value Reduce(Act act, Value* x) {
  switch (act) {
    case Act::Pass1:
      return std::move(x[0]);
    case Act::Pass2:
      return std::move(x[1]);
    case Act::SearchRequest:
      return SearchRequest(std::move(std::get<json::value>(x[0])));
    case Act::And:
      return And(std::move(std::get<json::value>(x[0])), std::move(std::get<json::value>(x[2])));
    case Act::Or:
      return Or(std::move(std::get<json::value>(x[0])), std::move(std::get<json::value>(x[2])));
    case Act::Not:
      return Not(std::move(std::get<json::value>(x[1])));
    case Act::MatchTerm:
      return Match(nullptr, nullptr, std::get<Term>(x[0]));
    case Act::Match:
      return Match(&std::get<std::string>(x[0]), &std::get<Token>(x[1]), std::get<Term>(x[2]));
    case Act::SubSearch:
      return SubSearch(std::move(std::get<std::string>(x[0])),
                       std::move(std::get<json::value>(x[4])));
    case Act::Null:
      return Null();
    case Act::String:
      return String(std::get<Token>(x[0]));
    case Act::Number:
      return Number(std::get<Token>(x[0]));
    case Act::Field:
      return std::get<Token>(x[0]).IDValue();
    case Act::Accept:
      break;
  }
  throw verrors::Panic("unknown action: " + std::to_string(static_cast<int>(act)));
}

}  // namespace

// Only a starting size: the stack can grow beyond it and keeps its memory for the next parse.
Parser::Parser(size_t stackCapacity) { states_.reserve(stackCapacity); }

json::value Parser::Parse(Scanner& scanner) { return Run<true>(scanner); }

void Parser::Check(Scanner& scanner) { Run<false>(scanner); }

template <bool kBuild>
json::value Parser::Run(Scanner& scanner) {
  const grammar::Tables& tables = grammar::Get();
  std::vector<Value> values;
  if constexpr (kBuild) values.reserve(states_.capacity());
  states_.clear();
  states_.push_back(0);
  // An empty value for state 0 keeps both stacks the same length.
  if constexpr (kBuild) values.emplace_back();
  int depth = 0;
  Token tok = scanner.Scan();
  for (;;) {
    const int state = states_.back();
    const int16_t action = tables.Action[state][static_cast<int>(tok.Type)];
    if (action > 0) {
      if (tok.Type == TokenType::RParen) --depth;
      // Only shifts need the size check: each rule has at least one symbol, so a reduction never
      // lengthens the stack. The 257th open parenthesis fails before it is pushed.
      if ((tok.Type == TokenType::LParen && ++depth > kMaxNesting) || states_.size() >= kMaxStack) {
        throw SyntaxError(tok, tables.Expected[state], state,
                          std::make_shared<verrors::Error>("nesting too deep"));
      }
      states_.push_back(action - 1);
      if constexpr (kBuild) values.emplace_back(tok);
      tok = scanner.Scan();
      continue;
    }
    if (action == 0) throw SyntaxError(tok, tables.Expected[state], state);
    if (action == grammar::kAcceptAction) {
      if constexpr (kBuild) return std::get<json::value>(std::move(values.back()));
      return nullptr;
    }
    const grammar::Rule& rule = tables.Rules[-action];
    states_.resize(states_.size() - rule.Length);
    if constexpr (kBuild) {
      Value* first = values.data() + values.size() - rule.Length;
      try {
        Value result = Reduce(rule.Action, first);
        // The values go only now, because first points at them while Reduce runs.
        values.resize(values.size() - rule.Length);
        values.push_back(std::move(result));
      } catch (const verrors::Panic&) {
        // A Panic leaves unchanged; this handler comes first so that the next one cannot report it
        // as an error in the text.
        throw;
      } catch (const verrors::Error& e) {
        // tok is the token after the construct: for "a < null" it is the end of the input.
        throw SyntaxError(tok, tables.Expected[state], state, e.Clone());
      }
    }
    // The states of the rule's symbols are gone, so the top is the state before the rule, and its
    // Goto entry leads on.
    states_.push_back(tables.Goto[states_.back()][rule.Lhs]);
  }
}

TableStats Stats() {
  const grammar::Tables& t = grammar::Get();
  return TableStats{static_cast<int>(t.Action.size()), static_cast<int>(t.Rules.size()),
                    t.ResolvedShiftReduce};
}

}  // namespace vyro::search::query
