// bench/upload: a file upload through POST "/api/v1/uxo/put" (curl -F, one
// part of VYRO_BENCH_UPLOAD_MB random bytes, 1,024 by default) into the
// real `vyro server` on SQLite, stored in its local directory and in
// s3rver.
//
// Baselines, in the same run on the same cores, alternating with ours
// (bench/paired.h): for the local directory a plain copy of the same file
// into the same directory (1 MiB reads and writes, no in-kernel copy); for
// s3rver one PUT of the same bytes with curl to the same bucket. "of bare"
// is our MB/s as a share of the baseline's; the target is 0.7.
//
// Memory: the server's resident memory is sampled every 20 ms during one
// upload of two parts of the file (twice its size, 2 GB by default) to the
// local directory; the growth over the resident memory before it is
// printed against its limit of 64 MB.
//
// Settings (environment): VYRO_BENCH_SERVER_CORES (13), VYRO_BENCH_UPLOAD_MB
// (1024), VYRO_BENCH_BINARY, VYRO_TEST_S3_* (scripts/test-servers; without
// them the s3rver figure is not made).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paired.h"
#include "vyro_process.h"

namespace upload_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;

constexpr double kTarget = 0.7;
constexpr double kMemoryLimitMB = 64;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs the command; its standard output.
std::string Run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) {
    cmd += "'";
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' ";
  }
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void WriteRandom(const fs::path& p, int64_t bytes) {
  std::mt19937_64 rng(117);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (int64_t left = bytes; left > 0;) {
    for (auto& w : block) w = rng();
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// A plain copy: 1 MiB reads and writes, flushed to the page cache as ours.
void PlainCopy(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
}

}  // namespace upload_bench

int main(int argc, char** argv) {
  using namespace upload_bench;
  benchmark::Initialize(&argc, argv);
  const int64_t mb = std::stoll(Env("VYRO_BENCH_UPLOAD_MB", std::string("1024")));
  const int64_t bytes = mb << 20;
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-upload-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const std::string s3 = Getenv("VYRO_TEST_S3_ENDPOINT");
  bench::VyroProcess vyro(
      {.dir = dir / "server",
       .cores = Env("VYRO_BENCH_SERVER_CORES", std::string("13")),
       .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
       .edit = [&](std::string& text) {
         // The settings of the exec server, which no
         // job of this run reaches.
         bench::ReplaceAll(text, "@CORES@", "1");
         bench::ReplaceAll(text, "@EXECSERVER_PORT@", std::to_string(bench::FreePort()));
         bench::ReplaceAll(text, "@EXECSERVER_SECRET@", "e0123456789abcdefghijklmnopqrstu");
         bench::ReplaceAll(text, "@BIN@", fs::path(VYRO_BINARY).parent_path().string());
         if (!s3.empty()) {
           bench::ReplaceAll(text, "  db:\n", "  s3:\n    endpoint: " + s3 + "\n  db:\n");
         }
       }});
  if (!vyro.Init()) return 1;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return 1;
  const std::string auth = "Authorization: Bearer " + token;
  const auto api = [&](const std::string& method, const std::string& path,
                       const std::string& body) {
    return Run({"curl", "-s", "-X", method, "-H", auth, "-H", "Content-Type: application/json",
                "--data", body, vyro.Url("/api/v1" + path)});
  };
  // Root uploads without limit; images have no class limit.
  api("POST", "/config/system/config/produce_config",
      R"({"value": {"Classes": {"image": {"UploadMaxFilesize": 0}}}})");
  const fs::path storage = dir / "server" / "storage";
  const std::string list =
      Run({"curl", "-s", "-H", auth, vyro.Url("/api/v1/system/location/list")});
  const int64_t local = json::ParseStrict(list).as_array().at(0).as_object().at("id").as_int64();
  int64_t s3Location = 0;
  const std::string prefix = "bench-" + std::to_string(getpid()) + "/";
  if (!s3.empty()) {
    const std::string made =
        api("POST", "/system/location/new",
            R"({"name": "objects", "kind": "s3", "prefix": ")" + prefix +
                R"(", "config": {"s3": {"bucket": ")" + Getenv("VYRO_TEST_S3_BUCKET") +
                R"(", "endpoint": ")" + s3 + R"(", "accesskey": ")" +
                Getenv("VYRO_TEST_S3_ACCESS_KEY") + R"(", "secretkey": ")" +
                Getenv("VYRO_TEST_S3_SECRET_KEY") + R"(", "region": ")" +
                Getenv("VYRO_TEST_S3_REGION") + R"("}}})");
    s3Location = json::ParseStrict(made).as_object().at("id").as_int64();
  }
  const auto storeIn = [&](int64_t location) {
    api("POST", "/config/system/config/location_defaults",
        R"({"originals": )" + std::to_string(location) + "}");
  };

  const fs::path source = dir / "source.jpg";
  WriteRandom(source, bytes);
  const std::string upload = vyro.Url("/api/v1/uxo/put");
  const auto ours = [&] {
    const std::string status = Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    auth, "-F", "file=@" + source.string(), upload});
    if (status != "200") std::fprintf(stderr, "upload answered %s\n", status.c_str());
  };
  const std::string sigv4 = "aws:amz:" + Getenv("VYRO_TEST_S3_REGION") + ":s3";
  const std::string s3user =
      Getenv("VYRO_TEST_S3_ACCESS_KEY") + ":" + Getenv("VYRO_TEST_S3_SECRET_KEY");
  const std::string bucketUrl = "http://" + s3 + "/" + Getenv("VYRO_TEST_S3_BUCKET") + "/";
  // What the calls stored goes before the next one: the copies, the local
  // uploads and the objects in s3rver.
  const auto clear = [&] {
    for (const auto& e : fs::recursive_directory_iterator(storage)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    if (s3.empty()) return;
    const std::string keys = Run({"curl", "-s", "--aws-sigv4", sigv4, "--user", s3user, "-H",
                                  "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                  bucketUrl + "?list-type=2&prefix=" + prefix});
    for (size_t at = 0; (at = keys.find("<Key>", at)) != std::string::npos;) {
      const size_t end = keys.find("</Key>", at);
      const std::string key = keys.substr(at + 5, end - at - 5);
      Run({"curl", "-s", "-X", "DELETE", "--aws-sigv4", sigv4, "--user", s3user, "-H",
           "x-amz-content-sha256: UNSIGNED-PAYLOAD", bucketUrl + key});
      at = end;
    }
  };

  bench::Paired paired;
  paired.Add(
      "upload 1 part to local dir", static_cast<double>(mb), "MB", kTarget,
      [&] {
        storeIn(local);
        ours();
      },
      [&] { PlainCopy(source, storage / "copy.bin"); }, clear);
  if (!s3.empty()) {
    paired.Add(
        "upload 1 part to s3rver", static_cast<double>(mb), "MB", kTarget,
        [&] {
          storeIn(s3Location);
          ours();
        },
        [&] {
          Run({"curl", "-s", "-o", "/dev/null", "--aws-sigv4", sigv4, "--user", s3user, "-H",
               "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", source.string(),
               bucketUrl + prefix + "plain-copy.bin"});
        },
        clear);
  }
  paired.Run();

  // Memory during an upload of two parts of the file.
  clear();
  storeIn(local);
  const double before = bench::RssBytes(vyro.Pid());
  std::atomic<bool> done{false};
  double peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, bench::RssBytes(vyro.Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Run({"curl", "-s", "-o", "/dev/null", "-H", auth, "-F", "a=@" + source.string(), "-F",
       "b=@" + source.string(), upload});
  done = true;
  sampler.join();
  const double grown = (peak - before) / (1 << 20);
  std::printf(
      "resident memory during a %lld MB upload: %.1f MB before, grown by %.1f MB  <= %.0f MB %s\n",
      static_cast<long long>(2 * mb), before / (1 << 20), grown, kMemoryLimitMB,
      grown <= kMemoryLimitMB ? "met" : "MISSED");
  clear();
  vyro.Stop();
  fs::remove_all(dir);
  return 0;
}
