#include "api/baseconfig/plugin_callback.h"

#include <boost/json.hpp>

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config.h"
#include "api/baseconfig/defs.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "http/request.h"
#include "json/codec.h"

namespace vyro::baseconfig {

namespace {

std::shared_mutex executorMu;
CallbackExecutor executor;  // guarded by executorMu

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Query parameters that carry credentials.
bool secretParam(std::string_view name) {
  return sameName(name, "access_token") || sameName(name, "token");
}

boost::json::object requestInfo(const http::Request& req) {
  boost::json::object query;
  std::string clean;
  for (const auto& [name, values] : base::ParseQuery(req.RawQuery)) {
    if (secretParam(name)) continue;
    boost::json::array vs;
    for (const std::string& v : values) {
      vs.emplace_back(v);
      if (!clean.empty()) clean += '&';
      base::AppendQueryEscaped(clean, name);
      clean += '=';
      base::AppendQueryEscaped(clean, v);
    }
    query[name] = std::move(vs);
  }
  boost::json::object header;
  for (const http::HeaderField& f : req.Headers.All()) {
    if (sameName(f.Name, "Authorization") || sameName(f.Name, "Cookie") ||
        sameName(f.Name, "Proxy-Authorization")) {
      continue;
    }
    boost::json::value& slot = header[f.Name];
    if (!slot.is_array()) slot = boost::json::array();
    slot.as_array().emplace_back(f.Value);
  }
  boost::json::object r;
  r["query"] = std::move(query);
  r["url"] = req.Path + (clean.empty() ? "" : "?" + clean);
  r["host"] = req.Host;
  r["method"] = req.Method;
  r["header"] = std::move(header);
  return r;
}

bool forCallbacks(const global::Context&, const Config& c) {
  if (c.Name == "xmlmapping" || c.Name == "produce_config") return false;
  return c.ConfigDef == nullptr || ApiDefFilter(*c.ConfigDef);
}

}  // namespace

void SetCallbackExecutor(CallbackExecutor exec) {
  std::unique_lock lock(executorMu);
  executor = std::move(exec);
}

void RunCallbackByName(const global::Context& ctx, const Plugin& plugin, std::string_view kind,
                       std::string_view name, CallbackRunner& runner) {
  if (!plugin.Enabled) {
    global::Log(ctx)
        .Trace()
        .Str("Plugin", plugin.Name)
        .Msg("Skipping callback for plugins, it is disabled");
    return;
  }
  const fileexec::Exec* definition = nullptr;
  if (kind == kCallbackDbPreSave) {
    const auto& declared = plugin.Manifest.Callbacks.DbPreSave.Callbacks;
    if (auto it = declared.find(name); it != declared.end()) definition = &it->second.Exec;
  }
  if (definition == nullptr) return;
  CallbackExecutor exec;
  {
    std::shared_lock lock(executorMu);
    exec = executor;
  }
  if (!exec) {
    throw base::Error(base::Sprintf("Unable to execute callback %q for plugin %q: no exec server",
                                    name, plugin.Name));
  }
  const std::string input = runner.Start(ctx);
  const CallbackResult result = exec(ctx, plugin, kind, name, *definition, input, runner.Info());
  runner.Done(ctx, result);
}

boost::json::object NewCallbackInfo(const global::Context& ctx, const http::Request* req) {
  boost::json::object info;
  if (req != nullptr) info["request"] = requestInfo(*req);
  if (const BaseConfig* bc = ctx.Find(kBaseConfigKey)) {
    try {
      info["config"] = json::Encode(bc->ConfigApiTopLevel(ctx, true, forCallbacks, true, false));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Panic(std::string("NewCallbackInfo: unable to render the configuration: ") +
                        e.what());
    }
  }
  info["api_url"] =
      global::G().Config.Section(config::kExecserverClientSection).CallbackApiInternalURL;
  return info;
}

}  // namespace vyro::baseconfig
