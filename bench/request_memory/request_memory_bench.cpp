// bench/request_memory: how much the server holds for one large request, as
// a ratio of its peak resident memory growth to the request's body size.
//
// The real `vyro init` and `vyro server` with the example configuration on
// SQLite (or PostgreSQL with --db=postgres and VYRO_TEST_PG_DSN), a
// committed data model with "author" (a name); root sends each body. Before
// each case the kernel's peak of the server ("VmHWM" of its process entry)
// is reset (clear_refs 5) and the resident memory read; the figure is the
// peak after the answer less that. Cases:
// - search: a body of 600,000 "in" elements (about 40 MB);
// - four such searches of 13.5 MB at once (their bodies summed);
// - search at the bounds: 1,024 elements and 65,536 "in" values;
// - save: 100,000 new authors in one body (about 15 MB);
// - save at the bound: 10,000 new authors.
// Limits: growth <= 8x the body for a search, <= 16x for a save; a ratio
// is growth / (limit x body), so below 1 meets it. VYRO_BENCH_BINARY runs
// another build of the program (the one before a change, for the figures
// before).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/client/httpclient.h"
#include "paired.h"
#include "vyro_process.h"

namespace request_memory_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
constexpr double kMB = 1024.0 * 1024;

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 1,
  "max_column_id": 1, "tables": [{"name": "author", "table_id": 1, "columns": [
    {"kind": "column", "name": "name", "type": "string", "column_id": 1}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "author", "table_id": 1, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 1, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}, "search": {"fulltext": true}}]}]})";

double StatusKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
  }
  return 0;
}

struct Sent {
  int status = 0;
  std::string head;  // the first bytes of the answer
};

Sent Post(const std::string& url, const std::string& token, const std::string& body) {
  http::client::Client client;
  http::client::Request r;
  r.Method = "POST";
  r.Url = url;
  r.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  r.Body = body;
  try {
    const auto resp = client.Do(r);
    return {resp.Status, resp.Body.substr(0, 160)};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

std::string InSearch(size_t bytes) {
  std::string out = R"({"limit": 1, "search": [)";
  for (int i = 0; out.size() < bytes; ++i) {
    out += (i == 0 ? "" : ",");
    out += R"({"type": "in", "fields": ["_system_object_id"], "in": [)" + std::to_string(i) + "]}";
  }
  return out + "]}";
}

std::string AtBoundsSearch() {
  std::string out = R"({"limit": 1, "search": [)";
  for (int i = 0; i < 1024; ++i) {
    out += (i == 0 ? "" : ",");
    out += R"({"type": "in", "bool": "should", "fields": ["_system_object_id"], "in": [)";
    for (int k = 0; k < 64; ++k) out += (k ? "," : "") + std::to_string(i * 64 + k);
    out += "]}";
  }
  return out + "]}";
}

std::string Authors(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i == 0 ? "" : ",");
    out +=
        R"({"_objecttype": "author", "_mask": "author", "author": {"_version": 1, "name": "author )" +
        std::to_string(i) + R"("}})";
  }
  return out + "]";
}

struct Case {
  const char* name;
  std::vector<std::string> bodies;  // sent at once
  const char* path;
  double limit;  // times the body
};

}  // namespace request_memory_bench

int main(int argc, char** argv) {
  using namespace request_memory_bench;
  std::string driver = "sqlite3";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--db=postgres") driver = "postgres";
  }
  const std::string binary = bench::Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
  const fs::path dir = fs::temp_directory_path() / ("vyro-reqmem-" + std::to_string(getpid()));
  bench::VyroProcess vyro(
      {dir,
       driver == "postgres" ? bench::Env("VYRO_TEST_PG_DSN", std::string()) : "",
       bench::Env("VYRO_BENCH_SERVER_CORES", std::string("12,13")),
       binary,
       nullptr,
       {}});
  if (!vyro.Init()) return 1;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return 1;
  for (const auto& [path, body] : {std::pair{"/api/v1/schema/user/HEAD", std::string(kSchema)},
                                   std::pair{"/api/v1/mask/HEAD", std::string(kMasks)},
                                   std::pair{"/api/v1/schema/commit?confirm=yes", std::string()}}) {
    const Sent s = Post(vyro.Url(path), token, body);
    if (s.status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", path, s.status, s.head.c_str());
      return 1;
    }
  }
  std::printf("request memory, %s, %s (load %s)\n", driver.c_str(), binary.c_str(),
              bench::LoadAverage().c_str());
  const std::vector<Case> cases = {
      {"search, 600,000 in elements", {InSearch(40'700'000)}, "/api/v1/search", 8},
      {"four searches at once",
       {InSearch(13'500'000), InSearch(13'500'000), InSearch(13'500'000), InSearch(13'500'000)},
       "/api/v1/search",
       8},
      {"search at the bounds", {AtBoundsSearch()}, "/api/v1/search", 8},
      {"save, 100,000 authors", {Authors(100000)}, "/api/v1/db/author", 16},
      {"save at the bound, 10,000 authors", {Authors(10000)}, "/api/v1/db/author", 16},
  };
  const pid_t pid = vyro.Pid();
  for (const Case& c : cases) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const double before = StatusKB(pid, "VmRSS:");
    double bytes = 0;
    std::vector<Sent> sent(c.bodies.size());
    std::vector<std::thread> senders;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      bytes += static_cast<double>(c.bodies[i].size());
      senders.emplace_back([&, i] { sent[i] = Post(vyro.Url(c.path), token, c.bodies[i]); });
    }
    for (auto& t : senders) t.join();
    const double peak = StatusKB(pid, "VmHWM:");
    const double growth = (peak - before) * 1024;
    const double ratio = growth / (c.limit * bytes);
    std::printf(
        "%-36s body %7.1f MB, peak growth %8.1f MB = %5.1fx body, %5.2f of the limit "
        "(%.0fx) %s; answer %d %.80s\n",
        c.name, bytes / kMB, growth / kMB, growth / bytes, ratio, c.limit,
        ratio <= 1 ? "met" : "MISSED", sent[0].status, sent[0].head.c_str());
    std::fflush(stdout);
  }
  vyro.Stop();
  fs::remove_all(dir);
  return 0;
}
