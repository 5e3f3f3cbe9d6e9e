// The settings route of "/api/v1".
#include <atomic>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/system/system.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

namespace {

// The settings document of one base configuration and system record (the
// rest of it is fixed at start-up), made once and shared by the requests.
struct KeptSettings {
  std::shared_ptr<const baseconfig::BaseConfig> bc;
  std::shared_ptr<const systemconfig::Config> sc;
  boost::json::value doc;
  std::string text;  // doc as compact JSON
};

std::shared_ptr<const KeptSettings> SettingsOf(const global::Context& ctx) {
  static std::atomic<std::shared_ptr<const KeptSettings>> kept;
  std::shared_ptr<const baseconfig::BaseConfig> bc = ctx.FindShared(baseconfig::kBaseConfigKey);
  std::shared_ptr<const systemconfig::Config> sc = ctx.FindShared(systemconfig::kSystemConfigKey);
  std::shared_ptr<const KeptSettings> k = kept.load();
  if (k != nullptr && bc != nullptr && k->bc == bc && k->sc == sc) return k;
  auto made = std::make_shared<KeptSettings>();
  made->doc = json::Encode(*system::NewSettings(ctx));
  json::WriteOptions compact;
  compact.EscapeHtml = false;
  made->text = json::Write(made->doc, compact);
  made->bc = std::move(bc);
  made->sc = std::move(sc);
  kept.store(made);
  return made;
}

}  // namespace

void RegisterSettingsRoutes(Server& s, http::Router& router) {
  router.Handle(
      "GET", "/settings",
      answer::Bind([&s](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        w.Header().Set("X-Vyro-Status", s.CompileStatus(ctx));
        const std::shared_ptr<const KeptSettings> kept = SettingsOf(ctx);
        if (answer::Pretty(req)) {
          answer::Reply(ctx, w, req, kept->doc);
        } else {
          answer::ReplyText(ctx, w, kept->text);
        }
      }));
}

}  // namespace vyro::apiserver
