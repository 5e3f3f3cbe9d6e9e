// The exec server's cost over running a program directly, on the same
// cores in the same run, timed alternately:
//   - jobs per second of a trivial job (/bin/true through a signed token
//     request and a signed job request over HTTP) at 1, 4 and 16 clients,
//     against spawning /bin/true and waiting for it with as many threads;
//     the ratio reads ours / direct (target >= 0.5 at 1 client);
//   - a job streaming 1 GiB of standard output as the answer body, against
//     reading the same program's pipe directly: MB/s ours / direct (target
//     >= 0.7), and the server's resident memory before and after (growth
//     target <= 64 MB).
// The client is vyro's own exec client (RunExecJob), as the file workers
// and request handlers call it, the answer read through it.
// Run it as: flock /tmp/benchcores.lock taskset -c 12-14 execserver_bench
// [--vyro PROGRAM] (another build of the server, for a before/after pair)
// [--only trivial|body]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/callback/callback.h"
#include "api/execserver/job.h"
#include "core/config/sections.h"
#include "core/global/context.h"

extern char** environ;

namespace execserver_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kSecret = "bench-secret";

double RssMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with("VYRO_")) env.emplace_back(*e);
  }
  return env;
}

pid_t Spawn(const std::vector<std::string>& argv, int outFd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = ChildEnv();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

namespace cb = vyro::baseconfig::callback;

// Token, then the job with it, through the exec client; whether the job
// answered 200 with its receipt.
bool TrivialJob(const vyro::config::ConfigExecserverClient& cfg, int n) {
  vyro::execserver::Job job;
  job.JobID = "b" + std::to_string(n);
  vyro::execserver::Command c;
  c.Prog = "true";
  job.Commands.push_back(c);
  auto a = cb::RunExecJob(vyro::global::Context(), cfg, "t", nullptr, std::move(job));
  const bool ok = a->Status() == 200 && !a->ReadAll(1 << 20).empty();
  a->Close();
  return ok;
}

// Streams the body of a job writing bytes to standard output; the bytes
// received.
uint64_t StreamJob(const vyro::config::ConfigExecserverClient& cfg, uint64_t bytes) {
  vyro::execserver::Job job;
  job.JobID = "s";
  job.Timeout = std::chrono::seconds(600);
  vyro::execserver::Command c;
  c.Prog = "head";
  c.Timeout = std::chrono::seconds(600);
  c.Stdout.Type = "body";
  vyro::execserver::Arg a1, a2, a3;
  a1.Type = "value";
  a1.Value = "-c";
  a2.Type = "int";
  a2.Int = int64_t(bytes);
  a3.Type = "value";
  a3.Value = "/dev/zero";
  c.Args = {a1, a2, a3};
  job.Commands.push_back(c);
  auto a = cb::RunExecJob(vyro::global::Context(), cfg, "t", nullptr, std::move(job));
  std::vector<char> buf(64 * 1024);
  uint64_t got = 0;
  for (size_t n; (n = a->Read(buf.data(), buf.size())) > 0;) got += n;
  a->Close();
  return got;
}

// Runs fn on `threads` threads for the span; the calls per second.
template <class Fn>
double PerSecond(int threads, std::chrono::milliseconds span, Fn fn) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + span;
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      int n = i * 1000000;
      while (Clock::now() < end) {
        try {
          if (!fn(n++)) failed = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          failed = true;
        }
        ++done;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) std::fprintf(stderr, "some calls failed\n");
  return double(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

bool SpawnTrue(int) {
  const pid_t pid = Spawn({"/bin/true"});
  int st = 0;
  waitpid(pid, &st, 0);
  return pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

uint64_t ReadPipeDirect(uint64_t bytes) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 0;
  const pid_t pid = Spawn({"/usr/bin/head", "-c", std::to_string(bytes), "/dev/zero"}, p[1]);
  close(p[1]);
  std::vector<char> buf(64 * 1024);
  uint64_t got = 0;
  for (ssize_t n; (n = read(p[0], buf.data(), buf.size())) > 0;) got += uint64_t(n);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

}  // namespace execserver_bench

int main(int argc, char** argv) {
  using namespace execserver_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string vyro = VYRO_BINARY, only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--vyro") {
      vyro = argv[i + 1];
    } else if (flag == "--only") {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("execserver-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int port = 0;
  {
    // A free loopback port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  std::ofstream(dir / "c.yml")
      << "vyro:\n  tempDir: " << (dir / "tmp").string()
      << "\n  logger: {level: warn}\n  services:\n    execserver:\n      addr: \"127.0.0.1:" << port
      << "\"\n      secret: \"" << kSecret
      << "\"\n      waitgroups: {w: {processes: 32}}\n      services:\n"
         "        t: {waitgroup: w, commands: {true: {prog: /bin/true}, head: {prog: "
         "/usr/bin/head}}}\n";
  const int logFd = open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t server = Spawn({vyro, "server", "--no-init", "-c", (dir / "c.yml").string()}, logFd);
  close(logFd);
  vyro::config::ConfigExecserverClient cfg;
  cfg.Addresses = {"http://127.0.0.1:" + std::to_string(port)};
  cfg.Secret = kSecret;
  cfg.PluginJobTimeoutSec = 30;
  cfg.ConnectTimeoutSec = 60;
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      up = TrivialJob(cfg, 0);
    } catch (const std::exception&) {
    }
  }
  if (!up) {
    std::fprintf(stderr, "the exec server did not start; see %s\n", (dir / "server.log").c_str());
    kill(server, SIGTERM);
    return 1;
  }
  std::printf("ratios read ours / direct (higher is better)\n");
  for (int clients : {1, 4, 16}) {
    if (only == "body") break;
    double ours = 0, direct = 0;
    for (int round = 0; round < 4; ++round) {
      // Which side goes first alternates.
      auto one = [&](bool mine) {
        if (mine) {
          ours += PerSecond(clients, std::chrono::milliseconds(1500),
                            [&](int n) { return TrivialJob(cfg, n); });
        } else {
          direct += PerSecond(clients, std::chrono::milliseconds(1500), SpawnTrue);
        }
      };
      one(round % 2 == 0);
      one(round % 2 != 0);
    }
    std::printf("trivial job, %2d clients: %8.1f jobs/s vs %8.1f spawns/s direct: ratio %.3f%s\n",
                clients, ours / 4, direct / 4, ours / direct,
                clients == 1 ? " (target >= 0.5)" : "");
  }
  if (only != "trivial") {
    constexpr uint64_t kBytes = uint64_t(1) << 30;
    const double rssBefore = RssMB(server);
    double oursS = 0, directS = 0;
    for (int round = 0; round < 2; ++round) {
      auto t0 = Clock::now();
      const uint64_t got = StreamJob(cfg, kBytes);
      oursS += std::chrono::duration<double>(Clock::now() - t0).count();
      if (got != kBytes)
        std::fprintf(stderr, "the job streamed %llu bytes\n", (unsigned long long)got);
      t0 = Clock::now();
      ReadPipeDirect(kBytes);
      directS += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double rssAfter = RssMB(server);
    const double mb = 2.0 * double(kBytes) / 1e6;
    std::printf("1 GiB body: %.1f MB/s vs %.1f MB/s direct: ratio %.3f (target >= 0.7)\n",
                mb / oursS, mb / directS, directS / oursS);
    std::printf(
        "server resident memory: %.1f MB before, %.1f MB after: growth %.1f MB (limit 64 MB)\n",
        rssBefore, rssAfter, rssAfter - rssBefore);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
