#include "json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json.hpp>

#include "base/error.h"
#include "base/utf8.h"
#include "json/encode_to.h"
#include "json/exact_parser.h"
#include "json/sorted_write.h"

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

// The escape of each ASCII byte that needs one (class 1), padded to eight
// bytes so that it is stored in one move.
struct Escape {
  char text[7];
  uint8_t len;
};
static_assert(sizeof(Escape) == 8);
constexpr std::array<Escape, 128> MakeEscapes() {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape e{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf], 0}, 6};
    const char* shortForm = nullptr;
    switch (c) {
      case '"':
        shortForm = "\\\"";
        break;
      case '\\':
        shortForm = "\\\\";
        break;
      case '\b':
        shortForm = "\\b";
        break;
      case '\f':
        shortForm = "\\f";
        break;
      case '\n':
        shortForm = "\\n";
        break;
      case '\r':
        shortForm = "\\r";
        break;
      case '\t':
        shortForm = "\\t";
        break;
      default:
        break;
    }
    if (shortForm != nullptr) e = Escape{{shortForm[0], shortForm[1], 0, 0, 0, 0, 0}, 2};
    t[c] = e;
  }
  return t;
}
constexpr std::array<Escape, 128> kEscapes = MakeEscapes();
constexpr std::array<uint8_t, 256> kRawClass = MakeByteClass(false);

// A buffer in front of the output string. The writer keeps its position in
// a local pointer (stores through a char pointer could alias a member, so
// the compiler would reload a member position after every byte) and asks
// for room before each piece: Room(p, n) returns where n bytes can be
// written, flushing the buffer into the string when they do not fit.
class Sink {
 public:
  static constexpr size_t kCap = 16384;

  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* Begin() { return buf_; }
  char* Room(char* p, size_t n) {
    if (static_cast<size_t>(buf_ + kCap - p) < n) [[unlikely]]
      return Flush(p);
    return p;
  }
  // Moves what stands before p into the string; returns the empty buffer.
  char* Flush(char* p) {
    out_.append(buf_, static_cast<size_t>(p - buf_));
    return buf_;
  }
  // Appends any number of bytes.
  char* Put(char* p, const char* s, size_t n) {
    if (n > kCap / 2) [[unlikely]] {
      out_.append(buf_, static_cast<size_t>(p - buf_));
      out_.append(s, n);
      return buf_;
    }
    p = Room(p, n);
    std::memcpy(p, s, n);
    return p + n;
  }

 private:
  std::string& out_;
  char buf_[kCap];
};

template <size_t N>
inline char* PutLiteral(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

// The bytes of w (eight of the text, the first in the lowest byte) that
// need care, each marked by its high bit: a control character, '"', '\\',
// a byte >= 0x80, in HTML mode also '<', '>', '&'. A borrow may mark a byte
// after a marked one, never one before it, so the lowest mark is exact.
template <bool Html>
inline uint64_t CareMarks(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t care = ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh) | zeroBytes(w ^ (kOnes * '\\'));
  if constexpr (Html) {
    // '"' (0x22) and '&' (0x26) differ in one bit, as '<' (0x3c) and '>'
    // (0x3e) do: setting it tests each pair at once.
    care |= zeroBytes((w | (kOnes * 0x04)) ^ (kOnes * '&')) |
            zeroBytes((w | (kOnes * 0x02)) ^ (kOnes * '>'));
  } else {
    care |= zeroBytes(w ^ (kOnes * '"'));
  }
  return care;
}

