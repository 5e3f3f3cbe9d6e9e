#include "api/search/query/errors.h"

#include <fmt/format.h>

#include "base/sprintf.h"

namespace vyro::search::query {
namespace {

// Whether the byte, read as a Latin-1 character, is a letter.
bool Latin1Letter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

std::string NameText(std::string_view name) {
  if (!name.empty() && Latin1Letter(static_cast<unsigned char>(name[0]))) return std::string(name);
  return base::Quote(name);
}

}  // namespace

SyntaxError::SyntaxError(const Token& errorToken, std::vector<std::string_view> expected,
                         int stackTop, std::shared_ptr<const verrors::Error> cause)
    : err_(std::move(cause)),
      type_(errorToken.Type),
      lit_(errorToken.Lit),
      pos_(errorToken.Pos),
      expected_(std::move(expected)),
      stackTop_(stackTop) {}

std::string SyntaxError::Message() const {
  std::string out = fmt::format("{}:{}: error: ", pos_.Line, pos_.Column);
  if (err_) return out + err_->Message();
  out += DescribeExpected(expected_);
  out += "; got: ";
  out += DescribeToken(type_, lit_);
  return out;
}

std::string DescribeExpected(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "unexpected additional tokens";
    case 1:
      return "expected " + NameText(names[0]);
    case 2:
      return "expected either " + NameText(names[0]) + " or " + NameText(names[1]);
    case 3:
      return fmt::format("expected one of {}, {} or {}", NameText(names[0]), NameText(names[1]),
                         NameText(names[2]));
    default: {
      std::string out = "expected one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        if (i + 1 == names.size()) out += "or ";
        out += NameText(names[i]);
      }
      return out;
    }
  }
}

std::string DescribeToken(TokenType type, std::string_view lit) {
  if (type == TokenType::Invalid) return "unknown/invalid token " + base::Quote(lit);
  if (type == TokenType::End) return "end-of-file";
  return base::Quote(lit);
}

}  // namespace vyro::search::query
