// The engine against nginx on equal terms: both servers confined to the same
// cores with the same number of serving threads (the engine's I/O threads,
// nginx's worker processes), wrk on the other cores, runs of 10 s
// alternating between the two, medians of 3. Cases: a 13-byte answer (nginx's
// "return") and a 1 MiB file (the engine's handler opening the file and
// sending it with WriteFile, nginx with sendfile), each at 64 and 256
// connections. Prints requests/s, p50 and p99
// of each server, the ratio engine/nginx (above 1 reads faster), and
// whether the target holds. Needs the Debian packages nginx and wrk.
//
// Settings (environment): VYRO_BENCH_ROUNDS (3), and those of wrk.h.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/engine/server.h"

#include "paired.h"
#include "wrk.h"

extern char** environ;

namespace http_bench {

namespace fs = std::filesystem;
using vyro::bench::Cores;
using vyro::bench::Env;
using vyro::bench::Figures;
using vyro::bench::FreePort;
using vyro::bench::kCores;
using vyro::bench::LoadAverage;
using vyro::bench::Wrk;
double Median(std::vector<double> v) { return vyro::bench::MedianOr0(std::move(v)); }

constexpr const char* kBody = "Hello, World!";  // 13 bytes
constexpr int64_t kFileSize = 1 << 20;

// nginx in a temporary prefix on the server cores: "/" answers the 13
// bytes, "/file" sends the file with sendfile.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& file) : dir_(dir / "nginx") {
    fs::create_directories(dir_ / "logs");
    port_ = FreePort();
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes " << kCores.ServerCount() << ";\nerror_log "
        << (dir_ / "logs/error.log").string() << ";\npid " << (dir_ / "nginx.pid").string()
        << ";\nevents { worker_connections 4096; }\n"
           "http {\n  access_log off;\n  default_type application/octet-stream;\n"
           "  keepalive_requests 1000000;\n  sendfile on;\n  tcp_nopush on;\n"
           "  client_body_temp_path "
        << (dir_ / "tmp").string() << ";\n  server {\n    listen 127.0.0.1:" << port_
        << ";\n    location = / { return 200 \"" << kBody << "\"; }\n    location = /file { alias "
        << file.string() << "; }\n  }\n}\n";
    std::string conf = (dir_ / "nginx.conf").string();
    std::string prefix = dir_.string() + "/";
    const char* argv[] = {"taskset",      "-c", kCores.server.c_str(), "nginx", "-p",
                          prefix.c_str(), "-c", conf.c_str(),          "-g",    "daemon off;",
                          nullptr};
    if (posix_spawnp(&pid_, "taskset", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  uint16_t Port() const { return port_; }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

struct Case {
  const char* name;
  std::string path;
  int conns;
  double minRatio;     // of requests/s against nginx
  double maxP99Ratio;  // of p99 against nginx; 0: no target
};

void Row(const char* who, const Figures& f) {
  std::printf("  %-8s %12.0f req/s   p50 %8.3f ms   p99 %8.3f ms\n", who, f.rps, f.p50, f.p99);
}

int Run(const fs::path& dir, const fs::path& file) {
  const int threads = kCores.ServerCount();
  // The engine's default threads, sized from the cores it is made on: one
  // I/O thread per core, as nginx has one worker per core.
  Cores::Bind(kCores.server);
  const std::string filePath = file.string();
  http::engine::Server server({}, [&filePath](http::Request& r, http::ResponseWriter& w) {
    if (r.Path == "/file") {
      int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return w.WriteHeader(404);
      struct stat st {};
      ::fstat(fd, &st);
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(st.st_size));
      try {
        w.WriteFile(fd, 0, st.st_size);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    w.Write(kBody);
  });
  server.Listen("127.0.0.1:0");
  server.Start();  // the engine's threads start here and keep these cores
  Cores::Bind(kCores.client);

  Nginx nginx(dir, file);
  if (!nginx.Running()) {
    std::fprintf(stderr, "nginx did not start (Debian package nginx)\n");
    return 1;
  }
  const int rounds = std::max(1, Env("VYRO_BENCH_ROUNDS", 3));
  std::printf(
      "servers on cores %s (%d serving threads each; the engine's spare threads for blocking "
      "handlers on the same cores), wrk on cores %s; %d s runs alternating, medians of %d; load "
      "before: %s\n",
      kCores.server.c_str(), threads, kCores.client.c_str(), Env("VYRO_BENCH_SECONDS", 10), rounds,
      LoadAverage().c_str());

  const std::vector<Case> cases = {
      {"13 bytes", "/", 64, 0.8, 2.0},
      {"13 bytes", "/", 256, 0.8, 2.0},
      {"1 MiB file, sendfile", "/file", 64, 0.7, 0},
      {"1 MiB file, sendfile", "/file", 256, 0.7, 0},
  };
  int missed = 0;
  for (const auto& c : cases) {
    std::vector<double> ours[3], theirs[3];
    for (int i = 0; i < rounds; ++i) {
      Figures a = Wrk("http://127.0.0.1:" + std::to_string(server.Port()) + c.path, c.conns);
      Figures b = Wrk("http://127.0.0.1:" + std::to_string(nginx.Port()) + c.path, c.conns);
      ours[0].push_back(a.rps), ours[1].push_back(a.p50), ours[2].push_back(a.p99);
      theirs[0].push_back(b.rps), theirs[1].push_back(b.p50), theirs[2].push_back(b.p99);
    }
    Figures a{Median(ours[0]), Median(ours[1]), Median(ours[2])};
    Figures b{Median(theirs[0]), Median(theirs[1]), Median(theirs[2])};
    std::printf("%s, %d connections\n", c.name, c.conns);
    Row("engine", a);
    Row("nginx", b);
    double ratio = b.rps > 0 ? a.rps / b.rps : 0;
    double p99 = b.p99 > 0 ? a.p99 / b.p99 : 0;
    std::printf("  ratio engine/nginx %.2f (target >= %.2f)   p99 engine/nginx %.2f", ratio,
                c.minRatio, p99);
    if (c.maxP99Ratio > 0) std::printf(" (target <= %.1f)", c.maxP99Ratio);
    bool ok = ratio >= c.minRatio && (c.maxP99Ratio == 0 || p99 <= c.maxP99Ratio);
    std::printf("   %s\n", ok ? "meets" : "MISSES");
    if (!ok) ++missed;
    std::fflush(stdout);
  }
  std::printf("load after: %s\n", LoadAverage().c_str());
  return missed == 0 ? 0 : 2;
}

}  // namespace http_bench

int main() {
  using namespace http_bench;
  const fs::path dir = fs::temp_directory_path() / ("vyro-bench-http-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "file.bin";
  {
    std::string block(kFileSize, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(file, std::ios::binary).write(block.data(), kFileSize);
  }
  int rc = Run(dir, file);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
