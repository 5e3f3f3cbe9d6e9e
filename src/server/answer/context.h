// answer context: the request's Context on the engine's Request, and the
// handler shape that receives it.
//
// The request wrapper puts the request's Context into the Request once; a
// middleware that adds values replaces it for the handlers inside it
// (ScopedContext) and the outer code sees its own context again when the
// inner handlers return. Handlers take it as their first parameter:
//
//   void poolGET(const global::Context& ctx, http::Request& req,
//                http::ResponseWriter& w);
//   router.Get("/pool/{poolID:[1-9][0-9]*}", answer::Bind(poolGET));
#pragma once

#include <functional>
#include <utility>

#include "core/global/context.h"
#include "http/handler.h"

namespace vyro::answer {

// A handler of the program: the request's context, the request, the writer.
using Handler =
    std::function<void(const global::Context& ctx, http::Request& req, http::ResponseWriter& w)>;

// The request's context, or nullptr before the request wrapper ran. A
// handler gets it as its first parameter instead (Bind).
const global::Context* FindContext(const http::Request& req);
void SetContext(http::Request& req, global::Context ctx);

// Replaces the request's context until the scope ends, then restores the
// one it had. Both swap the context in place, without a new allocation.
class ScopedContext {
 public:
  ScopedContext(http::Request& req, global::Context ctx);
  ~ScopedContext();
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  http::Request& req_;
  global::Context saved_;
  bool held_ = false;  // the request held a context before
};

// The engine handler that calls h with the request's context; a request
// without one is a programming fault (base::Panic "No Context in request").
http::Handler Bind(Handler h);

}  // namespace vyro::answer
