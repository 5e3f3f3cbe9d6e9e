#include "cmd/ping.h"

#include <iostream>

#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::cmd {
namespace {

std::string settingText(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::string pingSummary(const client::Connection& c) {
  const boost::json::object& settings = c.Settings();
  const boost::json::object& session = c.Session().Record;
  // The session's user record: {"_basetype": "user", "user": {...}}.
  boost::json::object user;
  if (const auto* u = session.if_contains("user"); u != nullptr && u->is_object()) {
    const boost::json::object& record = u->as_object();
    const auto* inner = record.if_contains("user");
    user = inner != nullptr && inner->is_object() ? inner->as_object() : record;
  }
  std::string userId;
  if (const auto* id = user.if_contains("_id"); id != nullptr && id->is_int64()) {
    userId = std::to_string(id->as_int64());
  }
  std::string displayname = settingText(user, "displayname");
  if (displayname.empty()) displayname = settingText(user, "_generated_displayname");
  const std::string startup = [&] {
    const auto* v = settings.if_contains("startup_time");
    if (v == nullptr) return std::string();
    return v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v);
  }();
  return base::Sprintf(
      "\nURL           : %s\nInstance      : %s\nInstance UUID : %s\nVersion       : %s\n"
      "Solution      : %s\nStartup       : %s\nAccess Token  : %s\nLogin         : %s\n"
      "Display name  : %s\nUser id       : %s\n\n",
      client::MaskCredentials(c.Url()), settingText(settings, "instance"),
      settingText(settings, "name"), settingText(settings, "version"),
      settingText(settings, "solution"), startup, c.Session().AccessToken().empty() ? "" : "*****",
      settingText(user, "login"), displayname, userId);
}

void Ping::Run() {
  const ClientInstanceConnect ci = Connect.getConnectInstance();
  global::Log({}).Info().Msgf("Connecting to server %q", client::MaskCredentials(ci.Url));
  client::Connection c;
  try {
    c = connectClient({}, ci);
  } catch (const std::exception& e) {
    global::Log({}).Error().Msgf("Ping: Problem connecting: %s", e.what());
    throw;
  }
  std::cout << pingSummary(c) << std::flush;
}

}  // namespace vyro::cmd
