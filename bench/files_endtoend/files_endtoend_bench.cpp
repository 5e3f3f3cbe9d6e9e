// bench/files_endtoend: the files road of the real `vyro server` (the
// example configuration: embedded search engine, exec server in the same
// process with the shipped services, execserver.parallel 2, one process
// slot per server core) as a client sees it, over HTTP with root's token of
// the password grant, on SQLite and on PostgreSQL (a throwaway database of
// VYRO_TEST_PG_DSN), with originals and versions stored in the local
// directory and in an s3rver location (VYRO_TEST_S3_*; proxied, no
// redirects). Each figure is the same work on the same input as its
// baseline, in the same run, on the same cores: the server and the direct
// commands on VYRO_BENCH_SERVER_CORES, curl and nginx's clients on
// VYRO_BENCH_CLIENT_CORES.
//
// - upload: MB/s of one upload of VYRO_BENCH_UPLOAD_MB (1,024) random
//   bytes through POST "/api/v1/uxo/put" (curl -F) against a plain copy of
//   the same file into the same directory (1 MiB reads and writes), or one
//   PUT of the same bytes to the same bucket with curl; calls alternating,
//   the median of the pairs' ratios; target >= 0.7. Then the growth of the
//   server's resident memory during one upload of two parts of the file
//   (2 GB by default), limit 64 MB.
// - versions: VYRO_BENCH_PHOTOS (200) generated photographs of 12
//   megapixels (4000 by 3000, varied content) uploaded 20 to a request and
//   held by objects saved 50 to a request; the clock runs from the first
//   upload until every original and every version is "done" (metadata
//   reads, syncs, produce jobs and recording included). Versions per
//   second against the same command lines the exec server runs (the
//   metadata helper on the original, then per version ImageMagick's
//   convert with the recipe's arguments under the exec server's policy and
//   the metadata helper on the version), run directly on the source files,
//   two at a time (the file workers); target >= 0.6.
// - downloads: the originals and versions of the first
//   VYRO_BENCH_DOWNLOAD_PHOTOS (10) photographs, fetched whole by each of 16
//   curl clients at once through their "url" with a file name (so streamed
//   by the server from its storage), against nginx serving the same files
//   from the same directory (local) or a signed GET of the same keys from
//   s3rver with curl; MB/s, calls alternating; target >= 0.7.
// - IIIF: 256 by 256 tiles of the first photograph's largest image version
//   through its "iiif_url", 1 and 8 clients asking for VYRO_BENCH_TILES (12)
//   distinct tiles each, one after the other, against the command line the
//   IIIF helper runs (magick convert -auto-orient <file> -crop ... -resize
//   256x jpg:-) on the same file, directly, at the same concurrency; two
//   alternating rounds; p50 and p95 of ours over the baseline's, limit
//   p50 <= 1.5 (p95 reported).
// - memory: the peak resident memory of the server through the whole run
//   of a database (sampled every 50 ms), with the database's size and the
//   bytes in each storage.
// Every figure is printed with its ratio to its limit (at least 1 meets a
// lower limit, at most 1 an upper one); what could not be measured is
// printed as such.
//
// Command line: --db=sqlite3,postgres, --storage=local,s3. Settings
// (environment): VYRO_BENCH_SERVER_CORES, VYRO_BENCH_CLIENT_CORES (bench/
// wrk.h), VYRO_BENCH_UPLOAD_MB, VYRO_BENCH_PHOTOS, VYRO_BENCH_DOWNLOAD_PHOTOS,
// VYRO_BENCH_TILES, VYRO_BENCH_PAIRS (3, alternating calls per figure),
// VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN and VYRO_TEST_S3_* (scripts/
// test-servers). Needs the Debian packages nginx, curl, imagemagick and
// libimage-exiftool-perl.
//
//   scripts/build -j4 --target files_endtoend_bench
//   set -a; . /tmp/shared-servers/env; set +a   # or under scripts/test-servers
//   export VYRO_BENCH_SERVER_CORES=6-7 VYRO_BENCH_CLIENT_CORES=8-9
//   build/bench/files_endtoend/files_endtoend_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "each_database.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "nginx.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "vyro_process.h"
#include "wrk.h"

extern char** environ;

namespace files_endtoend_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
using bench::Env;
using Clock = std::chrono::steady_clock;

constexpr double kUploadTarget = 0.7;
constexpr double kUploadMemoryLimitMB = 64;
constexpr double kVersionsTarget = 0.6;
constexpr double kDownloadTarget = 0.7;
constexpr double kTileP50Limit = 1.5;
constexpr int kDownloadClients = 16;
// The file workers of the example configuration (execserver.parallel).
constexpr int kParallel = 2;
constexpr int kPhotosPerUpload = 20;
constexpr int kObjectsPerSave = 50;

