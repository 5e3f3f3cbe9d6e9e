// markdown: renders Markdown to HTML with the GitHub-flavoured
// extensions (tables, strikethrough, automatic links, task lists), heading
// identifiers, hard line breaks and XHTML-style empty elements. Raw HTML in
// the input is not passed through.
//
// A renderer is an immutable value: share it between threads freely.
#pragma once

#include <string>
#include <string_view>

namespace markdown {

class MarkdownRenderer {
 public:
  // Every line break inside a paragraph becomes <br />.
  bool hardBreaks = true;
  // Headings get id attributes made from their text ("Hello World" gives
  // "hello-world"; repeats get "-1", "-2", ...).
  bool headingIds = true;
};

// The renderer with the settings above.
MarkdownRenderer MarkdownDefault();

// The HTML of the markdown; throws base::Error when the renderer fails.
std::string RenderMarkdown(std::string_view markdown, const MarkdownRenderer& renderer);

}  // namespace markdown
