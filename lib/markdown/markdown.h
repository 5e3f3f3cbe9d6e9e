// markdown: renders Markdown to HTML with the GitHub-flavoured
// extensions (tables, strikethrough, automatic links, task lists), heading
// identifiers, hard line breaks and XHTML-style empty elements. Raw HTML in
// the input is not passed through.
//
// A renderer is an immutable value: share it between threads freely.
#pragma once

#include <functional>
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

// What one rendering reports and changes besides its HTML.
struct MarkdownHooks {
  // Called for every image, in document order, with its destination as
  // written; the image is rendered with the destination it returns.
  std::function<std::string(std::string_view destination)> image;
  // Receives the text of the document's first heading of any level (left
  // as it is when there is none).
  std::string* firstHeading = nullptr;
};

// The HTML of the markdown; throws base::Error when the renderer fails.
std::string RenderMarkdown(std::string_view markdown, const MarkdownRenderer& renderer);
std::string RenderMarkdown(std::string_view markdown, const MarkdownRenderer& renderer,
                           const MarkdownHooks& hooks);

}  // namespace markdown
