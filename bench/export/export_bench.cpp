// The object exports' throughput: 100,000 loaded objects of one object type
// with 490 text fields (each object fills every fifth field, shifted per
// object, so that the export meets 500 distinct columns with its system
// columns), fed by a producer thread through the object stream as the
// export jobs feed it.
//
// CSV: ExportCSV with the header of the dry run, against the CSV writer
// alone writing the same cell texts (the rows our export writes for the
// same objects, captured once, untimed) in column order into the same
// counting destination. XML: ExportXML against the XML writer alone (the
// same encoder with the same indentation, drained at the same 4 KiB)
// writing the same object elements with the same attributes and texts (read
// back from our export of each distinct object, untimed); the program stops
// when the two documents differ in size. Both run on the calling thread
// (ours reads the stream that a producer thread fills), alternating,
// medians of at least 7
// calls; "of bare" is our throughput as a share of the baseline's, the
// limit 0.3. The resident memory is printed after 10,000 and after
// 100,000 objects of one export, to show that it does not grow with the
// object count.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/model/object.h"
#include "api/objectexport/objectexport.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "csvwriter/csvwriter.h"
#include "export_baseline.h"
#include "paired.h"

namespace export_bench {

using namespace vyro;
using namespace vyro::datamodel::testing;
using bench::AppendXmlEvents;
using bench::CountingBuf;
using bench::XmlEvent;

constexpr int kObjects = 100000;
constexpr int kDistinct = 1000;  // objects cycled through by the producer
constexpr int kFields = 490;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

baseconfig::LanguageConfigs Langs() {
  baseconfig::LanguageConfig l;
  l.Language = loca::LanguageTag::Make("de-DE");
  return {l};
}

struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask* mask = nullptr;
  std::vector<datamodel::Field*> fields;
  Model() {
    dm->Id = 3;
    datamodel::Table& t = AddTable(*dm, "asset", 1);
    for (int i = 0; i < kFields; ++i) AddColumn(t, "field_" + std::to_string(i), "text", 100 + i);
    mask = &AddMask(t, "asset", 11, true);
    for (int i = 0; i < kFields; ++i) fields.push_back(&AddField(*mask, *t.ColumnByApiId(100 + i)));
    fields[0]->StandardOrder = 1;
    dm->Enrich(global::Context());
  }
};

const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs();
    bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

std::shared_ptr<object::Object> MakeObject(const Model& m, int64_t sid) {
  auto o = std::make_shared<object::Object>();
  o->SystemObjectId = sid;
  o->Id = sid;
  o->ObjectId = sid;
  o->Version = 1;
  o->LatestVersion = true;
  o->Uuid = "6f1c2a4e-0000-4000-8000-" + std::to_string(100000000000 + sid);
  o->GlobalObjectId = std::to_string(sid) + "@bench";
  o->CreatedAt = object::Time(std::chrono::seconds(1700000000 + sid));
  o->TableApiId = 1;
  o->context_.datamodel = m.dm;
  o->SetMask(m.mask);
  o->Record = std::make_shared<object::Record>();
  for (int i = static_cast<int>(sid % 5); i < kFields; i += 5) {
    auto v = object::NewValue(m.mask, *m.fields[i]);
    v->ValueText = "Wert " + std::to_string(sid * 7 + i) + " im Feld, mit \"Zitat\"";
    o->Record->push_back(v);
  }
  if (sid % 5 != 0) {  // the standard field in every object
    auto v = object::NewValue(m.mask, *m.fields[0]);
    v->ValueText = "Titel " + std::to_string(sid);
    o->Record->push_back(v);
  }
  return o;
}

vcontext::Output Options() {
  vcontext::Output out = vcontext::OutputExport(Ctx());
  out.StandardLangs = Langs();
  out.PrefLang.Data = Langs();
  out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
  out.CSVExportOpts = std::make_shared<vcontext::CSVExportOpts>();
  return out;
}

// Feeds n objects, cycling through the distinct ones, then closes.
void Feed(objectexport::ObjectStream& s, const std::vector<std::shared_ptr<object::Object>>& objs,
          int n) {
  for (int i = 0; i < n; ++i) s.Push(objs[static_cast<size_t>(i) % objs.size()]);
  s.Close();
}

template <class Fn>
size_t RunExport(const std::vector<std::shared_ptr<object::Object>>& objs, int n, Fn fn) {
  objectexport::ObjectStream s(64);
  std::thread producer([&] { Feed(s, objs, n); });
  CountingBuf buf;
  std::ostream dst(&buf);
  fn(s, dst);
  producer.join();
  return buf.bytes;
}

}  // namespace export_bench

