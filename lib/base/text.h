// corekit text helpers: padding, case folding, ASCII case and chunking of
// texts.
//
// Texts are UTF-8 byte strings. Where a helper walks characters, an invalid
// byte counts as one character (U+FFFD). All functions are pure and safe to
// call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Pads the text with blanks at the end, or cuts it, to n characters (code
// points); n <= 0 returns the text unchanged.
std::string PadStr(std::string_view text, int n);

// Unicode full case folding, for comparing texts without regard to case.
std::string FoldStr(std::string_view text);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space; false for an invalid rune.
bool IsPrint(char32_t r);

// The text with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view text);
// Appends the text with the characters that HTML and XML give a meaning
// written as references (" ' & < >; a NUL byte becomes U+FFFD).
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string HtmlEscape(std::string_view text);
// The address as %p prints it ("0x55d0c3a1b2c0"), for log lines.
std::string PointerText(const void* p);
// Whether the texts are equal when ASCII letters are compared without
// regard to case (header names, tokens, keywords).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Cuts the text into chunks of at most `limit` bytes without splitting a
// character (sizes counted on the input). The empty text gives no chunk; a
// text of at most `limit` bytes is its own only chunk; invalid bytes are
// written as U+FFFD. A character longer than the limit gets a chunk of its
// own (no chunk is ever empty).
std::vector<std::string> StringByteChunks(std::string_view text, std::size_t limit);

}  // namespace base
