/*
 * Turns connection flags into settings, and settings into a logged-in client connection. CLI11
 * writes the flags into the parameter records, and getConnectInstance makes a
 * ClientInstanceConnect from them. connectClient opens the connection first, because the server's
 * version decides the rest: from v6.0.0 an OAuth2 token is fetched and handed to the new session;
 * below that the session gets an empty token, is authenticated if there is a login, and then
 * serves to read the base config. Failures of these steps are rethrown as base::Error with a
 * prefix such as "Session Error".
 */
#include "cmd/connect.h"

#include <iostream>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "cmd/remote_config.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "crypto/base64.h"
#include "http/client/httpclient.h"
#include "http/status.h"

namespace vyro::cmd {
namespace {

// Works byte by byte, so a character of several UTF-8 bytes becomes several %XX groups. "a b@c"
// becomes "a+b%40c".
std::string FormEscape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : v) {
    // Where char is signed, a byte such as 0xC3 is negative: std::isalnum does not accept that,
    // and the shift below would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One attempt of the grant; its access token, or the failure.
std::string GrantOnce(const http::client::Client& http, const ClientInstanceConnect& ci,
                      bool basic) {
  http::client::Request req;
  req.Method = "POST";
  req.Url = ci.OAuth2.TokenURL;
  // This system's servers grant a token without a scope read rights only;
  // the restore writes.
  req.Body = "grant_type=password&username=" + FormEscape(ci.Login) +
             "&password=" + FormEscape(ci.Password) + "&scope=read+write";
  if (basic) {
    // ID and secret are escaped before they are joined, so a colon inside the ID turns into "%3A"
    // and the plain one stays the separator.
    req.Headers.push_back(
        {"Authorization", "Basic " + crypto::Base64Std(FormEscape(ci.OAuth2.ClientID) + ":" +
                                                       FormEscape(ci.OAuth2.ClientSecret))});
  } else {
    req.Body += "&client_id=" + FormEscape(ci.OAuth2.ClientID) +
                "&client_secret=" + FormEscape(ci.OAuth2.ClientSecret);
  }
  req.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  const http::client::Response r = http.Do(req);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.Body, ec);
  // o stays null when the body is not a JSON object, and text then yields "". An HTML error page
  // thus still ends in the status error below, not in a parse error.
  const boost::json::object* o = !ec && v.is_object() ? &v.as_object() : nullptr;
  const auto text = [&](std::string_view key) {
    const auto* f = o != nullptr ? o->if_contains(key) : nullptr;
    return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
  };
  if (r.Status != 200) {
    std::string why = text("error");
    if (!text("error_description").empty()) why += ": " + text("error_description");
    throw base::Error(base::Sprintf("oauth2: cannot fetch token: %d %s: %s", r.Status,
                                    std::string(http::StatusText(r.Status)), why));
  }
  // Status 200 alone is not success: a missing, non-string or empty token fails too, and
  // PasswordGrant then tries its other form.
  if (text("access_token").empty())
    throw base::Error("oauth2: server response missing access_token");
  return text("access_token");
}

}  // namespace

// CLI11 keeps references to the fields of p and fills them while parsing, so p must outlive the
// parse and stay in place.
void AddConnectParams(CLI::App& app, ConnectParams& p) {
  app.add_option("--server", p.ServerUrl,
                 "Source url (overwrites URL of source instance from config)");
  app.add_option("-l,--login", p.Login,
                 "If --server is set, use as login. Make sure to use the system root user to "
                 "connect if used together with --purge.");
  app.add_option("-p,--password", p.Password, "If --server is set, use as password")
      ->envname(std::string(kPasswordEnv));
  app.add_option("--client-id", p.ClientId, "If --server is set, use as OAUTH2 client ID");
  app.add_option("--client-secret", p.ClientSecret,
                 "If --server is set, use as OAUTH2 client secret")
      ->envname(std::string(kClientSecretEnv));
  app.add_option("--client-token-url", p.ClientTokenUrl,
                 "If --server is set, use as OAUTH2 token url");
}

void AddCommonParams(CLI::App& app, CommonParams& p) {
  app.add_flag("-v,--verbose", p.Verbose, "Set to true, to show additional info.");
}

// Brings in -v through AddCommonParams. Calling that on the same app as well would make CLI11
// throw for a duplicate option.
void AddBackupRestoreParams(CLI::App& app, BackupRestoreParams& p) {
  AddCommonParams(app, p.Common);
  app.add_option("--log", p.LogFile, "Set output to logfile");
  app.add_flag("--purge", p.Purge,
               "Set to true, to purge the target and copy the datamodel. The current password of "
               "the user used for the login will be set for the system root user.");
  app.add_option("--limit", p.Limit, "Limit records. Set to 0 for unlimited.")
      ->capture_default_str();
  app.add_option("--chunk", p.Chunk, "chunk size for fetching/pushing data.")
      ->capture_default_str();
  app.add_option("--file-api", p.FileApi,
                 "API used to upload files: \"put\", \"rput\", \"rput_leave\", \"uxo\". Leave "
                 "empty to not upload files.");
  app.add_option("--file-version", p.FileVersion,
                 "Set to version to use for upload. \"original\" might take long for \"put\". Use "
                 "\"preview\" for test runs.");
}

