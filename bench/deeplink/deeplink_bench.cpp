// bench/deeplink: deep links of the real `vyro server` on SQLite, one
// object of a type with a title and a files field holding a stored file of
// VYRO_BENCH_DEEPLINK_KB random bytes (64) in the local directory, fetched
// by wrk over one connection with root's token:
//   - GET "/api/v1/objects/uuid/<uuid>" (JSON) and ".../format/csv" against
//     GET "/api/v1/db/item/item_all/<id>?format=full" of the same object;
//   - GET ".../file/id/<file>" against the file version download route
//     GET "/api/v1/uxo/download/<file>/<hash>/original?filename=..." (both
//     streamed by the server: a deep link never redirects, the file name
//     keeps the route from redirecting).
// Ours and the baseline alternate, VYRO_BENCH_ROUNDS (3) runs each of
// VYRO_BENCH_SECONDS (5); the medians of p50 and p99 count, and the figure
// is ours over the baseline's, target <= 1.5 for each. The median times of
// HEAD on the JSON and the file deep link (no body, no download event) and
// of GET, timed by curl, are reported beside them.
//
// Server on VYRO_BENCH_SERVER_CORES, wrk on VYRO_BENCH_CLIENT_CORES
// (bench/wrk.h). Settings (environment): VYRO_BENCH_DEEPLINK_KB,
// VYRO_BENCH_ROUNDS, VYRO_BENCH_SECONDS, VYRO_BENCH_BINARY.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "rowsmith/rowsmith.h"
#include "done_file.h"
#include "vyro_process.h"
#include "wrk.h"

namespace deeplink_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;

constexpr double kLimit = 1.5;

constexpr const char* kSchema = R"({
  "version": 1, "based_on_version": 0, "max_table_id": 1, "max_column_id": 12,
  "tables": [{"name": "item", "table_id": 1, "in_main_search": true,
    "columns": [{"kind": "column", "name": "title", "type": "text", "column_id": 11},
                {"kind": "column", "name": "photo", "type": "files", "column_id": 12}]}]})";
constexpr const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "item_all", "table_id": 1, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}, "search": {"fulltext": true}},
    {"kind": "field", "column_id": 12, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

// curl's answer: the status code and then the body.
std::string Call(const std::string& method, const std::string& url, const std::string& auth,
                 const std::string& body = "") {
  std::string cmd = "curl -s -w '\\n%{http_code}' -X " + method + " -H " +
                    bench::ShellQuoted(auth) + " -H 'Content-Type: application/json' ";
  if (!body.empty()) cmd += "--data-binary " + bench::ShellQuoted(body) + " ";
  return bench::CommandOutput(cmd + bench::ShellQuoted(url));
}
bool Ok(const std::string& answer, const std::string& what) {
  if (answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "200") == 0) return true;
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), answer.c_str());
  return false;
}
std::string Body(const std::string& answer) { return answer.substr(0, answer.rfind('\n')); }

struct Pair {
  std::string label, ours, base;
};

}  // namespace deeplink_bench

