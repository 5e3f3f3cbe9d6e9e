/*
 * Pads, folds and splits UTF-8 text. Padding and splitting walk the text with DecodeRune, which
 * advances by at least one byte even over malformed input, so that both loops end and cut between
 * characters. Folding instead goes through ICU's UTF-16 string and back.
 */
#include "corekit/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corekit {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One decoded character: its code point (U+FFFD for an invalid byte) and the
// number of input bytes it took (1 for an invalid byte).
struct Rune {
  char32_t codePoint;
  std::size_t width;
};

Rune DecodeRune(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned char c0 = s[pos];
  if (c0 < 0x80) return {c0, 1};
  std::size_t width;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    width = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    width = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    width = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // Checked before the loop so that a sequence cut off at the end is not read past the text.
  if (pos + width > n) return {kReplacement, 1};
  for (std::size_t i = 1; i < width; ++i) {
    if (!IsContinuation(s[pos + i])) return {kReplacement, 1};
    cp = (cp << 6) | (s[pos + i] & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 AF would give 2F hex, below 800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, width};
}

void AppendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// n counts code points, not bytes or columns: é padded to 3 gets two spaces, and a longer text is
// cut after n. Zero or a negative n leaves the text whole.
std::string PadStr(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  std::size_t pos = 0;
  int count = 0;
  while (pos < text.size() && count < n) {
    pos += DecodeRune(text, pos).width;
    ++count;
  }
  std::string out(text.substr(0, pos));
  if (count < n) out.append(static_cast<std::size_t>(n - count), ' ');
  return out;
}

// Full case folding can change the length: ß becomes ss.
std::string FoldStr(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> StringByteChunks(std::string_view text, std::size_t limit) {
  std::vector<std::string> chunks;
  if (text.empty()) return chunks;
  if (text.size() <= limit) {
    chunks.emplace_back(text);
    return chunks;
  }
  std::string current;
  std::size_t chunkStart = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Rune r = DecodeRune(text, pos);
    // With limit 4, a€€ is cut at pos 4, since 4 + 3 - 0 > 4, and gives a€ and €. The test for an
    // empty current lets a character wider than the limit stand alone instead of pushing an empty
    // chunk before it.
    if (pos + r.width - chunkStart > limit && !current.empty()) {
      chunks.push_back(std::move(current));
      current.clear();
      chunkStart = pos;
    }
    // Width 1 marks an invalid byte; a U+FFFD encoded in the text has width 3 and is copied.
    if (r.codePoint == kReplacement && r.width == 1) {
      AppendRune(current, kReplacement);
    } else {
      current.append(text.substr(pos, r.width));
    }
    pos += r.width;
  }
  chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace corekit
