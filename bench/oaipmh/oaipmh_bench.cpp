// bench/oaipmh: full ListRecords harvests of the books of the real `vyro
// server` over HTTP, as a harvester runs them: the first request with the
// set "objecttype:book", the prefix and a page size of 1,000, then each
// further page by the verb and the token alone, to the last page.
//
// Fixture: the book fixture of the benchmarks (book_fixture.h), the books
// saved over the API in batches of 1,000; a Dublin Core mapping profile on
// the book type (title as dc:title, subtitle as dc:description, code as
// dc:identifier, summary as dc:subject), configured through the base
// configuration's mapping profiles.
//
// Figures at each size of VYRO_BENCH_OAI_SIZES (10000,100000; books are
// added between the sizes), for "oai_dc" and for "ambrel":
// - records/s of the harvest (records counted in the answers); baseline in
//   the same run, alternating with the harvests: the XML writer alone (the
//   encoder of the exports, the same four-space indentation, drained at
//   the same 4 KiB into a counting sink) writing the same record elements
//   (header and metadata, with their attributes and texts) for as many
//   records, the elements read back from the first 1,000 records of an
//   untimed harvest and held in memory, cycled; target >= 0.25 of the
//   baseline's records/s; medians of VYRO_BENCH_PAIRS (3) pairs;
// - the server's resident memory before the harvests of each size and
//   its peak during them (the embedded search engine lives in the same
//   process); what a harvest adds should not grow with the size.
//
// Settings (environment): VYRO_BENCH_OAI_SIZES, VYRO_BENCH_PAIRS,
// VYRO_BENCH_DB (sqlite3; or sqlite3,postgres), VYRO_BENCH_SERVER_CORES,
// VYRO_BENCH_CLIENT_CORES, VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN,
// VYRO_BENCH_AUTHORS, VYRO_BENCH_KEEP.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/object/codec/codec.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

#include "book_fixture.h"
#include "each_database.h"
#include "export_baseline.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace oaipmh_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
using bench::Env;
using bench::books::Api;
using bench::books::Clock;
using bench::books::Seconds;
using bench::AppendXmlEvents;
using bench::CountingBuf;
using bench::XmlEvent;

constexpr double kTarget = 0.25;
constexpr int kPage = 1000;

int missed = 0;

// The text between the first <tag> and </tag> from pos on; "" for none.
std::string Inner(const std::string& body, const std::string& tag) {
  const size_t open = body.find("<" + tag);
  if (open == std::string::npos) return "";
  const size_t close = body.find('>', open);
  if (close == std::string::npos || body[close - 1] == '/') return "";
  const size_t end = body.find("</" + tag + ">", close);
  return end == std::string::npos ? "" : body.substr(close + 1, end - close - 1);
}

