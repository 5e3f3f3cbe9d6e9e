// bench/dbdump: the database backup of a real `vyro server` against the
// databases' own dump programs on the same data.
//
// Fixture: a committed data model with one table "note" of ten text
// columns; --objects notes (100,000: about one million value rows) saved
// over the API in batches of 500. The backups go into a local-directory
// location.
//
// Figures, each against its limit:
// - PostgreSQL: the "postgres" backup in MB/s of its uncompressed SQL
//   against `pg_dump --format=plain --compress=9` of the same database in
//   MB/s of its uncompressed output; target >= 0.5 of pg_dump's rate;
// - SQLite: the "sqlite3" backup against `sqlite3 <db> .dump | gzip -9`,
//   both in MB/s of uncompressed SQL; target >= 0.5;
// - the "sqlite3_db" backup on each database in rows/s;
// - the server's peak resident memory during each backup above its idle
//   size (limit 256 MB).
// Ours and the baseline are timed alternately, VYRO_BENCH_ROUNDS times
// (3); the medians count. Our time is the backup's own (creation to
// finish, upload into the local directory included); the baseline's is the
// program's wall time. Both run on the cores this program runs on; the
// database server is the one of scripts/test-servers.
//
// Command line: --objects=N, --db=postgres,sqlite3. Environment:
// VYRO_TEST_PG_DSN (scripts/test-servers), VYRO_BENCH_ROUNDS,
// VYRO_BENCH_BINARY.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http/client/httpclient.h"
#include "rowsmith/rowsmith.h"

extern char** environ;

