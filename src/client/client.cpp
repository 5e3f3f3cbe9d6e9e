#include "client/client.h"

#include <optional>
#include <regex>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "http/status.h"
#include "crypto/base64.h"

namespace vyro::client {
namespace {

std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<SemVer> ParseSemVer(std::string_view v) {
  static const std::regex re(R"(^v(0|[1-9]\d*)(?:\.(0|[1-9]\d*))?(?:\.(0|[1-9]\d*))?(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
  std::cmatch m;
  if (!std::regex_match(v.begin(), v.end(), m, re)) return std::nullopt;
  SemVer s;
  s.major = std::stoi(m[1].str());
  if (m[2].matched) s.minor = std::stoi(m[2].str());
  if (m[3].matched) s.patch = std::stoi(m[3].str());
  if (m[4].matched) s.pre = m[4].str();
  return s;
}

// An answer that is not 200: the API error record's texts, else the status.
[[noreturn]] void ThrowAnswer(const http::client::Response& r) {
  const std::string status =
      base::Sprintf("%d %s", r.Status, std::string(http::StatusText(r.Status)));
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.Body, ec);
  if (ec || !v.is_object()) {
    throw base::Error(base::Sprintf("Error unmarshal: %s", status));
  }
  std::string err = Text(v.as_object(), "error");
  if (err.empty()) err = Text(v.as_object(), "code");
  throw base::Error(base::Sprintf("Error received: %s: %q %q", status, err,
                                  Text(v.as_object(), "description")));
}

boost::json::object DecodeObject(const http::client::Response& r) {
  if (r.Status != 200) ThrowAnswer(r);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.Body, ec);
  if (ec || !v.is_object()) {
    throw base::Error(base::Sprintf("Error unmarshal response to client: %s",
                                    ec ? ec.message() : std::string("not a JSON object")));
  }
  return std::move(v.as_object());
}

}  // namespace

bool VersionLess(std::string_view a, std::string_view b) {
  const auto va = ParseSemVer(a);
  const auto vb = ParseSemVer(b);
  if (!va) return vb.has_value();
  if (!vb) return false;
  if (std::tie(va->major, va->minor, va->patch) != std::tie(vb->major, vb->minor, vb->patch)) {
    return std::tie(va->major, va->minor, va->patch) < std::tie(vb->major, vb->minor, vb->patch);
  }
  // A pre-release is below its release.
  if (va->pre.empty() || vb->pre.empty()) return !va->pre.empty() && vb->pre.empty();
  return va->pre < vb->pre;
}

Connection Connection::NewConnection(std::string_view baseUrl) {
  Connection c;
  try {
    const auto u = boost::urls::parse_absolute_uri(baseUrl);
    if (!u) throw base::Error(base::Sprintf("parse %q: %s", baseUrl, u.error().message()));
    if (u->scheme() != "http" && u->scheme() != "https") {
      throw base::Error(base::Sprintf("unsupported scheme %q", std::string(u->scheme())));
    }
    c.url_ = std::string(baseUrl);
    while (!c.url_.empty() && c.url_.back() == '/') c.url_.pop_back();
    c.settings_ = c.Get("settings");
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Error connecting");
  }
  c.version_ = Text(c.settings_, "version");
  if (c.version_.empty()) c.version_ = kDefaultVersion;
  global::Log({}).Info().Msgf("Connected %q version %q", Text(c.settings_, "name"), c.version_);
  return c;
}

boost::json::object Connection::Get(std::string_view path) const {
  http::client::Request req;
  req.Url = url_ + "/" + std::string(path);
  if (!accessToken_.empty()) req.Headers.push_back({"Authorization", "Bearer " + accessToken_});
  return DecodeObject(http_.Do(req));
}

void Connection::PasswordGrant(std::string_view tokenUrl, std::string_view clientId,
                               std::string_view clientSecret, std::string_view login,
                               std::string_view password) {
  const http::client::Client grant(
      http::client::Options{.ConnectTimeout = std::chrono::seconds(5),
                            .Timeout = std::chrono::seconds(5)});
  http::client::Request req;
  req.Method = "POST";
  req.Url = std::string(tokenUrl);
  const auto enc = [](std::string_view v) {
    return boost::urls::encode(v, boost::urls::unreserved_chars);
  };
  req.Body = "grant_type=password&username=" + enc(login) + "&password=" + enc(password);
  // The client authenticates with HTTP Basic, so that its secret stays out
  // of the form.
  req.Headers.push_back({"Authorization",
                         "Basic " + crypto::Base64Std(std::string(clientId) + ":" +
                                                      std::string(clientSecret))});
  req.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  const http::client::Response r = grant.Do(req);
  if (r.Status != 200) ThrowAnswer(r);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.Body, ec);
  if (ec || !v.is_object() || Text(v.as_object(), "access_token").empty()) {
    throw base::Error("the token answer holds no access token");
  }
  accessToken_ = Text(v.as_object(), "access_token");
}

void Connection::NewSession(std::string_view token) {
  try {
    if (!VersionLess(version_, "v6.0.0") && token.empty()) {
      throw base::Error("Connection.NewSession: No token provided");
    }
    session_ = Get("user/session");
  } catch (const std::exception& e) {
    throw base::Wrap(e, "NewSession failed");
  }
}

std::string Connection::Dump() const {
  // The session's user record: {"_basetype": "user", "user": {...}}.
  boost::json::object user;
  if (const auto* u = session_.if_contains("user"); u != nullptr && u->is_object()) {
    const boost::json::object& record = u->as_object();
    const auto* inner = record.if_contains("user");
    user = inner != nullptr && inner->is_object() ? inner->as_object() : record;
  }
  std::string userId;
  if (const auto* id = user.if_contains("_id"); id != nullptr && id->is_int64()) {
    userId = std::to_string(id->as_int64());
  }
  std::string displayname = Text(user, "displayname");
  if (displayname.empty()) displayname = Text(user, "_generated_displayname");
  const std::string startup = [&] {
    const auto* v = settings_.if_contains("startup_time");
    if (v == nullptr) return std::string();
    return v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v);
  }();
  return base::Sprintf(
      "\nURL           : %s\nInstance      : %s\nInstance UUID : %s\nVersion       : %s\n"
      "Solution      : %s\nStartup       : %s\nAccess Token  : %s\nLogin         : %s\n"
      "Display name  : %s\nUser id       : %s\n\n",
      url_, Text(settings_, "instance"), Text(settings_, "name"), Text(settings_, "version"),
      Text(settings_, "solution"), startup, accessToken_.empty() ? "" : "*****",
      Text(user, "login"), displayname, userId);
}

}  // namespace vyro::client
