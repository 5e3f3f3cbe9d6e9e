// bench/webdav_propfind: PROPFIND with depth 1 of a WebDAV folder of 1,000
// and of 10,000 objects holding one file each, through the real `vyro
// server` (example configuration) on SQLite and, with VYRO_TEST_PG_DSN, on
// PostgreSQL, asked by curl as root.
//
// Baseline, in the same run and alternating: the same objects listed over
// GET "/api/v1/collection/objects/{id}" in pages of 1,000, the pages'
// times summed. Reported: the p50 of each (ms), ours over the baseline's
// (limit <= 1.5), the size of our answer, and the p50 of the resolution of
// one file path of the folder (PROPFIND with depth 0).
//
// Settings (environment): VYRO_BENCH_WEBDAV_SIZES ("1000,10000"),
// VYRO_BENCH_ROUNDS (7), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rowsmith/rowsmith.h"
#include "done_file.h"
#include "vyro_process.h"
#include "wrk.h"

namespace webdav_propfind_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;

constexpr double kLimit = 1.5;

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 1,
  "max_column_id": 2, "tables": [{"name": "doc", "table_id": 1, "columns": [
    {"kind": "column", "name": "title", "type": "text", "column_id": 1},
    {"kind": "column", "name": "photo", "type": "files", "column_id": 2}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [{"name": "doc_all", "table_id": 1,
  "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 1, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 2, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

struct Call {
  std::string body;
  double seconds = 0;
  int64_t size = 0;
};

// curl as root; the body from a file when given.
Call Curl(const fs::path& dir, const std::string& token, const std::string& method,
          const std::string& url, const std::string& body = "", const std::string& header = "") {
  const fs::path in = dir / "curl.in", out = dir / "curl.out";
  std::string cmd = "taskset -c " + bench::kCores.client + " curl -s -o " + out.string() +
                    " -w '%{time_total} %{size_download}' -X " + method + " -H " +
                    bench::ShellQuoted("Authorization: Bearer " + token);
  if (!header.empty()) cmd += " -H " + bench::ShellQuoted(header);
  if (!body.empty()) {
    std::ofstream(in, std::ios::binary) << body;
    cmd += " -H 'Content-Type: application/json' --data-binary @" + in.string();
  }
  cmd += " " + bench::ShellQuoted(url);
  std::istringstream figures(bench::CommandOutput(cmd));
  Call c;
  figures >> c.seconds >> c.size;
  c.body = bench::ReadFile(out);
  return c;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One database: the model, the files and objects, the folders, the runs.
bool Run(const std::string& driver, const std::string& pgDsn, const std::vector<int>& sizes,
         int rounds) {
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-webdav-" + driver + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = pgDsn,
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = nullptr,
                           .env = {}});
  if (!vyro.Init()) return false;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return false;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const auto api = [&](const std::string& method, const std::string& path,
                       const std::string& body = "") {
    return Curl(work, token, method, vyro.Url("/api/v1" + path), body);
  };
  api("POST", "/schema/user/HEAD", kSchema);
  api("POST", "/mask/HEAD", kMasks);
  api("POST", "/schema/commit?confirm=yes");

  std::string dsn = pgDsn;
  if (driver == "sqlite3") dsn = bench::ServerSqlite(dir / "server").string();
  auto db = rowsmith::Open(driver, dsn);
  const boost::json::value locations = json::ParseStrict(api("GET", "/system/location/list").body);
  const int64_t local = locations.as_array().at(0).as_object().at("id").as_int64();
  const boost::json::value cols = json::ParseStrict(api("GET", "/collection/list").body);
  int64_t parent = 0;
  for (const auto& c : cols.as_array()) {
    const int64_t id = c.at("collection").at("_id").as_int64();
    if (parent == 0 || id < parent) parent = id;
  }

  int64_t nextFile = 100000;
  bool ok = true;
  for (const int n : sizes) {
    // Files as an upload leaves them, then the objects holding them.
    std::string col, uuid;
    for (int from = 0; from < n; from += 1000) {
      std::string objects;
      for (int i = from; i < std::min(n, from + 1000); ++i) {
        const int64_t id = nextFile++;
        bench::InsertDoneFile(*db, {.id = id, .filename = "photo-" + std::to_string(id) + ".jpg",
                                    .size = 4, .extension = "jpg", .mimetype = "image/jpeg",
                                    .hash = "h" + std::to_string(id),
                                    .key = "originals/f" + std::to_string(id), .location = local});
        objects += std::string(objects.empty() ? "" : ",") +
                   R"({"_objecttype": "doc", "_mask": "doc_all", "doc": {"_version": 1, )"
                   R"("title": "doc )" +
                   std::to_string(id) + R"(", "photo": [{"_id": )" + std::to_string(id) +
                   R"(, "preferred": true}]}})";
      }
      const boost::json::value saved =
          json::ParseStrict(api("POST", "/db/doc", "[" + objects + "]").body);
      std::string push;
      for (const auto& o : saved.as_array()) {
        const std::string gid(o.at("_global_object_id").as_string());
        push += std::string(push.empty() ? "" : ",") + R"({"_global_object_id": ")" + gid + "\"}";
      }
      if (from == 0) {
        const boost::json::value c = json::ParseStrict(
            api("POST", "/collection",
                R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(parent) +
                    R"(, "displayname": {"en-US": "bench )" + std::to_string(n) + R"("}}})")
                .body);
        col = std::to_string(c.at("collection").at("_id").as_int64());
        uuid = std::string(c.at("collection").at("uuid").as_string());
      }
      api("POST", "/collection/push/" + col, R"({"objects": [)" + push + "]}");
    }
    const std::string folder = vyro.Url("/api/v1/WebDAV/" + uuid);
    const std::string lastFile = folder + "/photo-" + std::to_string(nextFile - 1) + ".jpg";

    std::vector<double> ours, base, resolve;
    int64_t size = 0;
    for (int r = 0; r < rounds; ++r) {
      const Call p = Curl(work, token, "PROPFIND", folder, "", "Depth: 1");
      if (p.body.find("photo-" + std::to_string(nextFile - 1) + ".jpg") == std::string::npos) {
        std::fprintf(stderr, "PROPFIND of %d did not list the last file: %.300s\n", n,
                     p.body.c_str());
        ok = false;
      }
      ours.push_back(p.seconds * 1000);
      size = p.size;
      double sum = 0;
      for (int offset = 0; offset < n; offset += 1000) {
        sum += api("GET", "/collection/objects/" + col + "?offset=" + std::to_string(offset) +
                              "&limit=1000")
                   .seconds;
      }
      base.push_back(sum * 1000);
      resolve.push_back(Curl(work, token, "PROPFIND", lastFile, "", "Depth: 0").seconds * 1000);
    }
    const double o = Median(ours), b = Median(base);
    std::printf(
        "%s, %d objects: PROPFIND depth 1 p50 %.1f ms (%lld bytes), collection pages p50 %.1f "
        "ms, ratio %.2f <= %.1f %s; one file path (depth 0) p50 %.1f ms\n",
        driver.c_str(), n, o, static_cast<long long>(size), b, b > 0 ? o / b : 0, kLimit,
        b > 0 && o / b <= kLimit ? "met" : "MISSED", Median(resolve));
    std::fflush(stdout);
  }
  vyro.Stop();
  fs::remove_all(dir);
  return ok;
}

}  // namespace webdav_propfind_bench

int main() {
  using namespace webdav_propfind_bench;
  std::vector<int> sizes;
  std::istringstream list(Env("VYRO_BENCH_WEBDAV_SIZES", std::string("1000,10000")));
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
  const int rounds = std::stoi(Env("VYRO_BENCH_ROUNDS", std::string("7")));
  std::printf("ratio: ours over the baseline's time; lower is better\n");
  bool ok = Run("sqlite3", "", sizes, rounds);
  const std::string pg = Env("VYRO_TEST_PG_DSN", std::string(""));
  if (pg.empty()) {
    std::printf("postgres: VYRO_TEST_PG_DSN not set (run under scripts/test-servers)\n");
    return ok ? 0 : 1;
  }
  // A database of its own, dropped afterwards.
  const std::string name = "vyro_bench_webdav_" + std::to_string(getpid());
  auto admin = rowsmith::Open("postgres", pg);
  admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(name));
  try {
    ok = Run("postgres", pg + " dbname=" + name, sizes, rounds) && ok;
  } catch (const std::exception& e) {
    std::printf("postgres: %s\n", e.what());
    ok = false;
  }
  admin->Exec(rowsmith::Context{},
              "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(name) + " WITH (FORCE)");
  admin->Close();
  return ok ? 0 : 1;
}
