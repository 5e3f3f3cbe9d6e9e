// Placeholder of the request histogram until it is built.
#include "server/apiserver/server.h"

namespace vyro::apiserver {

http::Middleware Server::prometheusHandler() {
  return [](http::Handler next) { return next; };
}

}  // namespace vyro::apiserver