size_t Count(const std::string& body, const std::string& what) {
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
Harvest Run(Api& root, const std::string& prefix) {
  Harvest h;
  std::string token;
  for (;;) {
    const std::string query =
        token.empty() ? "verb=ListRecords&set=objecttype:book&metadataPrefix=" + prefix +
                            "&limit=" + std::to_string(kPage)
                      : "verb=ListRecords&resumptionToken=" + token;
    const bench::books::Answer a = root.Do("GET", "/api/v1/oai?" + query);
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
std::vector<std::vector<XmlEvent>> Records(const std::string& body) {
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
size_t Baseline(const std::vector<std::vector<XmlEvent>>& records, int64_t n) {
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

// The Dublin Core mapping profile on the book type.
void MapDublinCore(Api& root) {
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
      bookType = bench::books::Int(o.at("_id"));
      version = bench::books::Int(o.at("_version"));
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
                std::to_string(bench::books::Int(m.at("id"))) + R"(}, "_acl": []}])");
}

void RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 const std::vector<int64_t>& sizes, int pairs) {
  std::printf("%s (load %s)\n", driver.c_str(), bench::LoadAverage().c_str());
  bench::VyroProcess vyro({.dir = dir,
                           .pgDsn = driver == "postgres" ? dsn : "",
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = {},
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start or log in");
  Api root(vyro.Url(""), token);
  const bench::books::Fixture f = bench::books::MakeFixture(vyro, root);
  MapDublinCore(root);
  root.Must("POST", "/api/v1/config",
            R"({"system": {"config": {"oai_pmh": {"enabled": true, "records_limit": 1000}}}})");
  const std::string dbPath = driver == "postgres" ? dsn : (dir / "vyro.sqlite").string();
  const bench::books::Db db{driver, dbPath, vyro.Dir() / "server.log"};

  int64_t have = 0;
  for (const int64_t size : sizes) {
    const auto t0 = Clock::now();
    for (int64_t from = have; from < size; from += kPage) {
      root.Must(
          "POST", "/api/v1/db/book",
          bench::books::Books(f, from, static_cast<int>(std::min<int64_t>(kPage, size - from))));
    }
    have = size;
    if (!bench::books::WaitIndexed(db, 3600)) throw std::runtime_error("not indexed");
    for (int64_t n = -1; n != size;) {
      n = bench::books::Int(
          root.Must("POST", "/api/v1/search", R"({"objecttypes": ["book"], "limit": 0})")
              .at("count"));
      if (Seconds(t0, Clock::now()) > 3600) throw std::runtime_error("not searchable");
      if (n != size) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("  %lld books ready in %.0f s\n", static_cast<long long>(size),
                Seconds(t0, Clock::now()));

    for (const std::string prefix : {"oai_dc", "ambrel"}) {
      const double before = bench::RssBytes(vyro.Pid());
      // Untimed: the record elements the baseline writes.
      const Harvest probe = Run(root, prefix);
      if (probe.records != size) {
        throw std::runtime_error(prefix + ": the harvest got " + std::to_string(probe.records) +
                                 " records of " + std::to_string(size));
      }
      const std::vector<std::vector<XmlEvent>> held = Records(probe.first);
      if (held.size() != static_cast<size_t>(std::min<int64_t>(kPage, size))) {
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
          bench::RssPeak p(vyro.Pid());
          ot = bench::SecondsOfCall([&] { got = Run(root, prefix); });
          peak = std::max(peak, p.Max());
        };
        const auto base = [&] {
          bt = bench::SecondsOfCall([&] { baseBytes = Baseline(held, size); });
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
      const double ratio = bench::Median(r);
      const double n = static_cast<double>(size);
      std::printf(
          "  %s, %lld books, %s: harvest %.0f records/s (%.2f s, %d pages, %.1f MB), writer "
          "alone %.0f records/s (%.3f s, %.1f MB); of bare %.3f  >= %.2f %s; server peak "
          "resident memory %.1f MB during the harvests, %.1f MB before them\n",
          driver.c_str(), static_cast<long long>(size), prefix.c_str(), n / bench::Median(o),
          bench::Median(o), got.pages, static_cast<double>(got.bytes) / 1e6, n / bench::Median(b),
          bench::Median(b), static_cast<double>(baseBytes) / 1e6, ratio, kTarget,
          ratio >= kTarget ? "met" : "MISSED", peak / 1e6, before / 1e6);
      if (ratio < kTarget) ++missed;
    }
  }
  vyro.Stop();
}

}  // namespace oaipmh_bench

int main() {
  using namespace oaipmh_bench;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<int64_t> sizes;
  {
    std::stringstream list(Env("VYRO_BENCH_OAI_SIZES", std::string("10000,100000")));
    for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stoll(s));
  }
  const int pairs = Env("VYRO_BENCH_PAIRS", 3);
  const std::string dbs = Env("VYRO_BENCH_DB", std::string("sqlite3"));
  bench::Cores::Bind(bench::kCores.client);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-oaipmh-" + std::to_string(getpid()));
  std::printf(
      "OAI-PMH harvests over HTTP: vyro server on cores %s, this program on %s; load "
      "before: %s\n",
      bench::kCores.server.c_str(), bench::kCores.client.c_str(), bench::LoadAverage().c_str());
  missed += bench::EachDatabase(
      "vyro_bench_oaipmh", dbs, dir,
      [&](const std::string& driver, const std::string& dsn, const fs::path& folder) {
        RunDatabase(driver, dsn, folder, sizes, pairs);
        return true;
      });
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  if (std::getenv("VYRO_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
