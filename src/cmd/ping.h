// cmd ping: the ping command, which connects, logs in and prints the
// connection summary.
#pragma once

#include <string>

#include "client/client.h"
#include "cmd/connect.h"

namespace vyro::cmd {

// The summary ping prints: URL, instance, version, solution, start-up, the
// masked access token and the logged-in user.
std::string pingSummary(const client::Connection& c);

struct Ping {
  ConnectParams Connect;
  void Run();
};

}  // namespace vyro::cmd
