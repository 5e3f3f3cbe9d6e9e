// query errors: the record of a failed parse with its message, and the typed
// error of the query language that clients see.
//
// A SyntaxError owns copies of what it reports (the error token's type,
// literal and position), so it outlives the parsed text. Its message is
// "<line>:<column>: error: " and either the failed action's text or the
// expected token names and the token got.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/search/query/token.h"
#include "core/verrors/typed.h"

namespace vyro::search::query {

class SyntaxError : public verrors::ErrorBase<SyntaxError> {
 public:
  SyntaxError(const Token& errorToken, std::vector<std::string_view> expected, int stackTop,
              std::shared_ptr<const verrors::Error> cause = nullptr);

  std::string Message() const override;

  // The failed action's error; null for a syntax error.
  const std::shared_ptr<const verrors::Error>& Err() const { return err_; }
  TokenType ErrorType() const { return type_; }
  const std::string& ErrorLit() const { return lit_; }
  const Pos& ErrorPos() const { return pos_; }
  // Names of the token types the parser could have accepted, in type order.
  const std::vector<std::string_view>& ExpectedTokens() const { return expected_; }
  int StackTop() const { return stackTop_; }

 private:
  std::shared_ptr<const verrors::Error> err_;
  TokenType type_;
  std::string lit_;
  Pos pos_;
  std::vector<std::string_view> expected_;
  int stackTop_;
};

// "expected ..." for the names, each bare when it begins with a letter, else
// quoted; "unexpected additional tokens" for none.
std::string DescribeExpected(std::span<const std::string_view> names);
// "unknown/invalid token %q", "end-of-file" or the quoted literal.
std::string DescribeToken(TokenType type, std::string_view lit);

// clang-format off
VYRO_ERR(Parse, 400, "{{ .Query }}: {{ .Msg }}", (Msg, Text), (Query, Text))
// clang-format on

}  // namespace vyro::search::query
