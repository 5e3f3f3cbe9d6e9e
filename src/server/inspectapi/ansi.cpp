// Terminal colour codes as styled spans.
#include "server/inspectapi/ansi.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vyro::inspectapi {

namespace {

constexpr std::array<const char*, 8> kColours = {"#000000", "#cd3131", "#0dbc79", "#e5e510",
                                                 "#2472c8", "#bc3fbc", "#11a8cd", "#e5e5e5"};
constexpr std::array<const char*, 8> kBright = {"#666666", "#f14c4c", "#23d18b", "#f5f543",
                                                "#3b8eea", "#d670d6", "#29b8db", "#ffffff"};

struct Style {
  bool bold = false, faint = false, italic = false, underline = false;
  const char* fg = nullptr;
  const char* bg = nullptr;

  std::string Css() const {
    std::string s;
    if (bold) s += "font-weight:bold;";
    if (faint) s += "opacity:0.7;";
    if (italic) s += "font-style:italic;";
    if (underline) s += "text-decoration:underline;";
    if (fg != nullptr) s += std::string("color:") + fg + ";";
    if (bg != nullptr) s += std::string("background-color:") + bg + ";";
    return s;
  }

  void Apply(const std::vector<int>& codes) {
    if (codes.empty()) {
      *this = Style{};
      return;
    }
    for (int c : codes) {
      if (c == 0) *this = Style{};
      else if (c == 1) bold = true;
      else if (c == 2) faint = true;
      else if (c == 3) italic = true;
      else if (c == 4) underline = true;
      else if (c == 22) bold = faint = false;
      else if (c == 23) italic = false;
      else if (c == 24) underline = false;
      else if (c >= 30 && c <= 37) fg = kColours[c - 30];
      else if (c == 39) fg = nullptr;
      else if (c >= 40 && c <= 47) bg = kColours[c - 40];
      else if (c == 49) bg = nullptr;
      else if (c >= 90 && c <= 97) fg = kBright[c - 90];
      else if (c >= 100 && c <= 107) bg = kBright[c - 100];
    }
  }
};

}  // namespace

std::string ConsoleToHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  Style style;
  bool open = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\x1b') {
      if (i + 1 >= text.size() || text[i + 1] != '[') continue;  // a lone escape is dropped
      // A control sequence: parameters and intermediates, then a final byte.
      size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f)
        ++j;
      if (j >= text.size()) break;  // cut off at the end
      const std::string_view params = text.substr(i + 2, j - i - 2);
      if (text[j] == 'm') {
        std::vector<int> codes;
        int cur = -1;
        bool valid = true;
        for (char p : params) {
          if (p >= '0' && p <= '9') {
            cur = (cur < 0 ? 0 : cur) * 10 + (p - '0');
            if (cur > 1000) cur = 1000;
          } else if (p == ';') {
            codes.push_back(cur < 0 ? 0 : cur);
            cur = -1;
          } else {
            valid = false;
          }
        }
        if (cur >= 0 || !codes.empty()) codes.push_back(cur < 0 ? 0 : cur);
        if (valid) {
          style.Apply(codes);
          if (open) out += "</span>";
          const std::string css = style.Css();
          open = !css.empty();
          if (open) out += "<span style=\"" + css + "\">";
        }
      }
      i = j;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\t':
      case '\n': out += c; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) break;
        out += c;
    }
  }
  if (open) out += "</span>";
  return out;
}

}  // namespace vyro::inspectapi