ClientInstanceConnect NewClientInstanceConnectFromURL(std::string_view url, std::string_view login,
                                                      std::string_view password) {
  const auto u = boost::urls::parse_uri_reference(url);
  if (!u) {
    throw base::Wrap(base::Error(u.error().message()), "NewClientInstanceConnectFromURL");
  }
  // u is a view of the caller's characters; normalising edits the text and so needs a copy that
  // owns it.
  boost::urls::url norm(*u);
  norm.normalize();
  ClientInstanceConnect ci;
  ci.Url = std::string(norm.buffer());
  ci.Login = std::string(login);
  ci.Password = std::string(password);
  return ci;
}

ClientInstanceConnect ConnectParams::getConnectInstance() const {
  if (ServerUrl.empty()) global::Log({}).Fatal().Msg("No server url defined. Use --server");
  ClientInstanceConnect ci;
  std::string url = ServerUrl;
  if (const char* pw = std::getenv(std::string(kServerPasswordEnv).c_str()); pw != nullptr && *pw) {
    auto parsed = boost::urls::parse_uri_reference(url);
    // A URL without a user, or with a password of its own, stays as given. set_password does the
    // escaping: "p@ss" goes in as "p%40ss".
    if (parsed && parsed->has_userinfo() && !parsed->has_password()) {
      boost::urls::url u = *parsed;
      u.set_password(pw);
      url = std::string(u.buffer());
    }
  }
  try {
    ci = NewClientInstanceConnectFromURL(url, Login, Password);
  } catch (const std::exception& e) {
    // The message shows ServerUrl, not url, so a password added from the environment is not part
    // of it; one typed into the flag goes through the masking.
    global::Log({}).Fatal().Msgf("Could not configure instance for server url %s: %s",
                                 client::MaskCredentials(ServerUrl), e.what());
  }
  ci.OAuth2 =
      OAuth2Config{.ClientID = ClientId, .ClientSecret = ClientSecret, .TokenURL = ClientTokenUrl};
  return ci;
}

std::string PasswordGrant(const ClientInstanceConnect& ci) {
  const http::client::Client http(http::client::Options{.ConnectTimeout = std::chrono::seconds(5),
                                                        .Timeout = std::chrono::seconds(5)});
  // Whatever ends the first attempt, a time-out included, leads to the second. The first error is
  // dropped, and the caller sees the second one's.
  try {
    return GrantOnce(http, ci, true);
  } catch (const std::exception&) {
    return GrantOnce(http, ci, false);
  }
}

client::Connection connectClient(const global::Context& ctx, const ClientInstanceConnect& ci) {
  client::Connection c;
  try {
    c = client::Connection::NewConnection(ci.Url, std::cout, std::cerr);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Connection Error: %s", e.what()));
  }
  const bool v6 = !client::VersionLess(c.Version(), "v6.0.0");
  std::string token;
  if (v6) {
    // Checked before a token is asked for. The password is not among the required values, so an
    // empty one is sent as it is.
    if (ci.Login.empty() || ci.OAuth2.ClientID.empty() || ci.OAuth2.ClientSecret.empty() ||
        ci.OAuth2.TokenURL.empty()) {
      throw base::Error(
          "--login, --clientId, --clientSecret, --clientTokenUrl, needs to be provided for "
          "OAUTH2 server login");
    }
    try {
      token = PasswordGrant(ci);
    } catch (const std::exception& e) {
      throw base::Error(
          base::Sprintf("Could not connect to instance: %s", client::MaskCredentials(e.what())));
    }
  }
  try {
    c.NewSession(token);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Session Error: %s", e.what()));
  }
  // Servers from v6.0.0 are done here: the token has logged them in, and the base config is not
  // read by this function.
  if (v6) return c;
  if (!ci.Login.empty()) {
    try {
      c.Authenticate("ambrel", ci.Login, ci.Password);
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf("Authentication Error: %s", e.what()));
    }
    global::Log({}).Info().Msgf("Authenticated at server version %q as %q", c.Version(), ci.Login);
  }
  try {
    // Called for its effect on c, such as the ConfigName it sets; the values it returns are not
    // used here. It also runs without a login, on the unauthenticated session.
    loadBaseConfig(ctx, c);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading base config from source: %s", e.what()));
  }
  return c;
}

}  // namespace vyro::cmd
