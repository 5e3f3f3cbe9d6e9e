/*
 * Parses the selector by hand and tests the elements of the libxml2 tree against it. ParseSelector
 * turns each chain around so that its subject comes first; matching can then start at an element
 * and climb through its ancestors. Walk visits the tree in document order and dumps the elements
 * that match. The selector is parsed before the HTML is looked at, so a selector outside the
 * grammar is refused even for an empty text.
 */
#include "api/objectexport/html_select.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::objectexport {

namespace {

struct Compound {
  std::string tag;  // empty: any
  std::vector<std::string> classes;
  std::string id;
};

// A complex selector from right to left: parts[0] is the subject; each
// further part is joined to the one before it by child[i - 1] (else a
// descendant).
struct Complex {
  // "body > span.value b" gives the parts b, span.value, body and child = false, true. child is
  // one shorter than parts.
  std::vector<Compound> parts;
  std::vector<bool> child;
};

// Bytes from 0x80 up count as name characters, which lets UTF-8 names through whole. Backslash
// escapes are not known.
bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

[[noreturn]] void Unsupported(std::string_view selector) {
  throw base::Error(base::Sprintf("Unsupported CSS selector %q", std::string(selector)));
}

// The lambdas share the index i and move it on. Each round of the outer loop reads one chain up to
// a comma or the end; the inner loop reads one compound and the join after it.
std::vector<Complex> ParseSelector(std::string_view s) {
  std::vector<Complex> list;
  size_t i = 0;
  auto ident = [&] {
    const size_t start = i;
    while (i < s.size() && IdentChar(s[i])) ++i;
    if (i == start) Unsupported(s);
    return std::string(s.substr(start, i - start));
  };
  auto skipSpace = [&] {
    const size_t start = i;
    while (i < s.size() && Space(s[i])) ++i;
    return i > start;
  };
  for (;;) {
    std::vector<Compound> parts;
    std::vector<bool> joins;  // left to right: joins[k] joins parts[k] and parts[k + 1]
    skipSpace();
    for (;;) {
      Compound c;
      if (i < s.size() && s[i] == '*') {
        ++i;
      } else if (i < s.size() && IdentChar(s[i])) {
        c.tag = ident();
      }
      // "*" leaves the tag empty, which Matches takes as any element, so the character before i
      // has to tell that something was read. A compound of nothing, as after the ">" in "a >", is
      // refused.
      bool any = !c.tag.empty() || (i > 0 && s[i - 1] == '*');
      while (i < s.size() && (s[i] == '.' || s[i] == '#')) {
        const char kind = s[i++];
        (kind == '.' ? c.classes.emplace_back() : c.id) = ident();
        any = true;
      }
      if (!any) Unsupported(s);
      parts.push_back(std::move(c));
      // Blanks are only a descendant join if another compound follows: the end, a comma and ">"
      // are looked for first. Thus "a > b" is a child join despite its blanks, and "a[x]" is
      // refused at the bracket.
      const bool spaced = skipSpace();
      if (i == s.size() || s[i] == ',') break;
      if (s[i] == '>') {
        ++i;
        skipSpace();
        joins.push_back(true);
      } else if (spaced) {
        joins.push_back(false);
      } else {
        Unsupported(s);
      }
    }
    Complex cx;
    cx.parts.assign(parts.rbegin(), parts.rend());
    cx.child.assign(joins.rbegin(), joins.rend());
    list.push_back(std::move(cx));
    if (i == s.size()) return list;
    // The next round needs a compound again, so a selector ending in a comma is refused.
    ++i;  // ","
  }
}

// xmlGetProp returns a copy that has to be released with xmlFree. An absent attribute and an empty
// one look the same to the caller.
std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Compares whole words: "value" is found in "nested value" but not in "value-list".
bool HasClass(const std::string& list, const std::string& cls) {
  for (size_t i = 0; i < list.size();) {
    while (i < list.size() && Space(list[i])) ++i;
    const size_t start = i;
    while (i < list.size() && !Space(list[i])) ++i;
    if (i > start && list.compare(start, i - start, cls) == 0) return true;
  }
  return false;
}

bool Matches(const xmlNode* n, const Compound& c) {
  if (n == nullptr || n->type != XML_ELEMENT_NODE) return false;
  // The HTML parser gives element names in lower case.
  if (!c.tag.empty()) {
    std::string tag = c.tag;
    // Only the tag is folded to lower case, and only for ASCII; ids and classes are compared
    // exactly.
    for (char& ch : tag) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (tag != reinterpret_cast<const char*>(n->name)) return false;
  }
  if (!c.id.empty() && Attr(n, "id") != c.id) return false;
  if (!c.classes.empty()) {
    const std::string list = Attr(n, "class");
    for (const std::string& cls : c.classes) {
      if (!HasClass(list, cls)) return false;
    }
  }
  return true;
}

// The root element's parent is the document node, so null here ends the climb.
const xmlNode* ParentElement(const xmlNode* n) {
  const xmlNode* p = n->parent;
  return p != nullptr && p->type == XML_ELEMENT_NODE ? p : nullptr;
}

// Whether the ancestors of n match parts[k..] (parts[k - 1] matched n).
bool MatchFrom(const xmlNode* n, const Complex& cx, size_t k) {
  if (k == cx.parts.size()) return true;
  if (cx.child[k - 1]) {
    const xmlNode* p = ParentElement(n);
    return p != nullptr && Matches(p, cx.parts[k]) && MatchFrom(p, cx, k + 1);
  }
  // Each matching ancestor is tried, not just the nearest. For "a > b c" on a, b, x, b, c nested
  // in that order, the inner b fails as its parent is x, and the outer b matches.
  for (const xmlNode* p = ParentElement(n); p != nullptr; p = ParentElement(p)) {
    if (Matches(p, cx.parts[k]) && MatchFrom(p, cx, k + 1)) return true;
  }
  return false;
}

void Walk(xmlDoc* doc, const xmlNode* n, const std::vector<Complex>& sel,
          std::vector<std::string>& out) {
  for (; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (const Complex& cx : sel) {
      if (Matches(n, cx.parts[0]) && MatchFrom(n, cx, 1)) {
        // Unformatted: the element exactly as parsed, no line breaks added.
        std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), &xmlBufferFree);
        xmlOutputBuffer* ob = xmlOutputBufferCreateBuffer(buf.get(), nullptr);
        if (buf == nullptr || ob == nullptr) throw base::Error("Unable to write HTML");
        htmlNodeDumpFormatOutput(ob, doc, const_cast<xmlNode*>(n), nullptr, 0);
        // Closing flushes the output into buf and frees ob, so it has to come before the content
        // is read. buf itself stays with the unique_ptr.
        xmlOutputBufferClose(ob);
        out.emplace_back(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                         static_cast<size_t>(xmlBufferLength(buf.get())));
        // An element that several selectors of the list match is given once. Its children are
        // still walked, so a match inside it appears both in its HTML and on its own.
        break;
      }
    }
    Walk(doc, n->children, sel, out);
  }
}

}  // namespace

std::vector<std::string> SelectOuterHTML(std::string_view html, std::string_view selector) {
  const std::vector<Complex> sel = ParseSelector(selector);
  // The parser makes no document of an empty text; it holds no element.
  if (html.find_first_not_of(" \t\r\n\f") == std::string_view::npos) return {};
  // htmlReadMemory takes the length as an int, so a longer text cannot be passed.
  if (html.size() > static_cast<size_t>(INT_MAX)) throw base::Error("Unable to parse HTML");
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
                     HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
      &xmlFreeDoc);
  if (doc == nullptr) throw base::Error("Unable to parse HTML");
  std::vector<std::string> out;
  Walk(doc.get(), xmlDocGetRootElement(doc.get()), sel, out);
  return out;
}

}  // namespace vyro::objectexport
