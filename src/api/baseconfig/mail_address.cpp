/*
 * Parses the text of a single mail address, with or without a display name, into a MailAddress. A
 * cursor moves over the text, and each parsing method consumes its part from there and leaves the
 * cursor behind it. Mailbox tries a bare address first and goes back to the start for the form
 * with angle brackets. Errors are thrown as base::Error with the prefix "mail: ".
 */
#include "api/baseconfig/mail_address.h"

#include <cstring>

#include "base/error.h"

namespace vyro::baseconfig {
namespace {

bool IsAtext(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters count as atom characters without being decoded.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Zero is excluded first because strchr would find the string's own terminator.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Holds a view of the caller's text, which must outlive the parser; results are copied out as
// strings.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  MailAddress Mailbox() {
    SkipSpace();
    if (Empty()) Fail("no address");
    // An addr-spec on its own first; failing that, a display name and an
    // angle-addr.
    size_t start = pos_;
    // An error here just means the text is no bare address, so it is dropped and the second
    // attempt supplies the message. For "Desk <a@b>", AddrSpec reads "Desk", finds no @ and
    // throws; then Phrase takes "Desk" as the name and stops at the bracket. A bare address with
    // text after it also falls through.
    try {
      MailAddress a;
      a.Address = AddrSpec();
      SkipSpace();
      if (Empty()) return a;
    } catch (const base::Error&) {
    }
    pos_ = start;
    MailAddress a;
    if (Peek() != '<') a.Name = Phrase();
    SkipSpace();
    if (Empty()) Fail("missing '@' or angle-addr");
    if (Peek() != '<') Fail("no angle-addr");
    ++pos_;
    a.Address = AddrSpec();
    if (Peek() != '>') Fail("unclosed angle-addr");
    ++pos_;
    SkipSpace();
    if (!Empty()) Fail("expected single address");
    return a;
  }

 private:
  [[noreturn]] static void Fail(std::string_view what) {
    throw base::Error("mail: " + std::string(what));
  }
  bool Empty() const { return pos_ >= s_.size(); }
  // Gives a zero character at the end, so callers can compare without a bounds check.
  char Peek() const { return Empty() ? '\0' : s_[pos_]; }
  void SkipSpace() {
    while (!Empty() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }

  std::string Atom() {
    size_t start = pos_;
    while (!Empty() && IsAtext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Atoms joined by single dots.
  std::string DotAtom() {
    std::string out = Atom();
    if (out.empty()) Fail("invalid string");
    while (Peek() == '.') {
      ++pos_;
      std::string next = Atom();
      // Rejects a doubled or trailing dot, as in "a..b" or "a.".
      if (next.empty()) Fail("invalid string");
      out += '.';
      out += next;
    }
    return out;
  }

  std::string QuotedString() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (Empty()) Fail("unclosed quoted-string");
      char c = s_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        if (Empty()) Fail("unclosed quoted-string");
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // string.
        c = s_[pos_++];
      } else if (c == '\r' || c == '\n') {
        Fail("invalid quoted-string");
      }
      out += c;
    }
    return out;
  }

  std::string AddrSpec() {
    SkipSpace();
    std::string local;
    if (Peek() == '"') {
      local = QuotedString();
      if (local.empty()) Fail("empty quoted-string");
    } else {
      local = DotAtom();
    }
    if (Peek() != '@') Fail("missing @ in addr-spec");
    ++pos_;
    std::string domain;
    if (Peek() == '[') {
      size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) Fail("unclosed domain-literal");
      // The brackets stay part of the domain.
      domain = std::string(s_.substr(pos_, close + 1 - pos_));
      pos_ = close + 1;
    } else {
      if (Empty()) Fail("no domain in addr-spec");
      domain = DotAtom();
    }
    return local + "@" + domain;
  }

  // Words (atoms, dotted atoms or quoted strings) separated by white space.
  std::string Phrase() {
    std::string out;
    while (true) {
      SkipSpace();
      if (Empty() || Peek() == '<') break;
      std::string word;
      if (Peek() == '"') {
        word = QuotedString();
      } else {
        size_t start = pos_;
        // Dots are taken freely here, so a name such as "No. 5" passes although DotAtom would
        // refuse its trailing dot.
        while (!Empty() && (IsAtext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
          ++pos_;
        }
        if (pos_ == start) Fail("invalid string");
        word = std::string(s_.substr(start, pos_ - start));
      }
      // Words are joined by one blank, however much white space stood between them.
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (out.empty()) Fail("empty phrase");
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

MailAddress ParseMailAddress(std::string_view text) { return Parser(text).Mailbox(); }

}  // namespace vyro::baseconfig
