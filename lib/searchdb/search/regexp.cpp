/*
 * Compiles a regular expression into a tree of nodes and tests whole terms against it. Compile
 * hands the pattern to Parser, whose methods call one another from the loosest operator to the
 * tightest: union, intersection, concatenation, repetition, complement, then single items. Matches
 * answers at once for a pattern that is plainly any text; otherwise it turns the term into code
 * points and lets Matcher push a set of positions through the tree, accepting when the term's end
 * is reached. The tree is not changed after parsing and the position sets live within one call, so
 * concurrent matches share no mutable state.
 */
#include "searchdb/search/regexp.h"

#include <string>
#include <utility>
#include <vector>

#include "searchdb/base/error.h"
#include "searchdb/base/utf.h"

namespace searchdb::search {

// Matching works on code points: a node gives, for a start, the set of
// ends at which it matches. Complement and intersection are then plain
// set operations, and patterns over short terms stay cheap.
struct Regexp::Node {
  // kEmpty matches the empty string and hands its starts on unchanged; kNone matches nothing, not
  // even the empty string.
  enum Kind { kEmpty, kNone, kAnyText, kClass, kConcat, kUnion, kInter, kNot, kRepeat, kInterval };
  Kind kind = kEmpty;
  std::vector<std::shared_ptr<const Node>> parts;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  bool negated = false;                               // kClass
  int min = 0, max = -1;                              // kRepeat; max -1: unbounded
  std::string lo, hi;                                 // kInterval, without leading zeros
  size_t width = 0;                                   // kInterval: digits required; 0 any
};

namespace {

using NodePtr = std::shared_ptr<const Regexp::Node>;
using Node = Regexp::Node;
using Ends = std::vector<char>;

std::u32string CodePoints(std::string_view text) {
  std::u16string u = base::Utf8ToUtf16(text);
  std::u32string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // A surrogate pair becomes one code point, so `.` takes it as one character: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    out.push_back(c);
  }
  return out;
}

base::Error Malformed(std::string why) {
  return base::Error(400, "illegal_argument_exception", std::move(why));
}

class Parser {
 public:
  Parser(std::string_view pattern) : pattern_(pattern), s_(CodePoints(pattern)) {}

  NodePtr Parse() {
    NodePtr n = Union();
    // Concat stops at '|', '&' and ')', and its callers consume the first two, so what is left
    // here starts with an unmatched ')': "a)" fails at position 1.
    if (i_ < s_.size()) throw Malformed("end-of-string expected at position " + std::to_string(i_));
    return n;
  }

 private:
  bool More() const { return i_ < s_.size(); }
  bool Peek(char32_t c) const { return More() && s_[i_] == c; }
  bool Take(char32_t c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }

  static NodePtr Make(Node::Kind k, std::vector<NodePtr> parts = {}) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->parts = std::move(parts);
    return n;
  }

  NodePtr Union() {
    NodePtr a = Inter();
    if (!Peek('|')) return a;
    std::vector<NodePtr> parts{a};
    while (Take('|')) parts.push_back(Inter());
    return Make(Node::kUnion, std::move(parts));
  }

  NodePtr Inter() {
    NodePtr a = Concat();
    if (!Peek('&')) return a;
    std::vector<NodePtr> parts{a};
    while (Take('&')) parts.push_back(Concat());
    return Make(Node::kInter, std::move(parts));
  }

  NodePtr Concat() {
    std::vector<NodePtr> parts;
    while (More() && !Peek('|') && !Peek('&') && !Peek(')')) parts.push_back(Repeat());
    // An empty branch is allowed: "a|" takes "a" and the empty string.
    if (parts.empty()) return Make(Node::kEmpty);
    // A lone part is returned unwrapped. Matches and the class shortcut in Step recognise their
    // cases by the node's kind, so ".*" has to come out as a kRepeat.
    if (parts.size() == 1) return parts[0];
    return Make(Node::kConcat, std::move(parts));
  }

  int Number() {
    size_t start = i_;
    int v = 0;
    while (More() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + static_cast<int>(s_[i_++] - '0');
      // Checked after each digit, so v is at most 100000 * 10 + 9 here and cannot overflow an int.
      if (v > 100000) throw Malformed("repetition too large");
    }
    if (i_ == start) throw Malformed("integer expected at position " + std::to_string(i_));
    return v;
  }