#if defined(__SSE2__)
// The same marks for sixteen bytes, one bit per byte, the first lowest.
template <bool Html>
inline uint32_t CareMarks16(__m128i v) {
  // Signed, bytes >= 0x80 are below 0x20 too.
  __m128i care = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (Html) {
    care = _mm_or_si128(care,
                        _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
    care = _mm_or_si128(care,
                        _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  } else {
    care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  }
  return static_cast<uint32_t>(_mm_movemask_epi8(care));
}
#endif

static_assert(std::endian::native == std::endian::little,
              "the text is read in words whose first byte is the lowest");

// Input bytes written per request for room: each takes at most 6 output
// bytes (\u00XX); a step reads up to 15 bytes past the chunk and stores
// up to 16 bytes ahead of what it keeps.
constexpr size_t kStringChunk = 2048;
constexpr size_t kStringSlack = 6 * 8 + 16;
static_assert(6 * kStringChunk + kStringSlack <= Sink::kCap);

// The n < 8 bytes at d as a word, the first in the lowest byte, zeros above.
inline uint64_t ShortWord(const char* d, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    return lo | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, d, 2);
    std::memcpy(&hi, d + n - 2, 2);
    return lo | (uint64_t{hi} << (8 * (n - 2)));
  }
  return n == 1 ? static_cast<unsigned char>(d[0]) : 0;
}

// Writes the text quoted. Eight bytes at a time are stored as they are;
// the output position then moves up to the first byte that needs care, and
// only that byte takes the careful path.
template <bool Html>
char* WriteString(Sink& sink, char* p, std::string_view s) {
  const uint8_t* cls_of = Html ? kHtmlClass.data() : kRawClass.data();
  const char* d = s.data();
  const size_t n = s.size();
  p = sink.Room(p, 6 * std::min(n, kStringChunk) + kStringSlack);
  *p++ = '"';
  // A text shorter than a word, read whole by overlapping loads.
  uint64_t small = 0;
  if (n < 8) small = ShortWord(d, n);
  size_t i = 0;
  size_t stop = std::min(n, kStringChunk);
  for (;;) {
    while (i < stop) {
      size_t plain;
#if defined(__SSE2__)
      // Sixteen bytes at a time while the text has them (a step may run
      // past the chunk by up to 15 plain bytes, within the slack).
      if (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        const uint32_t marks = CareMarks16<Html>(v);
        if (marks == 0) {
          p += 16;
          i += 16;
          continue;
        }
        plain = static_cast<size_t>(std::countr_zero(marks));
      } else
#endif
      {
        uint64_t w;
        size_t take = 8;
        uint64_t marks;
        if (n - i >= 8) {
          std::memcpy(&w, d + i, 8);
          marks = CareMarks<Html>(w);
        } else {
          // The rest from the last word of the text; the zero bytes above
          // it would read as control characters: their marks go.
          take = n - i;
          if (n >= 8) {
            std::memcpy(&w, d + n - 8, 8);
            w >>= 8 * (8 - take);
          } else {
            w = small >> (8 * i);
          }
          marks = CareMarks<Html>(w) & ((uint64_t{1} << (8 * take)) - 1);
        }
        std::memcpy(p, &w, 8);
        if (marks == 0) {
          p += take;
          i += take;
          continue;
        }
        plain = static_cast<size_t>(std::countr_zero(marks)) / 8;
      }
      p += plain;
      i += plain;
      const auto u = static_cast<unsigned char>(d[i]);
      if (cls_of[u] == 3) {
        const base::Rune c = base::DecodeRune(s, i);
        if (c.r == base::kRuneError && c.width == 1) {
          p = PutLiteral(p, "\\ufffd");
        } else if (c.r == 0x2028 || c.r == 0x2029) {
          p = PutLiteral(p, c.r == 0x2028 ? "\\u2028" : "\\u2029");
        } else {
          std::memcpy(p, d + i, c.width);
          p += c.width;
        }
        i += c.width;
        continue;
      }
      // An escape from the table: eight bytes stored, its length kept.
      std::memcpy(p, &kEscapes[u], 8);
      p += kEscapes[u].len;
      ++i;
    }
    if (i >= n) break;
    stop = std::min(n, i + kStringChunk);
    p = sink.Room(p, 6 * (stop - i) + kStringSlack);
  }
  p = sink.Room(p, 1);
  *p++ = '"';
  return p;
}

