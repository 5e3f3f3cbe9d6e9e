// The pieces the export benchmarks' baselines share: a stream buffer that
// only counts, and an XML document taken apart into the start, text and end
// events that the baseline's encoder writes again.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <streambuf>
#include <string>
#include <vector>

#include "base/xml_attr.h"

namespace vyro::bench {

// Counts what it is given and keeps nothing.
class CountingBuf : public std::streambuf {
 public:
  size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) ++bytes;
    return c;
  }
};

// One element event of an XML baseline.
struct XmlEvent {
  int kind;  // 0 start, 1 element with text, 2 end
  base::XmlStartElement start;
  std::string text;
};

// The name of an element or attribute with its namespace prefix.
inline base::XmlName XmlNameOf(const xmlNs* ns, const xmlChar* name) {
  return base::XmlName{
      ns != nullptr && ns->prefix != nullptr ? reinterpret_cast<const char*>(ns->prefix) : "",
      reinterpret_cast<const char*>(name)};
}

// Appends the events that write element n: one element with text when it
// holds no element, else its start, its children's events and its end.
// Prefixes and the namespace declarations of n are kept.
inline void AppendXmlEvents(const xmlNode* n, std::vector<XmlEvent>& ev) {
  base::XmlStartElement start{XmlNameOf(n->ns, n->name), {}};
  for (const xmlNs* d = n->nsDef; d != nullptr; d = d->next) {
    start.Attr.push_back(base::XmlAttr{
        d->prefix != nullptr ? base::XmlName{"xmlns", reinterpret_cast<const char*>(d->prefix)}
                             : base::XmlName{"", "xmlns"},
        reinterpret_cast<const char*>(d->href)});
  }
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    start.Attr.push_back(
        base::XmlAttr{XmlNameOf(a->ns, a->name), reinterpret_cast<const char*>(v)});
    xmlFree(v);
  }
  bool children = false;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    children = children || c->type == XML_ELEMENT_NODE;
  }
  if (!children) {
    xmlChar* t = xmlNodeGetContent(n);
    ev.push_back({1, std::move(start), reinterpret_cast<const char*>(t)});
    xmlFree(t);
    return;
  }
  ev.push_back({0, start, ""});
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) AppendXmlEvents(c, ev);
  }
  ev.push_back({2, std::move(start), ""});
}

}  // namespace vyro::bench
