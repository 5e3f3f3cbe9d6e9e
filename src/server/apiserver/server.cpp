// The server record: creation, the own status, the context for work that
// outlives its request, the wrong-method answer and the kept answers' send.
#include <memory>
#include <string>

#include "api/user/user.h"
#include "base/error.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "core/tasks/tasks.h"
#include "server/answer/errors.h"
#include "server/apiserver/cache_state.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

Server::Server(global::Global& global) : g(global), cache_(std::make_shared<CacheState>()) {}

std::shared_ptr<Server> Server::NewServer(global::Global& g, shutdown::Handler& sh) {
  std::shared_ptr<Server> s(new Server(g));
  // The instance's handler is made (and replaced by every connection)
  // after this registration; the one in place when the server stops is
  // shut down.
  std::weak_ptr<Server> weak = s;
  s->background_ = std::make_shared<tasks::BackgroundMaker>(
      tasks::BackgroundMaker{.make = [weak](const global::Context& from, std::string_view name) {
        std::shared_ptr<Server> server = weak.lock();
        if (server == nullptr) throw base::Error("getContextBackground failed: server stopped");
        return server->getContextBackground(from, name);
      }});
  sh.OnShutdown([weak](global::Context& ctx) {
    if (std::shared_ptr<Server> server = weak.lock()) server->shutdownInstance(ctx);
  });
  return s;
}

std::string Server::LocalStatus() const { return *cache_->localStatus.load(); }

void Server::SetLocalStatus(std::string_view status) {
  cache_->localStatus.store(std::make_shared<const std::string>(status));
}

global::Context Server::getContextBackground(const global::Context& reqCtx, std::string_view name) {
  global::Context ctx;
  try {
    ctx = cacheContext(g.LogContext(global::Context::Background(), name));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "getContextBackground failed");
  }
  ctx = ctx.With(user::kSessionKey, reqCtx.FindShared(user::kSessionKey));
  const global::IPAddr* ip = reqCtx.Find(global::kIPAddrKey);
  return global::WithIPAddr(ctx, ip ? *ip : global::IPAddr{});
}

http::Handler Server::methodNotAllowed() {
  return allowAllOrigin([this](http::Request& req, http::ResponseWriter& w) {
    writeError(w, req, answer::ErrUnknownEndpointMethod().Endpoint(req.Path).Method(req.Method));
  });
}

void reqCache::send(http::ResponseWriter& w, const http::Request& req) const {
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");
  if (std::string_view(contentType).starts_with("text/html")) DenyFraming(w);
  // A request without the header never matches, also for an answer kept
  // without an ETag.
  if (!etag.empty() && req.Headers.Has("If-None-Match") &&
      req.Headers.Get("If-None-Match") == etag) {
    w.WriteHeader(304);
    return;
  }
  if (!etag.empty()) w.Header().Set("ETag", etag);
  w.WriteHeader(200);
  w.Write(data);
}

}  // namespace vyro::apiserver
