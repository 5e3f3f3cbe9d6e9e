// Placeholders of the server record, gate and request cache until they are
// built.
#include "base/error.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

// Starts as kStatusStartup and stays so until SetLocalStatus is called.
struct Server::CacheState {
  std::string status{kStatusStartup};
};

// Sets the content type before the body and leaves the record unchanged, so one kept answer can be
// sent repeatedly.
void reqCache::send(http::ResponseWriter& w, const http::Request&) const {
  w.Header().Set("Content-Type", contentType);
  w.Write(data);
}

Server::Server(global::Global& global) : g(global), cache_(std::make_shared<CacheState>()) {}

std::shared_ptr<Server> Server::NewServer(global::Global& g, shutdown::Handler&) {
  return std::shared_ptr<Server>(new Server(g));
}

// The router is captured by reference and must outlive the returned handler. Each request gets a
// fresh background context before routing, so handlers behind the router find one.
http::Handler Server::serveHTTP(http::Router& router, std::string) {
  return [&router](http::Request& req, http::ResponseWriter& w) {
    answer::SetContext(req, global::Context::Background());
    router.Serve(req, w);
  };
}

// Reports ready whatever LocalStatus says; the two are not connected here.
std::string Server::CompileStatus(const global::Context&) const { return std::string(kStatusReady); }

global::Context Server::getContextBackground(const global::Context&, std::string_view) {
  return global::Context::Background();
}

http::Handler Server::methodNotAllowed() {
  return [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(405); };
}

std::string Server::LocalStatus() const { return cache_->status; }
void Server::SetLocalStatus(std::string_view status) { cache_->status = std::string(status); }

global::Context Server::cacheContext(const global::Context& ctx) { return ctx; }
bool Server::IsCacheTimeout(const std::exception&) { return false; }
int64_t Server::CacheID() const { return 0; }
// Finds nothing, and keepAnswer drops what it is given, so a caller has to make each answer anew.
std::optional<reqCache> Server::keptAnswer(const std::string&) { return std::nullopt; }
void Server::keepAnswer(const std::string&, reqCache) {}
global::Context Server::pluginContext(const global::Context& ctx) { return ctx; }

}  // namespace vyro::apiserver