const char* NonFiniteText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Go's float64 form: the shortest digits that read back as the same value,
// in plain notation, or in exponent notation below 1e-6 and from 1e21 on.
// Needs 32 bytes of room at p.
char* WriteDouble(char* p, double d) {
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      std::memcpy(p, s.data(), n - 2);
      p += n - 2;
      *p++ = s[n - 1];
    } else {
      std::memcpy(p, s.data(), n);
      p += n;
    }
    return p;
  }
  // Split "-d.ddde+XX" into sign, digits and exponent, then lay it out
  // plainly: below 1e21 that takes at most 21 digits before the point, and
  // from 1e-6 at most 5 zeros and 17 digits after it.
  size_t pos = 0;
  if (s[0] == '-') {
    *p++ = '-';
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
    *p++ = '0';
    return p;
  }
  if (exp >= 0) {
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nd <= intDigits) {
      std::memcpy(p, digits, nd);
      std::memset(p + nd, '0', intDigits - nd);
      p += intDigits;
    } else {
      std::memcpy(p, digits, intDigits);
      p += intDigits;
      *p++ = '.';
      std::memcpy(p, digits + intDigits, nd - intDigits);
      p += nd - intDigits;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(-exp - 1));
    p += -exp - 1;
    std::memcpy(p, digits, nd);
    p += nd;
  }
  return p;
}

// The containers being written: the first levels in place, deeper ones
// on the heap.
template <class T>
class OpenStack {
 public:
  OpenStack() = default;
  OpenStack(const OpenStack&) = delete;
  OpenStack& operator=(const OpenStack&) = delete;

  bool Empty() const { return n_ == 0; }
  size_t Size() const { return n_; }
  T& Top() { return at_[n_ - 1]; }
  void Pop() { --n_; }
  void Push(const T& t) {
    if (n_ == cap_) [[unlikely]]
      Grow();
    at_[n_++] = t;
  }

 private:
  void Grow() {
    auto more = std::make_unique<T[]>(cap_ * 2);
    std::copy(at_, at_ + n_, more.get());
    heap_ = std::move(more);
    at_ = heap_.get();
    cap_ *= 2;
  }

  T inPlace_[32];
  std::unique_ptr<T[]> heap_;
  T* at_ = inPlace_;
  size_t n_ = 0;
  size_t cap_ = 32;
};

