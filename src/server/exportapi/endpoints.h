// export endpoints: "/export" of the JSON API: users list, read, create,
// update and delete their export jobs. Every route needs a session user;
// an export is shown and changed only for its owner or a holder of
// "system.root".
//
// Contract: the program's route list (src/cmd) adds the routes; handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer.
#pragma once

#include <functional>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/global/context_fwd.h"
#include "http/router.h"

namespace vyro::exportapi {

// Renders a page template of the resources with its data and base address.
using RenderPage =
    std::function<void(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                       std::string_view page, boost::json::object data, std::string_view base)>;

// Adds GET "/export", the file routes (GET and HEAD below
// "/export/{exportId}/file/", GET below ".../zip/" and ".../tar_gz/", each
// also with "/uuid/{uuid}" before it: a transport's uuid opens them without
// a login), POST "/export/{exportId}/start" and "/export/{exportId}/stop",
// GET, POST and DELETE "/export/{exportId}", and PUT and POST "/export" to
// the "/api/v1" router. render draws the index pages of the file routes.
void RegisterExportRoutes(http::Router& router, RenderPage render = {});

}  // namespace vyro::exportapi
