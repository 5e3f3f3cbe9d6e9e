/*
 * Joins the client files of the enabled plugins into script, style, HTML and localization bodies
 * and answers requests for them. On a request, serveBundle first asks the table for the kept
 * answer; on a miss it calls the route's builder and hands the result back to be kept and sent.
 * Each builder goes through contributors, which picks the plugins and their file names, and
 * append, which adds the fetched bytes to the body. A file that fails is dealt with inside the
 * builder's loop so the next plugins still count, while a base::Panic leaves the builder.
 */
#include "server/pluginapi/bundle.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/plugin/plugin_api.h"
#include "api/plugin/source.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/encode_to.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"

namespace vyro::pluginapi {
namespace {

using baseconfig::Plugin;
using baseconfig::PluginList;

constexpr std::string_view kHtmlTrailer = "<!-- bundle.html !-->";

// The plugin's webfrontend entry under key when it is a non-empty text.
std::optional<std::string> webfrontendText(const Plugin& p, std::string_view key) {
  const auto& web = p.Manifest.Plugin.Webfrontend;
  const auto it = web.find(std::string(key));
  if (it == web.end() || !it->second.is_string() || it->second.as_string().empty()) {
    return std::nullopt;
  }
  return std::string(it->second.as_string());
}

// Gives the names in brackets with single spaces between: "a" and "b" become "[a b]", an empty
// list "[]".
std::string unmetText(const std::vector<std::string>& unmet) {
  std::string out = "[";
  for (size_t i = 0; i < unmet.size(); ++i) out += (i > 0 ? " " : "") + unmet[i];
  return out + "]";
}

// One plugin's share of a bundle. The pointer does not own the plugin: the list passed to
// contributors does, so that list must outlive the result.
struct Contributor {
  const Plugin* plugin;
  std::string file;
};

// The plugins that give a file for the bundle, in list order. With
// logUnmet a plugin left out for its dependencies is logged.
std::vector<Contributor> contributors(const global::Context& ctx, const PluginList& plugins,
                                      std::string_view key, bool logUnmet) {
  std::vector<Contributor> out;
  for (const std::shared_ptr<Plugin>& p : plugins) {
    if (!p || !p->Enabled) continue;
    // The file is looked up before the dependencies are checked, so a plugin that gives nothing
    // for this key is passed over without a log entry even when its dependencies are unmet.
    std::optional<std::string> file = webfrontendText(*p, key);
    if (!file) continue;
    if (!p->UnmetDependencies.empty()) {
      if (logUnmet) {
        global::Log(ctx).Debug().Msgf("%q: unable to load: has unmet or cyclic dependencies %s",
                                      *file, unmetText(p->UnmetDependencies));
      }
      continue;
    }
    out.push_back({p.get(), std::move(*file)});
  }
  return out;
}

// Appends the plugin's static file to body; the bytes copied before a
// failure stay.
void append(const global::Context& ctx, const Contributor& c, std::string_view file,
            std::string& body) {
  plugin::CopyURL(ctx, *c.plugin, file, [&body](std::string_view piece) { body.append(piece); });
}

// The error record of the localization bundle: four-space indentation,
// HTML-sensitive characters escaped, a line feed after it.
std::string errorRecord(std::string_view text) {
  std::string out = "{\n    \"_error\": ";
  json::WriteStringTo(out, text, true);
  out += "\n}\n";
  return out;
}

// Sends the kept bundle of the current generation, building and keeping
// it first when there is none. The plugin list is the request's.
void serveBundle(const BundleTable& t, const global::Context& ctx, http::Request& req,
                 http::ResponseWriter& w, const std::string& key, std::string_view contentType,
                 const std::function<std::string(const PluginList&)>& build) {
  if (t.SendKept(key, req, w)) return;
  // Read before the build starts. If the generation changes while files are fetched, the bundle
  // still carries the old id, and KeepAndSend can tell that it is outdated; an id read afterwards
  // would label old content as new.
  const int64_t cacheID = t.CacheID();
  // A request without a plugin list counts as one with an empty list: the script and style bundles
  // are then empty, the HTML bundle is the trailer alone and the localization bundle is "[]".
  const PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  Bundle built{std::string(contentType), build(plugins ? *plugins : PluginList{}),
               answer::CacheIdText(cacheID)};
  t.KeepAndSend(cacheID, key, std::move(built), req, w);
}

void pluginGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  plugin::PluginApiGET out;
  out.Plugins = plugin::PluginBaseList(ctx, plugins ? *plugins : PluginList{});
  const global::Global& g = global::G();
  // The setting only leaves the bundle addresses out of this answer; RegisterBundleRoutes adds the
  // bundle routes without looking at it.
  if (!g.Config.Vyro.Debug.NoPluginsBundle) {
    out.Bundle = plugin::PluginBundle{
        .Javascript = g.BuildExternalUrl("/api/v1/plugin/bundle.js"),
        .CSS = g.BuildExternalUrl("/api/v1/plugin/bundle.css"),
        .HTML = g.BuildExternalUrl("/api/v1/plugin/bundle.html"),
        .L10n = g.BuildExternalUrl("/api/v1/plugin/bundle/l10n"),
    };
  }
  answer::Reply(ctx, w, req, out);
}

}  // namespace

