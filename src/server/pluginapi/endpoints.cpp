/*
 * Serves what single plugins bring to the web API: their static files and their API extensions.
 * Both handlers look the plugin up by the name in the path, in the request's own plugin list, and
 * throw when the list is missing or the plugin is unknown or disabled. A static request is then
 * passed to plugin::ServeFile, after its path has been rewritten if it came in the solution form.
 * An extension request is matched against the plugin's manifest and run as a callback, with log
 * entries around it.
 */
#include "server/pluginapi/endpoints.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/plugin/source.h"
#include "base/error.h"
#include "base/times.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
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
    // Only the part before the file is replaced: for the solution "s1" and the plugin "foo",
    // "/api/v1/plugin/static/solution/s1/foo/js/a.js" keeps "/js/a.js", which is put behind the
    // plugin's base. The request itself is changed, because ServeFile takes the path from it.
    if (std::string_view(req.Path).starts_with(prefix)) {
      req.Path = p->ApiBaseUrl(ctx, false) + req.Path.substr(prefix.size());
    }
  }
  plugin::ServeFile(ctx, *p, w, req);
}

// Trims "/" and " " at both ends.
std::string_view trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of("/ ");
  // Text made only of slashes and spaces gives an empty view. Past this check a last kept
  // character must exist, so the length below is at least 1: in "/ping/" the kept part runs from 1
  // to 4, giving "ping".
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of("/ ") - b + 1);
}

// An API extension of an enabled plugin: the extension named by the path
// below the plugin's extension prefix answers through its job.
void servePluginExtension(const global::Context& ctx, http::Request& req,
                          http::ResponseWriter& w) {
  const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  if (plugins == nullptr) throw base::Error("No plugins configured.");
  const std::string name(req.Var("plugin"));
  const std::shared_ptr<baseconfig::Plugin> p = plugins->ByName(name);
  // Besides finding a plugin, the lookup must return one whose name equals the path's name
  // exactly; otherwise the answer is the same as for an unknown plugin.
  if (!p || p->Name != name) throw answer::ErrPluginNotFound().Plugin(name);
  if (!p->Enabled) throw answer::ErrPluginDisabled().Plugin(name);
  std::string_view rest = req.Path;
  const std::string prefix = p->ApiPluginUrl(ctx, false);
  if (!prefix.empty() && rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  // rest is only a view into req.Path. The log entries use this copy, which stays as it is
  // whatever happens to the request during the job.
  const std::string url(rest);
  // Extensions are looked up without outer slashes or spaces, so "/ping" and "/ping/" both find
  // the key "ping".
  const auto ext = p->Manifest.Extensions.find(trimmed(rest));
  if (ext == p->Manifest.Extensions.end()) {
    // Plain text, as for a path no route knows.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  global::Log(ctx)
      .Debug()
      .Str("Url", url)
      .Str("Plugin", p->Name)
      .Str("Method", req.Method)
      .Msg("extension plugin start");
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<baseconfig::callback::CallbackRunner> runner =
      baseconfig::NewExtensionRunner(ctx, w, req, *p);
  try {
    baseconfig::RunCallback(ctx, *p, *runner, ext->second);
  } catch (const base::Panic&) {
    // A panic goes on without the error entry below; other exceptions are logged here and then
    // rethrown, so that the caller still sees the failure.
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx)
        .Error()
        .Str("error", e.what())
        .Str("Url", url)
        .Str("Plugin", p->Name)
        .Msg("Error calling extension");
    throw;
  }
  // Reached only when the callback returned normally, so a failed call leaves a start entry and an
  // error entry but no duration.
  const std::string elapsed = base::FormatDuration(std::chrono::steady_clock::now() - start);
  global::Log(ctx)
      .Debug()
      .Str("Elapsed", elapsed)
      .Str("Url", url)
      .Str("Plugin", p->Name)
      .Msgf("extension plugin done in %s", elapsed);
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
  // The empty method makes the route take every method; the handler does not check req.Method but
  // only logs it.
  router.HandlePrefix("", "/plugin/base/{plugin}", answer::Bind(servePluginExtension));
  RegisterManageRoutes(router);
}

}  // namespace vyro::pluginapi
