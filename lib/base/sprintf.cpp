/*
 * Turns a format and typed arguments into text by Go's fmt rules. The public functions at the end
 * wrap a short-lived Printer around the output string; DoPrintf reads each directive into the
 * shared flags f_ and hands the next argument to PrintArg. PrintArg unwraps JSON scalars through
 * Scalar, picks a formatter by kind, and calls itself for array elements, object keys and object
 * values. One directive's flags thus serve a whole nested value, so a formatter that changes them
 * for a moment has to put them back. Mismatches between format and arguments become text in the
 * output.
 */
#include "base/sprintf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json.hpp>

#include "base/text.h"
#include "base/utf8.h"

namespace base {

namespace {

using boost::json::value;
using Kind = FormatArg::Kind;

// Entry 16 is the prefix letter, so the table passed to FmtInteger or FmtSx sets the case of the
// digits and of the 0x prefix together.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";
// Go refuses widths and precisions above this, which also bounds padding.
constexpr int kMaxNum = 1000000;
// Arrays and objects print recursively; values from outside may nest as deep
// as the parser allows, so nesting below this prints as kDeepMarker.
constexpr int kMaxJsonDepth = 100;
constexpr std::string_view kDeepMarker = "...";

// A JSON scalar as the argument of its Go type; other arguments unchanged,
// so that what stays JSON is an array or an object.
FormatArg Scalar(const FormatArg& a) {
  if (a.GetKind() != Kind::kJson) return a;
  const value& v = a.Json();
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return v.get_uint64();
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      // The view points into the JSON value's own characters, so the result is usable only while
      // that document lives unchanged.
      return std::string_view(v.get_string());
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
  }
  return a;
}

// The Go type name as %T writes it, of an argument passed through Scalar.
const char* ArgTypeName(const FormatArg& a) {
  switch (a.GetKind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kDouble:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kJson:
      // Whatever is not an array is named a map, which is right only because Scalar has already
      // turned the other JSON kinds into their own argument kinds.
      return a.Json().is_array() ? "[]interface {}" : "map[string]interface {}";
  }
  return "";
}

// Widths are measured with this rather than with size(): "é" takes two bytes in UTF-8 but fills
// one column of padding. Bytes below 0x80 skip the decoder.
int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : DecodeRune(s, i).width;
  }
  return n;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  // With asciiOnly, which comes from the + flag, a printable rune beyond ASCII is not written as
  // it is but falls through to the numeric escapes below.
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    // The width tells a malformed byte from a real U+FFFD in the text, which is three bytes long
    // in UTF-8. The malformed byte is kept visible by its value, for example \xff.
    if (d.width == 1 && d.r == kRuneError) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(s[i]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(s[i]) & 0xF];
    } else {
      AppendEscapedRune(out, d.r, '"', asciiOnly);
    }
    i += d.width;
  }
  out += '"';
}

// A backquoted text has no escapes, so it is refused when it holds a backquote, a control
// character other than tab (newline included), a byte order mark or malformed UTF-8. FmtQ then
// falls back to double quotes.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    i += d.width;
    if (d.width > 1) {
      if (d.r == 0xFEFF) return false;
      continue;
    }
    if (d.r == kRuneError) return false;
    if ((d.r < ' ' && d.r != '\t') || d.r == '`' || d.r == 0x7F) return false;
  }
  return true;
}

// The decimal digits of a float: value = 0.d * 10^dp; no trailing zeros;
// zero has no digits. prec < 0 asks for the shortest digits that read back
// as the same value, else for prec significant digits.
struct Digits {
  std::string d;
  // The point's position relative to the start of d: 1234.5 is "12345" with dp 4, and 0.00012 is
  // "12" with dp -3.
  int dp = 0;
};

// A buffer for std::to_chars: on the stack unless a large precision needs
// more room (309 integer digits, the fraction and an exponent).
class CharsBuffer {
 public:
  explicit CharsBuffer(int prec) {
    // The 400 extra characters cover the parts that do not depend on the precision, so precisions
    // up to 112 fit the 512 bytes on the stack. An empty heap_ is what tells First and Last to use
    // small_.
    size_t need = static_cast<size_t>(std::max(prec, 0)) + 400;
    if (need > sizeof small_) heap_.resize(need);
  }
  char* First() { return heap_.empty() ? small_ : heap_.data(); }
  char* Last() { return heap_.empty() ? small_ + sizeof small_ : heap_.data() + heap_.size(); }

 private:
  char small_[512];
  std::string heap_;
};

