/*
 * Turns template text into a flat token list and decodes the quoted constants found in it. Lex
 * runs a Lexer that alternates between text and actions: LexText finds the next left delimiter,
 * LexLeftDelim passes control to the comment or action scanner, and these return true to go back
 * to text or false to stop. The scanners share start_ and pos_, the bounds of the token being
 * built, which Emit cuts out. Token values are views into the input, so the text must outlive the
 * tokens. The unquote functions work afterwards on such values, quotes included.
 */
#include "tmpl/lex.h"

#include "base/sprintf.h"
#include "base/utf8.h"

namespace tmpl::detail {

namespace {

constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays whole inside an
// identifier without being decoded here.
bool IsAlphaNumeric(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         u >= 0x80;
}

// "{{- " : a minus and a space after the left delimiter.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
// " -}}" : a space and a minus before the right delimiter.
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-';
}

// Compares whole words, so "iffy" is an Identifier, not If. LexIdentifier picks out true and false
// before it asks here.
Tok Keyword(std::string_view w) {
  static const std::pair<std::string_view, Tok> kKeywords[] = {{"block", Tok::Block},
                                                               {"break", Tok::Break},
                                                               {"continue", Tok::Continue},
                                                               {"define", Tok::Define},
                                                               {"else", Tok::Else},
                                                               {"end", Tok::End},
                                                               {"if", Tok::If},
                                                               {"range", Tok::Range},
                                                               {"nil", Tok::Nil},
                                                               {"template", Tok::Template},
                                                               {"with", Tok::With}};
  for (const auto& [k, t] : kKeywords) {
    if (k == w) return t;
  }
  return Tok::Identifier;
}

// Go's %#U of the character at s[0].
std::string DescribeChar(std::string_view s) {
  return base::Sprintf("%#U", static_cast<std::int64_t>(base::DecodeRune(s).r));
}

class Lexer {
 public:
  Lexer(std::string_view text, std::string_view left, std::string_view right)
      : in_(text), left_(left), right_(right) {}

  // One LexText call handles a stretch of text plus the action or comment behind it. It returns
  // false right after adding an Eof or Error token, so the list is not empty and its last token
  // tells how lexing ended. The tokens are moved out, so a Lexer serves one run.
  std::vector<Token> Run() {
    bool ok = true;
    while (ok) ok = LexText();
    return std::move(tokens_);
  }

 private:
  // Moving start_ up to pos_ makes the next token begin where this one ends. Code that drops
  // characters, such as trim markers, has to move start_ itself.
  void Emit(Tok t) {
    tokens_.push_back(Token{t, in_.substr(start_, pos_ - start_), start_, {}});
    start_ = pos_;
  }
  // The error is placed at start_, so callers that want it at the opening delimiter set start_ to
  // actionStart_ first. The false result travels up through the scanners and stops Run.
  bool Error(std::string msg) {
    tokens_.push_back(Token{Tok::Error, {}, start_, std::move(msg)});
    return false;
  }
  char Peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool AtEof() const { return pos_ >= in_.size(); }
  bool Accept(std::string_view valid) {
    if (!AtEof() && valid.find(in_[pos_]) != std::string_view::npos) {
      pos_++;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }
  std::string_view Rest() const { return in_.substr(pos_); }

  // Whether a right delimiter (with or without trim marker) is next.
  bool AtRightDelim(bool& trim) const {
    std::string_view r = Rest();
    // The marker is two characters, so " -}}" matches "}}" after skipping 2. In "-}}" the space is
    // missing, no marker is seen, and the minus goes to the number scanner.
    if (HasRightTrimMarker(r) && r.substr(2).starts_with(right_)) {
      trim = true;
      return true;
    }
    trim = false;
    return r.starts_with(right_);
  }

  // Decides what may directly follow a name. A dot ends it, so ".a.b" becomes two Field tokens,
  // which the parser's Operand joins again. The equals sign is not in the set: "$x:=1" lexes, but
  // "$x=1" is a bad character and needs a space before the sign.
  bool AtTerminator() const {
    if (AtEof()) return true;
    char c = in_[pos_];
    if (IsSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return Rest().starts_with(right_);
    }
  }

  // Text up to the next left delimiter; false at the end of input or error.
  bool LexText() {
    size_t x = in_.find(left_, pos_);
    if (x == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) Emit(Tok::Text);
      Emit(Tok::Eof);
      return false;
    }
    size_t textEnd = x;
    // In "a {{- b}}" the delimiter is at 2 and textEnd moves back to 1, so the Text token is "a".
    // The start_ bound keeps the loop out of what was already consumed; if spaces were all there
    // was, no Text token is made.
    if (HasLeftTrimMarker(in_.substr(x + left_.size()))) {
      while (textEnd > start_ && IsSpace(in_[textEnd - 1])) textEnd--;
    }
    if (textEnd > start_) {
      pos_ = textEnd;
      Emit(Tok::Text);
    }
    // Jumps over the trimmed spaces, which thereby end up in no token.
    pos_ = x;
    start_ = x;
    return LexLeftDelim();
  }