// Writes a document without recursion: the nesting depth of a document is
// bounded only by memory, never by the calling thread's stack. In debug mode
// (DebugText) non-finite numbers are written as NaN, +Inf and -Inf.
// Returns the position after the document; the caller flushes.
template <bool Html, bool Pretty>
char* WriteDocument(Sink& sink, char* p, const boost::json::value& root, const WriteOptions& o,
                    bool debug, bool sortKeys) {
  // An array or object being written, and how far.
  struct Open {
    const boost::json::value* at;
    const boost::json::value* end;
    const boost::json::key_value_pair* kvAt;
    const boost::json::key_value_pair* kvEnd;
    // With SortKeys: the object's members in key order, as positions in
    // `sorted` (whose tail belongs to the innermost open objects).
    size_t sortedBase;
    size_t sortedAt;
    bool object;
    bool first;
  };
  OpenStack<Open> open;
  std::vector<const boost::json::key_value_pair*> sorted;
  auto newline = [&](size_t depth) {
    p = sink.Room(p, 1);
    *p++ = '\n';
    p = sink.Put(p, o.Prefix.data(), o.Prefix.size());
    for (size_t k = 0; k < depth; ++k) p = sink.Put(p, o.Indent.data(), o.Indent.size());
  };
  const boost::json::value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case boost::json::kind::null:
        p = PutLiteral(sink.Room(p, 4), "null");
        break;
      case boost::json::kind::bool_:
        p = sink.Room(p, 5);
        p = v->get_bool() ? PutLiteral(p, "true") : PutLiteral(p, "false");
        break;
      case boost::json::kind::int64:
        p = sink.Room(p, 24);
        p = std::to_chars(p, p + 24, v->get_int64()).ptr;
        break;
      case boost::json::kind::uint64:
        p = sink.Room(p, 24);
        p = std::to_chars(p, p + 24, v->get_uint64()).ptr;
        break;
      case boost::json::kind::double_: {
        const double d = v->get_double();
        p = sink.Room(p, 32);
        if (!std::isfinite(d)) [[unlikely]] {
          if (!debug)
            throw base::Error(std::string("json: unsupported value: ") + NonFiniteText(d));
          const char* t = NonFiniteText(d);
          p = sink.Put(p, t, std::strlen(t));
          break;
        }
        p = WriteDouble(p, d);
        break;
      }
      case boost::json::kind::string:
        p = WriteString<Html>(sink, p, v->get_string());
        break;
      case boost::json::kind::array: {
        const boost::json::array& a = v->get_array();
        p = sink.Room(p, 2);
        if (a.empty()) {
          p = PutLiteral(p, "[]");
          break;
        }
        *p++ = '[';
        open.Push(Open{a.begin(), a.end(), nullptr, nullptr, 0, 0, false, true});
        break;
      }
      case boost::json::kind::object: {
        const boost::json::object& obj = v->get_object();
        p = sink.Room(p, 2);
        if (obj.empty()) {
          p = PutLiteral(p, "{}");
          break;
        }
        *p++ = '{';
        const size_t at = sorted.size();
        if (sortKeys) {
          // Room for the members of a few nested objects at once: growing
          // from nothing would allocate again for each of them.
          if (sorted.capacity() == 0) sorted.reserve(std::max<size_t>(32, obj.size()));
          for (const auto& kv : obj) sorted.push_back(&kv);
          std::sort(sorted.begin() + static_cast<ptrdiff_t>(at), sorted.end(),
                    [](const auto* a, const auto* b) {
                      return std::string_view(a->key()) < std::string_view(b->key());
                    });
        }
        open.Push(Open{nullptr, nullptr, obj.begin(), obj.end(), at, at, true, true});
        break;
      }
    }
    // Closes what is complete and moves on to the next element.
    for (;;) {
      if (open.Empty()) return p;
      Open& top = open.Top();
      const bool more = top.object ? top.kvAt != top.kvEnd : top.at != top.end;
      if (!more) {
        if constexpr (Pretty) newline(open.Size() - 1);
        p = sink.Room(p, 1);
        *p++ = top.object ? '}' : ']';
        if (top.object && sortKeys) sorted.resize(top.sortedBase);
        open.Pop();
        continue;
      }
      if (!top.first) {
        p = sink.Room(p, 1);
        *p++ = ',';
      }
      top.first = false;
      if constexpr (Pretty) newline(open.Size());
      if (!top.object) {
        v = top.at++;
        break;
      }
      const boost::json::key_value_pair& kv = sortKeys ? *sorted[top.sortedAt++] : *top.kvAt;
      ++top.kvAt;
      p = WriteString<Html>(sink, p, kv.key());
      p = sink.Room(p, 2);
      *p++ = ':';
      if constexpr (Pretty) *p++ = ' ';
      v = &kv.value();
      break;
    }
  }
}

void WriteAll(std::string& out, const boost::json::value& v, const WriteOptions& o, bool debug,
              bool sortKeys = false) {
  Sink sink(out);
  const bool pretty = !o.Indent.empty() || !o.Prefix.empty();
  char* p = sink.Begin();
  if (pretty) {
    p = o.EscapeHtml ? WriteDocument<true, true>(sink, p, v, o, debug, sortKeys)
                     : WriteDocument<false, true>(sink, p, v, o, debug, sortKeys);
  } else {
    p = o.EscapeHtml ? WriteDocument<true, false>(sink, p, v, o, debug, sortKeys)
                     : WriteDocument<false, false>(sink, p, v, o, debug, sortKeys);
  }
  sink.Flush(p);
}

