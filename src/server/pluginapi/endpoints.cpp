#include "server/pluginapi/endpoints.h"

#include <memory>
#include <string>
#include <string_view>

#include "api/baseconfig/plugin.h"
#include "api/plugin/source.h"
#include "base/error.h"
#include "core/global/context.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/pluginapi/manage.h"

namespace vyro::pluginapi {
namespace {

// A static file of an enabled plugin of the request's list. An unread
// request body is discarded by the engine on every way out.
void servePluginFile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                     bool solution) {
  const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  if (plugins == nullptr) throw base::Error("No plugins configured.");
  const std::string name(req.Var("plugin"));
  const std::shared_ptr<baseconfig::Plugin> p = plugins->ByName(name);
  if (!p) throw answer::ErrPluginNotFound().Plugin(name);
  if (!p->Enabled) throw answer::ErrPluginDisabled().Plugin(name);
  if (solution) {
    // ServeFile cuts the plugin's own static base from the path: the
    // solution form names the same files below its longer prefix.
    const std::string prefix =
        "/api/v1/plugin/static/solution/" + std::string(req.Var("solution")) + "/" + name;
    if (std::string_view(req.Path).starts_with(prefix)) {
      req.Path = p->ApiBaseUrl(ctx, false) + req.Path.substr(prefix.size());
    }
  }
  plugin::ServeFile(ctx, *p, w, req);
}

}  // namespace

void RegisterPluginRoutes(http::Router& router) {
  router.HandlePrefix(
      "GET", "/plugin/static/base/{plugin}",
      answer::Bind([](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        servePluginFile(ctx, req, w, false);
      }));
  router.HandlePrefix(
      "GET", "/plugin/static/solution/{solution}/{plugin}",
      answer::Bind([](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        servePluginFile(ctx, req, w, true);
      }));
  RegisterManageRoutes(router);
}

}  // namespace vyro::pluginapi