  NodePtr Repeat() {
    NodePtr n = Complement();
    // Postfix operators stack, each wrapping the node so far: "a{2}{3}" is three rounds of two,
    // six in all.
    while (More()) {
      int min = 0, max = -1;
      if (Take('*')) {
      } else if (Take('+')) {
        min = 1;
      } else if (Take('?')) {
        max = 1;
      } else if (Take('{')) {
        min = Number();
        max = min;
        // "{2}" gives 2 and 2, "{2,}" gives 2 and -1, "{2,5}" gives 2 and 5. "{,5}" has already
        // failed, as Number wants a digit.
        if (Take(',')) max = Peek('}') ? -1 : Number();
        if (!Take('}')) throw Malformed("expected '}' at position " + std::to_string(i_));
        if (max >= 0 && max < min) throw Malformed("bad repetition bounds");
      } else {
        break;
      }
      auto r = std::make_shared<Node>();
      r->kind = Node::kRepeat;
      r->parts = {n};
      r->min = min;
      r->max = max;
      n = r;
    }
    return n;
  }

  NodePtr Complement() {
    // The complement binds tighter than repetition and concatenation: "~ab" is the complement of
    // "a" followed by "b", and "~a*" repeats the complement. Parentheses widen it, as in "~(ab)".
    if (Take('~')) return Make(Node::kNot, {Complement()});
    return Class();
  }

  char32_t Char() {
    if (!More()) throw Malformed("unexpected end-of-string");
    // The code point after a backslash is taken literally, whichever it is: "\d" is the letter d,
    // not a class of digits.
    if (Take('\\')) {
      if (!More()) throw Malformed("unexpected end-of-string");
    }
    return s_[i_++];
  }

  NodePtr Class() {
    if (!Take('[')) return Simple();
    auto n = std::make_shared<Node>();
    n->kind = Node::kClass;
    n->negated = Take('^');
    while (!Peek(']')) {
      char32_t a = Char();
      char32_t b = a;
      // A '-' right before ']' is a literal: "[a-]" takes 'a' and '-'.
      if (Peek('-') && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
        ++i_;
        b = Char();
        if (b < a)
          throw Malformed("invalid range: from (" + std::to_string(a) + ") cannot be > to (" +
                          std::to_string(b) + ")");
      }
      n->ranges.push_back({a, b});
    }
    Take(']');
    // The loop leaves only at a ']', since Char throws when the pattern ends first. "[]" and "[^]"
    // are refused here; a negated class without ranges is the form Simple gives to `.`.
    if (n->ranges.empty()) throw Malformed("expected ']' at position " + std::to_string(i_));
    return n;
  }

  static NodePtr Literal(char32_t c) {
    auto n = std::make_shared<Node>();
    n->kind = Node::kClass;
    n->ranges = {{c, c}};
    return n;
  }

  std::string Digits() {
    std::string d;
    while (More() && s_[i_] >= '0' && s_[i_] <= '9') d.push_back(static_cast<char>(s_[i_++]));
    if (d.empty()) throw Malformed("interval bound expected at " + std::to_string(i_));
    return d;
  }

  // "007" becomes "7" and "000" becomes "0". The comparisons by length, here and in Matcher, rely
  // on this form.
  static std::string Strip(const std::string& d) {
    size_t k = d.find_first_not_of('0');
    return k == std::string::npos ? "0" : d.substr(k);
  }

