// plugin management routes below "/api/v1": GET "/plugin/manage" (every
// plugin in its management form), PUT "/plugin/manage" (install), POST
// "/plugin/manage/{id}" (change) and DELETE "/plugin/manage/{id}", all for
// "system.root" only.
//
// Contract: installing and changing run under the database lock
// "plugin_update", which the periodic updater takes too, and may download
// and wait for an archive (up to the download time-out and the wait of the
// updater) while holding it; a success raises the cache id after the
// commit, so every server process reloads its plugin list.
#pragma once

#include "core/global/context_fwd.h"
#include "http/router.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http

namespace vyro::pluginapi {

void pluginManageGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
void pluginManagePOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
void pluginManageDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);

// Adds the four routes; RegisterPluginRoutes calls it after the static
// file routes.
void RegisterManageRoutes(http::Router& router);

}  // namespace vyro::pluginapi
