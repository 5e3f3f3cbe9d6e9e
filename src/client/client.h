// client: the client of a remote server's HTTP/JSON API, as far as the
// command line needs it: the connection with the server's self-description
// ("settings"), the OAuth2 password grant, the session and the connection
// summary.
//
// Contract: a Connection is used by one thread. Failures throw base::Error
// with the texts given below; API error answers become
// "Error received: <status>: <error> <description>".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "http/client/httpclient.h"

namespace vyro::client {

class Connection {
 public:
  // Parses the URL and reads GET "settings"; both failures are wrapped
  // "Error connecting". Logs "Connected %q version %q".
  static Connection NewConnection(std::string_view baseUrl);

  // Logs in by the OAuth2 password grant at the token URL (5 s time-out)
  // and keeps the access token.
  void PasswordGrant(std::string_view tokenUrl, std::string_view clientId,
                     std::string_view clientSecret, std::string_view login,
                     std::string_view password);
  // GET "user/session" with the access token into Session.
  void NewSession(std::string_view token);

  // The connection summary that ping prints; the access token masked.
  std::string Dump() const;

  // GET of the path below the base URL into a JSON object.
  boost::json::object Get(std::string_view path) const;

  const std::string& Url() const { return url_; }
  const std::string& Version() const { return version_; }
  const boost::json::object& Settings() const { return settings_; }
  const boost::json::object& Session() const { return session_; }
  const std::string& AccessToken() const { return accessToken_; }

 private:
  std::string url_;
  boost::json::object settings_;
  std::string version_;
  boost::json::object session_;
  std::string accessToken_;
  http::client::Client http_{http::client::Options{.Timeout = std::chrono::seconds(600)}};
};

// The default version of a server that reports none.
inline constexpr std::string_view kDefaultVersion = "v5.86.1";

// Whether version a is below b, both semantic versions with a leading "v";
// a text that is no such version is below every valid one.
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace vyro::client