// Unlike the style and HTML builders, this one logs neither a plugin left out for its dependencies
// nor a failed fetch.
std::string BundleJS(const global::Context& ctx, const PluginList& plugins) {
  std::string body;
  for (const Contributor& c : contributors(ctx, plugins, "url", false)) {
    try {
      append(ctx, c, c.file, body);
    } catch (const base::Panic&) {
      // Caught ahead of std::exception so that a panic is passed on and no bundle is kept from
      // this build; the other builders do the same.
      throw;
    } catch (const std::exception&) {
      // A script that does not load leaves the others working.
    }
  }
  return body;
}

std::string BundleCSS(const global::Context& ctx, const PluginList& plugins) {
  std::string body;
  for (const Contributor& c : contributors(ctx, plugins, "css", true)) {
    try {
      append(ctx, c, c.file, body);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // The loop goes on with the next plugin, so one failed style file costs a warning and not
      // the whole bundle.
      global::Log(ctx).Warn().Err(e).Msg("Copying css for plugin");
    }
  }
  return body;
}

std::string BundleHTML(const global::Context& ctx, const PluginList& plugins) {
  std::string body;
  for (const Contributor& c : contributors(ctx, plugins, "html", true)) {
    try {
      append(ctx, c, c.file, body);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Warn().Err(e).Msg("Copying html for plugin");
    }
  }
  // Added after the loop, outside the try block, so it closes the body whether or not the fetches
  // worked.
  body += kHtmlTrailer;
  return body;
}

std::string BundleLoca(const global::Context& ctx, const PluginList& plugins,
                       std::string_view lang) {
  std::string body = "[";
  bool first = true;
  for (const Contributor& c : contributors(ctx, plugins, "l10n", false)) {
    // The comma is written before the fetch, because each contributor fills one place in the
    // array: a failed fetch puts its error record there. Two contributors give "[A,B]", none gives
    // "[]".
    if (!first) body += ",";
    first = false;
    std::string file = c.file;
    // The manifest may name the folder with or without its final slash: for the language "de",
    // both "l10n" and "l10n/" lead to "l10n/de.json".
    if (!file.ends_with('/')) file += '/';
    // The language names one file: escaped, a "?" or "#" in it stays part
    // of the name instead of ending the fetched path.
    base::AppendPathEscaped(file, lang, false);
    file += ".json";
    try {
      append(ctx, c, file, body);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      body += errorRecord(e.what());
    }
  }
  body += "]";
  return body;
}

void RegisterBundleRoutes(http::Router& router, BundleTable table) {
  // The handlers outlive this call, so they share ownership of one constant table instead of
  // referring to the parameter.
  auto t = std::make_shared<const BundleTable>(std::move(table));
  router.Get("/plugin", answer::Bind(pluginGET));
  // A variable is a whole segment: the language is the segment without its
  // ".json".
  router.Get("/plugin/bundle/l10n/{file:.+\\.json}",
             answer::Bind([t](const global::Context& ctx, http::Request& req,
                               http::ResponseWriter& w) {
               const std::string_view file = req.Var("file");
               // The route's pattern asks for at least one character before ".json", so the
               // subtraction cannot wrap: "de.json" has 7 characters, and the first 2 give "de".
               // The language becomes part of the key, which keeps one bundle per language.
               const std::string lang(file.substr(0, file.size() - 5));
               serveBundle(*t, ctx, req, w, "bundleLoca" + lang, "application/json; charset=utf-8",
                           [&](const PluginList& plugins) {
                             global::Log(ctx).Info().Msgf("loading loca %s into cache", lang);
                             return BundleLoca(ctx, plugins, lang);
                           });
             }));
  // One row for each bundle that does not depend on a language. The text members point to string
  // literals, so a row can be copied into a handler and used for as long as the program runs.
  struct Plain {
    const char* path;
    const char* key;
    const char* contentType;
    const char* name;
    std::string (*build)(const global::Context&, const PluginList&);
  };
  for (const Plain& b : {
           Plain{"/plugin/bundle.js", "bundleJS", "text/javascript; charset=utf-8", "bundle.js",
                 &BundleJS},
           Plain{"/plugin/bundle.css", "bundleCSS", "text/css; charset=utf-8", "bundle.css",
                 &BundleCSS},
           Plain{"/plugin/bundle.html", "bundleHTML", "text/html; charset=utf-8", "bundle.html",
                 &BundleHTML},
       }) {
    // The row is captured by value: the loop variable refers to an element of a temporary list
    // that is gone once the loop ends. The inner lambda may capture by reference, since
    // serveBundle calls it before returning.
    router.Get(b.path, answer::Bind([t, b](const global::Context& ctx, http::Request& req,
                                            http::ResponseWriter& w) {
                 serveBundle(*t, ctx, req, w, b.key, b.contentType, [&](const PluginList& plugins) {
                   global::Log(ctx).Info().Msgf("loading %s into cache", b.name);
                   return b.build(ctx, plugins);
                 });
               }));
  }
}

}  // namespace vyro::pluginapi
