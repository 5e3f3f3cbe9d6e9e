// execserver: the exec server, a small HTTP service that runs the programs
// its configuration names for clients that hold a process slot.
//
// Routes: "/" and "/metrics" open; "/token/{service}" hands out a token
// that holds one slot of the service's waitgroup for 10 s; "/job/{service}"
// runs the job of the query parameter "job" and answers its receipt or the
// program's own output. Token and job requests must be signed with the
// shared secret (sign.h). Contract: NewHandler runs on the start-up thread;
// the handler serves from any number of engine threads; the server's
// janitor and token sweeper run as tasks until the process's tasks stop.
#pragma once

#include <memory>

#include "http/handler.h"

namespace vyro::config {
struct ConfigExecserverService;
}
namespace vyro::logging {
class Logger;
}

namespace vyro::execserver {

class Server;

// Checks and completes the settings (throws "NewServer: Config check
// failed: ..."), makes the working directory tree and starts the two
// background tasks.
std::shared_ptr<Server> NewHandler(const config::ConfigExecserverService& cfg,
                                   const logging::Logger& logger);

// The request handler of the listener "execserver".
http::Handler ServeHTTP(std::shared_ptr<Server> server);

}  // namespace vyro::execserver
