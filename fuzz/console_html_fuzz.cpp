// Console text as HTML: whatever the text, the page gets only the spans the
// converter writes, balanced, and none of the text's own markup.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/inspectapi/ansi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string html = vyro::inspectapi::ConsoleToHTML(text);
  int open = 0;
  for (size_t i = 0; i < html.size();) {
    const std::string_view rest = std::string_view(html).substr(i);
    if (rest.starts_with("<span style=\"")) {
      const size_t end = rest.find("\">");
      if (end == std::string_view::npos) abort();
      for (char c : rest.substr(13, end - 13))
        if (c == '<' || c == '>' || c == '"' || c == '&') abort();
      ++open;
      i += end + 2;
    } else if (rest.starts_with("</span>")) {
      if (--open < 0) abort();
      i += 7;
    } else {
      const char c = html[i];
      if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '\x1b') abort();
      ++i;
    }
  }
  if (open != 0) abort();
  return 0;
}