  void SkipLeadingSpace() {
    while (!AtEof() && IsSpace(in_[pos_])) pos_++;
    start_ = pos_;
  }

  bool LexLeftDelim() {
    // Kept because an unclosed action or comment is noticed much later but is reported where it
    // opened.
    actionStart_ = pos_;
    pos_ += left_.size();
    bool trim = HasLeftTrimMarker(Rest());
    size_t afterMarker = trim ? 2 : 0;
    // Has to be tested before LeftDelim is emitted, since a comment leaves no token, not even for
    // its delimiters.
    if (Rest().substr(afterMarker).starts_with(kLeftComment)) {
      pos_ += afterMarker;
      start_ = pos_;
      return LexComment();
    }
    Emit(Tok::LeftDelim);
    pos_ += afterMarker;
    start_ = pos_;
    parenDepth_ = 0;
    return LexInsideAction();
  }

  bool LexComment() {
    pos_ += kLeftComment.size();
    size_t x = in_.find(kRightComment, pos_);
    if (x == std::string_view::npos) {
      start_ = actionStart_;
      return Error("unclosed comment");
    }
    pos_ = x + kRightComment.size();
    bool trim;
    if (!AtRightDelim(trim)) {
      start_ = actionStart_;
      return Error("comment ends before closing delimiter");
    }
    pos_ += (trim ? 2 : 0) + right_.size();
    if (trim) {
      SkipLeadingSpace();
    } else {
      start_ = pos_;
    }
    return true;
  }

  bool LexRightDelim(bool trim) {
    // Dropping the marker first leaves the bare delimiter as the token's value. The spaces behind
    // the delimiter are skipped after Emit, otherwise they would become part of that value.
    if (trim) {
      pos_ += 2;
      start_ = pos_;
    }
    pos_ += right_.size();
    Emit(Tok::RightDelim);
    if (trim) SkipLeadingSpace();
    return true;
  }

  bool LexInsideAction() {
    for (;;) {
      bool trim;
      // Comes first in each round, otherwise the characters of "}}" would turn into Char tokens.
      // The quote scanners run to their closing quote in one go, so "}}" inside a string does not
      // end the action.
      if (AtRightDelim(trim)) {
        if (parenDepth_ == 0) return LexRightDelim(trim);
        return Error("unclosed left paren");
      }
      if (AtEof()) {
        start_ = actionStart_;
        return Error("unclosed action");
      }
      char c = in_[pos_];
      if (IsSpace(c)) {
        if (!LexSpace()) return LexRightDelim(true);
        continue;
      }
      // The character is taken before the switch. Number and identifier scanners want to see the
      // whole token, so their branches step back with pos_--; quote, field and variable scanners
      // carry on behind it.
      pos_++;
      switch (c) {
        case '=':
          Emit(Tok::Assign);
          continue;
        case ':':
          if (Peek() != '=') return Error("expected :=");
          pos_++;
          Emit(Tok::Declare);
          continue;
        case '|':
          Emit(Tok::Pipe);
          continue;
        case '"':
          if (!LexQuote()) return false;
          continue;
        case '`':
          if (!LexRawQuote()) return false;
          continue;
        case '$':
          if (!LexFieldOrVariable(Tok::Variable)) return false;
          continue;
        case '\'':
          if (!LexChar()) return false;
          continue;
        case '.':
          // A digit after the dot means a number: ".5" goes to LexNumber, while ".x" and a dot
          // before a space go to LexFieldOrVariable.
          if (pos_ < in_.size() && (in_[pos_] < '0' || in_[pos_] > '9')) {
            if (!LexFieldOrVariable(Tok::Field)) return false;
            continue;
          }
          pos_--;
          if (!LexNumber()) return false;
          continue;
        case '(':
          Emit(Tok::LeftParen);
          parenDepth_++;
          continue;
        case ')':
          parenDepth_--;
          if (parenDepth_ < 0) return Error("unexpected right paren");
          Emit(Tok::RightParen);
          continue;
        default:
          break;
      }
      if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
        pos_--;
        if (!LexNumber()) return false;
        continue;
      }
      if (IsAlphaNumeric(c)) {
        pos_--;
        if (!LexIdentifier()) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80 && c >= 0x20 && c < 0x7F) {
        Emit(Tok::Char);
        continue;
      }
      // Steps back so that DescribeChar gets the offending character. What arrives here is a
      // control character, as bytes from 0x80 up were taken as letters.
      pos_--;
      return Error("unrecognized character in action: " + DescribeChar(Rest()));
    }
  }