int main(int argc, char** argv) {
  using namespace export_bench;
  benchmark::Initialize(&argc, argv);
  const Model m;
  std::vector<std::shared_ptr<object::Object>> objs;
  for (int i = 1; i <= kDistinct; ++i) objs.push_back(MakeObject(m, i));
  vcontext::Output out = Options();
  {
    objectexport::ObjectStream s(64);
    std::thread producer([&] { Feed(s, objs, kDistinct); });
    out.CSVColumnNames = objectexport::CSVColumnNames(Ctx(), s, out);
    producer.join();
  }
  std::printf("%zu distinct columns\n", out.CSVColumnNames.size());

  // The baseline's CSV rows: our cells of each distinct object, in header
  // order.
  std::vector<std::vector<std::string>> rows;
  {
    std::ostringstream sink;
    csvwriter::Writer w(sink);
    w.SetColumns(out.CSVColumnNames);
    for (const auto& o : objs) {
      csvwriter::KeyValues kv(w);
      kv.Set("_exported_at", 0, "2026-12-19T07:00:00Z");
      object::ObjectMarshalCSV(Ctx(), *o, kv, nullptr, out);
      const auto cells = kv.Map();
      std::vector<std::string> row;
      for (const auto& c : out.CSVColumnNames) {
        auto it = cells.find(c);
        row.push_back(it != cells.end() ? it->second : "");
      }
      rows.push_back(std::move(row));
    }
  }
  // The baseline's XML elements per distinct object: the elements, attributes
  // and texts of our own export of that object (written once, untimed, and
  // read back), so that both write the same document.
  std::vector<std::vector<XmlEvent>> xml;
  for (const auto& o : objs) {
    auto& ev = xml.emplace_back();
    objectexport::ObjectStream one(2);
    one.Push(o);
    one.Close();
    std::ostringstream text;
    objectexport::ExportXML(Ctx(), one, text, nullptr, out);
    const std::string doc = text.str();
    xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (d == nullptr) {
      std::fprintf(stderr, "our XML does not parse\n");
      return 1;
    }
    for (xmlNode* n = xmlDocGetRootElement(d)->children; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) AppendXmlEvents(n, ev);
    }
    xmlFreeDoc(d);
  }

  auto oursCSV = [&](int n) {
    return RunExport(objs, n, [&](objectexport::ObjectStream& s, std::ostream& dst) {
      objectexport::ExportCSV(Ctx(), s, dst, nullptr, out);
    });
  };
  auto baseCSV = [&](int n) {
    CountingBuf buf;
    std::ostream dst(&buf);
    csvwriter::Writer w(dst);
    w.WriteHeader(out.CSVColumnNames);
    for (int i = 0; i < n; ++i) w.Write(std::span<const std::string>(rows[i % rows.size()]));
    w.Flush();
    return buf.bytes;
  };
  auto oursXML = [&](int n) {
    return RunExport(objs, n, [&](objectexport::ObjectStream& s, std::ostream& dst) {
      objectexport::ExportXML(Ctx(), s, dst, nullptr, out);
    });
  };
  auto baseXML = [&](int n) {
    CountingBuf buf;
    std::ostream dst(&buf);
    object::XmlEncoder enc;
    enc.SetIndent("  ", "    ");
    enc.Raw(R"(<?xml version="1.0" encoding="utf-8"?>)");
    const base::XmlStartElement root{
        base::XmlName{{}, "objects"},
        {base::XmlAttr{base::XmlName{{}, "xmlns"}, objectexport::kObjectsNamespace}}};
    enc.Start(root);
    for (int i = 0; i < n; ++i) {
      for (const auto& e : xml[i % xml.size()]) {
        if (e.kind == 0) enc.Start(e.start);
        if (e.kind == 1) enc.Element(e.start, e.text);
        if (e.kind == 2) enc.End(e.start.Name);
      }
      if (enc.Text().size() >= 4096) {
        const std::string t = enc.Take();
        dst.write(t.data(), static_cast<std::streamsize>(t.size()));
      }
    }
    enc.End(root.Name);
    const std::string t = enc.Take();
    dst.write(t.data(), static_cast<std::streamsize>(t.size()));
    return buf.bytes;
  };

  const long rss0 = RssKiB();
  const size_t csv10k = oursCSV(10000);
  const long rss10k = RssKiB();
  const size_t csvBytes = oursCSV(kObjects);
  const long rss100k = RssKiB();
  const size_t xmlBytes = oursXML(kObjects);
  const long rssXml = RssKiB();
  std::printf("CSV: %.1f MB per call of %d objects (ours), %.1f MB (baseline)\n",
              static_cast<double>(csvBytes) / 1e6, kObjects,
              static_cast<double>(baseCSV(kObjects)) / 1e6);
  const size_t baseXmlBytes = baseXML(kObjects);
  std::printf("XML: %.1f MB per call (ours), %.1f MB (baseline)\n",
              static_cast<double>(xmlBytes) / 1e6, static_cast<double>(baseXmlBytes) / 1e6);
  if (xmlBytes != baseXmlBytes) {
    std::fprintf(stderr, "the XML baseline writes %zu bytes, ours %zu: not the same document\n",
                 baseXmlBytes, xmlBytes);
    return 1;
  }
  std::printf(
      "resident memory: %ld KiB before, %ld after 10,000 objects (%.1f MB of CSV), %ld "
      "after 100,000, %ld after the XML run\n",
      rss0, rss10k, static_cast<double>(csv10k) / 1e6, rss100k, rssXml);

  vyro::bench::Paired paired;
  paired.Add(
      "ExportCSV/100,000 objects", kObjects, "ob", 0.3,
      [&] { benchmark::DoNotOptimize(oursCSV(kObjects)); },
      [&] { benchmark::DoNotOptimize(baseCSV(kObjects)); });
  paired.Add(
      "ExportXML/100,000 objects", kObjects, "ob", 0.3,
      [&] { benchmark::DoNotOptimize(oursXML(kObjects)); },
      [&] { benchmark::DoNotOptimize(baseXML(kObjects)); });
  paired.Run();
  std::printf(
      "rows/s: 1e6 over us/ob; MB/s: the MB per call over the seconds per call; of bare = our "
      "throughput over the baseline's\n");
  benchmark::Shutdown();
  return 0;
}
