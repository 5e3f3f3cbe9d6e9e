// docs: the documentation site of the backend listener, built on every
// request from the folder "docs" of the resource directory: page lists and
// page sources rendered as text templates, Markdown and D2 pages, layouts,
// static files and images, and the release list with its downloads.
//
// Contract: Serve may run on any number of threads; each request builds
// and drops its own page tree. The process-wide state is the release list
// cache (emptied every 300 s by a task StartReleaseCache starts) and the
// cache of compiled diagrams. An error Serve returns is the caller's to
// answer (the backend's error answer).
#pragma once

#include <string_view>

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace vyro::global {
class Context;
}

namespace vyro::docs {

// Answers the request for the site mounted at prefix ("/docs"). Throws the
// failures that the caller answers as the server's error answer.
void Serve(http::ResponseWriter& w, http::Request& req, std::string_view prefix);

// Starts the task that empties the release list cache every 300 seconds,
// once per process; later calls do nothing.
void StartReleaseCache(const global::Context& ctx);

}  // namespace vyro::docs
