// The settings route of "/api/v1".
#include "api/system/system.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

void RegisterSettingsRoutes(Server& s, http::Router& router) {
  router.Handle(
      "GET", "/settings",
      answer::Bind([&s](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        w.Header().Set("X-Vyro-Status", s.CompileStatus(ctx));
        answer::Reply(ctx, w, req, *system::NewSettings(ctx));
      }));
}

}  // namespace vyro::apiserver
