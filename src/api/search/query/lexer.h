// query lexer: the scanner of the query language.
//
// A Lexer reads a text it does not own (the text must outlive the lexer and
// its tokens) and hands out one token per Scan, always the longest one. It
// never fails: unreadable input comes back as a token of type Invalid, and
// the end of the input as a token of type End with an empty literal, again
// at every further call. One lexer serves one thread.
#pragma once

#include <string_view>

#include "api/search/query/token.h"

namespace vyro::search::query {

// What the parser reads tokens from.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Token Scan() = 0;
};

class Lexer final : public Scanner {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Token Scan() override;
  // Back to the start of the text.
  void Reset() { pos_ = Pos{}; }

 private:
  // Takes the character at the read position, moving line and column.
  void Take();

  std::string_view src_;
  Pos pos_;
};

}  // namespace vyro::search::query
