/*
 * Turns the rule list of the query language into the LR(1) tables that drive the parser. The
 * generator resolves the rule texts to symbol numbers and works out which tokens can begin each
 * nonterminal. It then starts from the item for S', closes each state over the rules its items can
 * enter, and follows each symbol to a next state until no new state turns up. A rule's number is
 * its place in the list, and both table entries and conflict handling rely on it.
 */
#include "api/search/query/grammar.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/verrors/verrors.h"

namespace vyro::search::query::grammar {
namespace {

// The position in kGrammar is the rule number: rule 0 must stay the start rule, and 3 and 4 the
// two joins, since Build tests for these numbers.
struct RuleDef {
  std::string_view Lhs;
  std::string_view Rhs;  // symbols separated by blanks: nonterminals or token names
  Act Action;
};

// The grammar. "&&" and "||" have the same precedence and group from the
// right: their shift/reduce conflicts are decided for the shift.
constexpr RuleDef kGrammar[] = {
    {"S'", "Query", Act::Accept},
    {"Query", "Expr", Act::SearchRequest},
    {"Expr", "NotSearch", Act::Pass1},
    {"Expr", "Expr && Expr", Act::And},
    {"Expr", "Expr || Expr", Act::Or},
    {"Expr", "( Expr )", Act::Pass2},
    {"NotSearch", "Search", Act::Pass1},
    {"NotSearch", "! Search", Act::Not},
    {"Search", "Term", Act::MatchTerm},
    {"Search", "Field Op TermWithNull", Act::Match},
    {"Search", "Field == ? ( Query )", Act::SubSearch},
    {"Op", "==", Act::Pass1},
    {"Op", "!=", Act::Pass1},
    {"Op", "=@", Act::Pass1},
    {"Op", "!@", Act::Pass1},
    {"Op", "=*", Act::Pass1},
    {"Op", "!*", Act::Pass1},
    {"Op", "=^", Act::Pass1},
    {"Op", "!^", Act::Pass1},
    {"Op", ">=", Act::Pass1},
    {"Op", "<=", Act::Pass1},
    {"Op", ">", Act::Pass1},
    {"Op", "<", Act::Pass1},
    {"Term", "String", Act::Pass1},
    {"Term", "Number", Act::Pass1},
    {"TermWithNull", "null", Act::Null},
    {"TermWithNull", "Term", Act::Pass1},
    {"String", "string", Act::String},
    {"Number", "number", Act::Number},
    {"Field", "field", Act::Field},
};

constexpr std::string_view kNonterminalNames[kNonterminals] = {
    "S'",   "Query",        "Expr",   "NotSearch", "Search", "Op",
    "Term", "TermWithNull", "String", "Number",    "Field",
};

// Symbols: a terminal is its token type, a nonterminal kTypeCount + index.
bool IsTerminal(int sym) { return sym < kTypeCount; }

// Nonterminals are tried first, and case tells them from tokens: "String" is nonterminal 8,
// "string" a token type. A misspelt symbol throws while the tables are built.
int SymbolOf(std::string_view name) {
  for (int i = 0; i < kNonterminals; ++i) {
    if (kNonterminalNames[i] == name) return kTypeCount + i;
  }
  const TokenType t = TypeOf(name);
  if (t == TokenType::Invalid) throw verrors::Panic("grammar: unknown symbol " + std::string(name));
  return static_cast<int>(t);
}

// A rule of which the first Dot right-hand symbols are read, to be reduced when Lookahead follows.
// The ordering lets items be set members and lists of items be map keys.
struct Item {
  int Rule;
  int Dot;
  int Lookahead;
  auto operator<=>(const Item&) const = default;
};

class Generator {
 public:
  Generator() {
    for (const auto& def : kGrammar) {
      std::vector<int> rhs;
      std::string_view rest = def.Rhs;
      while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        rhs.push_back(SymbolOf(rest.substr(0, blank)));
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
      }
      const int lhs = SymbolOf(def.Lhs) - kTypeCount;
      if (lhs < 0) throw verrors::Panic("grammar: terminal on the left: " + std::string(def.Lhs));
      rhs_.push_back(std::move(rhs));
      lhs_.push_back(lhs);
      texts_.push_back(std::string(def.Lhs) + " : " + std::string(def.Rhs));
    }
    ComputeFirst();
  }