// Prints the magnitude in scientific form and takes that text apart: 1234.5 becomes "1.2345e+03",
// hence the digits 12345 and dp 4. The value must be finite, since the exponent is read without
// checking that there is one. The count passed on is prec - 1 because to_chars counts digits after
// the point; prec is therefore never 0 here.
Digits FloatDigits(double v, int prec) {
  CharsBuffer buf(prec);
  char* first = buf.First();
  char* last = buf.Last();
  std::to_chars_result res =
      prec < 0 ? std::to_chars(first, last, std::fabs(v), std::chars_format::scientific)
               : std::to_chars(first, last, std::fabs(v), std::chars_format::scientific, prec - 1);
  std::string_view s(first, res.ptr - first);
  size_t e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) return out;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  bool neg = es[0] == '-';
  // std::from_chars does not accept a plus sign, so the sign is skipped and applied by hand. The 1
  // added afterwards moves the point from behind the first digit to in front of it.
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  out.dp = (neg ? -exp : exp) + 1;
  return out;
}

// The exponent gets at least two digits, as in Go: 5 gives e+05, -7 gives e-07 and 100 gives
// e+100.
void AppendExp(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Does no rounding: g must already hold the digits wanted. prec counts those after the point, and
// places beyond the stored digits are filled with zeros.
void FormatE(std::string& out, const Digits& g, int prec, char e) {
  int nd = static_cast<int>(g.d.size());
  out += nd == 0 ? '0' : g.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(g.d, i, m - i);
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  AppendExp(out, nd == 0 ? 0 : g.dp - 1, e);
}

// Here j is the index in g.d of the digit being written, and an index outside the digits stands
// for a zero. For 0.0012 (digits "12", dp -2) and prec 4, j runs from -2 to 1 and gives 0.0012.
void FormatF(std::string& out, const Digits& g, int prec) {
  int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, m);
    for (; m < g.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      int j = g.dp + i;
      out += (j >= 0 && j < nd) ? g.d[j] : '0';
    }
  }
}

// Go's strconv.FormatFloat(v, verb, prec, 64) for the verbs e, f, g, x, X.
std::string FormatFloat(double v, char verb, int prec) {
  std::string out;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 prints as
  // -0.
  if (std::signbit(v)) out += '-';
  double a = std::fabs(v);
  CharsBuffer buf(prec);
  char* first = buf.First();
  char* last = buf.Last();
  switch (verb) {
    case 'e':
    case 'f': {
      auto fmt = verb == 'e' ? std::chars_format::scientific : std::chars_format::fixed;
      auto res =
          prec < 0 ? std::to_chars(first, last, a, fmt) : std::to_chars(first, last, a, fmt, prec);
      out.append(first, res.ptr);
      return out;
    }
    case 'x':
    case 'X': {
      auto res = prec < 0 ? std::to_chars(first, last, a, std::chars_format::hex)
                          : std::to_chars(first, last, a, std::chars_format::hex, prec);
      std::string_view s(first, res.ptr - first);
      size_t p = s.find('p');
      std::string mant(s.substr(0, p));
      int exp = 0;
      std::string_view es = s.substr(p + 1);
      std::from_chars(es.data() + 1, es.data() + es.size(), exp);
      if (es[0] == '-') exp = -exp;
      if (verb == 'X') {
        std::transform(mant.begin(), mant.end(), mant.begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
      }
      // std::to_chars writes hex floats without a prefix and with a minimal exponent; both are
      // adjusted to Go's form here, so 1.5 goes from 1.8p+0 to 0x1.8p+00.
      out += verb == 'X' ? "0X" : "0x";
      out += mant;
      AppendExp(out, exp, verb == 'X' ? 'P' : 'p');
      return out;
    }
    default:
      break;
  }
  // %g: the shortest digits or prec significant ones, laid out as %e for
  // large and small exponents and as %f otherwise.
  bool shortest = prec < 0;
  if (!shortest && prec == 0) prec = 1;
  Digits g = FloatDigits(a, shortest ? -1 : prec);
  int nd = static_cast<int>(g.d.size());
  if (shortest) prec = nd;
  int eprec = prec;
  if (eprec > nd && nd >= g.dp) eprec = nd;
  if (shortest) eprec = 6;
  int exp = g.dp - 1;
  // In shortest form the limit is 6: 100000 has exponent 5 and prints in full, while 1000000 has
  // exponent 6 and prints as 1e+06.
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    FormatE(out, g, prec - 1, 'e');
    return out;
  }
  // Falling back to the digits that exist keeps trailing zeros out: 1.5 with precision 5 has two
  // digits, prec becomes 2 and one decimal is printed, giving 1.5 and not 1.5000.
  if (prec > g.dp) prec = nd;
  FormatF(out, g, std::max(prec - g.dp, 0));
  return out;
}