// The shipped versions of a JPEG: the resize recipe's size and quality.
struct Version {
  const char* name;
  int size, quality;
};
constexpr Version kVersions[] = {{"preview", 250, 80}, {"small", 1000, 85}};

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 22, "tables": [
  {"name": "photo", "table_id": 2, "columns": [
    {"kind": "column", "name": "title", "type": "text", "column_id": 21},
    {"kind": "column", "name": "files", "type": "files", "column_id": 22}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "photo", "table_id": 2, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}},
    {"kind": "field", "column_id": 22, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// ---- figures

// Prints every figure as it comes, with its ratio to its limit; counts
// the missed ones.
struct Report {
  int missed = 0;
  // A share that must reach target.
  void AtLeast(const std::string& label, const std::string& detail, double value, double target) {
    const bool met = value >= target;
    missed += met ? 0 : 1;
    std::printf("  %-44s %s; %.2f of >= %.2f: ratio to limit %.2f %s\n", label.c_str(),
                detail.c_str(), value, target, value / target, met ? "met" : "MISSED");
  }
  // A value that must stay within limit.
  void AtMost(const std::string& label, const std::string& detail, double value, double limit) {
    const bool met = value > 0 && value <= limit;
    missed += met ? 0 : 1;
    std::printf("  %-44s %s; %.2f of <= %.2f: ratio to limit %.2f %s\n", label.c_str(),
                detail.c_str(), value, limit, value / limit, met ? "met" : "MISSED");
  }
  void Missing(const std::string& label, const std::string& why) {
    ++missed;
    std::printf("  %-44s not measured: %s\n", label.c_str(), why.c_str());
  }
};

// ---- processes

// Runs the program (argv[0] found on PATH) with further environment
// entries, its standard output into out (or /dev/null); its exit code,
// -1 when it did not start or end normally.
int Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
          const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the command (its words shell-quoted) writes to its standard output.
std::string Output(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) cmd += bench::ShellQuoted(a) + " ";
  return bench::CommandOutput(cmd);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Medians of calls of ours and of the baseline in turn (which goes first
// alternates), `after` untimed after each call.
struct Alternated {
  double ours = 0, base = 0;  // seconds per call
  double ratio = 0;           // base over ours, median of the pairs
};
Alternated Alternate(int pairs, const std::function<void()>& ours,
                     const std::function<void()>& base, const std::function<void()>& after) {
  std::vector<double> o, b, r;
  for (int i = 0; i < pairs; ++i) {
    double ot = 0, bt = 0;
    for (int k = 0; k < 2; ++k) {
      const bool oursNow = (i + k) % 2 == 0;
      const Clock::time_point start = Clock::now();
      (oursNow ? ours : base)();
      (oursNow ? ot : bt) = Seconds(start);
      after();
    }
    o.push_back(ot), b.push_back(bt), r.push_back(bt / ot);
  }
  return {bench::Median(o), bench::Median(b), bench::Median(r)};
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// ---- JSON

bj::value ParseOrNull(const std::string& text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  return ec ? bj::value(nullptr) : v;
}

const bj::value* Member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}
std::string Str(const bj::value& v, std::string_view key) {
  const bj::value* m = Member(v, key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
}
int64_t Int(const bj::value& v, std::string_view key) {
  const bj::value* m = Member(v, key);
  if (m == nullptr) return 0;
  if (m->is_int64()) return m->as_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->as_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->as_double());
  return 0;
}

// ---- the server's API

class Api {
 public:
  Api(const bench::VyroProcess& vyro, std::string token) : vyro_(vyro), token_(std::move(token)) {}
  // The JSON answer of method on "/api/v1" + path; throws unless 200.
  bj::value Do(const std::string& method, const std::string& path, const std::string& body = "") {
    ::http::client::Request r;
    r.Method = method;
    r.Url = vyro_.Url("/api/v1" + path);
    r.Headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    r.Body = body;
    const ::http::client::Response a = client_.Do(r);
    if (a.Status != 200) {
      throw std::runtime_error(method + " " + path + " answered " + std::to_string(a.Status) +
                               ": " + a.Body.substr(0, 300));
    }
    return a.Body.empty() ? bj::value() : ::json::ParseStrict(a.Body);
  }
  std::string Auth() const { return "Authorization: Bearer " + token_; }
  std::string Url(const std::string& path) const { return vyro_.Url("/api/v1" + path); }

 private:
  const bench::VyroProcess& vyro_;
  std::string token_;
  ::http::client::Client client_;
};

// ---- s3rver

struct S3 {
  std::string endpoint = Getenv("VYRO_TEST_S3_ENDPOINT"), bucket = Getenv("VYRO_TEST_S3_BUCKET"),
              region = Getenv("VYRO_TEST_S3_REGION"), access = Getenv("VYRO_TEST_S3_ACCESS_KEY"),
              secret = Getenv("VYRO_TEST_S3_SECRET_KEY");
  bool Enabled() const { return !endpoint.empty(); }
  // curl's arguments of a signed request.
  std::vector<std::string> Signed() const {
    return {"--aws-sigv4", "aws:amz:" + region + ":s3",
            "--user",      access + ":" + secret,
            "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  }
  std::string Url(const std::string& key) const {
    return "http://" + endpoint + "/" + bucket + "/" + key;
  }
  std::vector<std::string> Curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-s"};
    for (const std::string& a : Signed()) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The keys below prefix with their sizes.
  std::map<std::string, int64_t> List(const std::string& prefix) const {
    std::map<std::string, int64_t> out;
    std::string token;
    for (;;) {
      std::string url = Url("") + "?list-type=2&prefix=" + prefix;
      if (!token.empty()) url += "&continuation-token=" + token;
      const std::string xml = Output(Curl({url}));
      for (size_t at = 0; (at = xml.find("<Contents>", at)) != std::string::npos;) {
        const size_t end = xml.find("</Contents>", at);
        const std::string entry = xml.substr(at, end - at);
        const auto tag = [&](const std::string& name) {
          const size_t s = entry.find("<" + name + ">");
          if (s == std::string::npos) return std::string();
          const size_t from = s + name.size() + 2;
          return entry.substr(from, entry.find("</" + name + ">") - from);
        };
        out[tag("Key")] = std::atoll(tag("Size").c_str());
        at = end;
      }
      const size_t t = xml.find("<NextContinuationToken>");
      if (xml.find("<IsTruncated>true</IsTruncated>") == std::string::npos ||
          t == std::string::npos) {
        return out;
      }
      token = xml.substr(t + 23, xml.find("</NextContinuationToken>") - t - 23);
    }
  }
  void Delete(const std::string& key) const { Output(Curl({"-X", "DELETE", Url(key)})); }
};

// ---- the photographs

// n JPEGs of 4000 by 3000 at quality 90: four fractal pictures with noise,
// each photograph shifted and its hue turned by its number. Made on the
// client cores, two at a time.
std::vector<fs::path> MakePhotos(const fs::path& dir, int n) {
  fs::create_directories(dir);
  const std::string cores = bench::kCores.client;
  for (int b = 0; b < 4; ++b) {
    Spawn({"taskset", "-c", cores, "convert", "-seed", std::to_string(124 + b), "-size", "1000x750",
           "plasma:fractal", "-resize", "4000x3000!", "-attenuate", "0.4", "+noise", "Gaussian",
           (dir / ("base" + std::to_string(b) + ".miff")).string()});
  }
  std::vector<fs::path> out(static_cast<size_t>(n));
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 2; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        const fs::path p = dir / ("photo" + std::to_string(i) + ".jpg");
        Spawn({"taskset", "-c", cores, "convert",
               (dir / ("base" + std::to_string(i % 4) + ".miff")).string(), "-roll",
               "+" + std::to_string(i * 37 % 4000) + "+" + std::to_string(i * 53 % 3000),
               "-modulate", "100,100," + std::to_string(i * 7 % 200), "-quality", "90",
               p.string()});
        out[static_cast<size_t>(i)] = p;
      }
    });
  }
  for (auto& t : pool) t.join();
  for (int b = 0; b < 4; ++b) fs::remove(dir / ("base" + std::to_string(b) + ".miff"));
  return out;
}

// ---- one database

struct Setup {
  const std::vector<fs::path>& photos;
  std::vector<std::string> storages;  // "local", "s3"
  int uploadMB = 1024, pairs = 3, downloadPhotos = 10, tiles = 12;
  std::string binary;
};

class DatabaseRun {
 public:
  DatabaseRun(const Setup& setup, const std::string& driver, const std::string& dsn,
              const fs::path& folder, Report& report)
      : s_(setup), driver_(driver), dsn_(dsn), folder_(folder), report_(report) {}

  bool Run() {
    const bool s3Wanted =
        std::find(s_.storages.begin(), s_.storages.end(), "s3") != s_.storages.end();
    bench::VyroProcess vyro({.dir = folder_ / "server",
                             .pgDsn = dsn_,
                             .cores = bench::kCores.server,
                             .binary = s_.binary,
                             .edit =
                                 [&](std::string& text) {
                                   if (s3Wanted && s3_.Enabled()) {
                                     bench::ReplaceAll(
                                         text, "  db:\n",
                                         "  s3:\n    endpoint: " + s3_.endpoint + "\n  db:\n");
                                   }
                                 },
                             .env = {}});
    if (!vyro.Init()) return false;
    vyro.Start();
    const std::string token = vyro.Login();
    if (token.empty()) return false;
    bench::RssPeak peak(vyro.Pid());
    Api api(vyro, token);
    api_ = &api;
    storage_ = folder_ / "server" / "storage";
    std::printf("%s\n", driver_.c_str());

    api.Do("POST", "/schema/user/HEAD", kSchema);
    api.Do("POST", "/mask/HEAD", kMasks);
    api.Do("POST", "/schema/commit?confirm=yes");
    std::map<std::string, int64_t> locations;
    const bj::value list = api.Do("GET", "/system/location/list");
    for (const bj::value& l : list.as_array()) {
      locations["local"] = Str(l, "name") == "local" ? Int(l, "id") : locations["local"];
    }
    prefix_ = "files-bench-" + std::to_string(getpid()) + "-" + driver_ + "/";
    if (s3Wanted && s3_.Enabled()) {
      const bj::value made =
          api.Do("POST", "/system/location/new",
                 R"({"name": "bucket", "kind": "s3", "prefix": ")" + prefix_ +
                     R"(", "config": {"s3": {"bucket": ")" + s3_.bucket + R"(", "endpoint": ")" +
                     s3_.endpoint + R"(", "accesskey": ")" + s3_.access + R"(", "secretkey": ")" +
                     s3_.secret + R"(", "region": ")" + s3_.region + R"("}}})");
      locations["s3"] = Int(made, "id");
    }

    for (const std::string& storage : s_.storages) {
      kind_ = storage;
      std::printf(" %s, %s\n", driver_.c_str(), storage == "s3" ? "s3rver" : "local directory");
      if (storage == "s3" && !s3_.Enabled()) {
        report_.Missing(Label("every figure"), "VYRO_TEST_S3_ENDPOINT is not set");
        continue;
      }
      const std::string at = std::to_string(locations[storage]);
      api.Do("POST", "/config/system/config/location_defaults",
             R"({"originals": )" + at + R"(, "versions": )" + at + "}");
      Guarded("upload", [&] { Upload(vyro); });
      std::vector<bj::value> records;
      Guarded("versions", [&] { records = Versions(); });
      if (records.empty()) {
        report_.Missing(Label("downloads"), "no photographs were done");
        report_.Missing(Label("IIIF tiles"), "no photographs were done");
        continue;
      }
      Guarded("downloads", [&] { Downloads(records); });
      Guarded("IIIF tiles", [&] { Tiles(records.front()); });
    }

    // Memory and sizes.
    std::printf(" %s, the whole run\n", driver_.c_str());
    const double peakMB = peak.Max() / (1 << 20);
    std::string sizes = "database " + Mb(DatabaseBytes(vyro)) + ", local directory " +
                        Mb(static_cast<double>(LocalBytes()));
    if (s3Wanted && s3_.Enabled()) {
      int64_t bytes = 0;
      for (const auto& [_, n] : s3_.List(prefix_)) bytes += n;
      sizes += ", s3rver location " + Mb(static_cast<double>(bytes));
    }
    std::printf("  %-44s %.1f MB (reported); %s\n", "peak resident memory of the server", peakMB,
                sizes.c_str());
    vyro.Stop();
    if (s3_.Enabled()) {
      for (const auto& [key, _] : s3_.List(prefix_)) s3_.Delete(key);
    }
    api_ = nullptr;
    return true;
  }

 private:
  std::string Label(const std::string& what) const {
    return what + " (" + driver_ + ", " + (kind_ == "s3" ? "s3rver" : "local") + ")";
  }
  static std::string Mb(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1 << 20));
    return buf;
  }
  void Guarded(const std::string& what, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      report_.Missing(Label(what), e.what());
    }
  }

  // The stored files: local paths or s3rver keys, with their sizes.
  std::map<std::string, int64_t> Stored() const {
    if (kind_ == "s3") return s3_.List(prefix_);
    std::map<std::string, int64_t> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(storage_, ec)) {
      if (e.is_regular_file()) out[e.path().string()] = static_cast<int64_t>(e.file_size());
    }
    return out;
  }
  // Removes what was stored since `before`.
  void RemoveNew(const std::map<std::string, int64_t>& before) const {
    for (const auto& [name, _] : Stored()) {
      if (before.contains(name)) continue;
      if (kind_ == "s3") {
        s3_.Delete(name);
      } else {
        fs::remove(name);
      }
    }
  }
  int64_t LocalBytes() const {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(storage_, ec)) {
      if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    }
    return n;
  }
  double DatabaseBytes(const bench::VyroProcess& vyro) const {
    if (dsn_.empty()) {
      double n = 0;
      for (const auto& e : fs::directory_iterator(vyro.Dir())) {
        if (e.path().filename().string().rfind("vyro.sqlite", 0) == 0) {
          n += static_cast<double>(e.file_size());
        }
      }
      return n;
    }
    auto db = rowsmith::Open("postgres", dsn_);
    int64_t n = 0;
    db->Query(rowsmith::Context{}, n, "SELECT pg_database_size(current_database())");
    db->Close();
    return static_cast<double>(n);
  }

  // curl -F of the files to POST "/api/v1/uxo/put" from the client cores;
  // the answer's body.
  std::string Put(const std::vector<fs::path>& files) const {
    std::vector<std::string> argv = {"taskset", "-c", bench::kCores.client, "curl",
                                     "-s",      "-H", api_->Auth()};
    for (const fs::path& f : files) argv.insert(argv.end(), {"-F", "files[]=@" + f.string()});
    argv.push_back(api_->Url("/uxo/put"));
    return Output(argv);
  }

  void Upload(const bench::VyroProcess& vyro) {
    const int64_t bytes = static_cast<int64_t>(s_.uploadMB) << 20;
    const fs::path source = folder_ / "bulk.bin";
    {
      std::mt19937_64 rng(124);
      std::vector<uint64_t> block(1 << 17);
      std::ofstream out(source, std::ios::binary);
      for (int64_t left = bytes; left > 0;) {
        for (auto& w : block) w = rng();
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        left -= n;
      }
    }
    const auto before = Stored();
    bool failed = false;
    std::vector<int64_t> uploaded;
    const auto ours = [&] {
      const std::string answer = Put({source});
      const bj::value v = ParseOrNull(answer);
      if (!v.is_array() || v.as_array().size() != 1) {
        std::fprintf(stderr, "upload answered %s\n", answer.substr(0, 300).c_str());
        failed = true;
        return;
      }
      uploaded.push_back(Int(v.as_array()[0], "_id"));
    };
    const auto base = [&] {
      if (kind_ == "s3") {
        Output(
            s3_.Curl({"-o", "/dev/null", "-T", source.string(), s3_.Url(prefix_ + "plain.bin")}));
        return;
      }
      const int in = ::open(source.c_str(), O_RDONLY);
      const int out = ::open((storage_ / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<char> buf(1 << 20);
      for (ssize_t n; in >= 0 && out >= 0 && (n = ::read(in, buf.data(), buf.size())) > 0;) {
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    };
    const Alternated a = Alternate(s_.pairs, ours, base, [&] { RemoveNew(before); });
    if (failed) throw std::runtime_error("an upload failed");
    char detail[160];
    std::snprintf(detail, sizeof detail, "%d MB: ours %.0f MB/s, %s %.0f MB/s", s_.uploadMB,
                  s_.uploadMB / a.ours, kind_ == "s3" ? "curl PUT" : "plain copy",
                  s_.uploadMB / a.base);
    report_.AtLeast(Label("upload MB/s, of the baseline's"), detail, a.ratio, kUploadTarget);

    // Memory during one upload of two parts of the file.
    const double rss = bench::RssBytes(vyro.Pid());
    double grown = 0;
    {
      bench::RssPeak during(vyro.Pid(), std::chrono::milliseconds(20));
      const std::string answer =
          Output({"taskset", "-c", bench::kCores.client, "curl", "-s", "-H", api_->Auth(), "-F",
                  "a=@" + source.string(), "-F", "b=@" + source.string(), api_->Url("/uxo/put")});
      grown = (during.Max() - rss) / (1 << 20);
      const bj::value v = ParseOrNull(answer);
      if (!v.is_array()) {
        std::fprintf(stderr, "the two-part upload answered %s\n", answer.substr(0, 300).c_str());
      } else {
        for (const bj::value& f : v.as_array()) uploaded.push_back(Int(f, "_id"));
      }
    }
    RemoveNew(before);
    fs::remove(source);
    // The metadata jobs of these uploads, which find no bytes, end before
    // the next figure.
    try {
      Settle(uploaded);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the uploads' jobs: %s\n", e.what());
    }
    char memory[160];
    std::snprintf(memory, sizeof memory, "%d MB in two parts: %.1f MB before, grown %.1f MB",
                  2 * s_.uploadMB, rss / (1 << 20), grown);
    report_.AtMost(Label("upload memory growth (MB)"), memory, std::max(grown, 0.01),
                   kUploadMemoryLimitMB);
  }

  // The records of the files in the long format, by id.
  bj::object Files(const std::vector<int64_t>& ids) {
    bj::object all;
    for (size_t at = 0; at < ids.size(); at += 100) {
      std::string list;
      for (size_t i = at; i < std::min(ids.size(), at + 100); ++i) {
        list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
      }
      const bj::value v = api_->Do("GET", "/uxo?ids=%5B" + list + "%5D&format=long");
      for (const auto& [k, f] : v.as_object()) all[k] = f;
    }
    return all;
  }
  // Whether the record and its versions are done or failed; versions
  // counts the versions that are done.
  static bool Ended(const std::string& status) {
    return status == "done" || status == "failed" || status == "error";
  }
  static bool Finished(const bj::value& f, int* versions) {
    if (!Ended(Str(f, "status"))) return false;
    const bj::value* vs = Member(f, "versions");
    if (vs == nullptr || !vs->is_object()) return true;
    for (const auto& [name, v] : vs->as_object()) {
      if (name == "original") continue;
      const std::string status = Str(v, "status");
      if (!Ended(status)) return false;
      *versions += status == "done" ? 1 : 0;
    }
    return true;
  }

  // Waits until the files and their versions have ended; their records.
  bj::object Settle(const std::vector<int64_t>& ids, int* versions = nullptr) {
    const Clock::time_point until = Clock::now() + std::chrono::minutes(60);
    for (;;) {
      bj::object files = Files(ids);
      int done = 0;
      bool all = files.size() == ids.size();
      for (const auto& [_, f] : files) all = Finished(f, &done) && all;
      if (all) {
        if (versions != nullptr) *versions = done;
        return files;
      }
      if (Clock::now() > until) throw std::runtime_error("the files did not end in 60 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  // The photographs uploaded, held by objects and done; their records.
  std::vector<bj::value> Versions() {
    const std::vector<fs::path>& photos = s_.photos;
    const Clock::time_point start = Clock::now();
    std::vector<int64_t> ids;
    for (size_t at = 0; at < photos.size(); at += kPhotosPerUpload) {
      const std::vector<fs::path> part(
          photos.begin() + static_cast<long>(at),
          photos.begin() + static_cast<long>(std::min(photos.size(), at + kPhotosPerUpload)));
      const std::string answer = Put(part);
      const bj::value v = ParseOrNull(answer);
      if (!v.is_array()) throw std::runtime_error("upload answered " + answer.substr(0, 300));
      for (const bj::value& f : v.as_array()) ids.push_back(Int(f, "_id"));
    }
    for (size_t at = 0; at < ids.size(); at += kObjectsPerSave) {
      std::string body;
      for (size_t i = at; i < std::min(ids.size(), at + kObjectsPerSave); ++i) {
        body += std::string(body.empty() ? "[" : ",") +
                R"({"_objecttype": "photo", "_mask": "photo", "photo": {"_version": 1, )"
                R"("title": "photo )" +
                std::to_string(i) + R"(", "files": [{"_id": )" + std::to_string(ids[i]) +
                R"(, "preferred": true}]}})";
      }
      api_->Do("POST", "/db/photo", body + "]");
    }
    int versions = 0;
    bj::object files = Settle(ids, &versions);
    const double ours = Seconds(start);
    std::vector<bj::value> records;
    int failed = 0;
    for (int64_t id : ids) {
      const bj::value& f = files[std::to_string(id)];
      if (Str(f, "status") == "done") {
        records.push_back(f);
      } else {
        ++failed;
      }
    }

    // The same command lines, directly.
    const fs::path bin = fs::path(s_.binary).parent_path();
    const std::string policy =
        "XDG_CONFIG_HOME=" + std::string(VYRO_SOURCE_DIR) + "/resources/imagemagick/convert";
    const fs::path out = folder_ / "direct";
    fs::create_directories(out);
    std::atomic<size_t> next{0};
    std::atomic<int> errors{0};
    const Clock::time_point baseStart = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < kParallel; ++t) {
      pool.emplace_back([&, t] {
        const std::string cores = bench::kCores.server;
        const fs::path mine = out / std::to_string(t);
        fs::create_directories(mine);
        const auto run = [&](const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
          std::vector<std::string> argv = {"taskset", "-c", cores};
          argv.insert(argv.end(), args.begin(), args.end());
          if (Spawn(argv, env) != 0) ++errors;
        };
        for (size_t i; (i = next++) < photos.size();) {
          const std::string src = photos[i].string();
          run({(bin / "vyro_metadata").string(), src, (mine / "metadata.json").string()}, {});
          for (const Version& v : kVersions) {
            const std::string size = std::to_string(v.size);
            const std::string version = (mine / "version.jpg").string();
            run({"convert", src + "[0]", "-auto-orient", "-thumbnail", size + "x" + size + ">",
                 "-background", "white", "-flatten", "-quality", std::to_string(v.quality),
                 version},
                {policy});
            run({(bin / "vyro_metadata").string(), version, (mine / "version.json").string()}, {});
          }
        }
      });
    }
    for (auto& t : pool) t.join();
    const double base = Seconds(baseStart);
    fs::remove_all(out);
    const double direct = static_cast<double>(photos.size() * std::size(kVersions));
    char detail[240];
    std::snprintf(detail, sizeof detail,
                  "%zu photographs (%d failed): ours %d versions in %.1f s = %.2f/s, direct "
                  "%.0f in %.1f s = %.2f/s%s",
                  photos.size(), failed, versions, ours, versions / ours, direct, base,
                  direct / base, errors > 0 ? " (direct commands failed)" : "");
    report_.AtLeast(Label("versions/s, of the direct commands'"), detail,
                    (versions / ours) / (direct / base), kVersionsTarget);
    return records;
  }

  // The stored file of the record id: its path or key, "" when missing.
  std::string StoredName(const std::map<std::string, int64_t>& stored, int64_t id) const {
    const std::string tail = "/" + std::to_string(id) + "-";
    for (const auto& [name, _] : stored) {
      if (name.find(tail) != std::string::npos &&
          name.find('/', name.find(tail) + 1) == std::string::npos) {
        return name;
      }
    }
    return "";
  }

  void Downloads(const std::vector<bj::value>& records) {
    // nginx reads the files as its worker user.
    if (kind_ == "local") Spawn({"chmod", "-R", "a+rX", storage_.parent_path().string()});
    const auto stored = Stored();
    std::string oursList, baseList;
    int files = 0;
    int64_t bytes = 0;
    for (size_t i = 0; i < records.size() && static_cast<int>(i) < s_.downloadPhotos; ++i) {
      for (const auto& [name, v] : records[i].as_object().at("versions").as_object()) {
        const std::string url = Str(v, "url");
        const std::string where = StoredName(stored, Int(v, "_id"));
        if (url.empty() || where.empty()) {
          throw std::runtime_error("version " + std::string(name) + " has no url or stored file");
        }
        const std::string direct =
            kind_ == "s3" ? s3_.Url(where) : nginx_->Url(fs::relative(where, storage_).string());
        oursList += "url = \"" + url + (url.find('?') == std::string::npos ? "?" : "&") +
                    "filename=f.jpg\"\noutput = \"/dev/null\"\n";
        baseList += "url = \"" + direct + "\"\noutput = \"/dev/null\"\n";
        ++files;
        bytes += stored.at(where);
      }
    }
    const fs::path oursCfg = folder_ / "ours.curl", baseCfg = folder_ / "base.curl";
    std::ofstream(oursCfg) << oursList;
    std::ofstream(baseCfg) << baseList;
    const auto fetch = [&](const fs::path& cfg, const std::vector<std::string>& extra) {
      std::string args;
      for (const std::string& a : extra) args += bench::ShellQuoted(a) + " ";
      const std::string out = bench::CommandOutput(
          "taskset -c " + bench::kCores.client + " sh -c " +
          bench::ShellQuoted("for i in $(seq " + std::to_string(kDownloadClients) +
                             "); do curl -s -K " + bench::ShellQuoted(cfg.string()) + " " + args +
                             "-w '%{http_code} %{size_download}\\n' & done; wait"));
      int good = 0;
      int64_t got = 0;
      std::istringstream lines(out);
      for (std::string code, size; lines >> code >> size;) {
        good += code == "200" ? 1 : 0;
        got += std::atoll(size.c_str());
      }
      if (good != kDownloadClients * files || got != kDownloadClients * bytes) {
        throw std::runtime_error("downloads answered " + out.substr(0, 200));
      }
    };
    const std::vector<std::string> direct =
        kind_ == "s3" ? s3_.Signed() : std::vector<std::string>{};
    fetch(oursCfg, {"-H", api_->Auth()});
    fetch(baseCfg, direct);
    const Alternated a = Alternate(
        s_.pairs,
        [&] {
          fetch(oursCfg, {"-H", api_->Auth()});
        },
        [&] { fetch(baseCfg, direct); }, [] {});
    const double mb = static_cast<double>(bytes) * kDownloadClients / (1 << 20);
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "%d clients x %d files (%.0f MB): ours %.0f MB/s, %s %.0f MB/s", kDownloadClients,
                  files, mb, mb / a.ours, kind_ == "s3" ? "s3rver GET" : "nginx", mb / a.base);
    report_.AtLeast(Label("download MB/s, of the baseline's"), detail, a.ratio, kDownloadTarget);
  }

  void Tiles(const bj::value& record) {
    // The largest image version that answers IIIF.
    std::string iiif, name;
    int64_t id = 0, width = 0, height = 0;
    for (const auto& [n, v] : record.as_object().at("versions").as_object()) {
      const int64_t w = Int(v, "width"), h = Int(v, "height");
      if (Str(v, "iiif_url").empty() || w * h <= width * height) continue;
      iiif = Str(v, "iiif_url"), name = n, id = Int(v, "_id"), width = w, height = h;
    }
    if (iiif.empty() || width <= 256 || height <= 256) {
      throw std::runtime_error("no version larger than a tile has an iiif_url");
    }
    if (iiif.ends_with("/info.json")) iiif.resize(iiif.size() - 10);
    // The same bytes for the direct command.
    fs::path source;
    if (kind_ == "s3") {
      source = folder_ / "tile-source.jpg";
      Output(s3_.Curl({"-o", source.string(), s3_.Url(StoredName(Stored(), id))}));
    } else {
      source = StoredName(Stored(), id);
    }
    if (source.empty() || !fs::exists(source))
      throw std::runtime_error("the version's file is missing");
    // Tile t of client c: every request of the run asks for a region of
    // its own, so that neither side answers from a cache of rendered tiles;
    // in a round both sides ask for the same regions.
    const auto xy = [&](int c, int t) {
      const int64_t i = c * 1000 + t;
      return std::make_pair((i * 131 + 17) % (width - 256), (i * 71 + 29) % (height - 256));
    };
    const auto ours = [&](int c, int t) {
      const auto [x, y] = xy(c, t);
      const std::string code = Output({"taskset", "-c", bench::kCores.client, "curl", "-s", "-o",
                                       "/dev/null", "-w", "%{http_code}", "-H", api_->Auth(),
                                       iiif + "/" + std::to_string(x) + "," + std::to_string(y) +
                                           ",256,256/256,/0/default.jpg"});
      if (code != "200") throw std::runtime_error("a tile answered " + code);
    };
    const fs::path bin = fs::path(s_.binary).parent_path();
    const std::string policy = "XDG_CONFIG_HOME=" + (bin / "imagemagick" / "iiif").string();
    const auto direct = [&](int c, int t) {
      const auto [x, y] = xy(c, t);
      if (Spawn({"taskset", "-c", bench::kCores.server, (bin / "magick").string(), "convert",
                 "-auto-orient", source.string(), "-crop",
                 "256x256+" + std::to_string(x) + "+" + std::to_string(y), "-resize", "256x",
                 "jpg:-"},
                {policy}) != 0) {
        throw std::runtime_error("the direct tile command failed");
      }
    };
    const std::function<void(int, int)> oursFn = ours, directFn = direct;
    // The first source read is not timed.
    ours(999, 0);
    direct(999, 0);
    const auto timed = [&](int clients, int from, const std::function<void(int, int)>& one) {
      std::vector<std::vector<double>> each(static_cast<size_t>(clients));
      std::vector<std::thread> threads;
      std::mutex m;
      std::string error;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          for (int t = 0; t < s_.tiles; ++t) {
            const Clock::time_point start = Clock::now();
            try {
              one(c, from + t);
            } catch (const std::exception& e) {
              std::lock_guard l(m);
              error = e.what();
            }
            each[static_cast<size_t>(c)].push_back(Seconds(start) * 1000);
          }
        });
      }
      for (auto& t : threads) t.join();
      if (!error.empty()) throw std::runtime_error(error);
      std::vector<double> all;
      for (const auto& e : each) all.insert(all.end(), e.begin(), e.end());
      return all;
    };
    for (const int clients : {1, 8}) {
      std::vector<double> o, b;
      for (int round = 0; round < 2; ++round) {
        // Which goes first alternates.
        const int from = (clients + round) * s_.tiles;
        std::vector<double> first = timed(clients, from, round == 0 ? oursFn : directFn);
        std::vector<double> second = timed(clients, from, round == 0 ? directFn : oursFn);
        if (round != 0) std::swap(first, second);
        o.insert(o.end(), first.begin(), first.end());
        b.insert(b.end(), second.begin(), second.end());
      }
      const double o50 = Percentile(o, 0.5), o95 = Percentile(o, 0.95);
      const double b50 = Percentile(b, 0.5), b95 = Percentile(b, 0.95);
      char detail[240];
      std::snprintf(detail, sizeof detail,
                    "%s %lldx%lld, %d client%s: p50 ours %.1f ms, direct %.1f ms; p95 ours %.1f "
                    "ms, direct %.1f ms (p95 ratio %.2f, reported)",
                    name.c_str(), static_cast<long long>(width), static_cast<long long>(height),
                    clients, clients == 1 ? "" : "s", o50, b50, o95, b95, o95 / b95);
      report_.AtMost(Label("tile p50, over the direct command's"), detail, o50 / b50,
                     kTileP50Limit);
    }
    if (kind_ == "s3") fs::remove(source);
  }

 public:
  // nginx over the local directory, for the local downloads' baseline.
  std::unique_ptr<bench::Nginx> nginx_;

 private:
  const Setup& s_;
  std::string driver_, dsn_;
  fs::path folder_, storage_;
  Report& report_;
  S3 s3_;
  Api* api_ = nullptr;
  std::string kind_, prefix_;
};

}  // namespace files_endtoend_bench

