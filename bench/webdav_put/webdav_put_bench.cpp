// bench/webdav_put: files PUT into a WebDAV folder whose upload settings
// insert objects, through the real `vyro server` (example configuration)
// on SQLite and, with VYRO_TEST_PG_DSN, on PostgreSQL, sent by curl as
// root.
//
// 1. Files of 1 MB and 100 MB: MB/s of PUT against POST "/api/v1/uxo/put"
//    of the same bytes (multipart), alternating in the same run; ratio of
//    the p50 rates, limit >= 0.8.
// 2. 1,000 files of 20 KB: objects/s of one PUT each against the JSON
//    API's two requests each (POST "/api/v1/uxo/put", then POST
//    "/api/v1/db/doc?collection=<id>" saving an object holding the file
//    into the same collection), alternating file by file; the requests'
//    own times summed (curl's start-up left out on both sides); ratio
//    limit >= 0.5.
//
// Settings (environment): VYRO_BENCH_PUT_MB ("1,100"), VYRO_BENCH_ROUNDS
// (5), VYRO_BENCH_PUT_COUNT (1000), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN,
// and the cores of wrk.h. Every stored body stays until the database's run
// ends: the default rounds need about 1 GB free in the temporary folder.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rowsmith/rowsmith.h"
#include "vyro_process.h"
#include "wrk.h"

namespace webdav_put_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;

constexpr double kRateLimit = 0.8;
constexpr double kObjectLimit = 0.5;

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
  std::string headers;
  double seconds = 0;
  int status = 0;
};

// curl as root: args are further curl arguments, shell-quoted.
Call Curl(const fs::path& dir, const std::string& token, const std::string& method,
          const std::string& url, const std::string& args) {
  const fs::path out = dir / "curl.out", hd = dir / "curl.hd";
  const std::string cmd = "taskset -c " + bench::kCores.client + " curl -s -o " + out.string() +
                          " -D " + hd.string() + " -w '%{time_total} %{http_code}' -X " + method +
                          " -H " + bench::ShellQuoted("Authorization: Bearer " + token) + " " +
                          args + " " + bench::ShellQuoted(url);
  std::istringstream figures(bench::CommandOutput(cmd));
  Call c;
  figures >> c.seconds >> c.status;
  c.body = bench::ReadFile(out);
  c.headers = bench::ReadFile(hd);
  return c;
}

std::string Json(const std::string& body) {
  return "-H 'Content-Type: application/json' --data-binary " + bench::ShellQuoted(body);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void WriteBytes(const fs::path& p, size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t r = rng();
    std::memcpy(bytes.data() + i, &r, 8);
  }
  std::ofstream(p, std::ios::binary) << bytes;
}

