// cmd connect: the flags that name and log in to a remote server and the
// flags that backup and restore share, the connection settings made from
// them, and the login by the server's version (the OAuth2 password grant
// from v6.0.0, the older session below).
//
// Contract: runs in a command's main thread before any parallel work.
// connectClient returns the logged-in connection or throws base::Error with
// the texts given below; getConnectInstance ends the program on a missing
// or unusable server URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/client.h"
#include "core/global/context_fwd.h"

namespace CLI {
class App;
}

namespace vyro::cmd {

// The environment variables that --password and --client-secret fall back
// to, so that a secret need not stand on a command line every local user
// can read. A flag given wins. Outside the prefix "VYRO_", which names
// settings of the server.
inline constexpr std::string_view kPasswordEnv = "VYROCTL_PASSWORD";
inline constexpr std::string_view kClientSecretEnv = "VYROCTL_CLIENT_SECRET";
// The password of the --server URL's user, when the URL names a user
// without one.
inline constexpr std::string_view kServerPasswordEnv = "VYROCTL_SERVER_PASSWORD";

// The OAuth 2.0 client of the password grant.
struct OAuth2Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
};

// The connection settings of one remote server.
struct ClientInstanceConnect {
  std::string Url;
  std::string Login;
  std::string Password;
  OAuth2Config OAuth2;
};

struct ConnectParams {
  std::string ServerUrl;
  std::string Login;
  std::string Password;
  std::string ClientId;
  std::string ClientSecret;
  std::string ClientTokenUrl;

  // The settings of --server, --login, --password and the OAuth2 client
  // (the URL's user gets the password of VYROCTL_SERVER_PASSWORD when it
  // has none); ends the program with a fatal line without --server or with
  // a URL that does not parse.
  ClientInstanceConnect getConnectInstance() const;
};

struct CommonParams {
  bool Verbose = false;
};

struct BackupRestoreParams {
  CommonParams Common;
  std::string LogFile;
  bool Purge = false;
  int64_t Limit = 0;
  int64_t Chunk = 100;
  std::string FileApi;
  std::string FileVersion;
};

// The flags of the three records on a command.
void AddConnectParams(CLI::App& app, ConnectParams& p);
void AddCommonParams(CLI::App& app, CommonParams& p);
void AddBackupRestoreParams(CLI::App& app, BackupRestoreParams& p);

// The URL parsed and kept in its normalised form, with the login; a parse
// failure is wrapped "NewClientInstanceConnectFromURL".
ClientInstanceConnect NewClientInstanceConnectFromURL(std::string_view url, std::string_view login,
                                                      std::string_view password);

// The OAuth2 resource-owner password grant at the token URL (5 s time-out):
// the client's credentials as HTTP Basic first, as the form fields
// "client_id" and "client_secret" when that fails. Returns the access
// token.
std::string PasswordGrant(const ClientInstanceConnect& ci);

// Connects and logs in as the server's version needs.
client::Connection connectClient(const global::Context& ctx, const ClientInstanceConnect& ci);

}  // namespace vyro::cmd
