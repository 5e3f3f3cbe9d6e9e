// http handler: the function type every request handler and middleware has.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Runs on a worker thread of the server engine, where it may block
// (database, files), or on the engine's I/O thread for the requests that the
// engine's Inline option marks as not blocking.
// An exception that leaves it is caught by the engine: before the header was
// sent the client gets status 500, afterwards the connection is closed.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// A function that wraps a handler (logging, recovery, sessions, ...).
using Middleware = std::function<Handler(Handler)>;

}  // namespace http
