/*
 * Parses Markdown into a cmark tree, lets the hooks read or change that tree, and renders it to
 * HTML. Heading ids are gathered during the tree walk and spliced into the finished HTML
 * afterwards, matched purely by order. That works because the walk and the renderer both follow
 * document order, and because raw HTML from the input cannot add heading tags of its own.
 */
#include "markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/error.h"

namespace markdown {

namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// Appends the plain text below a node, depth first. Emphasis, links and other containers fall to
// the default case and give the text of their children, while a line break becomes one blank so
// that the words around it stay apart.
void CollectText(cmark_node* node, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(c)) out += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        CollectText(c, out);
    }
  }
}

// An identifier from a heading's text: ASCII letters and digits lower-cased,
// blanks, "-" and "_" as "-", everything else dropped; unique per document.
std::string HeadingId(std::string_view text, std::set<std::string>& used) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // For example "x & y_z" becomes "x--y-z": the "&" is dropped, but the blanks on both sides of it
  // each leave a "-".
  std::string id;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Drops every byte of a multi-byte UTF-8 character, so a heading without ASCII letters or
    // digits can end up empty here.
    if (u >= 0x80) continue;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      id.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '-' || c == '_') {
      id.push_back('-');
    }
  }
  if (id.empty()) id = "heading";
  if (used.insert(id).second) return id;
  // Suffixed ids are entered in the set too. After two "Hello World" headings, a third reading
  // "Hello World 1" finds "hello-world-1" taken and gets "hello-world-1-1".
  for (int i = 1;; ++i) {
    std::string next = id + "-" + std::to_string(i);
    if (used.insert(next).second) return next;
  }
}

// Puts id attributes on the rendered headings, in document order. With raw
// HTML off, "<hN>" appears in the output only where a heading starts.
std::string AddHeadingIds(const std::string& html, const std::vector<std::string>& ids) {
  std::string out;
  out.reserve(html.size() + ids.size() * 16);
  size_t pos = 0;
  size_t next = 0;
  while (next < ids.size()) {
    size_t at = html.find("<h", pos);
    if (at == std::string::npos) break;
    // The digit and the ">" tell "<h1>" from "<hr />". The copy stops before the ">", so the
    // attribute lands inside the tag.
    if (at + 3 < html.size() && html[at + 2] >= '1' && html[at + 2] <= '6' && html[at + 3] == '>') {
      out.append(html, pos, at + 3 - pos);
      out += " id=\"" + ids[next++] + "\"";
      pos = at + 3;
    } else {
      // Steps past this "<h", so that the next search moves on.
      out.append(html, pos, at + 2 - pos);
      pos = at + 2;
    }
  }
  out.append(html, pos, std::string::npos);
  return out;
}

}  // namespace

MarkdownRenderer MarkdownDefault() { return MarkdownRenderer{}; }

std::string RenderMarkdown(std::string_view markdown, const MarkdownRenderer& renderer) {
  return RenderMarkdown(markdown, renderer, MarkdownHooks{});
}

std::string RenderMarkdown(std::string_view markdown, const MarkdownRenderer& renderer,
                           const MarkdownHooks& hooks) {
  static std::once_flag registered;
  // The extensions must be registered before cmark_find_syntax_extension can find them by name;
  // call_once keeps threads that render at the same time from registering them twice.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  int options = CMARK_OPT_DEFAULT;
  if (renderer.hardBreaks) options |= CMARK_OPT_HARDBREAKS;
  std::unique_ptr<cmark_parser, void (*)(cmark_parser*)> parser(cmark_parser_new(options),
                                                                cmark_parser_free);
  if (!parser) throw base::Error("markdown: cannot create parser");
  // Extensions have to be attached before the text is fed, since they take part in parsing.
  for (const char* name : kExtensions) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr || cmark_parser_attach_syntax_extension(parser.get(), ext) == 0) {
      throw base::Error(std::string("markdown: extension missing: ") + name);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> doc(cmark_parser_finish(parser.get()),
                                                         cmark_node_free);
  if (!doc) throw base::Error("markdown: cannot parse");

  std::vector<std::string> ids;
  // The walk is skipped when neither ids nor a hook need it.
  if (renderer.headingIds || hooks.image || hooks.firstHeading != nullptr) {
    std::set<std::string> used;
    bool headingSeen = false;
    cmark_iter* it = cmark_iter_new(doc.get());
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      // Headings and images are containers and are visited again on leaving; without this test
      // they would be handled twice.
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it);
      const auto type = cmark_node_get_type(n);
      if (type == CMARK_NODE_HEADING) {
        std::string text;
        CollectText(n, text);
        // This is the text as collected, neither trimmed nor lower-cased as for an id.
        if (!headingSeen && hooks.firstHeading != nullptr) *hooks.firstHeading = text;
        headingSeen = true;
        if (renderer.headingIds) ids.push_back(HeadingId(text, used));
      } else if (type == CMARK_NODE_IMAGE && hooks.image) {
        const char* url = cmark_node_get_url(n);
        // The hook runs before rendering, so the address it returns is the one written to the
        // HTML.
        const std::string dest = hooks.image(url != nullptr ? url : "");
        cmark_node_set_url(n, dest.c_str());
      }
    }
    cmark_iter_free(it);
  }

  // Hard breaks take effect in the renderer, so the options are passed a second time. The
  // extension list belongs to the parser, which therefore has to live until this call is done.
  char* raw =
      cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (raw == nullptr) throw base::Error("markdown: cannot render");
  std::string html(raw);
  std::free(raw);
  // No ids means that headingIds is off or the document has no headings; the HTML then needs no
  // second pass.
  return ids.empty() ? html : AddHeadingIds(html, ids);
}

}  // namespace markdown
