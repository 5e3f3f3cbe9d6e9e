// cmd ping: the connection flags that the commands talking to a remote
// server share, and the ping command, which connects, logs in and prints
// the connection summary.
#pragma once

#include <string>

#include "client/client.h"

namespace vyro::cmd {

struct ConnectParams {
  std::string ServerUrl;
  std::string Login;
  std::string Password;
  std::string ClientId;
  std::string ClientSecret;
  std::string ClientTokenUrl;
};

// Connects to the server of the flags and logs in. Throws "No server url
// defined. Use --server" without a server URL and the connection and login
// failures.
client::Connection connectClient(const ConnectParams& p);

struct Ping {
  ConnectParams Connect;
  void Run();
};

}  // namespace vyro::cmd
