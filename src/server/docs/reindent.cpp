// The HTML re-indenter of layout answers.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/docs/page.h"

namespace vyro::docs {

namespace {

// These tags run on within a line and leave the depth alone, both as start and as end tags.
const std::set<std::string, std::less<>> kInline = {"a", "code", "em", "span", "strong"};
// Elements without an end tag; raising the depth for them would never be undone.
const std::set<std::string, std::less<>> kVoid = {"area",  "base",   "br",    "col",  "embed",
                                                  "hr",    "img",    "input", "link", "meta",
                                                  "param", "source", "track", "wbr"};
// White space inside these elements carries meaning, so their content is copied unchanged.
const std::set<std::string, std::less<>> kRaw = {"pre", "script", "style", "textarea"};

// Expects tag to begin with the opening bracket and skips it. The name ends at white space, a
// slash or the closing bracket and is lowered, so "DIV" and "div" meet the same set entry.
std::string TagName(std::string_view tag) {
  size_t i = 1;
  if (i < tag.size() && tag[i] == '/') ++i;
  std::string name;
  for (; i < tag.size(); ++i) {
    char c = tag[i];
    if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\n' || c == '\r') break;
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return name;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Collects inline pieces in line_ until a block or the end writes them out as one line.
// ReindentHtml moves depth itself, and a line is indented by the depth at the moment it is
// written.
class Indenter {
 public:
  void Block(std::string_view text) {
    Flush();
    Line(text);
  }
  void Inline(std::string_view text) {
    // The blank is held back until a next piece arrives, so a line neither begins nor ends with
    // one.
    if (space_ && !line_.empty()) line_.push_back(' ');
    space_ = false;
    line_.append(text);
  }
  void Space() { space_ = true; }
  void Flush() {
    if (!line_.empty()) Line(line_);
    line_.clear();
    space_ = false;
  }
  int depth = 0;
  std::string out;

 private:
  void Line(std::string_view text) {
    // The line end goes before each line but the first, so the output does not end with one.
    if (!out.empty()) out.push_back('\n');
    // Surplus end tags can push depth below zero, which counts as no indentation.
    out.append(static_cast<size_t>(depth > 0 ? depth : 0) * 2, ' ');
    out.append(text);
  }
  std::string line_;
  bool space_ = false;
};

}  // namespace

// Walks the text once, tag by tag and word by word. A div holding a p holding "Hi" gives five
// lines: div at 0 blanks, p at 2, "Hi" at 4, then the end tags at 2 and 0.
std::string ReindentHtml(std::string_view html) {
  Indenter ind;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      size_t end;
      // Handled before the tag scan, which would end at the first closing bracket inside the
      // comment. An unclosed comment takes the rest.
      if (html.substr(i, 4) == "<!--") {
        end = html.find("-->", i + 4);
        end = end == std::string_view::npos ? html.size() : end + 3;
        ind.Block(html.substr(i, end - i));
        i = end;
        continue;
      }
      // The end of the tag, past quoted attribute values.
      char quote = 0;
      end = i + 1;
      for (; end < html.size(); ++end) {
        char c = html[end];
        // Within quotes a closing bracket is part of the value, as in title="a > b", and only the
        // same quote character ends it.
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      end = end < html.size() ? end + 1 : html.size();
      std::string_view tag = html.substr(i, end - i);
      i = end;
      const std::string name = TagName(tag);
      const bool closing = tag.size() > 1 && tag[1] == '/';
      if (tag.size() > 1 && tag[1] == '!') {
        ind.Block(tag);
      } else if (kInline.contains(name)) {
        ind.Inline(tag);
      } else if (closing) {
        // The pending text belongs inside the element, so it is written before the depth drops;
        // the end tag then lines up with its start tag.
        ind.Flush();
        --ind.depth;
        ind.Block(tag);
      } else if (kRaw.contains(name)) {
        // Kept as it is up to its end tag.
        const std::string close = "</" + name;
        size_t stop = html.find(close, i);
        // Without an end tag the rest of the document is kept as it is.
        if (stop == std::string_view::npos) stop = html.size();
        size_t after = html.find('>', stop);
        after = after == std::string_view::npos ? html.size() : after + 1;
        ind.Block(std::string(tag) + std::string(html.substr(i, after - i)));
        i = after;
      } else if (kVoid.contains(name) || tag.ends_with("/>")) {
        ind.Block(tag);
      } else {
        ind.Block(tag);
        // Raised after the start tag is written, so only the content is indented further.
        ++ind.depth;
      }
      continue;
    }
    size_t next = html.find('<', i);
    if (next == std::string_view::npos) next = html.size();
    std::string_view text = html.substr(i, next - i);
    i = next;
    // Runs of white space become one blank between words.
    size_t k = 0;
    while (k < text.size()) {
      if (IsSpace(text[k])) {
        ind.Space();
        while (k < text.size() && IsSpace(text[k])) ++k;
        continue;
      }
      size_t w = k;
      while (w < text.size() && !IsSpace(text[w])) ++w;
      ind.Inline(text.substr(k, w - k));
      k = w;
    }
  }
  // Writes text that follows the last block tag, which would otherwise be lost.
  ind.Flush();
  return ind.out;
}

}  // namespace vyro::docs
