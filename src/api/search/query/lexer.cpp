/*
 * Cuts a query text into tokens, choosing the kind from the first character and at most one more.
 * Scan skips blanks, notes the position, then reads through Take, which moves offset, line and
 * column together. Input that forms no token comes back as an Invalid token covering what was
 * read, so the next Scan goes on behind it.
 */
#include "api/search/query/lexer.h"

#include <cstdint>

namespace vyro::search::query {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when the byte starts no valid
// sequence (it then counts as one character that no rule accepts).
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Below 0x90 the value would fit in three bytes; after F4, from 0x90 on, it would pass
    // U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Lower case only: "Title" scans as an Invalid "T" and then the field "itle".
bool FieldStart(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool FieldPart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_';
}
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void Lexer::Take() {
  const char c = src_[pos_.Offset];
  if (static_cast<unsigned char>(c) < 0x80) {
    ++pos_.Offset;
    switch (c) {
      case '\n':
        ++pos_.Line;
        pos_.Column = 1;
        return;
      // The line is left for the newline to count, so a carriage return and newline pair makes one
      // new line.
      case '\r':
        pos_.Column = 1;
        return;
      case '\t':
        // A fixed step, not a tab stop: from column 1 to 5.
        pos_.Column += 4;
        return;
      default:
        ++pos_.Column;
        return;
    }
  }
  // A valid sequence of several bytes moves one column, and so does a single bad byte.
  const size_t n = SequenceLength(src_, pos_.Offset);
  pos_.Offset += n == 0 ? 1 : n;
  ++pos_.Column;
}

Token Lexer::Scan() {
  const size_t size = src_.size();
  while (static_cast<size_t>(pos_.Offset) < size) {
    const char c = src_[pos_.Offset];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    Take();
  }
  Token t;
  t.Pos = pos_;
  const size_t start = pos_.Offset;
  // Past the end this gives a zero byte, which matches no operator, so the next character can be
  // peeked at without a size check.
  const auto at = [&](size_t i) { return i < size ? src_[i] : '\0'; };
  const auto done = [&](TokenType type) {
    t.Type = type;
    t.Lit = src_.substr(start, pos_.Offset - start);
    return t;
  };
  // An incomplete token meeting a character that cannot continue it: the
  // unreadable token runs up to and including that character.
  const auto unreadable = [&]() {
    if (static_cast<size_t>(pos_.Offset) < size) Take();
    return done(TokenType::Invalid);
  };
  if (start >= size) return done(TokenType::End);

  const char c = src_[start];
  const char next = at(start + 1);
  const auto two = [&](TokenType type) {
    Take();
    Take();
    return done(type);
  };
  const auto one = [&](TokenType type) {
    Take();
    return done(type);
  };
  if (FieldStart(c)) {
    Take();
    while (static_cast<size_t>(pos_.Offset) < size && FieldPart(src_[pos_.Offset])) Take();
    // Length and text must both fit: "nullable" and "nul" are fields.
    const bool null = pos_.Offset - start == 4 && src_.substr(start, 4) == "null";
    return done(null ? TokenType::Null : TokenType::Field);
  }
  if (Digit(c) || c == '-') {
    Take();
    // A leading zero ends the number: "05" is the two numbers 0 and 5.
    if (c == '0') return done(TokenType::Number);
    if (c == '-') {
      // A minus needs a digit from 1 to 9 behind it, so "-0" becomes one Invalid token.
      if (next < '1' || next > '9') return unreadable();
      Take();
    }
    while (static_cast<size_t>(pos_.Offset) < size && Digit(src_[pos_.Offset])) Take();
    return done(TokenType::Number);
  }
  switch (c) {
    case '"': {
      Take();
      // The first character is content even when it is a quote.
      bool first = true;
      while (static_cast<size_t>(pos_.Offset) < size) {
        const char s = src_[pos_.Offset];
        // Two quotes in a row therefore leave the string open, while three are a complete string
        // holding one quote.
        if (s == '"' && !first) return one(TokenType::String);
        Take();
        // The character after a backslash is taken unseen, so an escaped quote does not close the
        // string.
        if (s == '\\') {
          if (static_cast<size_t>(pos_.Offset) >= size) break;
          Take();
        }
        first = false;
      }
      return done(TokenType::Invalid);
    }
    case '&':
      // The "&" is taken first, so that "&x" comes back as one Invalid token of two characters.
      return next == '&' ? two(TokenType::And) : (Take(), unreadable());
    case '|':
      return next == '|' ? two(TokenType::Or) : (Take(), unreadable());
    case '(':
      return one(TokenType::LParen);
    case ')':
      return one(TokenType::RParen);
    case '?':
      return one(TokenType::Sub);
    case '!':
      switch (next) {
        case '=':
          return two(TokenType::Ne);
        case '@':
          return two(TokenType::NotContains);
        case '*':
          return two(TokenType::NotWildcard);
        case '^':
          return two(TokenType::NotPrefix);
        default:
          // Unlike a lone "=", a lone "!" is a token, so "!(" gives Not and then the parenthesis.
          return one(TokenType::Not);
      }
    case '=':
      switch (next) {
        case '=':
          return two(TokenType::Eq);
        case '@':
          return two(TokenType::Contains);
        case '*':
          return two(TokenType::Wildcard);
        case '^':
          return two(TokenType::Prefix);
        default:
          Take();
          return unreadable();
      }
    case '>':
      return next == '=' ? two(TokenType::Ge) : one(TokenType::Gt);
    case '<':
      return next == '=' ? two(TokenType::Le) : one(TokenType::Lt);
    default:
      return one(TokenType::Invalid);
  }
}

}  // namespace vyro::search::query
