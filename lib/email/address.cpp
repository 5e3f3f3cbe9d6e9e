/*
 * Parses a single mail address with an optional display name, and writes addresses and header
 * words in encoded form. ParseAddress drives Parser, a cursor over the text: it tries a bare
 * address first, and on failure rewinds and reads a name followed by an address in angle brackets.
 * Address::String goes the other way, quoting the local part where needed and choosing a quoted, Q
 * or B form for the name. Parser throws base::Error for bad input, except that SkipCFWS and
 * Comment return false and leave the throwing to the caller.
 */
#include "email/address.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/base64.h"

namespace email {

namespace {

// RFC 2047 limits an encoded word to 75 characters; the wrapper takes 12 and leaves 63.
constexpr size_t kMaxContentLen = 75 - 12;  // "=?utf-8?q?" and "?="
// Raw bytes whose Base64 fits: 63 / 4 * 3 is 15 * 3 = 45 in integers, which encode to 60
// characters.
constexpr size_t kMaxBase64Len = kMaxContentLen / 4 * 3;

// Length of the UTF-8 character at i, which must be below s.size(), so that the encoders do not
// split a character between two words. A stray, broken or cut-off sequence counts as one byte: E2
// 82 at the end of s gives 1.
size_t RuneLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool NeedsEncoding(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

// '=', '?' and '_' have a meaning of their own in Q text. A space passes this test, so WriteQ must
// check for it first.
bool QLiteral(unsigned char b) { return b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_'; }

void WriteQ(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '_';
    } else if (QLiteral(b)) {
      out += c;
    } else {
      // The bytes C3 A9 become "=C3=A9".
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

// Bytes from 0x80 count as visible, so raw UTF-8 is accepted in atoms and quoted strings.
bool IsVchar(unsigned char b) { return (b >= 0x21 && b <= 0x7e) || b >= 0x80; }
bool IsWsp(unsigned char b) { return b == ' ' || b == '\t'; }

// dot tells whether '.' may belong to the atom: Parser passes true, while Address::String passes
// false and judges the position of dots itself.
bool IsAtext(unsigned char b, bool dot) {
  switch (b) {
    case '.':
      return dot;
    case '(': case ')': case '<': case '>': case '[': case ']':  // clang-format off
    case ':': case ';': case '@': case '\\': case ',': case '"':  // clang-format on
      return false;
    default:
      return IsVchar(b);
  }
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Latin-1 codes equal the first 256 code points of Unicode, so two bytes are enough: E9 becomes C3
// A9.
std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An RFC 2047 word of a known charset decoded to UTF-8, or nothing.
std::optional<std::string> DecodeWord(std::string_view w) {
  if (w.size() < 8 || w.substr(0, 2) != "=?" || w.substr(w.size() - 2) != "?=") return std::nullopt;
  const std::string_view inner = w.substr(2, w.size() - 4);
  const size_t q1 = inner.find('?');
  // One letter must stand between the second and third question mark. In "utf-8?q?a" q1 is 5, the
  // letter is at 6 and the text starts at 8.
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') {
    return std::nullopt;
  }
  std::string charset(inner.substr(0, q1));
  for (char& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char enc = static_cast<char>(std::tolower(static_cast<unsigned char>(inner[q1 + 1])));
  const std::string_view text = inner.substr(q1 + 3);
  std::string raw;
  if (enc == 'b') {
    try {
      raw = crypto::Base64StdDecode(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else if (enc == 'q') {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        raw += ' ';
      } else if (text[i] == '=') {
        // Two hex digits must follow; a text ending in "=C" rejects the whole word.
        if (i + 2 >= text.size()) return std::nullopt;
        const int h = HexVal(text[i + 1]), l = HexVal(text[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        raw += static_cast<char>(h * 16 + l);
        i += 2;
      } else {
        raw += text[i];
      }
    }
  } else {
    return std::nullopt;
  }
  if (charset == "utf-8" || charset == "us-ascii") return raw;
  if (charset == "iso-8859-1") return Latin1ToUtf8(raw);
  // For an unknown charset Phrase keeps the word as it was written.
  return std::nullopt;
}

// Holds only a view, so the text must outlive the parser. Peek may be called only when Empty is
// false.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Empty() const { return p_ >= s_.size(); }
  char Peek() const { return s_[p_]; }
  size_t Pos() const { return p_; }
  void Reset(size_t p) { p_ = p; }

  void SkipSpace() {
    while (!Empty() && (IsWsp(Peek()) || Peek() == '\r' || Peek() == '\n')) ++p_;
  }
  // Blanks and comments; false for an unterminated comment.
  bool SkipCFWS() {
    SkipSpace();
    while (!Empty() && Peek() == '(') {
      if (!Comment(nullptr)) return false;
      SkipSpace();
    }
    return true;
  }
  // Expects the cursor on '('. With text given, it collects the content without the outer
  // parentheses but with the nested ones: "(a (b) c)" gives "a (b) c".
  bool Comment(std::string* text) {
    ++p_;  // '('
    int depth = 1;
    while (!Empty() && depth > 0) {
      const char c = s_[p_++];
      // An escaped parenthesis is plain text and must not change the depth.
      if (c == '\\' && !Empty()) {
        if (text) *text += s_[p_];
        ++p_;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
      if (text) *text += c;
    }
    return depth == 0;
  }

  // Takes the longest run of atom characters and throws when there is none. Unless permissive, a
  // leading, trailing or doubled dot is refused; Phrase is permissive, so a name may contain "J.".
  std::string Atom(bool dot, bool permissive) {
    const size_t start = p_;
    while (!Empty() && IsAtext(static_cast<unsigned char>(Peek()), dot)) ++p_;
    std::string_view atom = s_.substr(start, p_ - start);
    if (atom.empty()) throw base::Error("mail: invalid string");
    if (!permissive && (atom.front() == '.' || atom.back() == '.' ||
                        atom.find("..") != std::string_view::npos)) {
      throw base::Error("mail: invalid string");
    }
    return std::string(atom);
  }

  // Expects the cursor on the opening quote and returns the content with quotes and escaping
  // backslashes removed.
  std::string QuotedString() {
    ++p_;  // '"'
    std::string out;
    while (true) {
      if (Empty()) throw base::Error("mail: unclosed quoted-string");
      const auto c = static_cast<unsigned char>(s_[p_++]);
      if (c == '"') break;
      if (c == '\\') {
        if (Empty()) throw base::Error("mail: unclosed quoted-string");
        const auto e = static_cast<unsigned char>(s_[p_++]);
        if (!IsVchar(e) && !IsWsp(e)) throw base::Error("mail: bad character in quoted-string");
        out += static_cast<char>(e);
        continue;
      }
      if (!IsVchar(c) && !IsWsp(c)) throw base::Error("mail: bad character in quoted-string");
      out += static_cast<char>(c);
    }
    return out;
  }

  // Returns local@domain without the quotes of a quoted local part; Address::String puts them back
  // when they are needed.
  std::string AddrSpec() {
    std::string local;
    SkipSpace();
    if (Empty()) throw base::Error("mail: no addr-spec");
    local = Peek() == '"' ? QuotedString() : Atom(true, false);
    if (!SkipCFWS()) throw base::Error("mail: misformatted parenthetical comment");
    if (Empty() || Peek() != '@') throw base::Error("mail: missing @ in addr-spec");
    ++p_;
    if (!SkipCFWS()) throw base::Error("mail: misformatted parenthetical comment");
    if (Empty()) throw base::Error("mail: no domain in addr-spec");
    std::string domain;
    if (Peek() == '[') {
      const size_t end = s_.find(']', p_);
      if (end == std::string_view::npos) throw base::Error("mail: unclosed domain-literal");
      for (size_t i = p_ + 1; i < end; ++i) {
        const auto c = static_cast<unsigned char>(s_[i]);
        if (c < 0x21 || c > 0x7e || c == '[' || c == '\\') {
          throw base::Error("mail: bad character in domain-literal");
        }
      }
      // A domain literal keeps both of its brackets.
      domain = std::string(s_.substr(p_, end + 1 - p_));
      p_ = end + 1;
    } else {
      domain = Atom(true, false);
    }
    return local + "@" + domain;
  }

  // Joins the words of a display name with single spaces, whatever blanks or comments stood
  // between them. It stops at a character that cannot begin a word, such as '<', and leaves it to
  // the caller.
  std::string Phrase() {
    std::string out;
    bool prevEncoded = false;
    int words = 0;
    while (true) {
      if (!SkipCFWS()) throw base::Error("mail: misformatted parenthetical comment");
      if (Empty()) break;
      std::string word;
      bool encoded = false;
      if (Peek() == '"') {
        word = QuotedString();
      } else if (IsAtext(static_cast<unsigned char>(Peek()), true)) {
        word = Atom(true, true);
        // Only atoms are decoded; an encoded word inside quotes stays as written.
        if (auto dec = DecodeWord(word)) {
          word = std::move(*dec);
          encoded = true;
        }
      } else {
        break;
      }
      // No space goes between two encoded words in a row, so a long text that QEncode or BEncode
      // split into several words reads back whole.
      if (words > 0 && !(prevEncoded && encoded)) out += ' ';
      out += word;
      prevEncoded = encoded;
      ++words;
    }
    if (words == 0) throw base::Error("mail: missing word in phrase");
    return out;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

Address ParseAddress(std::string_view text) {
  Parser p(text);
  if (!p.SkipCFWS()) throw base::Error("mail: misformatted parenthetical comment");
  if (p.Empty()) throw base::Error("mail: no address");
  Address out;
  const size_t start = p.Pos();
  bool plain = false;
  try {
    out.Address = p.AddrSpec();
    plain = true;
  } catch (const base::Error&) {
    // In "Box <a@b>" AddrSpec reads Box, meets '<' instead of '@' and throws, so the angle form is
    // tried from the start. The first error is dropped: "a@" is reported as having no angle-addr.
    p.Reset(start);
  }
  if (plain) {
    // SkipCFWS would discard the comment, which serves as the name here: "a@b (Box)" gives the
    // name Box.
    p.SkipSpace();
    if (!p.Empty() && p.Peek() == '(') {
      std::string name;
      if (!p.Comment(&name)) throw base::Error("mail: misformatted parenthetical comment");
      out.Name = name;
    }
  } else {
    if (p.Peek() != '<') out.Name = p.Phrase();
    p.SkipSpace();
    if (p.Empty()) throw base::Error("mail: no angle-addr");
    if (p.Peek() != '<') throw base::Error("mail: no angle-addr");
    p.Reset(p.Pos() + 1);
    out.Address = p.AddrSpec();
    p.SkipSpace();
    if (p.Empty() || p.Peek() != '>') throw base::Error("mail: unclosed angle-addr");
    p.Reset(p.Pos() + 1);
  }
  if (!p.SkipCFWS()) throw base::Error("mail: misformatted parenthetical comment");
  // Any remaining text, such as a comma and a second address, is refused.
  if (!p.Empty()) throw base::Error("mail: expected single address");
  return out;
}

std::string Address::String() const {
  // The last '@' is the separator, since a quoted local part may contain one itself.
  const size_t at = Address.rfind('@');
  std::string local = at == std::string::npos ? Address : Address.substr(0, at);
  const std::string domain = at == std::string::npos ? "" : Address.substr(at + 1);
  bool quote = false;
  for (size_t i = 0; i < local.size(); ++i) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (IsAtext(c, false)) continue;
    // A dot needs no quotes between other characters; at either end or after another dot it does.
    if (c == '.' && i > 0 && local[i - 1] != '.' && i + 1 < local.size()) continue;
    quote = true;
    break;
  }
  if (quote) local = QuoteString(local);
  std::string s = "<" + local + "@" + domain + ">";
  if (Name.empty()) return s;
  bool printable = true;
  for (char ch : Name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((!IsVchar(c) && !IsWsp(c)) || c >= 0x80) {
      printable = false;
      break;
    }
  }
  if (printable) return QuoteString(Name) + " " + s;
  // QEncode would leave characters such as ',' and '(' bare, and they have a meaning in an address
  // header; Base64 hides them.
  if (Name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) {
    return BEncode(Name) + " " + s;
  }
  return QEncode(Name) + " " + s;
}

std::string QEncode(std::string_view s) {
  if (!NeedsEncoding(s)) return std::string(s);
  std::string out = "=?utf-8?q?";
  size_t current = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t runeLen = 1, encLen = 1;
    // A literal or a space takes one character, any other byte three, so a two-byte character
    // counts 6 and is kept in one word.
    if (!QLiteral(b) && b != ' ') {
      runeLen = RuneLen(s, i);
      encLen = 3 * runeLen;
    }
    // With 60 characters used, those 6 would make 66, over 63, so the word is closed and a new one
    // opened first.
    if (current + encLen > kMaxContentLen) {
      out += "?= =?utf-8?q?";
      current = 0;
    }
    WriteQ(out, s.substr(i, runeLen));
    current += encLen;
    i += runeLen;
  }
  out += "?=";
  return out;
}

std::string BEncode(std::string_view s) {
  if (!NeedsEncoding(s)) return std::string(s);
  std::string out = "=?utf-8?b?";
  // The Base64 length rounds up to whole groups: 45 bytes give 60 characters and fit in one word,
  // 46 give 64 and are split.
  if ((s.size() + 2) / 3 * 4 <= kMaxContentLen) {
    out += crypto::Base64Std(s);
  } else {
    // last is where the pending word starts and current its length in raw bytes.
    size_t current = 0, last = 0;
    for (size_t i = 0; i < s.size();) {
      const size_t runeLen = RuneLen(s, i);
      if (current + runeLen <= kMaxBase64Len) {
        current += runeLen;
      } else {
        // Closes the word just before the character at i, which then opens the next one.
        out += crypto::Base64Std(s.substr(last, i - last));
        out += "?= =?utf-8?b?";
        last = i;
        current = runeLen;
      }
      i += runeLen;
    }
    out += crypto::Base64Std(s.substr(last));
  }
  out += "?=";
  return out;
}

// Capitalises the first letter and each letter after '-', and lowers the others: "x-FORWARDED-for"
// becomes "X-Forwarded-For". A name with a character outside the token set, such as a space, is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool token = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace email