int main() {
  using namespace deeplink_bench;
  const int64_t bytes = std::stoll(Env("VYRO_BENCH_DEEPLINK_KB", std::string("64"))) << 10;
  const int rounds = Env("VYRO_BENCH_ROUNDS", 3);
  if (getenv("VYRO_BENCH_SECONDS") == nullptr) setenv("VYRO_BENCH_SECONDS", "5", 1);
  setenv("VYRO_BENCH_WRK_THREADS", "1", 1);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-deeplink-" + std::to_string(getpid()));
  fs::remove_all(dir);
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = "",
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = {},
                           .env = {}});
  if (!vyro.Init()) return 1;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return 1;
  const std::string auth = "Authorization: Bearer " + token;
  const auto api = [&](const std::string& path) { return vyro.Url("/api/v1" + path); };

  if (!Ok(Call("POST", api("/schema/user/HEAD"), auth, kSchema), "schema") ||
      !Ok(Call("POST", api("/mask/HEAD"), auth, kMasks), "masks") ||
      !Ok(Call("POST", api("/schema/commit?confirm=yes"), auth), "commit") ||
      !Ok(Call("POST", api("/config/system/config/deep_link_access"), auth,
               R"({"enabled": true, "allow_access_by_id": true})"),
          "deep links")) {
    return 1;
  }

  // The stored file and its record, as an upload leaves them.
  const fs::path storage = dir / "server" / "storage";
  fs::create_directories(storage / "originals");
  {
    std::mt19937_64 rng(144);
    std::string data(static_cast<size_t>(bytes), '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(storage / "originals" / "bench.bin", std::ios::binary) << data;
  }
  const boost::json::value locations =
      json::ParseStrict(Body(Call("GET", api("/system/location/list"), auth)));
  const int64_t local = locations.as_array().at(0).as_object().at("id").as_int64();
  bench::InsertDoneFile(*rowsmith::Open("sqlite3", bench::ServerSqlite(dir / "server").string()),
                        {.id = 9001, .filename = "bench.bin", .size = bytes, .extension = "bin",
                         .mimetype = "application/octet-stream", .hash = "hbench",
                         .key = "originals/bench.bin", .location = local});
  const std::string saved = Call("POST", api("/db/item"), auth,
                                 R"([{"_objecttype": "item", "_mask": "item_all", "item": )"
                                 R"({"_version": 1, "title": "bench", "photo": )"
                                 R"([{"_id": 9001, "preferred": true}]}}])");
  if (!Ok(saved, "save")) return 1;
  const boost::json::value item = json::ParseStrict(Body(saved));
  const std::string id = std::to_string(item.at(0).at("item").at("_id").as_int64());
  const std::string uuid(item.at(0).at("_uuid").as_string());

  const std::string link = api("/objects/uuid/" + uuid);
  const std::string full = api("/db/item/item_all/" + id + "?format=full");
  const std::vector<Pair> pairs = {
      {"JSON deep link", link, full},
      {"CSV deep link", link + "/format/csv", full},
      {"file deep link", link + "/file/id/9001",
       api("/uxo/download/9001/hbench/original?filename=bench.bin")},
  };
  for (const Pair& p : pairs) {
    for (const std::string& url : {p.ours, p.base}) {
      if (!Ok(Call("GET", url, auth), url)) return 1;
    }
  }

  const std::string header = "-H " + bench::ShellQuoted(auth);
  std::printf("deep links, 1 connection, %d rounds of %s s, load %s\n", rounds,
              getenv("VYRO_BENCH_SECONDS"), bench::LoadAverage().c_str());
  bool met = true;
  for (const Pair& p : pairs) {
    std::vector<double> o50, o99, b50, b99;
    for (int i = 0; i < rounds; ++i) {
      const bool oursFirst = i % 2 == 0;
      bench::Figures o, b;
      if (oursFirst) o = bench::Wrk(p.ours, 1, header);
      b = bench::Wrk(p.base, 1, header);
      if (!oursFirst) o = bench::Wrk(p.ours, 1, header);
      o50.push_back(o.p50);
      o99.push_back(o.p99);
      b50.push_back(b.p50);
      b99.push_back(b.p99);
    }
    const double p50 = bench::MedianOr0(o50), base50 = bench::MedianOr0(b50);
    const double p99 = bench::MedianOr0(o99), base99 = bench::MedianOr0(b99);
    const double r50 = base50 > 0 ? p50 / base50 : 0, r99 = base99 > 0 ? p99 / base99 : 0;
    const bool ok = r50 > 0 && r50 <= kLimit && r99 > 0 && r99 <= kLimit;
    met = met && ok;
    std::printf(
        "%-16s p50 %.3f ms vs %.3f ms = %.2fx, p99 %.3f ms vs %.3f ms = %.2fx  <= %.1f %s\n",
        p.label.c_str(), p50, base50, r50, p99, base99, r99, kLimit, ok ? "met" : "MISSED");
  }
  // Where the time goes: HEAD takes the same steps up to the delivery,
  // which for an object writes its download event and then renders it.
  // curl's own time of 100 calls one after the other, median (wrk does not
  // read answers to HEAD).
  {
    const auto curled = [&](const std::string& flag, const std::string& url) {
      const std::string out = bench::CommandOutput(
          "taskset -c " + bench::kCores.client + " sh -c " +
          bench::ShellQuoted("for i in $(seq 100); do curl -s -o /dev/null " + flag +
                             " -w '%{time_total}\\n' -H " + bench::ShellQuoted(auth) + " " +
                             bench::ShellQuoted(url) + "; done"));
      std::vector<double> ms;
      size_t at = 0;
      for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        ms.push_back(std::stod(out.substr(at, nl - at)) * 1000);
      }
      return bench::MedianOr0(ms);
    };
    for (const Pair& p : {pairs[0], pairs[2]}) {
      const double head = curled("-I", p.ours), get = curled("", p.ours);
      std::printf("%-16s p50 HEAD %.3f ms, GET %.3f ms by curl (reported)\n", p.label.c_str(),
                  head, get);
    }
  }
  vyro.Stop();
  fs::remove_all(dir);
  std::printf("%s\n", met ? "all figures met" : "a figure MISSED");
  return 0;
}
