// Benchmark support for HTTP servers: the cores that the servers and the
// load generator share out, shell commands and their output, and one wrk
// run with its figures. Needs the
// Debian package wrk.
//
// Settings (environment): VYRO_BENCH_SECONDS (10), VYRO_BENCH_SERVER_CORES
// (the upper half), VYRO_BENCH_CLIENT_CORES (the lower half),
// VYRO_BENCH_WRK_THREADS (4).
#pragma once

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "paired.h"

namespace vyro::bench {

inline int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}
inline std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

struct Cores {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  std::string server =
      Env("VYRO_BENCH_SERVER_CORES", std::to_string(n / 2) + "-" + std::to_string(n - 1));
  std::string client = Env("VYRO_BENCH_CLIENT_CORES", "0-" + std::to_string(n / 2 - 1));

  // The cores of a list such as "4-7" or "2,3".
  static std::vector<int> Parse(const std::string& list) {
    std::vector<int> out;
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find(',', pos);
      std::string part = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      size_t dash = part.find('-');
      int lo = std::atoi(part.c_str());
      int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
      for (int i = lo; i <= hi; ++i) out.push_back(i);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }
  int ServerCount() const { return static_cast<int>(Parse(server).size()); }
  // Binds the calling thread, and the threads it starts later, to the cores.
  static void Bind(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : Parse(list)) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
};
inline const Cores kCores;

struct Figures {
  double rps = 0;
  double p50 = 0;  // ms
  double p99 = 0;  // ms
};

inline double Millis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

// The text as one word of a shell command line, in single quotes.
inline std::string ShellQuoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What the shell command writes to its standard output (empty when it
// cannot be started).
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

// The figures of one wrk command line (with --latency); url names the run
// in the output of a failed one.
inline Figures WrkCommand(const std::string& cmd, const std::string& url) {
  const std::string out = CommandOutput(cmd);
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.rps = std::stod(m[1].str());
  }
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)"))) {
    f.p50 = Millis(m[1].str(), m[2].str());
  }
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)"))) {
    f.p99 = Millis(m[1].str(), m[2].str());
  }
  if (f.rps == 0 || out.find("Non-2xx") != std::string::npos ||
      out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk %s:\n%s\n", url.c_str(), out.c_str());
  }
  return f;
}

// One wrk run against the URL, from the client cores.
// extra: further wrk arguments (such as -H 'Name: value'), shell-quoted.
inline Figures Wrk(const std::string& url, int conns, const std::string& extra = "") {
  std::string cmd = "taskset -c " + kCores.client + " wrk --latency -t" +
                    std::to_string(Env("VYRO_BENCH_WRK_THREADS", 4)) + " -c" +
                    std::to_string(conns) + " -d" + std::to_string(Env("VYRO_BENCH_SECONDS", 10)) +
                    "s " + extra + (extra.empty() ? "" : " ") + url + " 2>&1";
  return WrkCommand(cmd, url);
}

// A loopback port that is free now (for a server started later).
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// The median, 0 for no values.
inline double MedianOr0(std::vector<double> v) { return v.empty() ? 0 : Median(std::move(v)); }

}  // namespace vyro::bench
