// backend: the routes of the backend listener, the internal HTTP service
// for administrators and for the callbacks of exec-server jobs: health,
// metrics, plugin files, the progress of running file jobs, the stored
// bytes of a file, and the blobs of local-directory storage locations
// through signed URLs.
//
// Contract: the routes have no login of their own. Everything a job may
// reach (the progress of a file, its stored bytes, blob reads and writes)
// is refused with 403 unless its URL carries an unexpired signature made
// with the URL-signing key for that file and method (storage::
// SignedBackendURL). Handlers run on any number of request threads; the
// progress callback writes in a transaction of its own, the others only
// read shared state.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace vyro::apiserver {
class Server;
}

namespace vyro::backend {

// Adds the listener's middlewares (compression, recovery, the answer log,
// the client address) and its routes after those already on the router
// (the inspector's): "/plugin/{plugin}", "/healthz", "/metrics", POST
// "/file/{file}/progress", GET "/file/{fileId}", GET and HEAD, and PUT,
// "/fileblob/{locName}", and the start page "/".
void ServeBackend(apiserver::Server& s, http::Router& r);

// The "obj" a signed job URL of the file carries: "file/<id>" for its
// bytes, "file/<id>/progress" for its progress.
std::string FileObject(int64_t fileId);
std::string ProgressObject(int64_t fileId);

}  // namespace vyro::backend