// The parsed form of one directive. DoPrintf never leaves minus and zero both set, so WritePadding
// puts zeros only on the left.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void DoPrintf(std::string_view format, std::span<const FormatArg> args);
  void DoPrint(std::span<const FormatArg> args, bool ln);
  void PrintArg(const FormatArg& arg, char32_t verb);

 private:
  void WritePadding(int n) {
    if (n > 0) out_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.widPresent || f_.wid == 0) {
      out_ += s;
      return;
    }
    int width = f_.wid - RuneCount(s);
    if (!f_.minus) {
      WritePadding(width);
      out_ += s;
    } else {
      out_ += s;
      WritePadding(width);
    }
  }
  // The precision counts runes and the cut falls on a rune boundary: "héllo" with precision 2
  // yields "hé", three bytes.
  std::string_view Truncate(std::string_view s) const {
    if (f_.precPresent) {
      int n = f_.prec;
      for (size_t i = 0; i < s.size();) {
        if (n-- <= 0) return s.substr(0, i);
        i += DecodeRune(s, i).width;
      }
    }
    return s;
  }
  void BadVerb(const FormatArg& a, char32_t verb);
  void FmtInteger(std::uint64_t u, int base, bool isSigned, const char* digits);
  void FmtUnicode(std::uint64_t u);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtFloat(double v, char verb, int prec);
  void FmtString(std::string_view s, char32_t verb, const FormatArg& a);
  void FmtSx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void PrintInt(const FormatArg& a, char32_t verb);

  std::string& out_;
  Flags f_;
  int depth_ = 0;
};

// The value is printed with 'v', which suits every kind, so this cannot lead back here. The
// directive's flags still apply to it: %5d given "x" prints %!d(string=    x).
void Printer::BadVerb(const FormatArg& a, char32_t verb) {
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (a.GetKind() == Kind::kNull) {
    out_ += "<nil>";
  } else {
    out_ += ArgTypeName(a);
    out_ += '=';
    PrintArg(a, 'v');
  }
  out_ += ')';
}

void Printer::FmtInteger(std::uint64_t u, int base, bool isSigned, const char* digits) {
  bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  // Unsigned negation wraps, so even the smallest int64, whose magnitude has no int64 form, yields
  // its correct magnitude 2^63.
  if (negative) u = -u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      bool oldZero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    // Zero padding is turned into a minimum digit count so that the zeros land behind the sign:
    // %05d of -42 asks for 4 digits and prints -0042. The 0x prefix is not counted, so %#06x of
    // 255 prints 0x0000ff.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }
  std::string buf;
  do {
    buf += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (f_.sharp && base == 16) {
    // The buffer is filled from the last character to the first and reversed at the end, so the
    // prefix goes in as letter, then 0, and the sign follows it.
    buf += digits[16];
    buf += '0';
  }
  if (negative) {
    buf += '-';
  } else if (f_.plus) {
    buf += '+';
  } else if (f_.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  bool oldZero = f_.zero;
  // Any zeros wanted are in buf by now, so what is left of the width must be spaces. The flag is
  // restored because the next element of an array is printed with the same flags.
  f_.zero = false;
  Pad(buf);
  f_.zero = oldZero;
}

void Printer::FmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string buf = "U+";
  std::string hex;
  std::uint64_t x = u;
  do {
    hex += kUpperHex[x & 0xF];
    x >>= 4;
  } while (x != 0);
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  buf += hex;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    buf += " '";
    AppendRune(buf, static_cast<char32_t>(u));
    buf += '\'';
  }
  bool oldZero = f_.zero;
  f_.zero = false;
  Pad(buf);
  f_.zero = oldZero;
}

void Printer::FmtC(std::uint64_t c) {
  // The range is tested on all 64 bits before narrowing; otherwise a large number could wrap round
  // to an unrelated valid rune.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string buf;
  AppendRune(buf, r);
  Pad(buf);
}

void Printer::FmtQc(std::uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  if (!ValidRune(r)) r = kRuneError;
  std::string buf = "'";
  AppendEscapedRune(buf, r, '\'', f_.plus);
  buf += '\'';
  Pad(buf);
}

