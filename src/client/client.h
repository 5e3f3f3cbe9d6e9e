// client: the client of a remote server's HTTP/JSON API (this system's
// servers from v6.0.0 and the older ones below): the connection with the
// server's self-description ("settings") and version, the session, and the
// one generic Request through which every call passes (tokens, body kinds,
// retries on transport failures, answer and API error decoding, trace).
//
// Contract: the session operations (NewSession, Authenticate) run before
// any concurrent use; Request only reads the connection, so several threads
// may send requests over one connection at once, each with its own
// RequestParams (the tokens are written into the caller's query map).
// Failures throw base::Error with the texts given below. Credentials (the
// values of "access_token", "token", "set_password", the "Authorization"
// header, the "access_token" and "token" keys of answer bodies) appear as
// "*****" in every trace, log line and error text.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace http::client {
class Client;
}

namespace vyro::client {

// The version of a server that reports none.
inline constexpr std::string_view kDefaultVersion = "v5.86.1";

// Whether version a is below b, both semantic versions with a leading "v";
// a text that is no such version is below every valid one.
bool VersionLess(std::string_view a, std::string_view b);

// Query parameters and extra headers: name to values, sorted by name.
using Values = std::map<std::string, std::vector<std::string>>;

// The session answer: every key of the server's session record, and the
// session token of servers below v6.0.0 (key "token").
struct Session {
  boost::json::object Record;
  std::string Token5;

  // "access_token" of the record; empty when none.
  std::string AccessToken() const;
  // "authenticated"."method"; empty when the record has no "authenticated".
  std::string AuthMethod() const;
  bool Authenticated() const;
};

// A body read piece by piece: Read fills up to n bytes and returns how many,
// 0 at the end. Size is the length of an in-memory buffer (sent as
// "Content-Length" when above 0), -1 for a stream of unknown length. Reset
// rewinds it for a further attempt; without it a retry is refused.
struct BodyStream {
  std::function<size_t(char* buf, size_t n)> Read;
  int64_t Size = -1;
  std::function<void()> Reset;
};

// A JSON body: sent as its JSON text with "<", ">" and "&" unescaped and a
// final line feed.
struct JsonBody {
  boost::json::value Value;
};

// The body kinds: none, a stream, a text, a form (URL form encoding of the
// map, sorted by name) or JSON.
using Body = std::variant<std::monostate, BodyStream, std::string, Values, JsonBody>;

// Where a 200 answer goes: nowhere (decoded and dropped), into a JSON value,
// or to a function called with each piece of the body as it arrives.
using ResponseTarget =
    std::variant<std::monostate, boost::json::value*, std::function<void(std::string_view)>>;

struct RequestParams {
  ResponseTarget Response;
  std::string Method = "GET";
  // Below the base URL, without a leading "/"; may carry a query of its own.
  std::string Path;
  // Absent: nullptr. The tokens of the session are written into it.
  Values* Query = nullptr;
  Values Header;
  client::Body Body;
  // Further attempts after a transport failure.
  int Retries = 0;
  // The wait before each further attempt; 0 means 5 s.
  std::chrono::milliseconds SleepBetweenRetries{0};
  // 0 takes the connection's level.
  int DebugLevel = 0;
};

class Connection {
 public:
  Connection();

  // Parses the URL and reads GET "settings"; both failures are wrapped
  // "Error connecting". Sets Version ("v5.86.1" when the server reports
  // none) and logs "Connected %q version %q". The trace and the API error
  // records go to out (the command's standard output), the raw error
  // answers to err (its standard error); both must outlive the connection.
  static Connection NewConnection(std::string_view baseUrl, std::ostream& out, std::ostream& err);

  // The overall time-out of each request of the connection's HTTP client.
  void SetTimeout(std::chrono::milliseconds timeout);
  // A copy with trace level 1 that shares the HTTP client.
  Connection Debug() const;
  // "%s [%s] Token: %s": URL, server name, "*****" when an access token is
  // held.
  std::string String() const;
  // The multi-line summary with the session's authentication method or
  // "<not>".
  std::string Dump() const;

  // Gets a session: "user/session" with a required token from v6.0.0 (as
  // "token" below v6.1.0, "access_token" from it), "session" with an
  // optional "token" below.
  void NewSession(std::string_view token);
  // POST "session/authenticate" with the login in a form body (servers
  // below v6.0.0, after NewSession).
  void Authenticate(std::string_view method, std::string_view login, std::string_view password);

  // The generic request.
  void Request(RequestParams p) const;
  void Get(ResponseTarget response, std::string_view path, Values* query) const;
  void Post(ResponseTarget response, std::string_view path, Values* query, client::Body body) const;
  void Put(ResponseTarget response, std::string_view path, Values* query, client::Body body) const;
  void Delete(ResponseTarget response, std::string_view path, Values* query) const;

  // Purges the server and gives its system root user the password (form
  // body); refused below v6.0.0 without a request.
  void Purge(std::string_view password) const;
  // Commits the HEAD data model without a reindex; refused below v6.0.0.
  void Commit() const;

  const std::string& Url() const { return url_; }
  const boost::json::object& Settings() const { return settings_; }
  const std::string& Version() const { return version_; }
  const client::Session& Session() const { return session_; }
  int DebugLevel() const { return debugLevel_; }
  // The server's configuration name (set by the connect and base
  // configuration readers).
  std::string ConfigName;

 private:
  std::string url_;
  boost::json::object settings_;
  std::string version_;
  client::Session session_;
  int debugLevel_ = 0;
  std::shared_ptr<http::client::Client> http_;
  std::ostream* out_;
  std::ostream* err_;
};

// The text with every credential value masked as "*****": the query values
// of "access_token", "token" and "set_password" (also URL-encoded inside
// another parameter), "Authorization" header values and the "access_token"
// and "token" keys of JSON texts.
std::string MaskCredentials(std::string_view text);

// Adds a text that MaskCredentials shows as "*****" from now on, as it is
// and URL-encoded as a query value (a text appended to the query of file
// URLs, which may carry an access token). Empty texts are ignored.
void AddMaskedText(std::string_view text);

// Runs fn; a failure other than a Panic is thrown as base::Error "<prefix>
// <its text>" wrapped with the context, both with credentials masked (the
// causes name URLs that may carry them).
template <class Fn>
decltype(auto) MaskedStep(std::string_view context, std::string_view prefix, Fn&& fn) {
  try {
    return fn();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(base::Error(std::string(prefix) + MaskCredentials(e.what())),
                     MaskCredentials(context));
  }
}

// Whether the error, or one of its causes, is the HTTP client's time-out.
bool IsTimeout(const std::exception& e);

}  // namespace vyro::client
