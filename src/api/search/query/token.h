// query tokens: the token types of the query language, their names and the
// token record the scanner hands to the parser.
//
// Names are fixed at compile time; every function here is pure and safe
// from any thread. A token's literal views the scanned input, which must
// outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyro::search::query {

enum class TokenType : uint8_t {
  Invalid = 0,  // text the scanner cannot read
  End = 1,      // the end of the input, named "␚" (U+241A)
  And = 2,
  Or = 3,
  LParen = 4,
  RParen = 5,
  Not = 6,
  Eq = 7,
  Sub = 8,  // "?" of a sub-search
  Ne = 9,
  Contains = 10,
  NotContains = 11,
  Wildcard = 12,
  NotWildcard = 13,
  Prefix = 14,
  NotPrefix = 15,
  Ge = 16,
  Le = 17,
  Gt = 18,
  Lt = 19,
  Null = 20,
  String = 21,
  Number = 22,
  Field = 23,
};

inline constexpr int kTypeCount = 24;

// The name of a type as messages and the grammar write it; "unknown" for a
// type outside the list.
std::string_view TypeName(int type);
// The type of a name; a name that is not in the list gives Invalid.
TokenType TypeOf(std::string_view name);

struct Pos {
  int64_t Offset = 0;  // byte offset of the token's first byte
  int64_t Line = 1;
  int64_t Column = 1;

  // "Pos(offset=%d, line=%d, column=%d)"
  std::string String() const;
};

struct Token {
  TokenType Type = TokenType::Invalid;
  std::string_view Lit;
  query::Pos Pos;

  std::string IDValue() const { return std::string(Lit); }
  // The literal without its first and last byte.
  std::string StringValue() const;
  // The literal as a decimal 64-bit integer; throws the conversion's error.
  int64_t Int64Value() const;
  std::string String() const { return Pos.String(); }

  bool operator==(const Token& o) const { return Type == o.Type && Lit == o.Lit; }
};

}  // namespace vyro::search::query
