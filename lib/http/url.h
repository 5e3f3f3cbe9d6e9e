// http URLs: setting query parameters on configured URLs.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace http {

// Sets query parameters on a URL: `pairs` is read two by two as name and
// value (an odd last name is ignored); a pair with a non-empty value
// replaces all earlier values of the name, one with an empty value changes
// nothing. The query is written back form-encoded with the names sorted.
// A malformed URL throws base::Panic: callers pass their own configured URLs.
std::string MustBuildURL(std::string_view url, std::span<const std::string> pairs);

}  // namespace http
