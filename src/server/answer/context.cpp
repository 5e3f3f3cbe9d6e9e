#include "server/answer/context.h"

#include "base/error.h"
#include "core/global/context.h"

namespace vyro::answer {

const global::Context* FindContext(const http::Request& req) {
  return std::any_cast<global::Context>(&req.Context);
}

namespace {

global::Context* HeldContext(http::Request& req) {
  return std::any_cast<global::Context>(&req.Context);
}

}  // namespace

void SetContext(http::Request& req, global::Context ctx) {
  // A context does not fit into the std::any itself: assigning a new one
  // would allocate its holder again.
  if (global::Context* held = HeldContext(req)) {
    *held = std::move(ctx);
  } else {
    req.Context = std::move(ctx);
  }
}

ScopedContext::ScopedContext(http::Request& req, global::Context ctx) : req_(req) {
  if (global::Context* held = HeldContext(req_)) {
    saved_ = std::exchange(*held, std::move(ctx));
    held_ = true;
  } else {
    req_.Context = std::move(ctx);
  }
}

ScopedContext::~ScopedContext() {
  global::Context* held = HeldContext(req_);
  if (held_ && held != nullptr) {
    *held = std::move(saved_);
  } else if (held_) {
    req_.Context = std::move(saved_);
  } else {
    req_.Context.reset();
  }
}

http::Handler Bind(Handler h) {
  return [h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    const global::Context* ctx = FindContext(req);
    if (ctx == nullptr) throw base::Panic("No Context in request");
    h(*ctx, req, w);
  };
}

}  // namespace vyro::answer
