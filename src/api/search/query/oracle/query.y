/* The query grammar for bison, with the same 30 rules and no actions. */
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

#include "api/search/query/oracle/oracle.h"

#define YYINITDEPTH 100
#define YYMAXDEPTH 100000000

namespace vyro::search::query::oracle {
struct OracleState {
  Scanner* scanner;
  int64_t read = 0;
  Token last;
  Result result;
};
}  // namespace vyro::search::query::oracle

static int qolex(QOSTYPE*, OracleState* st);
static void qoerror(OracleState*, const char*) {}
}

/* Declared in token type order, so that a token's kind is its type + 1. */
%token AND "&&" OR "||" LP "(" RP ")" NOT "!" EQ "==" SUB "?" NE "!="
%token CONTAINS "=@" NCONTAINS "!@" WILD "=*" NWILD "!*" PREFIX "=^" NPREFIX "!^"
%token GE ">=" LE "<=" GT ">" LT "<" NUL "null" STR "string" NUM "number" FIELD "field"
%token INVALID "INVALID"

%%

Query: Expr ;
Expr: NotSearch
    | Expr "&&" Expr
    | Expr "||" Expr
    | "(" Expr ")"
    ;
NotSearch: Search
    | "!" Search
    ;
Search: Term
    | Field Op TermWithNull
    | Field "==" "?" "(" Query ")"
    ;
Op: "==" | "!=" | "=@" | "!@" | "=*" | "!*" | "=^" | "!^" | ">=" | "<=" | ">" | "<" ;
Term: String | Number ;
TermWithNull: "null" | Term ;
String: "string" ;
Number: "number" ;
Field: "field" ;

%%

static int qolex(QOSTYPE*, OracleState* st) {
  using vyro::search::query::TokenType;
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

Result Run(Scanner& scanner) {
  OracleState st{&scanner, 0, {}, {}};
  st.result.Accepted = qoparse(&st) == 0;
  return std::move(st.result);
}

}  // namespace vyro::search::query::oracle
