#include "cmd/ping.h"

#include <iostream>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::cmd {

client::Connection connectClient(const ConnectParams& p) {
  if (p.ServerUrl.empty()) throw base::Error("No server url defined. Use --server");
  client::Connection c;
  try {
    c = client::Connection::NewConnection(p.ServerUrl);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Could not connect to instance: %s", e.what()));
  }
  if (client::VersionLess(c.Version(), "v6.0.0")) {
    throw base::Error(base::Sprintf(
        "Could not connect to instance: servers below v6.0.0 are not supported (version %q)",
        c.Version()));
  }
  if (p.Login.empty() || p.ClientId.empty() || p.ClientSecret.empty() ||
      p.ClientTokenUrl.empty()) {
    throw base::Error(
        "--login, --clientId, --clientSecret, --clientTokenUrl, needs to be provided for OAUTH2 "
        "server login");
  }
  try {
    c.PasswordGrant(p.ClientTokenUrl, p.ClientId, p.ClientSecret, p.Login, p.Password);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Authentication Error: %s", e.what()));
  }
  try {
    c.NewSession(c.AccessToken());
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Session Error: %s", e.what()));
  }
  return c;
}

void Ping::Run() {
  global::Log({}).Info().Msgf("Connecting to server %q", Connect.ServerUrl);
  client::Connection c;
  try {
    c = connectClient(Connect);
  } catch (const std::exception& e) {
    global::Log({}).Error().Msgf("Ping: Problem connecting: %s", e.what());
    throw;
  }
  std::cout << c.Dump() << std::flush;
}

}  // namespace vyro::cmd