void Printer::FmtFloat(double v, char verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  std::string num = FormatFloat(v, verb, prec);
  // From here num[0] is always a sign or a space and num[1] the first character of the number,
  // which the tests below rely on. A plus nobody asked for is cut off again at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool oldZero = f_.zero;
    f_.zero = false;
    // NaN loses the added plus, while positive infinity keeps it and prints as +Inf even without
    // the + flag.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = oldZero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      // %08.2f of -3.14159 has the text -3.14, five characters, so three zeros follow the sign:
      // -0003.14.
      out_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  // The width is worked out in advance because the bytes go straight to out_ without Pad. It
  // counts bytes, not runes: "ab" with both space and # takes 4 digits, doubled for the prefixes,
  // plus one space, which is the 9 characters of 0x61 0x62.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.widPresent) WritePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.widPresent && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  // Cutting comes before quoting, so the precision counts runes of the text itself and can't split
  // an escape or drop the closing quote. The width, applied last, includes the quotes.
  s = Truncate(s);
  std::string buf;
  if (f_.sharp && CanBackquote(s)) {
    buf += '`';
    buf += s;
    buf += '`';
  } else {
    AppendQuoted(buf, s, f_.plus);
  }
  Pad(buf);
}

void Printer::FmtString(std::string_view s, char32_t verb, const FormatArg& a) {
  switch (verb) {
    case 'v':
    case 's':
      Pad(Truncate(s));
      return;
    case 'x':
      FmtSx(s, kLowerHex);
      return;
    case 'X':
      FmtSx(s, kUpperHex);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(a, verb);
  }
}

void Printer::PrintInt(const FormatArg& a, char32_t verb) {
  bool isSigned = a.GetKind() == Kind::kInt;
  // Both kinds travel as 64 raw bits; isSigned tells the formatters whether the top bit is a sign.
  std::uint64_t u = isSigned ? static_cast<std::uint64_t>(a.Int()) : a.Uint();
  switch (verb) {
    case 'v':
    case 'd':
      FmtInteger(u, 10, isSigned, kLowerHex);
      return;
    case 'x':
      FmtInteger(u, 16, isSigned, kLowerHex);
      return;
    case 'X':
      FmtInteger(u, 16, isSigned, kUpperHex);
      return;
    case 'c':
      // A negative number is passed as one past the last rune, which FmtC replaces with
      // kRuneError.
      FmtC(isSigned && static_cast<std::int64_t>(u) < 0 ? kMaxRune + 1 : u);
      return;
    case 'q':
      FmtQc(isSigned && static_cast<std::int64_t>(u) < 0 ? kMaxRune + 1 : u);
      return;
    case 'U':
      FmtUnicode(u);
      return;
    default:
      BadVerb(a, verb);
  }
}

void Printer::PrintArg(const FormatArg& arg, char32_t verb) {
  const FormatArg a = Scalar(arg);
  switch (a.GetKind()) {
    case Kind::kNull:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(a, verb);
      }
      return;
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.Bool() ? "true" : "false");
      } else {
        BadVerb(a, verb);
      }
      return;
    case Kind::kInt:
    case Kind::kUint:
      PrintInt(a, verb);
      return;
    case Kind::kDouble:
      switch (verb) {
        case 'v':
        case 'g':
          FmtFloat(a.Double(), 'g', -1);
          return;
        case 'e':
        case 'f':
          FmtFloat(a.Double(), static_cast<char>(verb), 6);
          return;
        case 'x':
        case 'X':
          FmtFloat(a.Double(), static_cast<char>(verb), -1);
          return;
        default:
          BadVerb(a, verb);
          return;
      }
    case Kind::kText:
      FmtString(a.Text(), verb, a);
      return;
    case Kind::kJson:
      break;
  }
  // What Scalar leaves as JSON is an array or an object.
  if (depth_ >= kMaxJsonDepth) {
    out_ += kDeepMarker;
    return;
  }
  // The destructor lowers depth_ again on both returns below and on an exception. With the limit
  // at 100, the hundredth nested level still prints and the one inside it becomes the marker.
  struct Nest {
    int& d;
    explicit Nest(int& depth) : d(++depth) {}
    ~Nest() { --d; }
  } nest(depth_);
  const value& v = a.Json();
  if (const auto* arr = v.if_array()) {
    out_ += '[';
    bool first = true;
    for (const value& e : *arr) {
      if (!first) out_ += ' ';
      first = false;
      // Each element gets the full directive, so %3d of [1,2] prints [  1   2]. Null switches to
      // 'v' to print <nil> rather than a bad-verb diagnostic.
      PrintArg(e, e.is_null() ? 'v' : verb);
    }
    out_ += ']';
    return;
  }
  const auto& obj = v.get_object();
  std::vector<const boost::json::key_value_pair*> sorted;
  sorted.reserve(obj.size());
  for (const auto& kv : obj) sorted.push_back(&kv);
  // Pointers are sorted instead of the object, which stays as it is; the output then does not
  // depend on the order in which keys were inserted.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  out_ += "map[";
  bool first = true;
  for (const auto* kv : sorted) {
    if (!first) out_ += ' ';
    first = false;
    // Keys are formatted by the same verb as the values, so %d of {"a":1} prints
    // map[%!d(string=a):1].
    PrintArg(std::string_view(kv->key()), verb);
    out_ += ':';
    PrintArg(kv->value(), kv->value().is_null() ? 'v' : verb);
  }
  out_ += ']';
}

