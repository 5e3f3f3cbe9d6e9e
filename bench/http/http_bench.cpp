// Requests per second of the engine answering a fixed 13-byte body, against
// nginx serving the same 13 bytes in the same run; both measured with wrk on
// loopback. Needs the Debian packages nginx and wrk. With four cores or
// more, the servers share the upper half of the cores and wrk runs on the
// lower half, so that the load generator does not take the servers' CPU.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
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

extern char** environ;

namespace {

constexpr const char* kBody = "Hello, World!";  // 13 bytes

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

struct Cores {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  bool split = n >= 4 && Env("VYRO_BENCH_PIN", 1) != 0;
  std::string Client() const { return "0-" + std::to_string(n / 2 - 1); }
  std::string Server() const { return std::to_string(n / 2) + "-" + std::to_string(n - 1); }
  // Binds the calling thread (and the threads it starts) to the cores.
  void Bind(bool server) const {
    if (!split) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = server ? n / 2 : 0; i < (server ? n : n / 2); ++i) CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
};
const Cores kCores;

// Runs wrk against the URL and returns its requests per second.
double Wrk(const std::string& url) {
  std::string cmd = std::string(kCores.split ? "taskset -c " + kCores.Client() + " " : "") +
                    "wrk -t" + std::to_string(Env("VYRO_BENCH_WRK_THREADS", 4)) + " -c" +
                    std::to_string(Env("VYRO_BENCH_WRK_CONNS", 64)) + " -d" +
                    std::to_string(Env("VYRO_BENCH_SECONDS", 3)) + "s " + url + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk output: %s\n", out.c_str());
    return 0;
  }
  return std::stod(m[1].str());
}

uint16_t FreePort() {
  http::engine::Server probe({}, [](http::Request&, http::ResponseWriter&) {});
  probe.Listen("127.0.0.1:0");
  return probe.Port();
}

// nginx in a temporary prefix, answering every request with the body.
class Nginx {
 public:
  Nginx() {
    dir_ =
        std::filesystem::temp_directory_path() / ("vyro-bench-nginx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "logs");
    port_ = FreePort();
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes " << (kCores.split ? std::to_string(kCores.n - kCores.n / 2) : "auto")
        << ";\nerror_log " << (dir_ / "logs/error.log").string() << ";\npid "
        << (dir_ / "nginx.pid").string()
        << ";\nevents { worker_connections 4096; }\n"
           "http {\n  access_log off;\n  default_type text/plain;\n  keepalive_requests 1000000;\n"
           "  client_body_temp_path "
        << (dir_ / "tmp").string() << ";\n  server {\n    listen 127.0.0.1:" << port_
        << ";\n    location / { return 200 \"" << kBody << "\"; }\n  }\n}\n";
    std::string conf = (dir_ / "nginx.conf").string();
    std::string prefix = dir_.string() + "/";
    const char* argv[] = {"nginx",      "-p", prefix.c_str(), "-c",
                          conf.c_str(), "-g", "daemon off;",  nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  uint16_t Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

void BM_FixedBody(benchmark::State& state) {
  http::engine::Options o;
  if (int io = Env("VYRO_BENCH_IO_THREADS", 0)) o.IoThreads = io;
  http::engine::Server server(o, [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(kBody);
  });
  server.Listen("127.0.0.1:0");
  kCores.Bind(true);  // the engine's threads start here and keep these cores
  server.Start();
  kCores.Bind(false);
  Nginx nginx;
  if (!nginx.Running()) {
    state.SkipWithError("nginx did not start (Debian package nginx)");
    return;
  }
  // Alternating rounds, best of each: other load on the machine only ever
  // lowers a figure.
  double ours = 0, theirs = 0;
  int rounds = std::max(1, Env("VYRO_BENCH_ROUNDS", 3));
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      ours = std::max(ours, Wrk("http://127.0.0.1:" + std::to_string(server.Port()) + "/"));
      theirs = std::max(theirs, Wrk("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/"));
    }
  }
  if (ours == 0 || theirs == 0) {
    state.SkipWithError("wrk gave no figure (Debian package wrk)");
    return;
  }
  state.counters["engine_rps"] = ours;
  state.counters["nginx_rps"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_FixedBody)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
