#include "elastic/answer_decode.h"

#include <charconv>
#include <cstring>

#include "elastic/aggregation_result.h"

namespace elastic::detail {

namespace {

// Deeper than any answer the engine writes; bounds the recursion of Skip.
constexpr int kMaxDepth = 512;

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The length of the JSON number at the start of s, 0 when there is none.
size_t NumberLength(const char* s, const char* end) {
  const char* p = s;
  if (p < end && *p == '-') ++p;
  if (p == end || !IsDigit(*p)) return 0;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return 0;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return 0;
    while (p < end && IsDigit(*p)) ++p;
  }
  return size_t(p - s);
}

// Reads the string whose opening quote is at p (checked); with out, its
// unescaped text is appended. Returns the position after the closing quote.
const char* ScanString(const Cursor& c, const char* p, const char* end, std::string* out) {
  ++p;
  for (;;) {
    const char* run = p;
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    if (out) out->append(run, p);
    if (p == end) c.Fail("unterminated string");
    if (*p == '"') return p + 1;
    if (*p != '\\') c.Fail("control character in string");
    if (++p == end) c.Fail("unterminated string");
    char e = *p++;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        auto hex4 = [&](const char* q) -> int {
          if (end - q < 4) return -1;
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = Hex(q[i]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int u = hex4(p);
        if (u < 0) c.Fail("bad \\u escape");
        p += 4;
        uint32_t cp = uint32_t(u);
        if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          int low = hex4(p + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
            p += 6;
          }
        }
        // A lone surrogate cannot be written as UTF-8.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        if (out) AppendUtf8(*out, cp);
        continue;
      }
      default:
        c.Fail("bad escape in string");
    }
    if (out) *out += plain;
  }
}

const char* KindName(char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "a list";
    case '"':
      return "a text";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

}  // namespace

const std::shared_ptr<const std::string>& Cursor::Owner() const {
  static const std::shared_ptr<const std::string> none;
  return owner_ ? *owner_ : none;
}

char Cursor::Peek() {
  while (p_ < end_ && IsSpace(*p_)) ++p_;
  return p_ < end_ ? *p_ : 0;
}

bool Cursor::TakeNull() {
  if (Peek() != 'n') return false;
  SkipLiteral("null");
  return true;
}

void Cursor::Fail(const char* what) const {
  throw SyntaxError(std::string(what) + " at offset " + std::to_string(p_ - begin_));
}

void Cursor::Mismatch(const char* what) {
  throw TypeMismatch(std::string("cannot decode ") + KindName(Peek()) + " as " + what);
}

void Cursor::Enter() {
  if (++depth_ > kMaxDepth) Fail("nesting too deep");
}

void Cursor::SkipLiteral(std::string_view word) {
  if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    Fail("invalid literal");
  }
  p_ += word.size();
}

void Cursor::SkipString() { p_ = ScanString(*this, p_, end_, nullptr); }

void Cursor::SkipNumber() {
  size_t n = NumberLength(p_, end_);
  if (n == 0) Fail("invalid number");
  p_ += n;
}

std::string_view Cursor::Key(std::string& unescaped) {
  const char* start = p_ + 1;
  const char* q = start;
  while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    return {start, size_t(q - start)};
  }
  unescaped.clear();
  p_ = ScanString(*this, p_, end_, &unescaped);
  return unescaped;
}

std::string_view Cursor::Skip() {
  char c = Peek();
  const char* start = p_;
  switch (c) {
    case '{':
      Members("object", [this](std::string_view) { Skip(); });
      break;
    case '[':
      Elements("list", [this] { Skip(); });
      break;
    case '"':
      SkipString();
      break;
    case 't':
      SkipLiteral("true");
      break;
    case 'f':
      SkipLiteral("false");
      break;
    case 'n':
      SkipLiteral("null");
      break;
    case 0:
      Fail("value expected");
    default:
      SkipNumber();
  }
  return Span(start);
}

void Cursor::End() {
  if (Peek() != 0) Fail("text after the value");
}

void Cursor::ReadString(std::string& out) {
  if (Peek() != '"') Mismatch("a text");
  out.clear();
  p_ = ScanString(*this, p_, end_, &out);
}

std::string_view Cursor::ReadNumberText() {
  char c = Peek();
  if (c != '-' && !IsDigit(c)) Mismatch("a number");
  const char* start = p_;
  SkipNumber();
  return Span(start);
}

bool Cursor::ReadBool() {
  char c = Peek();
  if (c == 't') {
    SkipLiteral("true");
    return true;
  }
  if (c == 'f') {
    SkipLiteral("false");
    return false;
  }
  Mismatch("a boolean");
}

bool IsNumber(std::string_view text) {
  return !text.empty() && NumberLength(text.data(), text.data() + text.size()) == text.size();
}

namespace {

template <class I>
void DecodeInteger(Cursor& c, I& v) {
  Cursor::State s = c.Save();
  std::string_view text = c.ReadNumberText();
  I out{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    c.Restore(s);
    c.Mismatch("an integer");
  }
  v = out;
}

bool ToDouble(std::string_view text, double& v) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void DecodeValue(Cursor& c, int64_t& v) { DecodeInteger(c, v); }
void DecodeValue(Cursor& c, int& v) { DecodeInteger(c, v); }

void DecodeValue(Cursor& c, double& v) {
  Cursor::State s = c.Save();
  if (!ToDouble(c.ReadNumberText(), v)) {
    c.Restore(s);
    c.Mismatch("a float");
  }
}

void DecodeValue(Cursor& c, bool& v) { v = c.ReadBool(); }
void DecodeValue(Cursor& c, std::string& v) { c.ReadString(v); }
void DecodeValue(Cursor& c, record::RawJson& v) { v.data.assign(c.Skip()); }

void DecodeValue(Cursor& c, AnyValue& v) {
  switch (c.Peek()) {
    case '"':
      c.ReadString(v.emplace<std::string>());
      break;
    case 't':
    case 'f':
      v = c.ReadBool();
      break;
    case '{':
    case '[':
      v.emplace<record::RawJson>().data.assign(c.Skip());
      break;
    default: {
      double d = 0;
      DecodeValue(c, d);
      v = d;
    }
  }
}

}  // namespace elastic::detail
