// plugin bundle routes below "/api/v1": GET "/plugin" (the enabled
// plugins' public sections and the addresses of the bundles) and the four
// bundles that join the enabled plugins' client files: "/plugin/bundle.js",
// "/plugin/bundle.css", "/plugin/bundle.html" and, per language,
// "/plugin/bundle/l10n/{lang}.json".
//
// Contract: the routes need no session and open no transaction; they read
// the request's plugin list. A bundle is built by the first request of a
// cache generation, from the plugins' static files fetched through the
// external URL (each fetch bounded by CopyURL's time-out), without a lock
// held while it is built; it is then kept for the generation (the first
// one kept wins when two requests build it at once) and answered with the
// generation's cache id as ETag, 304 for an exactly matching
// "If-None-Match". A bundle route never answers an error: what a plugin's
// file fails to give is left out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/baseconfig/plugin.h"
#include "core/global/context_fwd.h"
#include "http/router.h"

namespace vyro::pluginapi {

// A built bundle: its content type, body and entity tag.
struct Bundle {
  std::string ContentType;
  std::string Data;
  std::string ETag;
};

// What the bundle routes take from the server's table of prepared answers.
struct BundleTable {
  // The cache id of the current generation.
  std::function<int64_t()> CacheID;
  // Sends the answer the current generation keeps under key; false, with
  // nothing sent, when it keeps none.
  std::function<bool(const std::string& key, http::Request& req, http::ResponseWriter& w)>
      SendKept;
  // Keeps the bundle built for the generation of cacheID unless one is
  // kept under key already, and sends the one kept (the built one when
  // the generation has changed meanwhile).
  std::function<void(int64_t cacheID, const std::string& key, Bundle built, http::Request& req,
                     http::ResponseWriter& w)>
      KeepAndSend;
};

// The program's route list calls it just before RegisterPluginRoutes, so
// that these routes come first among the plugin routes.
void RegisterBundleRoutes(http::Router& router, BundleTable table);

// The bodies of the bundles from the list, fetching each contributing
// plugin's file: the plugins that are enabled, name a non-empty text under
// the bundle's webfrontend key ("url", "css", "html", "l10n") and have no
// unmet dependency, in list order.
std::string BundleJS(const global::Context& ctx, const baseconfig::PluginList& plugins);
std::string BundleCSS(const global::Context& ctx, const baseconfig::PluginList& plugins);
// The files, then always "<!-- bundle.html !-->".
std::string BundleHTML(const global::Context& ctx, const baseconfig::PluginList& plugins);
// A JSON array of the plugins' "<l10n>/<lang>.json"; a failed fetch stands
// as {"_error": text}.
std::string BundleLoca(const global::Context& ctx, const baseconfig::PluginList& plugins,
                       std::string_view lang);

}  // namespace vyro::pluginapi