bool Run(const std::string& driver, const std::string& pgDsn, const std::vector<int>& sizesMb,
         int rounds, int count) {
  const fs::path dir = fs::temp_directory_path() /
                       ("vyro-bench-webdavput-" + driver + "-" + std::to_string(getpid()));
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
    return Curl(work, token, method, vyro.Url("/api/v1" + path), body.empty() ? "" : Json(body));
  };
  api("POST", "/schema/user/HEAD", kSchema);
  api("POST", "/mask/HEAD", kMasks);
  api("POST", "/schema/commit?confirm=yes");
  // Images up to 200 MB.
  api("POST", "/config/system/config/produce_config",
      R"({"value": {"Classes": {"image": {"UploadMaxFilesize": 209715200}}}})");
  int64_t mask = 0;
  const boost::json::value masks = json::ParseStrict(api("GET", "/mask/CURRENT").body);
  for (const auto& m : masks.at("masks").as_array()) {
    if (m.at("name").as_string() == "doc_all") mask = m.at("mask_id").as_int64();
  }
  int64_t parent = 0;
  const boost::json::value cols = json::ParseStrict(api("GET", "/collection/list").body);
  for (const auto& c : cols.as_array()) {
    const int64_t id = c.at("collection").at("_id").as_int64();
    if (parent == 0 || id < parent) parent = id;
  }
  const boost::json::value made = json::ParseStrict(
      api("POST", "/collection",
          R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(parent) +
              R"(, "displayname": {"en-US": "drop"}, "create_object": {"objecttype": "doc", )"
              R"("mask_id": )" +
              std::to_string(mask) +
              R"(, "uxo_field": "photo", "mapping": "none", "update_mode": "insert"}}})")
          .body);
  const int64_t col = made.at("collection").at("_id").as_int64();
  const std::string folder =
      vyro.Url("/api/v1/WebDAV/" + std::string(made.at("collection").at("uuid").as_string()));
  bool ok = true;
  int n = 0;
  const auto put = [&](const fs::path& file) {
    const Call c = Curl(work, token, "PUT", folder + "/f" + std::to_string(n++) + ".jpg",
                        "--data-binary @" + bench::ShellQuoted(file.string()));
    if (c.status != 201) {
      std::fprintf(stderr, "PUT answered %d: %.300s\n", c.status, c.body.c_str());
      ok = false;
    }
    return c.seconds;
  };
  // The uxo upload; the new file's id.
  const auto uxo = [&](const fs::path& file, int64_t* id) {
    const Call c =
        Curl(work, token, "POST", vyro.Url("/api/v1/uxo/put"),
             "-F " + bench::ShellQuoted("files[]=@" + file.string() + ";filename=u" +
                                        std::to_string(n++) + ".jpg"));
    if (c.status != 200) {
      std::fprintf(stderr, "uxo/put answered %d: %.300s\n", c.status, c.body.c_str());
      ok = false;
    } else if (id != nullptr) {
      *id = json::ParseStrict(c.body).as_array().at(0).at("_id").as_int64();
    }
    return c.seconds;
  };

  for (const int mb : sizesMb) {
    const fs::path file = work / ("big" + std::to_string(mb) + ".jpg");
    WriteBytes(file, static_cast<size_t>(mb) << 20, static_cast<uint64_t>(mb));
    std::vector<double> ours, base;
    for (int r = 0; r < rounds && ok; ++r) {
      ours.push_back(mb / put(file));
      base.push_back(mb / uxo(file, nullptr));
    }
    const double o = Median(ours), b = Median(base);
    std::printf("%s, %d MB: PUT p50 %.1f MB/s, uxo/put p50 %.1f MB/s, ratio %.2f >= %.1f %s\n",
                driver.c_str(), mb, o, b, b > 0 ? o / b : 0, kRateLimit,
                b > 0 && o / b >= kRateLimit ? "met" : "MISSED");
    std::fflush(stdout);
    fs::remove(file);
  }

  double ours = 0, base = 0;
  const fs::path small = work / "small.jpg";
  for (int i = 0; i < count && ok; ++i) {
    WriteBytes(small, 20 << 10, 1000 + static_cast<uint64_t>(i));
    ours += put(small);
    int64_t id = 0;
    base += uxo(small, &id);
    const Call saved =
        api("POST", "/db/doc?collection=" + std::to_string(col),
            R"([{"_objecttype": "doc", "_mask": "doc_all", "doc": {"_version": 1, "photo": )"
            R"([{"_id": )" +
                std::to_string(id) + R"(, "preferred": true}]}}])");
    if (saved.status != 200) {
      std::fprintf(stderr, "db save answered %d: %.300s\n", saved.status, saved.body.c_str());
      ok = false;
    }
    base += saved.seconds;
  }
  const double o = ours > 0 ? count / ours : 0, b = base > 0 ? count / base : 0;
  std::printf("%s, %d files of 20 KB: PUT %.1f objects/s, uxo/put and db save %.1f objects/s, "
              "ratio %.2f >= %.1f %s\n",
              driver.c_str(), count, o, b, b > 0 ? o / b : 0, kObjectLimit,
              b > 0 && o / b >= kObjectLimit ? "met" : "MISSED");
  std::fflush(stdout);
  vyro.Stop();
  fs::remove_all(dir);
  return ok;
}

}  // namespace webdav_put_bench

int main() {
  using namespace webdav_put_bench;
  std::vector<int> sizes;
  std::istringstream list(Env("VYRO_BENCH_PUT_MB", std::string("1,100")));
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
  const int rounds = std::stoi(Env("VYRO_BENCH_ROUNDS", std::string("5")));
  const int count = std::stoi(Env("VYRO_BENCH_PUT_COUNT", std::string("1000")));
  std::printf("ratio: ours over the baseline's rate; higher is better\n");
  bool ok = Run("sqlite3", "", sizes, rounds, count);
  const std::string pg = Env("VYRO_TEST_PG_DSN", std::string(""));
  if (pg.empty()) {
    std::printf("postgres: VYRO_TEST_PG_DSN not set (run under scripts/test-servers)\n");
    return ok ? 0 : 1;
  }
  // A database of its own, dropped afterwards.
  const std::string name = "vyro_bench_webdavput_" + std::to_string(getpid());
  auto admin = rowsmith::Open("postgres", pg);
  admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(name));
  try {
    ok = Run("postgres", pg + " dbname=" + name, sizes, rounds, count) && ok;
  } catch (const std::exception& e) {
    std::printf("postgres: %s\n", e.what());
    ok = false;
  }
  admin->Exec(rowsmith::Context{},
              "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(name) + " WITH (FORCE)");
  admin->Close();
  return ok ? 0 : 1;
}
