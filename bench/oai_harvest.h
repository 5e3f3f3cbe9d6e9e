// Benchmark support: full ListRecords harvests of the books of the real
// server over HTTP, as a harvester runs them (the first request with the
// set "objecttype:book", the prefix and the page size, then each further
// page by the verb and the token alone, to the last page), against the XML
// writer alone (the encoder of the exports, the same four-space
// indentation, drained at the same 4 KiB into a counting sink) writing the
// same record elements for as many records, read back from the first page
// of an untimed harvest and cycled. Also the Dublin Core mapping profile of
// the book type that "oai_dc" and the mapped exports use.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/object/codec/codec.h"

#include "book_fixture.h"
#include "export_baseline.h"
#include "paired.h"
#include "vyro_process.h"

namespace vyro::bench::oai {

namespace bj = boost::json;
using books::Api;

// The text between the first <tag> and </tag> from pos on; "" for none.
inline std::string Inner(const std::string& body, const std::string& tag) {
  const size_t open = body.find("<" + tag);
  if (open == std::string::npos) return "";
  const size_t close = body.find('>', open);
  if (close == std::string::npos || body[close - 1] == '/') return "";
  const size_t end = body.find("</" + tag + ">", close);
  return end == std::string::npos ? "" : body.substr(close + 1, end - close - 1);
}

inline size_t Count(const std::string& body, const std::string& what) {
  size_t n = 0;
  for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
  return n;
}

struct Harvest {
  int64_t records = 0;
  int pages = 0;
  size_t bytes = 0;
  std::string first;  // the first page's body
};

// The books' whole list in the format: the first page with the set, the
// prefix and the page size, then each page by the verb and the token alone.
inline Harvest Run(Api& root, const std::string& prefix, int page) {
  Harvest h;
  std::string token;
  for (;;) {
    const std::string query =
        token.empty() ? "verb=ListRecords&set=objecttype:book&metadataPrefix=" + prefix +
                            "&limit=" + std::to_string(page)
                      : "verb=ListRecords&resumptionToken=" + token;
    const books::Answer a = root.Do("GET", "/api/v1/oai?" + query);
    if (a.status != 200) {
      throw std::runtime_error("page " + std::to_string(h.pages + 1) + ": " +
                               std::to_string(a.status) + " " + a.body.substr(0, 600));
    }
    if (h.pages == 0) h.first = a.body;
    ++h.pages;
    h.bytes += a.body.size();
    h.records += static_cast<int64_t>(Count(a.body, "<record>"));
    token = Inner(a.body, "resumptionToken");
    if (token.empty()) break;
  }
  return h;
}

// The record elements of a list answer, each as its events.
inline std::vector<std::vector<XmlEvent>> Records(const std::string& body) {
  std::vector<std::vector<XmlEvent>> out;
  xmlDoc* d = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  if (d == nullptr) throw std::runtime_error("an answer does not parse");
  for (xmlNode* top = xmlDocGetRootElement(d)->children; top != nullptr; top = top->next) {
    if (top->type != XML_ELEMENT_NODE) continue;
    for (xmlNode* r = top->children; r != nullptr; r = r->next) {
      if (r->type == XML_ELEMENT_NODE && xmlStrEqual(r->name, BAD_CAST "record")) {
        AppendXmlEvents(r, out.emplace_back());
      }
    }
  }
  xmlFreeDoc(d);
  return out;
}

// The writer alone: n records cycled from the held ones, the encoder's
// text drained at 4 KiB.
inline size_t Baseline(const std::vector<std::vector<XmlEvent>>& records, int64_t n) {
  CountingBuf buf;
  std::ostream dst(&buf);
  vyro::object::XmlEncoder enc;
  enc.SetIndent("", "    ");
  for (int64_t i = 0; i < n; ++i) {
    for (const XmlEvent& e : records[static_cast<size_t>(i) % records.size()]) {
      if (e.kind == 0) enc.Start(e.start);
      if (e.kind == 1) enc.Element(e.start, e.text);
      if (e.kind == 2) enc.End(e.start.Name);
    }
    if (enc.Text().size() >= 4096) {
      const std::string t = enc.Take();
      dst.write(t.data(), static_cast<std::streamsize>(t.size()));
    }
  }
  const std::string t = enc.Take();
  dst.write(t.data(), static_cast<std::streamsize>(t.size()));
  return buf.bytes;
}

// The Dublin Core mapping profile on the book type; gives the mapping's id.
inline int64_t MapDublinCore(Api& root) {
  root.Must("POST", "/api/v1/config/system/config/xmlmapping",
            R"({"value": {"profiles": [{"profile": "dc", "displayname": {"en-US": "DC"},
      "profile_type": {"dc_export": true}, "xml_base": "/oai_dc:dc", "tabs": [{"tab": "main",
      "fields": [{"_id": "title", "type": "Text"}, {"_id": "description", "type": "Text"},
                 {"_id": "identifier", "type": "Text"}, {"_id": "subject", "type": "Text"}]}]}]}})");
  int64_t bookType = 0, version = 0;
  const bj::value types = root.Must("GET", "/api/v1/objecttype");
  for (const auto& t : types.as_array()) {
    const auto& o = t.at("objecttype");
    if (o.at("name") == "book") {
      bookType = books::Int(o.at("_id"));
      version = books::Int(o.at("_version"));
    }
  }
  if (bookType == 0) throw std::runtime_error("no object type \"book\"");
  const auto field = [](const char* id, const char* path, const char* source) {
    return std::string(R"({"_id": ")") + id +
           R"(", "type": "Text", "strategy_import": "", "xml_import": [], "xml_export": [{"path": ")" +
           path + R"("}], "ambrel": [{"type": "text", "field": ")" + source + R"("}]})";
  };
  const bj::value m = root.Must(
      "PUT", "/api/v1/xmlmapping/mapping",
      R"({"id": 0, "idTable": )" + std::to_string(bookType) +
          R"(, "displayname": {"en-US": "dc"}, "profile": "dc", "profile_type": {"dc_export": true},
      "xml_base": "/oai_dc:dc", "fields": [)" +
          field("title", "dc:title", "book.title") + "," +
          field("description", "dc:description", "book.subtitle") + "," +
          field("identifier", "dc:identifier", "book.code") + "," +
          field("subject", "dc:subject", "book.summary") + "]}");
  root.Must("POST", "/api/v1/objecttype",
            R"([{"_basetype": "objecttype", "objecttype": {"_id": )" + std::to_string(bookType) +
                R"(, "_version": )" + std::to_string(version + 1) + R"(, "mapping_dc_export": )" +
                std::to_string(books::Int(m.at("id"))) + R"(}, "_acl": []}])");
  return books::Int(m.at("id"));
}

