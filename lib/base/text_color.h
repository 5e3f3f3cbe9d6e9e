// base text colours: ANSI terminal colours for console output, and the
// process-wide formatter the command-line tools paint with. Colours are on
// unless start-up replaces the formatter (for example by a colourless one
// when output goes to a log file).
#pragma once

#include <string>
#include <string_view>

namespace base {

namespace ansi {
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kBlue = "\x1b[34m";
inline constexpr std::string_view kMagenta = "\x1b[35m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kWhite = "\x1b[37m";
inline constexpr std::string_view kReset = "\x1b[0m";
}  // namespace ansi

// Wraps texts in the escape sequence of a foreground colour and a reset; a
// formatter with colours switched off returns the texts unchanged. Immutable,
// so any thread may use it.
class ColorFormatter {
 public:
  explicit ColorFormatter(bool enabled = true) : enabled_(enabled) {}

  bool Enabled() const { return enabled_; }
  std::string Paint(std::string_view color, std::string_view text) const;

  std::string Red(std::string_view text) const { return Paint(ansi::kRed, text); }
  std::string Green(std::string_view text) const { return Paint(ansi::kGreen, text); }
  std::string Yellow(std::string_view text) const { return Paint(ansi::kYellow, text); }
  std::string Blue(std::string_view text) const { return Paint(ansi::kBlue, text); }
  std::string Magenta(std::string_view text) const { return Paint(ansi::kMagenta, text); }
  std::string Cyan(std::string_view text) const { return Paint(ansi::kCyan, text); }
  std::string White(std::string_view text) const { return Paint(ansi::kWhite, text); }

 private:
  bool enabled_;
};

// The process-wide formatter. Written only at start-up (SetColor), then read
// from any thread.
const ColorFormatter& Color();
void SetColor(ColorFormatter formatter);

}  // namespace base
