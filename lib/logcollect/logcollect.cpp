/*
 * Every Add ends in AddMessage, which stamps and stores the line before handing the bare message
 * to LogFunc; MarshalJSON reaches the stored lines through tag_invoke, which
 * boost::json::value_from finds by argument-dependent lookup.
 */
#include "logcollect/logcollect.h"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <boost/json.hpp>

#include "json/json.h"

namespace logcollect {

void Collect::Add(std::string_view format, std::span<const boost::json::value> args) {
  // An empty span bypasses base::Sprintf, so a lone percent sign stays as written.
  AddMessage(args.empty() ? std::string(format) : base::Sprintf(format, args));
}

void Collect::AddMessage(std::string message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  Logs.push_back(fmt::format("{:%Y-%m-%d %H:%M:%S} - {}", fmt::gmtime(now), message));
  if (LogFunc) LogFunc(message);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Collect& c) {
  if (c.Logs.empty()) {
    jv = nullptr;
    return;
  }
  boost::json::array a;
  a.reserve(c.Logs.size());
  for (const auto& line : c.Logs) a.emplace_back(line);
  jv = std::move(a);
}

std::string Collect::MarshalJSON() const {
  return json::Write(boost::json::value_from(*this));
}

}  // namespace logcollect