  NodePtr Simple() {
    if (!More()) throw Malformed("unexpected end-of-string");
    if (Take('.')) {
      auto n = std::make_shared<Node>();
      n->kind = Node::kClass;
      n->negated = true;  // no range excluded: any character
      return n;
    }
    if (Take('#')) return Make(Node::kNone);
    if (Take('@')) return Make(Node::kAnyText);
    if (Take('"')) {
      std::vector<NodePtr> parts;
      // There are no escapes between quotes: a backslash is ordinary text, and the next quote
      // closes.
      while (!Peek('"')) {
        if (!More()) throw Malformed("unterminated text");
        parts.push_back(Literal(s_[i_++]));
      }
      Take('"');
      if (parts.empty()) return Make(Node::kEmpty);
      return Make(Node::kConcat, std::move(parts));
    }
    if (Take('(')) {
      if (Take(')')) return Make(Node::kEmpty);
      NodePtr n = Union();
      if (!Take(')')) throw Malformed("expected ')' at position " + std::to_string(i_));
      return n;
    }
    if (Take('<')) {
      std::string lo = Digits();
      if (!Take('-')) throw Malformed("expected '-' at position " + std::to_string(i_));
      std::string hi = Digits();
      if (!Take('>')) throw Malformed("expected '>' at position " + std::to_string(i_));
      auto n = std::make_shared<Node>();
      n->kind = Node::kInterval;
      // Taken from the bounds as written, before Strip: "<01-20>" wants two digits, "<1-20>" any
      // number of them.
      n->width = lo.size() == hi.size() ? lo.size() : 0;
      n->lo = Strip(lo);
      n->hi = Strip(hi);
      // Without leading zeros the longer number is the larger, and equal lengths compare as text,
      // so bounds of any length work without conversion to an integer.
      auto less = [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      };
      if (less(n->hi, n->lo)) std::swap(n->lo, n->hi);
      return n;
    }
    // Reached when an operator has no operand, as in "*a" or "~)". Escaped, these characters go
    // through Char as literals.
    if (Peek(')') || Peek('|') || Peek('&') || Peek('*') || Peek('+') || Peek('?') || Peek('{'))
      throw Malformed("unexpected character at position " + std::to_string(i_));
    return Literal(Char());
  }

  std::string_view pattern_;
  std::u32string s_;
  size_t i_ = 0;
};

// Matching moves a set of positions through the pattern: Step(n, from)
// is the set of ends at which n matches from some start in from. Union,
// concatenation, repetition and single characters step the whole set at
// once, in time linear in the term per node and round; intersection,
// complement and intervals are defined per start and step each start of
// the set on its own.
class Matcher {
 public:
  explicit Matcher(const std::u32string& s) : s_(s) {}

  // Positions lie between characters, so a term of n characters has n + 1 of them, and an empty
  // term just position 0. "ab" on "ab" moves {0} to {1} to {2}, which is the end: a match.
  bool Whole(const Node& root) const {
    Ends from(s_.size() + 1, 0);
    from[0] = 1;
    return Step(root, from)[s_.size()] != 0;
  }

 private:
  bool InClass(const Node& n, char32_t c) const {
    bool in = false;
    for (const auto& [a, b] : n.ranges) in = in || (c >= a && c <= b);
    return in != n.negated;
  }

  Ends Step(const Node& n, const Ends& from) const {
    const size_t len = s_.size();
    Ends out(len + 1, 0);
    switch (n.kind) {
      case Node::kEmpty:
        out = from;
        break;
      case Node::kNone:
        break;
      case Node::kAnyText:
        // Once a start is seen, on stays 1, so every position from the earliest start to the
        // term's end is an end.
        for (size_t j = 0, on = 0; j <= len; ++j) out[j] = static_cast<char>(on |= from[j]);
        break;
      case Node::kClass:
        for (size_t i = 0; i < len; ++i) {
          if (from[i] && InClass(n, s_[i])) out[i + 1] = 1;
        }
        break;
      case Node::kConcat: {
        out = from;
        for (const auto& p : n.parts) out = Step(*p, out);
        break;
      }
      case Node::kUnion:
        for (const auto& p : n.parts) {
          Ends e = Step(*p, from);
          for (size_t j = 0; j <= len; ++j) out[j] |= e[j];
        }
        break;
      case Node::kRepeat: {
        Ends cur = from;
        int count = 0;
        // The required rounds come first, and their intermediate ends are not results. With "{2}"
        // count then equals max, and the loop of further rounds does not run.
        for (; count < n.min; ++count) cur = Step(*n.parts[0], cur);
        out = cur;
        const Node& part = *n.parts[0];
        if (n.max < 0 && part.kind == Node::kClass) {
          // Unbounded repetition of one character: every end reachable
          // from a reached end through characters of the class.
          for (size_t j = 1; j <= len; ++j) {
            // Going upwards lets an end set here carry the next one: "a*" from 0 on "aab" sets 1,
            // then 2, and stops at the 'b'.
            if (!out[j] && out[j - 1] && InClass(part, s_[j - 1])) out[j] = 1;
          }
          break;
        }
        // Further rounds until the bound or until nothing new is reached.
        for (; n.max < 0 || count < n.max; ++count) {
          Ends next = Step(part, cur);
          bool grew = false;
          for (size_t j = 0; j <= len; ++j) {
            if (next[j] && !out[j]) out[j] = 1, grew = true;
          }
          // Ends already in out have nothing new to lead to, so stopping loses no match. It also
          // ends the unbounded repetition of a part that can match empty, such as "(a*)*".
          if (!grew) break;
          cur = std::move(next);
        }
        break;
      }
      case Node::kInter:
      case Node::kNot:
      case Node::kInterval:
        for (size_t i = 0; i <= len; ++i) {
          if (!from[i]) continue;
          // Starts must not mix: if one part of an intersection leads from 0 to 2 and another from
          // 1 to 2, combining their ends for the whole set would accept 2, which no single start
          // reaches by both.
          Ends e = FromOne(n, i);
          for (size_t j = 0; j <= len; ++j) out[j] |= e[j];
        }
        break;
    }
    return out;
  }

