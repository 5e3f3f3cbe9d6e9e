// cmd routes: the one ordered list of the "/api/v1" routes of the program,
// and the backend's inspector.
//
// Contract: AddAPIRoutes is the API server's route list (Server::APIRoutes);
// it adds each endpoint package's routes, in the order the router tries
// them.
#pragma once

namespace http {
class Router;
}
namespace vyro::apiserver {
class Server;
}

namespace vyro::cmd {

void AddAPIRoutes(apiserver::Server& s, http::Router& v1);

// The inspector below "/inspect" of the backend router, with what it takes
// from the server.
void AddInspectRoutes(apiserver::Server& s, http::Router& backend);

}  // namespace vyro::cmd
