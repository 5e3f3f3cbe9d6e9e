// logcollect: the log lines of one background run (janitor, custom data
// type updater, file deletion), each behind a UTC time stamp, written as a
// JSON list.
//
// A Collect belongs to one run and is used by one thread at a time; it takes
// no lock. LogFunc, when set, gets every message without its stamp.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/sprintf.h"

namespace logcollect {

struct Collect {
  // "YYYY-MM-DD hh:mm:ss - <message>", in the order added.
  std::vector<std::string> Logs;
  std::function<void(const std::string&)> LogFunc;

  // Adds a line. With values the message is the format filled by
  // base::Sprintf; without values it is the format text unchanged.
  template <base::SprintfArg... A>
  void Add(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      AddMessage(std::string(format));
    } else {
      AddMessage(base::Sprintf(format, args...));
    }
  }
  void Add(std::string_view format, std::span<const boost::json::value> args);

  // The JSON array of Logs; null when nothing was added.
  std::string MarshalJSON() const;

 private:
  void AddMessage(std::string message);
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Collect& c);

}  // namespace logcollect