  // The ends of a node that is defined per start, from start.
  Ends FromOne(const Node& n, size_t start) const {
    const size_t len = s_.size();
    Ends one(len + 1, 0);
    one[start] = 1;
    Ends out(len + 1, 0);
    switch (n.kind) {
      case Node::kInter:
        out.assign(len + 1, 1);
        for (const auto& p : n.parts) {
          Ends e = Step(*p, one);
          for (size_t j = 0; j <= len; ++j) out[j] &= e[j];
        }
        break;
      case Node::kNot: {
        Ends e = Step(*n.parts[0], one);
        // Ends before start are no matches and stay 0. For "~(ab)" on "abc" the inner ends are
        // {2}, so the complement is {0, 1, 3} and the whole term matches.
        for (size_t j = start; j <= len; ++j) out[j] = !e[j];
        break;
      }
      case Node::kInterval:
        for (size_t j = start + 1; j <= len && s_[j - 1] >= '0' && s_[j - 1] <= '9'; ++j) {
          if (n.width && j - start != n.width) continue;
          std::string d;
          for (size_t k = start; k < j; ++k) d.push_back(static_cast<char>(s_[k]));
          size_t z = d.find_first_not_of('0');
          // "<1-20>" on "015" compares "15" with "1" and "20" and accepts end 3. "<10-20>" has
          // width 2, so it tests just "01", which is below 10.
          d = z == std::string::npos ? "0" : d.substr(z);
          auto less = [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
          };
          if (!less(d, n.lo) && !less(n.hi, d)) out[j] = 1;
        }
        break;
      default:
        out = Step(n, one);
    }
    return out;
  }

  // Not a copy: the string has to outlive the matcher.
  const std::u32string& s_;
};

}  // namespace

Regexp::Regexp() = default;
Regexp::~Regexp() = default;
// Moving leaves the source without a root, which Matches dereferences; assign to it before
// matching with it again.
Regexp::Regexp(Regexp&&) noexcept = default;
Regexp& Regexp::operator=(Regexp&&) noexcept = default;

Regexp Regexp::Compile(std::string_view pattern) {
  Regexp r;
  r.root_ = Parser(pattern).Parse();
  return r;
}

bool Regexp::Matches(std::string_view text) const {
  // "@" and ".*", which facets send to take every term, match without a
  // look at the term.
  const Node& root = *root_;
  if (root.kind == Node::kAnyText) return true;
  // ".+" is not taken, as it must refuse the empty term, nor is "[^a]*", which has a range. "(.*)"
  // is, since parentheses add no node.
  if (root.kind == Node::kRepeat && root.min == 0 && root.max < 0 &&
      root.parts[0]->kind == Node::kClass && root.parts[0]->negated &&
      root.parts[0]->ranges.empty()) {
    return true;
  }
  std::u32string s = CodePoints(text);
  return Matcher(s).Whole(*root_);
}

}  // namespace searchdb::search
