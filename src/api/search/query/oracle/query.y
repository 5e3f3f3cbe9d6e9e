/* The query grammar for bison, with the same 30 rules and actions. */
%require "3.8"
%define lr.type canonical-lr
%define api.pure full
%define api.token.raw
%define api.prefix {qo}
%define parse.error custom
%param {OracleState* st}
%expect 8

%code requires {
namespace vyro::search::query::oracle { struct OracleState; }
using vyro::search::query::oracle::OracleState;
}

%code {
#include <algorithm>
#include <variant>

#include "api/search/query/ast.h"
#include "api/search/query/oracle/oracle.h"

#define YYINITDEPTH 100
#define YYMAXDEPTH 100000000

namespace vyro::search::query::oracle {
using Value = std::variant<std::monostate, Token, std::string, Term, boost::json::value>;
// The semantic values live on a stack of their own that shifted tokens and
// reductions push and reductions pop, like the parser's; bison's own values
// are unused.
struct OracleState {
  Scanner* scanner;
  bool build = false;
  int64_t read = 0;
  Token last;
  Result result;
  std::vector<Value> values;
};
}  // namespace vyro::search::query::oracle

namespace q = vyro::search::query;
// Replaces the top n values by the value of expr, which reads them as X_.
#define B(n, expr)                              \
  if (st->build) {                              \
    q::oracle::Value* X_ = &*(st->values.end() - (n)); \
    (void)X_;                                   \
    q::oracle::Value v_ = (expr);               \
    st->values.resize(st->values.size() - (n)); \
    st->values.push_back(std::move(v_));        \
  }
#define J(i) std::move(std::get<boost::json::value>(X_[i]))
#define T(i) std::get<q::Term>(X_[i])
#define S(i) std::get<std::string>(X_[i])
#define K(i) std::get<q::Token>(X_[i])

static int qolex(QOSTYPE*, OracleState* st);
static void qoerror(OracleState*, const char*) {}
}

/* Declared in token type order, so that a token's kind is its type + 1. */
%token AND "&&" OR "||" LP "(" RP ")" NOT "!" EQ "==" SUB "?" NE "!="
%token CONTAINS "=@" NCONTAINS "!@" WILD "=*" NWILD "!*" PREFIX "=^" NPREFIX "!^"
%token GE ">=" LE "<=" GT ">" LT "<" NUL "null" STR "string" NUM "number" FIELD "field"
%token INVALID "INVALID"

%%

Query: Expr { B(1, q::SearchRequest(J(0))); } ;
Expr: NotSearch
    | Expr "&&" Expr { B(3, q::And(J(0), J(2))); }
    | Expr "||" Expr { B(3, q::Or(J(0), J(2))); }
    | "(" Expr ")" { B(3, std::move(X_[1])); }
    ;
NotSearch: Search
    | "!" Search { B(2, q::Not(J(1))); }
    ;
Search: Term { B(1, q::Match(nullptr, nullptr, T(0))); }
    | Field Op TermWithNull { B(3, q::Match(&S(0), &K(1), T(2))); }
    | Field "==" "?" "(" Query ")" { B(6, q::SubSearch(std::move(S(0)), J(4))); }
    ;
Op: "==" | "!=" | "=@" | "!@" | "=*" | "!*" | "=^" | "!^" | ">=" | "<=" | ">" | "<" ;
Term: String | Number ;
TermWithNull: "null" { B(1, q::Null()); } | Term ;
String: "string" { B(1, q::String(K(0))); } ;
Number: "number" { B(1, q::Number(K(0))); } ;
Field: "field" { B(1, K(0).IDValue()); } ;

%%

static int qolex(QOSTYPE*, OracleState* st) {
  using vyro::search::query::TokenType;
  // Reductions run with a token read but not yet shifted; the token read
  // before it has been shifted by now.
  if (st->build && st->read > 0) st->values.emplace_back(st->last);
  st->last = st->scanner->Scan();
  ++st->read;
  switch (st->last.Type) {
    case TokenType::End:
      return QOEOF;
    case TokenType::Invalid:
      return INVALID;
    default:
      return static_cast<int>(st->last.Type) + 1;
  }
}

static int yyreport_syntax_error(const yypcontext_t* ctx, OracleState* st) {
  using namespace vyro::search::query;
  yysymbol_kind_t kinds[YYNTOKENS];
  const int n = yypcontext_expected_tokens(ctx, kinds, YYNTOKENS);
  std::vector<int> types;
  for (int i = 0; i < n; ++i) {
    types.push_back(kinds[i] == YYSYMBOL_YYEOF ? static_cast<int>(TokenType::End) : static_cast<int>(kinds[i]) - 1);
  }
  std::sort(types.begin(), types.end());
  for (int t : types) st->result.Expected.emplace_back(TypeName(t));
  st->result.ErrorIndex = st->read - 1;
  st->result.ErrorPos = st->last.Pos;
  return 0;
}

namespace vyro::search::query::oracle {

Result Run(Scanner& scanner, bool build) {
  OracleState st{&scanner, build, 0, {}, {}, {}};
  if (build) st.values.reserve(YYINITDEPTH);
  st.result.Accepted = qoparse(&st) == 0;
  if (build && st.result.Accepted) st.result.Request = std::get<boost::json::value>(std::move(st.values.back()));
  return std::move(st.result);
}

}  // namespace vyro::search::query::oracle