namespace dbdump_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name, std::string def = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : def;
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with("VYRO_")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The bytes of a gzip file once uncompressed.
double UncompressedBytes(const fs::path& gz) {
  FILE* p = popen(("zcat '" + gz.string() + "' | wc -c").c_str(), "r");
  double n = 0;
  if (p != nullptr) {
    if (std::fscanf(p, "%lf", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Seconds(const std::string& rfc3339) {
  // "2026-12-30T00:09:19.854729Z": seconds of the day suffice for a span
  // within one run (the backups do not pass midnight in practice; a span
  // that would is corrected by a day).
  std::smatch m;
  if (!std::regex_search(rfc3339, m, std::regex(R"(T(\d\d):(\d\d):(\d\d(?:\.\d+)?))"))) return 0;
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

class Server {
 public:
  Server(fs::path dir, std::string driver, std::string dsn)
      : dir_(std::move(dir)), driver_(std::move(driver)), dsn_(std::move(dsn)) {
    fs::create_directories(dir_ / "tmp");
    port_ = 20000 + static_cast<int>(getpid() % 20000);
    if (driver_ == "sqlite3") port_ += 2;
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  ~Server() { Stop(); }

  bool Start() {
    std::ofstream(dir_ / "vyro.yml")
        << "vyro:\n  name: dump\n  externalURL: " << base_ << "\n  resources: " << VYRO_SOURCE_DIR
        << "/resources\n  tempDir: " << (dir_ / "tmp").string()
        << "\n  encryptionKey: k0123456789abcdefghijklmnopqrstu\n  db:\n    driver: " << driver_
        << "\n    dsn: '" << dsn_
        << "'\n    init:\n      rootPassword: root-secret-1\n      locations:\n"
           "        local:\n          kind: file\n          config:\n            file:\n"
           "              dir: "
        << (dir_ / "storage").string()
        << "\n  elastic:\n    addresses: ['embedded:" << (dir_ / "search").string()
        << "']\n  execserver:\n    callbackApiInternalURL: " << base_
        << "/api/v1\n    callbackBackendInternalURL: http://127.0.0.1:" << port_ + 1
        << "\n  services:\n    api:\n      addr: 127.0.0.1:" << port_
        << "\n      oauth2Server:\n        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
           "        clients:\n          cli:\n            secret: "
           "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
           "    backend:\n      addr: 127.0.0.1:"
        << port_ + 1 << "\n";
    const std::string binary = Env("VYRO_BENCH_BINARY", VYRO_BINARY);
    const std::string cfg = (dir_ / "vyro.yml").string();
    const pid_t init = Spawn({binary, "init", "-c", cfg}, dir_ / "init.log");
    int status = 0;
    waitpid(init, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::cerr << Read(dir_ / "init.log");
      return false;
    }
    pid_ = Spawn({binary, "server", "-c", cfg}, dir_ / "server.log");
    for (int i = 0; i < 1200; ++i) {
      if (Read(dir_ / "server.log").find("VYRO started") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    http::client::Request r;
    r.Method = "POST";
    r.Url = base_ + "/api/oauth2/token";
    r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.Headers.push_back({"Authorization", "Basic Y2xpOmNsaWVudC1zZWNyZXQtMQ=="});
    r.Body = "grant_type=password&scope=read+write&username=root&password=root-secret-1";
    const http::client::Response a = client_.Do(r);
    boost::system::error_code ec;
    const bj::value v = bj::parse(a.Body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("access_token")) {
      std::cerr << "login failed: " << a.Body << "\n" << Read(dir_ / "server.log");
      return false;
    }
    token_ = std::string(v.at("access_token").as_string());
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  bj::value Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::client::Request r;
    r.Method = method;
    r.Url = base_ + "/api/v1" + path;
    r.Headers.push_back({"Authorization", "Bearer " + token_});
    if (!body.empty()) {
      r.Headers.push_back({"Content-Type", "application/json"});
      r.Body = body;
    }
    const http::client::Response a = client_.Do(r);
    if (a.Status != 200) {
      std::cerr << method << " " << path << ": " << a.Status << " " << a.Body.substr(0, 500)
                << "\n";
      std::exit(1);
    }
    boost::system::error_code ec;
    bj::value v = bj::parse(a.Body, ec);
    return ec ? bj::value(nullptr) : v;
  }
  void Download(int64_t id, const fs::path& to) {
    http::client::Request r;
    r.Url = base_ + "/api/v1/system/backup/" + std::to_string(id) + "/download";
    r.Headers.push_back({"Authorization", "Bearer " + token_});
    std::ofstream out(to, std::ios::binary);
    client_.Stream(
        r, [](const http::client::Response&) {},
        [&](std::string_view d) { out.write(d.data(), static_cast<std::streamsize>(d.size())); });
  }
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string driver_, dsn_, base_, token_;
  int port_ = 0;
  pid_t pid_ = 0;
  http::client::Client client_{[] {
    http::client::Options o;
    o.Timeout = std::chrono::seconds(3600);
    return o;
  }()};
};

const int kColumns = 10;

void Fill(Server& s, int objects) {
  std::string cols, fields;
  for (int c = 0; c < kColumns; ++c) {
    const std::string id = std::to_string(11 + c);
    cols += std::string(c ? "," : "") + R"({"kind": "column", "name": "t)" + std::to_string(c) +
            R"(", "type": "text", "column_id": )" + id + "}";
    fields += std::string(c ? "," : "") + R"({"kind": "field", "column_id": )" + id +
              R"(, "edit": {"mode": "edit"}, "output": {"detail": true}})";
  }
  s.Call("POST", "/schema/user/HEAD",
         R"({"version": 1, "based_on_version": 0, "max_table_id": 1, "max_column_id": )" +
             std::to_string(10 + kColumns) +
             R"(, "tables": [{"name": "note", "table_id": 1, "columns": [)" + cols + "]}]}");
  s.Call(
      "POST", "/mask/HEAD",
      R"({"max_mask_id": 0, "masks": [{"name": "note_all", "table_id": 1, "is_preferred": true, "fields": [)" +
          fields + "]}]}");
  s.Call("POST", "/schema/commit?confirm=yes");
  static const char* words[] = {"river",   "stone",  "garden",  "winter",  "silver", "harbor",
                                "lantern", "meadow", "thunder", "orchard", "it's",   "ü-umlaut"};
  const int batch = 500;
  for (int start = 0; start < objects; start += batch) {
    std::string body;
    for (int n = start; n < std::min(objects, start + batch); ++n) {
      std::string values;
      for (int c = 0; c < kColumns; ++c) {
        values += std::string(c ? "," : "") + "\"t" + std::to_string(c) + "\": \"" +
                  words[(n + c) % 12] + " " + words[(n * 7 + c) % 12] + " " + std::to_string(n) +
                  "\"";
      }
      body += std::string(body.empty() ? "" : ",") +
              R"({"_objecttype": "note", "_mask": "note_all", "note": {"_version": 1, )" + values +
              "}}";
    }
    s.Call("POST", "/db/note", "[" + body + "]");
  }
}

struct Dumped {
  double seconds = 0;
  double bytes = 0;  // uncompressed
  double rows = 0;
  long peakKb = 0;
};

Dumped Backup(Server& s, const std::string& format, long idleKb) {
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, RssKb(s.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bj::value started =
      s.Call("PUT", "/system/backup/new", R"({"format": ")" + format + R"("})");
  const int64_t id = started.at("id").to_number<int64_t>();
  bj::value b;
  for (;;) {
    b = s.Call("GET", "/system/backup/" + std::to_string(id));
    if (b.at("status").as_string() != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  watch.join();
  if (b.at("status").as_string() != "done") {
    std::cerr << "backup failed: " << bj::serialize(b).substr(0, 2000) << "\n";
    std::exit(1);
  }
  Dumped d;
  double secs = Seconds(std::string(b.at("finished_at").as_string())) -
                Seconds(std::string(b.at("created_at").as_string()));
  if (secs < 0) secs += 86400;
  d.seconds = secs;
  d.peakKb = peak - idleKb;
  const std::regex dumpedRows(R"(^Dumped ".*" with (\d+) rows\.$)");
  for (const auto& l : b.at("log").as_array()) {
    std::smatch m;
    const std::string msg(l.at("msg").as_string());
    if (std::regex_match(msg, m, dumpedRows)) d.rows += std::stod(m[1]);
  }
  if (format != "sqlite3_db") {
    const fs::path file = s.dir() / "ours.sql.gz";
    s.Download(id, file);
    d.bytes = UncompressedBytes(file);
    fs::remove(file);
  }
  s.Call("DELETE", "/system/backup/" + std::to_string(id));
  return d;
}

}  // namespace dbdump_bench

int main(int argc, char** argv) {
  using namespace dbdump_bench;
  int objects = 100000;
  std::vector<std::string> dbs = {"postgres", "sqlite3"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--objects=", 0) == 0) objects = std::stoi(a.substr(10));
    if (a.rfind("--db=", 0) == 0) {
      dbs.clear();
      std::string list = a.substr(5);
      for (size_t p = 0; p != std::string::npos;) {
        const size_t q = list.find(',', p);
        dbs.push_back(list.substr(p, q == std::string::npos ? q : q - p));
        p = q == std::string::npos ? q : q + 1;
      }
    }
  }
  const int rounds = std::stoi(Env("VYRO_BENCH_ROUNDS", "3"));
  const fs::path root = fs::temp_directory_path() / ("vyro_dbdump_" + std::to_string(getpid()));
  fs::create_directories(root);
  std::printf("dbdump: %d objects, %d rounds, figures are medians\n", objects, rounds);
  for (const std::string& driver : dbs) {
    std::shared_ptr<rowsmith::DB> admin;
    std::string dsn;
    const std::string dbname = "vyro_dbdump_" + std::to_string(getpid());
    if (driver == "postgres") {
      const std::string base = Env("VYRO_TEST_PG_DSN");
      if (base.empty()) {
        std::fprintf(stderr, "VYRO_TEST_PG_DSN is not set (scripts/test-servers)\n");
        return 1;
      }
      admin = rowsmith::Open("postgres", base);
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + dbname);
      dsn = base + " dbname=" + dbname;
    } else {
      dsn = (root / driver / "vyro.sqlite").string();
    }
    {
      Server s(root / driver, driver, dsn);
      if (!s.Start()) return 1;
      const auto fillStart = Clock::now();
      Fill(s, objects);
      std::printf("%s: filled in %.1f s\n", driver.c_str(),
                  std::chrono::duration<double>(Clock::now() - fillStart).count());
      s.Call("POST", "/config/system/config/location_defaults",
             R"({"backups": )" +
                 std::to_string(
                     s.Call("GET", "/system/location/list").at(0).at("id").to_number<int64_t>()) +
                 "}");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long idle = RssKb(s.pid());
      const std::string format = driver == "postgres" ? "postgres" : "sqlite3";
      std::vector<double> ours, theirs;
      long peak = 0;
      for (int r = 0; r < rounds; ++r) {
        const Dumped d = Backup(s, format, idle);
        ours.push_back(d.bytes / 1e6 / d.seconds);
        peak = std::max(peak, d.peakKb);
        const fs::path out = root / "baseline.sql.gz";
        const auto t0 = Clock::now();
        const int rc =
            driver == "postgres"
                ? Run("pg_dump --format=plain --compress=9 -f '" + out.string() + "' '" + dsn + "'")
                : Run("sqlite3 '" + dsn + "' .dump | gzip -9 > '" + out.string() + "'");
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rc != 0) {
          std::fprintf(stderr, "baseline failed\n");
          return 1;
        }
        theirs.push_back(UncompressedBytes(out) / 1e6 / secs);
        fs::remove(out);
      }
      const double o = Median(ours), t = Median(theirs);
      std::printf(
          "%-10s %-10s %8.2f MB/s  baseline %-28s %8.2f MB/s  ratio %.2f (target >= 0.5, higher is "
          "better)\n",
          driver.c_str(), format.c_str(), o,
          driver == "postgres" ? "pg_dump plain -Z9" : "sqlite3 .dump | gzip -9", t,
          t > 0 ? o / t : 0);
      std::printf("%-10s %-10s peak RSS above idle %.1f MB (limit 256 MB)\n", driver.c_str(),
                  format.c_str(), peak / 1024.0);
      std::vector<double> rates;
      long dbPeak = 0;
      for (int r = 0; r < rounds; ++r) {
        const Dumped d = Backup(s, "sqlite3_db", idle);
        rates.push_back(d.rows / d.seconds);
        dbPeak = std::max(dbPeak, d.peakKb);
      }
      std::printf("%-10s sqlite3_db %10.0f rows/s; peak RSS above idle %.1f MB (limit 256 MB)\n",
                  driver.c_str(), Median(rates), dbPeak / 1024.0);
      s.Stop();
    }
    if (admin) admin->Exec(rowsmith::Context{}, "DROP DATABASE " + dbname);
  }
  fs::remove_all(root);
  return 0;
}
