// The API router: the route-registration list and ServeAPI.
#include <algorithm>
#include <mutex>

#include "server/apiserver/server.h"

namespace vyro::apiserver {

namespace {
struct Registration {
  int position;
  RouteRegistration fn;
};
std::vector<Registration>& Registrations() {
  static std::vector<Registration> list;
  return list;
}
}  // namespace

struct Server::RouterState {
  http::Router root;
};

void RegisterRoutes(int position, RouteRegistration fn) {
  Registrations().push_back({position, std::move(fn)});
}

http::Handler Server::ServeAPI() {
  router_ = std::make_shared<RouterState>();
  return serveHTTP(router_->root, "api");
}

}  // namespace vyro::apiserver