  Tables Build() {
    std::map<std::vector<Item>, int> ids;
    // A state is known by its kernel, and its place in kernels is its number. State 0 expects a
    // whole query followed by the end of the input.
    std::vector<std::vector<Item>> kernels{{Item{0, 0, static_cast<int>(TokenType::End)}}};
    ids[kernels[0]] = 0;
    Tables t;
    for (size_t s = 0; s < kernels.size(); ++s) {
      const std::vector<Item> items = Closure(kernels[s]);
      std::array<int16_t, kTypeCount> action{};
      std::array<int16_t, kNonterminals> go;
      go.fill(-1);
      std::array<int, kTypeCount> reduceBy;
      reduceBy.fill(-1);
      std::map<int, std::vector<Item>> next;
      for (const Item& it : items) {
        const auto& rhs = rhs_[it.Rule];
        if (it.Dot < static_cast<int>(rhs.size())) {
          next[rhs[it.Dot]].push_back(Item{it.Rule, it.Dot + 1, it.Lookahead});
        } else if (reduceBy[it.Lookahead] >= 0 && reduceBy[it.Lookahead] != it.Rule) {
          throw verrors::Panic("grammar: reduce/reduce conflict in state " + std::to_string(s));
        } else {
          reduceBy[it.Lookahead] = it.Rule;
        }
      }
      for (auto& [sym, kernel] : next) {
        // Sorted and without duplicates, equal sets of items compare equal, so a known kernel
        // finds its state again instead of adding one.
        std::sort(kernel.begin(), kernel.end());
        kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
        auto [pos, added] = ids.try_emplace(kernel, static_cast<int>(kernels.size()));
        if (added) kernels.push_back(kernel);
        if (IsTerminal(sym)) {
          // One is added because 0 means error: a shift to state 7 is stored as 8.
          action[sym] = static_cast<int16_t>(pos->second + 1);
        } else {
          go[sym - kTypeCount] = static_cast<int16_t>(pos->second);
        }
      }
      for (int a = 0; a < kTypeCount; ++a) {
        const int r = reduceBy[a];
        if (r < 0) continue;
        // Both a shift and a reduction are possible. After "a && b" with "||" next the shift wins,
        // which gives a && (b || c). A clash outside the two joins stops the build. The counter
        // goes up once per state and token.
        if (action[a] > 0) {
          const bool join = r == 3 || r == 4;
          const bool joinToken =
              a == static_cast<int>(TokenType::And) || a == static_cast<int>(TokenType::Or);
          if (!join || !joinToken) {
            throw verrors::Panic("grammar: shift/reduce conflict in state " + std::to_string(s));
          }
          ++t.ResolvedShiftReduce;
          continue;
        }
        // Rule 0 needs a code of its own, since -0 would read as an error.
        action[a] = r == 0 ? kAcceptAction : static_cast<int16_t>(-r);
      }
      std::vector<std::string_view> expected;
      for (int a = 0; a < kTypeCount; ++a) {
        if (action[a] != 0) expected.push_back(TypeName(a));
      }
      t.Action.push_back(action);
      t.Goto.push_back(go);
      t.Expected.push_back(std::move(expected));
    }
    for (size_t r = 0; r < rhs_.size(); ++r) {
      t.Rules.push_back(
          Rule{lhs_[r], static_cast<int>(rhs_[r].size()), kGrammar[r].Action, texts_[r]});
    }
    return t;
  }

 private:
  // Repeats until a pass adds nothing, because a set can depend on one filled later: Expr takes
  // from NotSearch, that from Search, and so on down to the tokens.
  void ComputeFirst() {
    // No rule derives the empty text, so FIRST of a sequence is FIRST of its
    // first symbol.
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t r = 0; r < rhs_.size(); ++r) {
        auto& into = first_[lhs_[r]];
        const int sym = rhs_[r][0];
        const size_t before = into.size();
        if (IsTerminal(sym)) {
          into.insert(sym);
        } else {
          const auto& from = first_[sym - kTypeCount];
          into.insert(from.begin(), from.end());
        }
        changed |= into.size() != before;
      }
    }
  }

  // Adds, for each nonterminal right after a dot, its rules with the dot at the start, and repeats
  // for what was added. The seen set ends the recursion of rules such as Expr : Expr && Expr.
  std::vector<Item> Closure(const std::vector<Item>& kernel) const {
    std::set<Item> seen(kernel.begin(), kernel.end());
    std::vector<Item> work(kernel.begin(), kernel.end());
    while (!work.empty()) {
      const Item it = work.back();
      work.pop_back();
      const auto& rhs = rhs_[it.Rule];
      if (it.Dot >= static_cast<int>(rhs.size()) || IsTerminal(rhs[it.Dot])) continue;
      const int nt = rhs[it.Dot] - kTypeCount;
      std::set<int> lookaheads;
      if (it.Dot + 1 < static_cast<int>(rhs.size())) {
        // For Field Op TermWithNull with the dot before Field, the lookaheads are the twelve
        // operators that can begin Op.
        const int after = rhs[it.Dot + 1];
        if (IsTerminal(after)) {
          lookaheads.insert(after);
        } else {
          lookaheads = first_[after - kTypeCount];
        }
      } else {
        // Nothing follows the nonterminal inside the rule, so what may follow the rule may follow
        // it.
        lookaheads.insert(it.Lookahead);
      }
      for (size_t r = 0; r < rhs_.size(); ++r) {
        if (lhs_[r] != nt) continue;
        for (int la : lookaheads) {
          const Item added{static_cast<int>(r), 0, la};
          if (seen.insert(added).second) work.push_back(added);
        }
      }
    }
    return {seen.begin(), seen.end()};
  }

  std::vector<std::vector<int>> rhs_;
  std::vector<int> lhs_;
  std::vector<std::string> texts_;
  std::array<std::set<int>, kNonterminals> first_;
};

}  // namespace

// The static is set up once even when several threads call; if Build throws, the next call tries
// again.
const Tables& Get() {
  static const Tables tables = Generator().Build();
  return tables;
}

}  // namespace vyro::search::query::grammar
