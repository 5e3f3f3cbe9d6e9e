#include "server/answer/context.h"

#include "base/error.h"
#include "core/global/context.h"

namespace vyro::answer {

const global::Context* FindContext(const http::Request& req) {
  return std::any_cast<global::Context>(&req.Context);
}

void SetContext(http::Request& req, global::Context ctx) { req.Context = std::move(ctx); }

ScopedContext::ScopedContext(http::Request& req, global::Context ctx)
    : req_(req), saved_(std::move(req.Context)) {
  req_.Context = std::move(ctx);
}

ScopedContext::~ScopedContext() { req_.Context = std::move(saved_); }

http::Handler Bind(Handler h) {
  return [h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    const global::Context* ctx = FindContext(req);
    if (ctx == nullptr) throw base::Panic("No Context in request");
    h(*ctx, req, w);
  };
}

}  // namespace vyro::answer
