// bench/download: a stored file of VYRO_BENCH_DOWNLOAD_MB random bytes
// (1,024 by default) in the local directory of the real `vyro server` on
// SQLite, delivered through GET "/api/v1/uxo/download/..." with a file name
// (so never as a redirect: the server streams it from its storage).
//
// Baseline, in the same run on the same cores: nginx (Debian package
// nginx) serving the same file from the same directory with sendfile.
//   - whole file, 1 and 16 clients (curl to /dev/null, started together):
//     MB/s as "of bare", ours over nginx's (target >= 0.7), calls
//     alternating (bench/paired.h);
//   - 4 KB ranges of the file, one connection (wrk): p50 of ours over
//     nginx's (target <= 1.5), runs alternating, medians of 3;
//   - a redirect answer (the location allowing redirects, no file name):
//     p50, reported.
// The server and nginx run on VYRO_BENCH_SERVER_CORES, curl and wrk on
// VYRO_BENCH_CLIENT_CORES (bench/wrk.h).
//
// Settings (environment): VYRO_BENCH_DOWNLOAD_MB, VYRO_BENCH_SECONDS (wrk
// runs, 10), VYRO_BENCH_BINARY.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "done_file.h"
#include "nginx.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "vyro_process.h"
#include "wrk.h"

namespace download_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using bench::Nginx;

constexpr double kThroughputTarget = 0.7;
constexpr double kRangeP50Limit = 1.5;

void WriteRandom(const fs::path& p, int64_t bytes) {
  std::mt19937_64 rng(121);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (int64_t left = bytes; left > 0;) {
    for (auto& w : block) w = rng();
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// n curls at once from the client cores, each fetching the URL whole into
// /dev/null; false when one did not answer 200 with all bytes.
bool Fetch(const std::string& url, const std::string& header, int n, int64_t bytes) {
  std::string cmd =
      "taskset -c " + bench::kCores.client + " sh -c " +
      bench::ShellQuoted("for i in $(seq " + std::to_string(n) +
                         "); do curl -s -o /dev/null -w '%{http_code} %{size_download}\\n' " +
                         (header.empty() ? "" : "-H " + bench::ShellQuoted(header) + " ") +
                         bench::ShellQuoted(url) + " & done; wait");
  const std::string out = bench::CommandOutput(cmd);
  const std::string want = "200 " + std::to_string(bytes);
  int good = 0;
  for (size_t at = 0; (at = out.find(want, at)) != std::string::npos; at += want.size()) ++good;
  if (good != n) std::fprintf(stderr, "fetch %s: %s\n", url.c_str(), out.c_str());
  return good == n;
}

}  // namespace download_bench

int main(int argc, char** argv) {
  using namespace download_bench;
  benchmark::Initialize(&argc, argv);
  const int64_t mb = std::stoll(Env("VYRO_BENCH_DOWNLOAD_MB", std::string("1024")));
  const int64_t bytes = mb << 20;
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-download-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // The local directory allows redirects: only the redirect case asks
  // without a file name.
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = "",
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit =
                               [](std::string& text) {
                                 bench::ReplaceAll(text, "          kind: file\n",
                                                   "          kind: file\n"
                                                   "          allow_redirect: true\n");
                               },
                           .env = {}});
  if (!vyro.Init()) return 1;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return 1;
  const std::string auth = "Authorization: Bearer " + token;

  // The file and its record, as an upload leaves them.
  const fs::path storage = dir / "server" / "storage";
  fs::create_directories(storage / "originals");
  WriteRandom(storage / "originals" / "bench.bin", bytes);
  const std::string list =
      bench::CommandOutput("curl -s -H " + bench::ShellQuoted(auth) + " " +
                           bench::ShellQuoted(vyro.Url("/api/v1/system/location/list")));
  const boost::json::object location = json::ParseStrict(list).as_array().at(0).as_object();
  const int64_t local = location.at("id").as_int64();
  bench::InsertDoneFile(*rowsmith::Open("sqlite3", bench::ServerSqlite(dir / "server").string()),
                        {.id = 9001, .filename = "bench.bin", .size = bytes, .extension = "bin",
                         .mimetype = "application/octet-stream", .hash = "hbench",
                         .key = "originals/bench.bin", .location = local});
  const std::string file = vyro.Url("/api/v1/uxo/download/9001/hbench/original");
  const std::string streamed = file + "?filename=bench.bin";

  Nginx nginx(dir, storage);
  if (!nginx.Running()) {
    std::fprintf(stderr, "nginx did not start (Debian package nginx)\n");
    return 1;
  }
  const std::string bare = nginx.Url("originals/bench.bin");
  if (!Fetch(streamed, auth, 1, bytes) || !Fetch(bare, "", 1, bytes)) return 1;

  bench::Paired paired;
  paired.SetRounds(3, 0);
  for (const int clients : {1, 16}) {
    paired.Add(
        std::to_string(clients) + (clients == 1 ? " client, whole file" : " clients, whole file"),
        static_cast<double>(mb * clients), "MB", kThroughputTarget,
        [&] { Fetch(streamed, auth, clients, bytes); }, [&] { Fetch(bare, "", clients, bytes); });
  }
  paired.Run();

  // 4 KB ranges from the middle of the file, one connection (so one wrk
  // thread).
  setenv("VYRO_BENCH_WRK_THREADS", "1", 1);
  const std::string range =
      "Range: bytes=" + std::to_string(bytes / 2) + "-" + std::to_string(bytes / 2 + 4095);
  const std::string ourHeaders =
      "-H " + bench::ShellQuoted(auth) + " -H " + bench::ShellQuoted(range);
  std::vector<double> ours, base;
  for (int i = 0; i < 3; ++i) {
    ours.push_back(bench::Wrk(streamed, 1, ourHeaders).p50);
    base.push_back(bench::Wrk(bare, 1, "-H " + bench::ShellQuoted(range)).p50);
  }
  const double o = bench::MedianOr0(ours), b = bench::MedianOr0(base);
  std::printf("4 KB range, 1 connection: p50 ours %.3f ms, nginx %.3f ms, ratio %.2f  <= %.1f %s\n",
              o, b, b > 0 ? o / b : 0, kRangeP50Limit,
              b > 0 && o / b <= kRangeP50Limit ? "met" : "MISSED");

  // The redirect: the location allows it, and no file name is asked for.
  const std::string code =
      bench::CommandOutput("curl -s -o /dev/null -w '%{http_code}' -H " + bench::ShellQuoted(auth) +
                           " " + bench::ShellQuoted(file));
  if (code != "308") std::fprintf(stderr, "the redirect answered %s\n", code.c_str());
  std::vector<double> redirects;
  for (int i = 0; i < 3; ++i)
    redirects.push_back(bench::Wrk(file, 1, "-H " + bench::ShellQuoted(auth)).p50);
  std::printf("redirect answer (308), 1 connection: p50 %.3f ms (reported)\n",
              bench::MedianOr0(redirects));

  vyro.Stop();
  fs::remove_all(dir);
  return 0;
}
