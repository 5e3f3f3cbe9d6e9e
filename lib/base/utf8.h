// base UTF-8: decoding and encoding of single characters (runes).
//
// Decoding follows Go's utf8.DecodeRune: an invalid, truncated or overlong
// sequence, a surrogate or a value beyond U+10FFFF reads as U+FFFD with
// width 1, so that a caller walking a text always moves on by at least one
// byte. Encoding writes U+FFFD for a value that is no valid rune. Pure
// inline functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character and the number of bytes it took.
struct Rune {
  char32_t r;
  std::size_t width;
};

// Whether r is a Unicode scalar value (not a surrogate, at most U+10FFFF).
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// The character at s[pos]; pos must be inside s. An invalid sequence gives
// {kRuneError, 1}; a valid U+FFFD takes its three bytes.
inline Rune DecodeRune(std::string_view s, std::size_t pos = 0) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() - pos < n) return {kRuneError, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || !ValidRune(r)) return {kRuneError, 1};
  return {r, n};
}

// The offset of the first byte of s that starts no valid UTF-8 sequence;
// npos when all of s is valid UTF-8.
inline std::size_t InvalidUTF8Offset(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Rune r = DecodeRune(s, pos);
    if (r.r == kRuneError && r.width == 1) return pos;
    pos += r.width;
  }
  return std::string_view::npos;
}

// Appends the UTF-8 form of r (of U+FFFD when r is no valid rune).
inline void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace base
