// client stub_testing: the small HTTP server of the client tests
// (testdata/stub_server.py under python3), started per fixture, for the
// answers a server of this system cannot give: older versions, odd
// statuses, answers that never come. Test code only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/client/httpclient.h"

extern char** environ;

namespace vyro::client::testing {

class StubServer {
 public:
  StubServer() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(VYRO_SOURCE_DIR) + "/src/client/testdata/stub_server.py";
    std::string py = "python3";
    char* argv[] = {py.data(), const_cast<char*>(script.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("python3 could not be started");
    }
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {0};
    const bool got = fgets(line, sizeof line, out) != nullptr;
    fclose(out);
    if (!got) throw std::runtime_error("the stub server did not start");
    port_ = std::stoi(line);
  }
  ~StubServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // The base URL of one of the stub's servers ("v5", "none", "nov", "v60",
  // "v61", or any other name for a server without settings).
  std::string Url(const std::string& mode) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode;
  }
  // The requests since the last call: method, path, query, headers (lower
  // case names), body.
  boost::json::array Requests() const {
    http::client::Request req;
    req.Url = "http://127.0.0.1:" + std::to_string(port_) + "/_log";
    const http::client::Response r = http::client::Client().Do(req);
    return boost::json::parse(r.Body).as_array();
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace vyro::client::testing
