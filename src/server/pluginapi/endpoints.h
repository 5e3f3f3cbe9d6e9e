// plugin endpoints: the static web files of plugins below "/api/v1"
// ("/plugin/static/base/{plugin}" and "/plugin/static/solution/{solution}/
// {plugin}", every path below them), read from the plugin's folder or
// archive, and the plugins' API extensions ("/plugin/base/{plugin}", every
// method and path below it), answered by an exec-server job.
//
// Contract: the program's route list (src/cmd) adds the routes; handlers
// run on the server's workers without a transaction, read the plugin list
// of the request cache and throw their failures to the error writer.
#pragma once

#include "http/router.h"

namespace vyro::pluginapi {

void RegisterPluginRoutes(http::Router& router);

}  // namespace vyro::pluginapi
