#include "base/text_color.h"

namespace base {

std::string ColorFormatter::Paint(std::string_view color, std::string_view text) const {
  if (!enabled_) return std::string(text);
  std::string out;
  out.reserve(color.size() + text.size() + ansi::kReset.size());
  out.append(color).append(text).append(ansi::kReset);
  return out;
}

namespace {
ColorFormatter& Formatter() {
  static ColorFormatter formatter(true);
  return formatter;
}
}  // namespace

const ColorFormatter& Color() { return Formatter(); }

void SetColor(ColorFormatter formatter) { Formatter() = formatter; }

}  // namespace base