int main(int argc, char** argv) {
  using namespace files_endtoend_bench;
  std::string dbs = "sqlite3,postgres", storages = "local,s3";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--db=", 0) == 0) {
      dbs = a.substr(5);
    } else if (a.rfind("--storage=", 0) == 0) {
      storages = a.substr(10);
    } else {
      std::fprintf(stderr, "unknown argument %s (--db=sqlite3,postgres, --storage=local,s3)\n",
                   a.c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::Cores::Bind(bench::kCores.client);
  const fs::path dir = fs::temp_directory_path() / ("vyro-bench-files-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const std::vector<fs::path> photos = MakePhotos(dir / "photos", Env("VYRO_BENCH_PHOTOS", 200));
  for (const fs::path& p : photos) {
    if (!fs::exists(p)) {
      std::fprintf(stderr, "convert did not make %s (Debian package imagemagick)\n", p.c_str());
      fs::remove_all(dir);
      return 1;
    }
  }
  Setup setup{.photos = photos,
              .storages = {},
              .uploadMB = Env("VYRO_BENCH_UPLOAD_MB", 1024),
              .pairs = Env("VYRO_BENCH_PAIRS", 3),
              .downloadPhotos = Env("VYRO_BENCH_DOWNLOAD_PHOTOS", 10),
              .tiles = Env("VYRO_BENCH_TILES", 12),
              .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY))};
  for (const char* kind : {"local", "s3"}) {
    if (storages.find(kind) != std::string::npos) setup.storages.push_back(kind);
  }
  std::printf("load before: %s (the machine is shared)\n", bench::LoadAverage().c_str());
  std::printf(
      "files end to end over HTTP: vyro server on cores %s, clients on cores %s; %zu "
      "photographs, uploads of %d MB, %d alternating pairs\n"
      "each figure with its ratio to its limit (at least 1 meets a lower limit, at most 1 an "
      "upper one)\n",
      bench::kCores.server.c_str(), bench::kCores.client.c_str(), photos.size(), setup.uploadMB,
      setup.pairs);
  Report report;
  const int failed = bench::EachDatabase(
      "vyro_bench_files", dbs, dir,
      [&](const std::string& driver, const std::string& dsn, const fs::path& folder) {
        fs::create_directories(folder);
        DatabaseRun run(setup, driver, dsn, folder, report);
        fs::create_directories(folder / "server" / "storage");
        run.nginx_ = std::make_unique<bench::Nginx>(folder, folder / "server" / "storage");
        return run.Run();
      });
  std::printf("load after: %s (the machine is shared)\n", bench::LoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed == 0 && report.missed == 0 ? 0 : 2;
}
