/*
 * Converts token types to names and back through one table indexed by the type's value, and
 * renders a token's position or literal.
 */
#include "api/search/query/token.h"

#include <array>

#include <fmt/format.h>

#include "base/numbers.h"

namespace vyro::search::query {
namespace {

// The entries must keep the order of TokenType's values, or both lookups give wrong results.
constexpr std::array<std::string_view, kTypeCount> kNames = {
    "INVALID", "\xE2\x90\x9A", "&&", "||", "(",    ")",      "!",      "==",
    "?",       "!=",           "=@", "!@", "=*",   "!*",     "=^",     "!^",
    ">=",      "<=",           ">",  "<",  "null", "string", "number", "field",
};

}  // namespace

std::string_view TypeName(int type) {
  if (type < 0 || type >= kTypeCount) return "unknown";
  return kNames[type];
}

TokenType TypeOf(std::string_view name) {
  for (int i = 0; i < kTypeCount; ++i) {
    if (kNames[i] == name) return static_cast<TokenType>(i);
  }
  return TokenType::Invalid;
}

std::string Pos::String() const {
  return fmt::format("Pos(offset={}, line={}, column={})", Offset, Line, Column);
}

std::string Token::StringValue() const {
  // With an empty literal, substr(1) would throw. Escapes stay as written: "a\"b" in quotes gives
  // a\"b.
  if (Lit.size() < 2) return {};
  return std::string(Lit.substr(1, Lit.size() - 2));
}

int64_t Token::Int64Value() const { return base::ParseInt(Lit); }

}  // namespace vyro::search::query