// Reads a decimal number at format[i]; false when there is none or it is
// too large, in which case i moves to the end of the format as in Go.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool isNum = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // The test comes before the next digit is taken in, so num reaches 10000009 at most and the
    // multiplication stays within int. Moving i to the end makes DoPrintf report a missing verb
    // and stop reading the format.
    if (num > kMaxNum) {
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    isNum = true;
    i++;
  }
  return isNum;
}

void Printer::DoPrintf(std::string_view format, std::span<const FormatArg> args) {
  size_t argNum = 0;
  size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // skip %
    f_ = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    f_.widPresent = ParseNum(format, i, f_.wid);
    if (i < end && format[i] == '.') {
      i++;
      f_.precPresent = true;
      if (!ParseNum(format, i, f_.prec)) f_.prec = 0;
    }
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    Rune d = DecodeRune(format, i);
    char32_t verb = d.r;
    i += d.width;
    // Checked after the flags and the width have been read, so %5% also prints a bare percent
    // sign. No argument is used up.
    if (verb == '%') {
      out_ += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // %#v (Go syntax) and %+v (field names) do not apply to JSON values.
      f_.sharp = false;
      f_.plus = false;
    }
    PrintArg(args[argNum], verb);
    argNum++;
  }
  if (argNum < args.size()) {
    // Cleared so that the last directive's width or precision does not shape the leftover
    // arguments. This part also runs after a missing verb: the format "%" with the argument 1
    // prints %!(NOVERB)%!(EXTRA int64=1).
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); k++) {
      if (k > argNum) out_ += ", ";
      const FormatArg a = Scalar(args[k]);
      if (a.GetKind() == Kind::kNull) {
        out_ += "<nil>";
      } else {
        out_ += ArgTypeName(a);
        out_ += '=';
        PrintArg(a, 'v');
      }
    }
    out_ += ')';
  }
}

void Printer::DoPrint(std::span<const FormatArg> args, bool ln) {
  bool prevString = false;
  for (size_t k = 0; k < args.size(); k++) {
    // Scalar is applied first so that a JSON string counts as a string. For "a", 1, 2 without ln
    // the result is "a1 2": a space appears only between the two numbers.
    bool isString = Scalar(args[k]).GetKind() == Kind::kText;
    if (k > 0 && (ln || (!isString && !prevString))) out_ += ' ';
    PrintArg(args[k], 'v');
    prevString = isString;
  }
  if (ln) out_ += '\n';
}

// The arguments of a JSON list, as views.
std::vector<FormatArg> JsonArgs(std::span<const value* const> args) {
  std::vector<FormatArg> out;
  out.reserve(args.size());
  // The pointers must not be null. Each FormatArg keeps the address of the JSON value, so the
  // values have to stay in place while the list is in use.
  for (const value* v : args) out.emplace_back(*v);
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  Printer(out).DoPrintf(format, args);
  return out;
}

std::string Sprintf(std::string_view format, std::span<const value> args) {
  std::vector<FormatArg> views(args.begin(), args.end());
  return Sprintf(format, views);
}

void AppendSprintf(std::string& out, std::string_view format, std::span<const value* const> args) {
  // The temporary list lives until the end of this statement, which covers the whole DoPrintf call
  // that reads it through a span.
  Printer(out).DoPrintf(format, JsonArgs(args));
}

void AppendSprint(std::string& out, std::span<const value* const> args) {
  Printer(out).DoPrint(JsonArgs(args), false);
}

void AppendSprintln(std::string& out, std::span<const value* const> args) {
  Printer(out).DoPrint(JsonArgs(args), true);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, false);
  return out;
}

const char* TypeName(const value& v) { return ArgTypeName(Scalar(v)); }

// Strings and int64 values are appended directly, with the same text that 'v' with no flags would
// give; the other kinds go through a Printer. The longest int64 text has 20 characters, so
// to_chars can't run out of room.
void AppendValue(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      out += v.get_string();
      return;
    case boost::json::kind::int64: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, res.ptr);
      return;
    }
    default:
      Printer(out).PrintArg(v, 'v');
  }
}

}  // namespace base