// The harvest in the format against the writer alone, `pairs` pairs
// alternating; prints the figure with the server's peak resident memory and
// gives whether the ratio reached the target.
inline bool HarvestFigure(VyroProcess& vyro, Api& root, const std::string& driver, int64_t size,
                          const std::string& prefix, int page, int pairs, double target) {
  const double before = RssBytes(vyro.Pid());
  // Untimed: the record elements the baseline writes.
  const Harvest probe = Run(root, prefix, page);
  if (probe.records != size) {
    throw std::runtime_error(prefix + ": the harvest got " + std::to_string(probe.records) +
                             " records of " + std::to_string(size));
  }
  const std::vector<std::vector<XmlEvent>> held = Records(probe.first);
  if (held.size() != static_cast<size_t>(std::min<int64_t>(page, size))) {
    throw std::runtime_error(prefix + ": the first page holds " + std::to_string(held.size()) +
                             " records");
  }
  Harvest got;
  size_t baseBytes = 0;
  std::vector<double> o, b, r;
  double peak = 0;
  for (int i = 0; i < pairs; ++i) {
    double ot = 0, bt = 0;
    const auto ours = [&] {
      RssPeak p(vyro.Pid());
      ot = SecondsOfCall([&] { got = Run(root, prefix, page); });
      peak = std::max(peak, p.Max());
    };
    const auto base = [&] {
      bt = SecondsOfCall([&] { baseBytes = Baseline(held, size); });
    };
    if (i % 2 == 0) {
      ours();
      base();
    } else {
      base();
      ours();
    }
    if (got.records != size) throw std::runtime_error(prefix + ": records missing");
    o.push_back(ot), b.push_back(bt), r.push_back(bt / ot);
    std::printf("    %s pair %d: harvest %.2f s, writer %.3f s\n", prefix.c_str(), i + 1, ot,
                bt);
  }
  const double ratio = Median(r);
  const double n = static_cast<double>(size);
  std::printf(
      "  %s, %lld books, %s: harvest %.0f records/s (%.2f s, %d pages, %.1f MB), writer "
      "alone %.0f records/s (%.3f s, %.1f MB); of bare %.3f  >= %.2f %s; server peak "
      "resident memory %.1f MB during the harvests, %.1f MB before them\n",
      driver.c_str(), static_cast<long long>(size), prefix.c_str(), n / Median(o),
      Median(o), got.pages, static_cast<double>(got.bytes) / 1e6, n / Median(b),
      Median(b), static_cast<double>(baseBytes) / 1e6, ratio, target,
      ratio >= target ? "met" : "MISSED", peak / 1e6, before / 1e6);
  return ratio >= target;
}

}  // namespace vyro::bench::oai
