/*
 * Checks decoding, encoding and the search for the first invalid byte against tables. The tables
 * mix valid with invalid input. Decoded widths matter as much as values, since only the width
 * tells a U+FFFD in the text from a decoding error.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// E0 80 AF would decode to 2F hex, below the three-byte minimum of 800, and F4 90 80 80 to 110000,
// just past the last rune. The octal escape in the last case is needed because a hex escape would
// take the following a as another digit.
TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    const char* name;
    std::string in;
    char32_t r;
    std::size_t width;
  } cases[] = {
      {"ascii", "a", 'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"largest rune", "\xF4\x8F\xBF\xBF", kMaxRune, 4},
      {"encoded U+FFFD", "\xEF\xBF\xBD", kRuneError, 3},
      {"lone continuation", "\x80", kRuneError, 1},
      {"overlong two bytes", "\xC0\x80", kRuneError, 1},
      {"overlong three bytes", "\xE0\x80\xAF", kRuneError, 1},
      {"overlong four bytes", "\xF0\x80\x80\xAF", kRuneError, 1},
      {"surrogate", "\xED\xA0\x80", kRuneError, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kRuneError, 1},
      {"lead F5", "\xF5\x80\x80\x80", kRuneError, 1},
      {"truncated", "\xE2\x82", kRuneError, 1},
      {"bad continuation", "\303a", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Rune got = DecodeRune(c.in);
    EXPECT_EQ(got.r, c.r) << c.name;
    EXPECT_EQ(got.width, c.width) << c.name;
  }
}

TEST(DecodeRune, ReadsAtPositionWithoutLookingPastTheText) {
  const std::string s = "a\xE2\x82\xAC";
  // Position 1 is the lead byte E2; the shortened view below keeps only two of its three bytes.
  EXPECT_EQ(DecodeRune(s, 1).r, 0x20AC);
  // The view ends inside the sequence: truncated, not read beyond.
  EXPECT_EQ(DecodeRune(std::string_view(s).substr(0, 3), 1).r, kRuneError);
}

TEST(AppendRune, EncodesAndReplacesInvalidRunes) {
  struct Case {
    char32_t r;
    std::string want;
  } cases[] = {
      {'a', "a"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {kMaxRune, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The leading x shows that text already in out is kept.
    std::string out = "x";
    AppendRune(out, c.r);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

// In the last case the emoji takes four bytes, so the stray byte is reported at offset 4.
TEST(InvalidUTF8Offset, FindsTheFirstBadByte) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", std::string_view::npos},
      {"plain \xE2\x82\xAC and \xEF\xBF\xBD", std::string_view::npos},
      {"ab\xFF", 2},
      {"\xC3(", 0},                 // a lead byte without its follower
      {"x\xE2\x82", 1},             // cut short at the end
      {"\xC0\xAF", 0},              // overlong
      {"ok\xED\xA0\x80", 2},        // a surrogate
      {"\xF0\x9F\x98\x80\x80", 4},  // a stray follower after a valid emoji
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InvalidUTF8Offset(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
