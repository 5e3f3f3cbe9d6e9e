// The settings route of "/api/v1": the instance's public self-description
// with the server status in "X-Vyro-Status"; it needs no session.
#include "api/system/system.h"
#include "server/answer/context.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {
namespace {

const bool kRegistered = [] {
  RegisterRoutes(22, [](Server& s, http::Router& router) {
    router.Handle("GET", "/settings", [&s](http::Request& req, http::ResponseWriter& w) {
      const global::Context& ctx = answer::ContextOf(req);
      w.Header().Set("X-Vyro-Status", s.CompileStatus(ctx));
      s.writeJSON(w, req, *system::NewSettings(ctx));
    });
  });
  return true;
}();

}  // namespace
}  // namespace vyro::apiserver
