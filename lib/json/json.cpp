#include "json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/utf8.h"
#include "json/exact_parser.h"

namespace json {

namespace {

// ---- parsing ----

std::string QuoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xf] + "'";
}

// text is the piece of input that holds position pos; offset is the number
// of bytes before that piece.
[[noreturn]] void ThrowSyntax(const boost::system::error_code& ec, std::string_view text,
                              size_t pos, size_t offset = 0) {
  if (ec == boost::json::error::incomplete || pos >= text.size()) {
    throw base::Error("unexpected end of JSON input");
  }
  if (ec == boost::json::error::extra_data) {
    throw base::Error("invalid character " + QuoteChar(text[pos]) + " after top-level value");
  }
  throw base::Error("invalid character " + QuoteChar(text[pos]) + " at offset " +
                    std::to_string(offset + pos) + " (" + ec.message() + ")");
}

[[noreturn]] void ThrowOverBudget() {
  throw base::Error("json: the document needs more memory than its text allows");
}

boost::json::parse_options Options(bool lenient) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;  // Go's limit; the default of 32 refuses ordinary documents
  opts.allow_comments = lenient;
  opts.allow_trailing_commas = lenient;
  return opts;
}

boost::json::value ParseWith(std::string_view text, bool lenient) {
  detail::ExactParser p(Options(lenient));
  boost::system::error_code ec;
  size_t n = p.WriteSome(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (p.OverBudget()) ThrowOverBudget();
  if (ec) ThrowSyntax(ec, text, n);
  return p.Release();
}

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// What a byte of a string needs: 0 copied as is, 1 escaped, 3 the lead of a
// multi-byte sequence (or an invalid byte). "<", ">" and "&" are escaped
// only in HTML mode.
constexpr std::array<uint8_t, 256> MakeByteClass(bool html) {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (html) {
    t['<'] = 1;
    t['>'] = 1;
    t['&'] = 1;
  }
  for (int i = 0x80; i < 0x100; ++i) t[i] = 3;
  return t;
}
constexpr std::array<uint8_t, 256> kHtmlClass = MakeByteClass(true);
constexpr std::array<uint8_t, 256> kRawClass = MakeByteClass(false);

// A small buffer in front of the output string: appending to std::string
// piece by piece costs more than the JSON itself.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { Flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void push_back(char c) {
    if (n_ == kCap) Flush();
    buf_[n_++] = c;
  }
  void append(const char* p, size_t len) {
    if (len > kCap - n_) {
      Flush();
      if (len >= kCap) {
        out_.append(p, len);
        return;
      }
    }
    std::memcpy(buf_ + n_, p, len);
    n_ += len;
  }
  template <size_t N>
  void append(const char (&literal)[N]) {
    append(literal, N - 1);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(size_t count, char c) {
    while (count-- > 0) push_back(c);
  }
  void Flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  static constexpr size_t kCap = 4096;
  std::string& out_;
  size_t n_ = 0;
  char buf_[kCap];
};

// Whether any of the eight bytes in w needs the careful path: a control
// character, '"', '\\', a byte >= 0x80, or in HTML mode '<', '>', '&'.
inline bool WordNeedsCare(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t care = ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh) | hasZero(w ^ (kOnes * '"')) |
                  hasZero(w ^ (kOnes * '\\'));
  if (html) {
    care |= hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'));
  }
  return care != 0;
}

void WriteString(Sink& out, std::string_view s, bool html) {
  out.push_back('"');
  const uint8_t* cls_of = html ? kHtmlClass.data() : kRawClass.data();
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!WordNeedsCare(w, html)) {
        i += 8;
        continue;
      }
    }
    uint8_t cls = cls_of[static_cast<unsigned char>(s[i])];
    if (cls == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (cls == 3) {
      const base::Rune c = base::DecodeRune(s, i);
      if (c.r == base::kRuneError && c.width == 1) {
        out.append("\\ufffd");
      } else if (c.r == 0x2028 || c.r == 0x2029) {
        out.append(c.r == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.data() + i, c.width);
      }
      i += c.width;
      start = i;
      continue;
    }
    char c = s[i];
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        auto u = static_cast<unsigned char>(c);
        char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xf]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