// Whether the writer, compact and in the mode, writes the parse of the
// text as the text itself: objects with keys in ascending byte order and
// no key twice, strings without escapes and of valid UTF-8 that needs none
// (neither U+2028 nor U+2029, in HTML mode no '<', '>', '&'), integers of
// at most 18 digits without a sign on zero, no white space.
template <bool Html>
bool WritesBackUnchanged(std::string_view t) {
  struct Level {
    bool object;
    std::string_view lastKey;
  };
  OpenStack<Level> open;
  const size_t n = t.size();
  size_t i = 0;
  // The string at i (its quote), without quotes; false when it needs care.
  auto string = [&](std::string_view& s) {
    const size_t from = ++i;
    while (i < n) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        s = t.substr(from, i - from);
        ++i;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (Html && (c == '<' || c == '>' || c == '&')) return false;
      if (c < 0x80) {
        ++i;
        continue;
      }
      const base::Rune r = base::DecodeRune(t, i);
      if ((r.r == base::kRuneError && r.width == 1) || r.r == 0x2028 || r.r == 0x2029) return false;
      i += r.width;
    }
    return false;
  };
  auto literal = [&](std::string_view word) {
    if (t.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  for (;;) {
    // A value at i.
    if (i >= n) return false;
    const char c = t[i];
    if (c == '"') {
      std::string_view s;
      if (!string(s)) return false;
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      if (i + 1 < n && t[i + 1] == close) {
        i += 2;
      } else {
        ++i;
        open.Push(Level{c == '{', {}});
        if (c == '{') {
          std::string_view key;
          if (i >= n || t[i] != '"' || !string(key) || i >= n || t[i] != ':') return false;
          open.Top().lastKey = key;
          ++i;
        }
        continue;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t from = i;
      if (c == '-') ++i;
      const size_t digits = i;
      while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
      const size_t count = i - digits;
      if (count == 0 || count > 18) return false;
      if (t[digits] == '0' && (count > 1 || digits > from)) return false;
      if (i < n && (t[i] == '.' || t[i] == 'e' || t[i] == 'E')) return false;
    } else if (!literal("true") && !literal("false") && !literal("null")) {
      return false;
    }
    // What follows the value: the end, or the next member or element, or
    // the close of its container.
    for (;;) {
      if (open.Empty()) return i == n;
      if (i >= n) return false;
      Level& top = open.Top();
      if (t[i] == (top.object ? '}' : ']')) {
        ++i;
        open.Pop();
        continue;
      }
      if (t[i] != ',') return false;
      ++i;
      if (top.object) {
        std::string_view key;
        if (i >= n || t[i] != '"' || !string(key) || !(top.lastKey < key)) return false;
        if (i >= n || t[i] != ':') return false;
        top.lastKey = key;
        ++i;
      }
      break;
    }
  }
}

bool Compact(const WriteOptions& o) { return o.Indent.empty() && o.Prefix.empty(); }

template <bool Html>
char* WriteText(Sink& sink, char* p, std::string_view text, const WriteOptions& o) {
  if (WritesBackUnchanged<Html>(text)) return sink.Put(p, text.data(), text.size());
  const boost::json::value v = ParseWith(text, false);
  return WriteDocument<Html, false>(sink, p, v, o, false, true);
}

// The members in key order, equal keys in member order. Most member lists
// are short: they are sorted in place by insertion, without allocating.
class MemberOrder {
 public:
  explicit MemberOrder(const MemberList& m) {
    const auto& items = m.Items();
    n_ = items.size();
    if (n_ > kInPlace) {
      heap_.resize(n_);
      at_ = heap_.data();
    }
    for (size_t i = 0; i < n_; ++i) at_[i] = &items[i];
    auto less = [](const MemberList::Member* a, const MemberList::Member* b) {
      return a->key < b->key;
    };
    if (n_ > kInPlace) {
      std::stable_sort(at_, at_ + n_, less);
      return;
    }
    for (size_t i = 1; i < n_; ++i) {
      const MemberList::Member* x = at_[i];
      size_t j = i;
      for (; j > 0 && less(x, at_[j - 1]); --j) at_[j] = at_[j - 1];
      at_[j] = x;
    }
  }
  MemberOrder(const MemberOrder&) = delete;
  MemberOrder& operator=(const MemberOrder&) = delete;

  size_t size() const { return n_; }
  const MemberList::Member* operator[](size_t i) const { return at_[i]; }

 private:
  static constexpr size_t kInPlace = 48;
  const MemberList::Member* inPlace_[kInPlace];
  std::vector<const MemberList::Member*> heap_;
  const MemberList::Member** at_ = inPlace_;
  size_t n_ = 0;
};

template <bool Html>
char* WriteMembers(Sink& sink, char* p, const MemberList& m, const WriteOptions& o) {
  const MemberOrder order(m);
  p = sink.Room(p, 1);
  *p++ = '{';
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    // Of equal keys the last member.
    if (k + 1 < order.size() && order[k + 1]->key == order[k]->key) continue;
    const MemberList::Member& item = *order[k];
    if (!first) {
      p = sink.Room(p, 1);
      *p++ = ',';
    }
    first = false;
    p = WriteString<Html>(sink, p, item.key);
    p = sink.Room(p, 1);
    *p++ = ':';
    if (item.value != nullptr) {
      p = WriteDocument<Html, false>(sink, p, *item.value, o, false, true);
    } else if (item.list != nullptr) {
      p = WriteMembers<Html>(sink, p, *item.list, o);
    } else {
      p = WriteText<Html>(sink, p, item.text, o);
    }
  }
  p = sink.Room(p, 1);
  *p++ = '}';
  return p;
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

namespace {

// Runs write, which appends to out; when it throws, out is cut back to
// what it held before.
template <class Write>
void AppendWholeOrNothing(std::string& out, Write&& write) {
  const size_t mark = out.size();
  try {
    write();
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

// Appends compact output through one sink: write(html, sink, p) with html
// a std::bool_constant of the HTML escapes, returning the end it wrote to.
template <class Write>
void WriteCompact(std::string& out, bool escapeHtml, Write&& write) {
  AppendWholeOrNothing(out, [&] {
    Sink sink(out);
    char* p = sink.Begin();
    p = escapeHtml ? write(std::true_type{}, sink, p) : write(std::false_type{}, sink, p);
    sink.Flush(p);
  });
}

}  // namespace

std::string Write(const boost::json::value& v, const WriteOptions& options) {
  std::string out;
  WriteTo(out, v, options);
  return out;
}

void WriteTo(std::string& out, const boost::json::value& v, const WriteOptions& options) {
  AppendWholeOrNothing(out, [&] { WriteAll(out, v, options, false); });
}

void WriteStringTo(std::string& out, std::string_view text, bool escapeHtml) {
  WriteCompact(out, escapeHtml, [&](auto html, Sink& sink, char* p) {
    return WriteString<decltype(html)::value>(sink, p, text);
  });
}

void WriteSortedTo(std::string& out, const boost::json::value& v, const WriteOptions& options) {
  AppendWholeOrNothing(out, [&] { WriteAll(out, v, options, false, true); });
}

void WriteTextSortedTo(std::string& out, std::string_view text, const WriteOptions& options) {
  if (!Compact(options)) {
    WriteSortedTo(out, ParseStrict(text), options);
    return;
  }
  WriteCompact(out, options.EscapeHtml, [&](auto html, Sink& sink, char* p) {
    return WriteText<decltype(html)::value>(sink, p, text, options);
  });
}

boost::json::object ToObject(const MemberList& m) {
  boost::json::object o;
  o.reserve(m.Items().size());
  for (const auto& item : m.Items()) {
    if (item.value != nullptr) {
      o[item.key] = *item.value;
    } else if (item.list != nullptr) {
      o[item.key] = ToObject(*item.list);
    } else {
      o[item.key] = ParseStrict(item.text);
    }
  }
  return o;
}

void WriteSortedTo(std::string& out, const MemberList& m, const WriteOptions& options) {
  if (!Compact(options)) {
    WriteSortedTo(out, boost::json::value(ToObject(m)), options);
    return;
  }
  WriteCompact(out, options.EscapeHtml, [&](auto html, Sink& sink, char* p) {
    return WriteMembers<decltype(html)::value>(sink, p, m, options);
  });
}

std::string DebugText(const boost::json::value& v) {
  static const WriteOptions kRaw{.EscapeHtml = false};
  std::string out;
  WriteAll(out, v, kRaw, true);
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
