// rowsmith PostgreSQL data sources: the connect time-out every connection
// gets.
//
// Without connect_timeout libpq waits for the operating system's TCP
// time-out (minutes) on a dead host. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rowsmith {

// The seconds a PostgreSQL connection waits to be made when its data
// source names no connect_timeout.
inline constexpr int kPgConnectTimeoutSeconds = 10;

// The data source (key=value or URL form) with connect_timeout added unless
// it sets one. A text libpq cannot parse is returned unchanged, for the
// connection to report.
std::string WithConnectTimeout(std::string_view dsn);

}  // namespace rowsmith