const char* NonFiniteText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Go's float64 form: the shortest digits that read back as the same value,
// in plain notation, or in exponent notation below 1e-6 and from 1e21 on.
void WriteDouble(Sink& out, double d) {
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.data(), n - 2);
      out.push_back(s[n - 1]);
    } else {
      out.append(s);
    }
    return;
  }
  // Split "-d.ddde+XX" into sign, digits and exponent, then lay it out plainly.
  size_t pos = 0;
  if (s[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e = s.find('e');
  char digits[24];
  size_t nd = 0;
  for (size_t k = pos; k < e; ++k) {
    if (s[k] != '.') digits[nd++] = s[k];
  }
  int exp = 0;
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
  if (s[e + 1] == '-') exp = -exp;
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  if (exp >= 0) {
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nd <= intDigits) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

template <class Int>
void WriteInt(Sink& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Writes a document without recursion: the nesting depth of a document is
// bounded only by memory, never by the calling thread's stack. In debug mode
// (DebugText) non-finite numbers are written as NaN, +Inf and -Inf.
class Writer {
 public:
  Writer(Sink& out, const WriteOptions& o, bool debug = false)
      : out_(out), o_(o), pretty_(!o.Indent.empty() || !o.Prefix.empty()), debug_(debug) {}

  void Value(const boost::json::value& root) {
    std::vector<Open> open;
    const boost::json::value* v = &root;
    for (;;) {
      if (v != nullptr) {
        Open next = Begin(*v);
        if (next.array != nullptr || next.object != nullptr) open.push_back(next);
      }
      if (open.empty()) return;
      v = Step(open.back(), static_cast<int>(open.size()));
      if (v == nullptr) open.pop_back();
    }
  }

 private:
  // An array or object being written, and how far.
  struct Open {
    const boost::json::array* array = nullptr;
    const boost::json::object* object = nullptr;
    size_t next = 0;
  };

  // Writes a scalar or an empty container whole, or the opening bracket of
  // a container whose elements follow.
  Open Begin(const boost::json::value& v) {
    Open o;
    switch (v.kind()) {
      case boost::json::kind::null:
        out_.append("null");
        break;
      case boost::json::kind::bool_:
        out_.append(v.get_bool() ? "true" : "false");
        break;
      case boost::json::kind::int64:
        WriteInt(out_, v.get_int64());
        break;
      case boost::json::kind::uint64:
        WriteInt(out_, v.get_uint64());
        break;
      case boost::json::kind::double_: {
        double d = v.get_double();
        if (!std::isfinite(d)) {
          if (debug_) {
            out_.append(NonFiniteText(d));
            break;
          }
          throw base::Error(std::string("json: unsupported value: ") + NonFiniteText(d));
        }
        WriteDouble(out_, d);
        break;
      }
      case boost::json::kind::string:
        WriteString(out_, v.get_string(), o_.EscapeHtml);
        break;
      case boost::json::kind::array:
        if (v.get_array().empty()) {
          out_.append("[]");
          break;
        }
        out_.push_back('[');
        o.array = &v.get_array();
        break;
      case boost::json::kind::object:
        if (v.get_object().empty()) {
          out_.append("{}");
          break;
        }
        out_.push_back('{');
        o.object = &v.get_object();
        break;
    }
    return o;
  }

  // Writes what comes before the next element of o (at depth) and returns
  // that element, or closes o and returns null.
  const boost::json::value* Step(Open& o, int depth) {
    size_t size = o.array != nullptr ? o.array->size() : o.object->size();
    if (o.next == size) {
      if (size > 0) Newline(depth - 1);
      out_.push_back(o.array != nullptr ? ']' : '}');
      return nullptr;
    }
    if (o.next > 0) out_.push_back(',');
    Newline(depth);
    if (o.array != nullptr) return &(*o.array)[o.next++];
    const auto& kv = *(o.object->begin() + o.next++);
    WriteString(out_, kv.key(), o_.EscapeHtml);
    out_.append(pretty_ ? ": " : ":");
    return &kv.value();
  }

  void Newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(o_.Prefix);
    for (int i = 0; i < depth; ++i) out_.append(o_.Indent);
  }

  Sink& out_;
  const WriteOptions& o_;
  bool pretty_;
  bool debug_;
};

void Debug(Sink& out, const boost::json::value& v) {
  static const WriteOptions kRaw{.EscapeHtml = false};
  Writer(out, kRaw, true).Value(v);
}

}  // namespace

boost::json::value ParseStrict(std::string_view text) { return ParseWith(text, false); }

boost::json::value ParseLenient(std::string_view text) { return ParseWith(text, true); }

boost::json::value ParseStream(std::istream& in) {
  detail::ExactParser p(Options(false));
  boost::system::error_code ec;
  char buf[8192];
  size_t offset = 0;
  // Reading the buffer directly lets its failures (a gzip error, say) reach
  // the caller as they are instead of as a stream state bit.
  auto* sb = in.rdbuf();
  for (;;) {
    auto got = sb == nullptr ? 0 : static_cast<size_t>(sb->sgetn(buf, sizeof buf));
    if (got == 0) {
      p.WriteSome(false, nullptr, 0, ec);
      if (ec) throw base::Error(offset == 0 ? "EOF" : "unexpected EOF");
      break;
    }
    size_t n = p.WriteSome(true, buf, got, ec);
    if (p.OverBudget()) ThrowOverBudget();
    if (ec) ThrowSyntax(ec, std::string_view(buf, got), n, offset);
    offset += got;
    if (p.Done()) break;
  }
  return p.Release();
}

std::string Write(const boost::json::value& v, const WriteOptions& options) {
  std::string out;
  WriteTo(out, v, options);
  return out;
}

void WriteTo(std::string& out, const boost::json::value& v, const WriteOptions& options) {
  size_t mark = out.size();
  try {
    Sink sink(out);
    Writer(sink, options).Value(v);
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

std::string DebugText(const boost::json::value& v) {
  std::string out;
  {
    Sink sink(out);
    Debug(sink, v);
  }
  return out;
}

void SortKeys(boost::json::value& v) {
  // With a stack of its own: the document may come from a client and nest
  // as deep as the parser allows.
  std::vector<boost::json::value*> todo{&v};
  std::vector<boost::json::key_value_pair*> items;
  while (!todo.empty()) {
    boost::json::value* at = todo.back();
    todo.pop_back();
    if (auto* a = at->if_array()) {
      for (auto& e : *a) {
        if (e.is_structured()) todo.push_back(&e);
      }
      continue;
    }
    auto* o = at->if_object();
    if (o == nullptr) continue;
    items.clear();
    items.reserve(o->size());
    for (auto& kv : *o) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    boost::json::object sorted(o->storage());
    sorted.reserve(items.size());
    for (auto* kv : items) sorted.emplace(kv->key(), std::move(kv->value()));
    *o = std::move(sorted);
    for (auto& kv : *o) {
      if (kv.value().is_structured()) todo.push_back(&kv.value());
    }
  }
}

boost::json::object SortedObject(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  boost::json::object out(o.storage());
  out.reserve(items.size());
  for (auto* kv : items) out.emplace(kv->key(), kv->value());
  return out;
}

}  // namespace json
