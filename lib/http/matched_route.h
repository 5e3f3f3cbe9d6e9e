// http matched route: what the router tells a handler about the route that
// took its request.
#pragma once

#include <string>

namespace http {

// The route the router matched for a request: its path template as a
// regular expression anchored at the start (for a prefix route, the prefix
// only). Empty when the route has no path template.
struct MatchedRoute {
  std::string PathRegexp;
};

}  // namespace http
