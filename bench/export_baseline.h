// The pieces the export benchmarks' baselines share: a stream buffer that
// only counts, an XML document taken apart into the start, text and end
// events that the baseline's encoder writes again, and the format writers
// alone writing a data file's content held in memory (the CSV writer its
// cells, the XML encoder its elements, Boost.JSON its value).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <ostream>
#include <span>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/object/codec/codec.h"
#include "base/xml_attr.h"
#include "csvwriter/csvwriter.h"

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

// The rows of a CSV text with "," and '"' (doubled inside a cell).
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c != '\r') {
      cell += c;
    }
  }
  if (!cell.empty() || !row.empty() || any) {
    if (!row.empty() || !cell.empty()) {
      row.push_back(std::move(cell));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The CSV writer alone writing the rows; the bytes written.
inline size_t WriteCsvRows(const std::vector<std::vector<std::string>>& rows) {
  CountingBuf buf;
  std::ostream dst(&buf);
  csvwriter::Writer w(dst);
  for (const auto& r : rows) w.Write(std::span<const std::string>(r));
  w.Flush();
  return buf.bytes;
}

// An XML data file taken apart: its root element (with its default
// namespace) and the events of the root's children.
struct XmlFile {
  base::XmlStartElement root;
  std::vector<XmlEvent> events;
};

inline XmlFile ReadXmlFile(const std::string& xml) {
  XmlFile f;
  xmlDoc* d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
  if (d == nullptr) throw std::runtime_error("an XML data file does not parse");
  const xmlNode* top = xmlDocGetRootElement(d);
  f.root.Name = base::XmlName{{}, reinterpret_cast<const char*>(top->name)};
  if (top->ns != nullptr && top->ns->href != nullptr) {
    f.root.Attr.push_back(
        base::XmlAttr{base::XmlName{{}, "xmlns"}, reinterpret_cast<const char*>(top->ns->href)});
  }
  for (const xmlNode* n = top->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) AppendXmlEvents(n, f.events);
  }
  xmlFreeDoc(d);
  return f;
}

// The XML encoder alone, with the exports' indentation, writing the file's
// elements, its text drained at 4 KiB; the bytes written.
inline size_t WriteXmlFile(const XmlFile& f) {
  CountingBuf buf;
  std::ostream dst(&buf);
  vyro::object::XmlEncoder enc;
  enc.SetIndent("  ", "    ");
  enc.Raw(R"(<?xml version="1.0" encoding="utf-8"?>)");
  enc.Start(f.root);
  for (const auto& e : f.events) {
    if (e.kind == 0) enc.Start(e.start);
    if (e.kind == 1) enc.Element(e.start, e.text);
    if (e.kind == 2) {
      enc.End(e.start.Name);
      if (enc.Text().size() >= 4096) {
        const std::string t = enc.Take();
        dst.write(t.data(), static_cast<std::streamsize>(t.size()));
      }
    }
  }
  enc.End(f.root.Name);
  const std::string t = enc.Take();
  dst.write(t.data(), static_cast<std::streamsize>(t.size()));
  return buf.bytes;
}

// Boost.JSON alone serialising the value in chunks of 4 KiB; the bytes
// written.
inline size_t WriteJsonValue(const boost::json::value& v) {
  CountingBuf buf;
  std::ostream dst(&buf);
  boost::json::serializer s;
  s.reset(&v);
  char chunk[4096];
  while (!s.done()) {
    const std::string_view part = s.read(chunk, sizeof chunk);
    dst.write(part.data(), static_cast<std::streamsize>(part.size()));
  }
  return buf.bytes;
}

}  // namespace vyro::bench
