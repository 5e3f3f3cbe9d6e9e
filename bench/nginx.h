// Benchmark support: nginx (Debian package nginx) on the server cores,
// serving a directory below "/f/" with sendfile, as the baseline of
// benchmarks that deliver stored files.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "wrk.h"

// Writes a configuration for a free loopback port, runs nginx as a child process pinned to the
// server cores, and ends it with the object's lifetime. The constructor reports no failure itself;
// Running tells whether the child is up. Url then gives the addresses to request.
extern char** environ;

namespace vyro::bench {

class Nginx {
 public:
  // Serves root below "/f/", its configuration and logs in dir/nginx.
  Nginx(const std::filesystem::path& dir, const std::filesystem::path& root) : dir_(dir / "nginx") {
    std::filesystem::create_directories(dir_ / "logs");
    port_ = bench::FreePort();
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // before nginx reads it.
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes " << bench::kCores.ServerCount() << ";\nerror_log "
        << (dir_ / "logs/error.log").string() << ";\npid " << (dir_ / "nginx.pid").string()
        << ";\nevents { worker_connections 4096; }\n"
           "http {\n  access_log off;\n  default_type application/octet-stream;\n"
           "  keepalive_requests 1000000;\n  sendfile on;\n  tcp_nopush on;\n"
           "  client_body_temp_path "
        << (dir_ / "tmp").string() << ";\n  server {\n    listen 127.0.0.1:" << port_
        << ";\n    location /f/ { alias " << root.string() << "/; }\n  }\n}\n";
    const std::string conf = (dir_ / "nginx.conf").string();
    const std::string prefix = dir_.string() + "/";
    // taskset executes nginx in its own process and "daemon off;" keeps the master in the
    // foreground, so pid_ is the master's.
    const char* argv[] = {"taskset",     "-c",         bench::kCores.server.c_str(),
                          "nginx",       "-p",         prefix.c_str(),
                          "-c",          conf.c_str(), "-g",
                          "daemon off;", nullptr};
    // Success does not cover a missing nginx or a rejected configuration; those end the child soon
    // afterwards.
    if (posix_spawnp(&pid_, "taskset", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Nginx() {
    if (pid_ > 0) {
      // SIGQUIT lets nginx finish open requests before it exits.
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The path is relative to root without a leading slash: "a/b.bin" is served from root/a/b.bin.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/f/" + path;
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace vyro::bench
