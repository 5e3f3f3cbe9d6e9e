// tmpl lexer: splits a template text into tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl::detail {

enum class Tok {
  Error,  // val holds the message
  Bool,
  Char,  // a printable ASCII character such as ','
  CharConstant,
  Assign,
  Declare,
  Eof,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  // keywords
  Block,
  Break,
  Continue,
  Define,
  Dot,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Token {
  Tok type;
  std::string_view val;
  size_t pos;
  std::string message;  // for Error tokens
};

// Lexes the whole text. The list ends with an Eof token, or with an Error
// token where lexing stopped. Comments yield no token.
std::vector<Token> Lex(std::string_view text, std::string_view left, std::string_view right);

// Go's quoted-text syntax: "..." with escapes, `...` raw, and 'c'.
bool UnquoteString(std::string_view quoted, std::string& out);
bool UnquoteChar(std::string_view quoted, char32_t& out);

}  // namespace tmpl::detail