  // Runs of spaces become one Space token. Returns false when the spaces
  // end in a trim-marked right delimiter that directly follows.
  bool LexSpace() {
    int numSpaces = 0;
    while (!AtEof() && IsSpace(in_[pos_])) {
      pos_++;
      numSpaces++;
    }
    // A trim-marked closing delimiter is a space followed by a minus.
    std::string_view back = in_.substr(pos_ - 1);
    if (HasRightTrimMarker(back) && back.substr(2).starts_with(right_)) {
      // Gives the last space back to the marker. In "x  -}}" the first space becomes a Space token
      // and the second stays before the minus, where AtRightDelim finds it in the next round.
      pos_--;
      if (numSpaces == 1) return false;
    }
    Emit(Tok::Space);
    return true;
  }

  bool LexIdentifier() {
    while (!AtEof() && IsAlphaNumeric(in_[pos_])) pos_++;
    if (!AtTerminator()) return Error("bad character " + DescribeChar(Rest()));
    std::string_view word = in_.substr(start_, pos_ - start_);
    if (word == "true" || word == "false") {
      Emit(Tok::Bool);
    } else {
      Emit(Keyword(word));
    }
    return true;
  }

  // Entered with pos_ just behind the "." or "$", which stays in the token's value. The parser
  // later strips the dot from a field but keeps the dollar of a variable.
  bool LexFieldOrVariable(Tok t) {
    if (AtTerminator()) {  // "." or "$" alone
      Emit(t == Tok::Variable ? Tok::Variable : Tok::Dot);
      return true;
    }
    while (!AtEof() && IsAlphaNumeric(in_[pos_])) pos_++;
    if (!AtTerminator()) return Error("bad character " + DescribeChar(Rest()));
    Emit(t);
    return true;
  }

  bool LexChar() {
    for (;;) {
      if (AtEof() || in_[pos_] == '\n') return Error("unterminated character constant");
      char c = in_[pos_++];
      // Skips the escaped character unseen, so the quote in '\'' does not end the constant.
      // Whether the escape is valid, and whether there is exactly one character, is left to
      // UnquoteChar.
      if (c == '\\') {
        if (AtEof() || in_[pos_] == '\n') return Error("unterminated character constant");
        pos_++;
        continue;
      }
      if (c == '\'') break;
    }
    Emit(Tok::CharConstant);
    return true;
  }

  bool LexQuote() {
    for (;;) {
      // A string may not span lines, so a forgotten quote fails on its own line instead of
      // swallowing the text up to the next quote.
      if (AtEof() || in_[pos_] == '\n') return Error("unterminated quoted string");
      char c = in_[pos_++];
      if (c == '\\') {
        if (AtEof() || in_[pos_] == '\n') return Error("unterminated quoted string");
        pos_++;
        continue;
      }
      if (c == '"') break;
    }
    Emit(Tok::String);
    return true;
  }

  // Backslashes have no meaning here and line breaks are allowed; the next backquote ends the
  // string.
  bool LexRawQuote() {
    size_t x = in_.find('`', pos_);
    if (x == std::string_view::npos) return Error("unterminated raw quoted string");
    pos_ = x + 1;
    Emit(Tok::RawString);
    return true;
  }

