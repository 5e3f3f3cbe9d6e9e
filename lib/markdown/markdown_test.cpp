/*
 * Renders small documents with the default settings and compares the whole HTML output, one case
 * per feature.
 */
#include "markdown/markdown.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace markdown {
namespace {

TEST(Markdown, DefaultRenderer) {
  // The heading case covers three rules at once: a repeated text gets "-1", the dropped "&" leaves
  // two dashes in "x--y-z", and "?" has no usable character and falls back to "heading". The rule
  // case shows that "<hr />" is not mistaken for a heading tag when ids are inserted.
  struct Case {
    const char* name;
    const char* md;
    const char* want;
  } cases[] = {
      {"hard breaks", "one\ntwo", "<p>one<br />\ntwo</p>\n"},
      {"heading ids", "# Hello World\n## Hello World\n### `x` & *y*_z\n# ?",
       "<h1 id=\"hello-world\">Hello World</h1>\n<h2 id=\"hello-world-1\">Hello World</h2>\n"
       "<h3 id=\"x--y-z\"><code>x</code> &amp; <em>y</em>_z</h3>\n<h1 id=\"heading\">?</h1>\n"},
      {"table", "|a|b|\n|-|-|\n|1|2|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"strikethrough", "~~gone~~", "<p><del>gone</del></p>\n"},
      {"autolink", "see www.example.com",
       "<p>see <a href=\"http://www.example.com\">www.example.com</a></p>\n"},
      {"task list", "- [x] done\n- [ ] open",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" /> open</li>\n</ul>\n"},
      {"raw html off", "<script>alert(1)</script>\n\nx <b>y</b>",
       "<!-- raw HTML omitted -->\n<p>x <!-- raw HTML omitted -->y<!-- raw HTML omitted --></p>\n"},
      {"rule", "---", "<hr />\n"},
  };
  const MarkdownRenderer r = MarkdownDefault();
  // The name is printed on failure, to tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(RenderMarkdown(c.md, r), c.want) << c.name;
}

}  // namespace
}  // namespace markdown
