// The exec client's cost over the two requests it makes: RunExecJob of a
// trivial job (/bin/true) against a local exec server, against the same two
// signed HTTP requests (token, then the job with it) sent with the project's
// HTTP client alone, on the same cores in the same run, timed in alternating
// rounds. Jobs per second and the median time of one job at 1 and 8
// callers; the ratio reads ours / bare (target >= 0.8).
// Run it as: flock /work/wt/bench.lock taskset -c 13,14 execclient_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/callback/callback.h"
#include "api/execserver/job.h"
#include "api/execserver/sign.h"
#include "base/query.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "http/client/httpclient.h"

// Starts an exec server as a child process from a config written to a temporary directory, then
// puts load on it from two sides. Bare and Ours each send one job and say whether it was answered;
// Run calls either one from several threads until its time span ends and condenses the durations
// into a Round. main waits until a Bare call succeeds, compares the two sides and then stops the
// server. The server's config, the hand-made signatures and the client's config must agree on
// secret, service name and port.
extern char** environ;

namespace execclient_bench {

namespace fs = std::filesystem;
namespace cb = vyro::baseconfig::callback;
using Clock = std::chrono::steady_clock;
constexpr const char* kSecret = "bench-secret";

// Standard output and error of the child both go to outFd. The first argument has to be a path,
// since posix_spawn does not search PATH. Returns 0 if the start fails.
pid_t Spawn(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // Variables starting with VYRO_ are held back, so the child does not inherit them from the
    // shell that runs the benchmark.
    if (!std::string_view(*e).starts_with("VYRO_")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  // The pointers are taken only once env is complete: a growing vector moves its strings, which
  // would leave earlier pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

vyro::execserver::Job TrivialJob(int n) {
  vyro::execserver::Job j;
  j.JobID = "b" + std::to_string(n);
  vyro::execserver::Command c;
  // A command name, not a path: the config written in main maps it to /bin/true.
  c.Prog = "true";
  j.Commands.push_back(c);
  return j;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The two requests by hand: what RunExecJob sends, without its search,
// logging and connection records; the token request on a kept connection
// as RunExecJob's, the job on a new one.
const http::client::Client& BareClient() {
  // Built once, on the first call, and shared by all caller threads, so pooled connections outlive
  // a single call and a single round.
  static const http::client::Client client([] {
    http::client::Options o;
    o.Connections = std::make_shared<http::client::Pool>();
    return o;
  }());
  return client;
}

bool Bare(const std::string& base, int n) {
  const http::client::Client& client = BareClient();
  http::client::Request tr;
  tr.Url = base + "/token/t";
  // Read once, because the header and the signature must carry the same second.
  const int64_t ts = Now();
  tr.Headers = {{std::string(vyro::execserver::kTimestampHeader), std::to_string(ts)},
                {std::string(vyro::execserver::kSignatureHeader),
                 vyro::execserver::SignRequest(kSecret, "GET", "/token/t", "", ts)}};
  const auto tok = client.Do(tr);
  if (tok.Status != 200) return false;
  const size_t at = tok.Body.find("\"token\":\"");
  vyro::execserver::Job job = TrivialJob(n);
  job.Timeout = std::chrono::seconds(30);
  // The marker searched for is 9 characters long, so at + 9 is the first character of the token,
  // of which 10 are taken.
  job.Token = tok.Body.substr(at + 9, 10);
  std::string query = "job=";
  // The signature below covers the query as it stands in the URL, escaped and without the question
  // mark, so both use this one string.
  base::AppendQueryEscaped(query, vyro::execserver::JobJSON(job));
  http::client::Request jr;
  jr.Method = "PUT";
  jr.Url = base + "/job/t?" + query;
  const int64_t js = Now();
  jr.Headers = {{"Connection", "close"},
                {std::string(vyro::execserver::kTimestampHeader), std::to_string(js)},
                {std::string(vyro::execserver::kSignatureHeader),
                 vyro::execserver::SignRequest(kSecret, "PUT", "/job/t", query, js)}};
  const auto res = client.Do(jr);
  return res.Status == 200 && !res.Body.empty();
}

bool Ours(const vyro::config::ConfigExecserverClient& cfg, int n) {
  auto a = cb::RunExecJob(vyro::global::Context(), cfg, "t", nullptr, TrivialJob(n));
  // The body is read inside the timed call, as Bare's is, so both sides pay for receiving the
  // answer.
  const bool ok = a->Status() == 200 && !a->ReadAll(1 << 20).empty();
  a->Close();
  return ok;
}

struct Round {
  double perSecond = 0;
  double p50 = 0;  // seconds
};

template <class Fn>
Round Run(int callers, std::chrono::milliseconds span, Fn fn) {
  std::mutex mu;
  std::vector<double> times;
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  const auto end = t0 + span;
  std::vector<std::thread> ts;
  for (int i = 0; i < callers; ++i) {
    ts.emplace_back([&, i] {
      // Each thread collects its own times and takes the lock once, after its loop, so the callers
      // do not contend while being timed.
      std::vector<double> mine;
      // Keeps job numbers apart within a run: caller 0 counts from 0, caller 2 from 2000000.
      int n = i * 1000000;
      while (Clock::now() < end) {
        const auto s = Clock::now();
        // An exception leaving a thread's function would end the whole program.
        try {
          if (!fn(n++)) failed = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          failed = true;
        }
        mine.push_back(std::chrono::duration<double>(Clock::now() - s).count());
      }
      std::lock_guard lock(mu);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  if (failed) std::fprintf(stderr, "some calls failed\n");
  std::sort(times.begin(), times.end());
  Round r;
  // Calls begun before the end still finish and count, so the divisor is the time really elapsed,
  // not span.
  r.perSecond = double(times.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
  r.p50 = times.empty() ? 0 : times[times.size() / 2];
  return r;
}

}  // namespace execclient_bench

int main() {
  using namespace execclient_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("execclient-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the server starts.
  std::ofstream(dir / "c.yml")
      << "vyro:\n  tempDir: " << (dir / "tmp").string()
      << "\n  logger: {level: warn}\n  services:\n    execserver:\n      addr: \"127.0.0.1:" << port
      << "\"\n      secret: \"" << kSecret
      << "\"\n      waitgroups: {w: {processes: 32}}\n      services:\n"
         "        t: {waitgroup: w, commands: {true: {prog: /bin/true}}}\n";
  const int logFd = open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t server =
      Spawn({VYRO_BINARY, "server", "--no-init", "-c", (dir / "c.yml").string()}, logFd);
  close(logFd);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  vyro::config::ConfigExecserverClient cfg;
  cfg.Addresses = {base};
  cfg.Secret = kSecret;
  cfg.PluginJobTimeoutSec = 30;
  cfg.ConnectTimeoutSec = 60;
  bool up = false;
  // Up to 200 tries with 50 ms between them, at least 10 seconds in all; an exception just means
  // another try.
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      up = Bare(base, 0);
    } catch (const std::exception&) {
    }
  }
  // Returns without removing the directory, so the log named in the message can still be read.
  if (!up) {
    std::fprintf(stderr, "the exec server did not start; see %s\n", (dir / "server.log").c_str());
    kill(server, SIGTERM);
    return 1;
  }
  std::printf("ratios read ours / bare (higher is better); target >= 0.8\n");
  for (int callers : {1, 8}) {
    double ours = 0, bare = 0;
    std::vector<double> oursP50, bareP50;
    for (int round = 0; round < 4; ++round) {
      // Which side goes first alternates.
      auto one = [&](bool mine) {
        const Round r = mine ? Run(callers, std::chrono::milliseconds(1500),
                                   [&](int n) { return Ours(cfg, n); })
                             : Run(callers, std::chrono::milliseconds(1500),
                                   [&](int n) { return Bare(base, n); });
        (mine ? ours : bare) += r.perSecond;
        (mine ? oursP50 : bareP50).push_back(r.p50);
      };
      // Rounds 0 and 2 start with ours, rounds 1 and 3 with bare.
      one(round % 2 == 0);
      one(round % 2 != 0);
    }
    std::sort(oursP50.begin(), oursP50.end());
    std::sort(bareP50.begin(), bareP50.end());
    // The median of exactly four rounds: sorted values of 1, 2, 3 and 9 ms give 2.5 ms. Another
    // round count needs other indexes here and another divisor below.
    const double op50 = (oursP50[1] + oursP50[2]) / 2, bp50 = (bareP50[1] + bareP50[2]) / 2;
    // Times are divided the other way round from rates, so that higher is better in both: 2 ms
    // bare against 2.5 ms ours gives 0.8.
    std::printf(
        "%d caller(s): %8.1f jobs/s vs %8.1f bare: ratio %.3f %s; p50 %.3f ms vs %.3f ms: "
        "ratio %.3f %s\n",
        callers, ours / 4, bare / 4, ours / bare, ours / bare >= 0.8 ? "met" : "MISSED", op50 * 1e3,
        bp50 * 1e3, bp50 / op50, bp50 / op50 >= 0.8 ? "met" : "MISSED");
  }
  kill(server, SIGTERM);
  // The server must have exited before its directory is deleted.
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