  // Takes the longest run that looks like a number and leaves the exact check to ParseNumber, so
  // "08" passes here and fails there. If a letter or digit follows, it is taken in before
  // returning false, so that the message for "3k" shows the k.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The size of the digit set tells the base: 11 characters mean decimal, 23 mean hexadecimal.
    // So "e" starts an exponent in "1e5" but is a digit in "0x1e5", where "p" starts it. A change
    // to either set must change these numbers too.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (!AtEof() && IsAlphaNumeric(in_[pos_])) {
      pos_++;
      return false;
    }
    return true;
  }

  bool LexNumber() {
    if (!ScanNumber()) {
      return Error(base::Sprintf("bad number syntax: %q", in_.substr(start_, pos_ - start_)));
    }
    Emit(Tok::Number);
    return true;
  }

  std::string_view in_;
  std::string_view left_;
  std::string_view right_;
  size_t start_ = 0;
  size_t pos_ = 0;
  size_t actionStart_ = 0;
  int parenDepth_ = 0;
  std::vector<Token> tokens_;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one character or escape of a quoted text at s[i]. isByte tells
// that value is a raw byte (\x and octal escapes in strings), not a rune.
bool UnquoteOne(std::string_view s, size_t& i, char quote, char32_t& value, bool& isByte) {
  isByte = false;
  char c = s[i];
  // The callers have cut off the outer quotes, so a bare quote of the same kind inside the body
  // makes the constant malformed.
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (c != '\\') {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      value = b;
      i++;
      return true;
    }
    const base::Rune r = base::DecodeRune(s, i);
    value = r.r;
    i += r.width;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  c = s[i + 1];
  i += 2;
  switch (c) {
    case 'a':
      value = '\a';
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    case 'v':
      value = '\v';
      return true;
    case '\\':
      value = '\\';
      return true;
    case '\'':
    case '"':
      // Just the enclosing kind of quote may be escaped: \" is valid in a string but not in a
      // character constant, and \' the other way round.
      if (c != quote) return false;
      value = static_cast<char32_t>(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      char32_t v = 0;
      for (int k = 0; k < n; k++) {
        int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      i += n;
      if (c == 'x') {
        // In a string \xff is the single byte 0xFF, but as a character constant it is the code
        // point 255.
        isByte = quote != '\'';
        value = v;
        return true;
      }
      // Surrogate halves and values above 0x10FFFF are not characters and cannot be encoded as
      // UTF-8.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      value = v;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Octal escapes need three digits, this one and two more: \101 goes through 1 and 8 to 65.
      // Three digits can reach 511, hence the check against 255 after the loop.
      char32_t v = static_cast<char32_t>(c - '0');
      for (int k = 0; k < 2; k++) {
        if (i >= s.size() || s[i] < '0' || s[i] > '7') return false;
        v = (v << 3) | static_cast<char32_t>(s[i] - '0');
        i++;
      }
      if (v > 255) return false;
      isByte = quote != '\'';
      value = v;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::vector<Token> Lex(std::string_view text, std::string_view left, std::string_view right) {
  return Lexer(text, left, right).Run();
}

bool UnquoteString(std::string_view quoted, std::string& out) {
  out.clear();
  // Keeps a lone quote from counting as both the opening and the closing one.
  if (quoted.size() < 2) return false;
  char q = quoted.front();
  if (quoted.back() != q) return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      // Carriage returns are dropped, so a raw string has the same value with either style of line
      // ending.
      if (c != '\r') out += c;
    }
    return true;
  }
  if (q != '"') return false;
  for (size_t i = 0; i < body.size();) {
    // This is a real line break; the escape \n is two characters here and is decoded by
    // UnquoteOne.
    if (body[i] == '\n') return false;
    char32_t v;
    bool isByte;
    if (!UnquoteOne(body, i, '"', v, isByte)) return false;
    // A byte escape is appended unchanged. Sent through the rune encoder, 0xFF would become two
    // bytes of UTF-8.
    if (isByte) {
      out += static_cast<char>(v);
    } else {
      base::AppendRune(out, v);
    }
  }
  return true;
}

bool UnquoteChar(std::string_view quoted, char32_t& out) {
  if (quoted.size() < 3 || quoted.front() != '\'' || quoted.back() != '\'') return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  size_t i = 0;
  bool isByte;
  if (!UnquoteOne(body, i, '\'', out, isByte)) return false;
  // One character must use up the whole body, so 'ab' is rejected, although out has been set by
  // then.
  return i == body.size();
}

}  // namespace tmpl::detail
