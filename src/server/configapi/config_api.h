// configapi: the "/api/v1/config" endpoints: the cached base configuration
// read whole or by path, its definitions, whole groups replaced, and single
// groups or values changed or removed by path.
//
// Contract: the handlers run on the thread that serves the request, with the
// request context that the API road attached (request cache, session).
// Each checks the caller's rights before it reads the body or opens a
// transaction; changes run in one write transaction under the database lock
// "config", record one event after the transaction has ended, and raise
// the cache id on commit so that every server reloads its configuration.
// Secret values never leave the server: every answer shows their masks.
// Failures are thrown to the road's one error writer.
#pragma once

#include <map>
#include <string>

#include "api/baseconfig/config.h"
#include "core/global/context_fwd.h"
#include "db/event/event.h"

namespace http {
struct Request;
class ResponseWriter;
class Router;
}  // namespace http

namespace vyro::database {
class Tx;
}

namespace vyro::configapi {

// Adds the "/config" routes to the "/api/v1" router.
void RegisterConfigRoutes(http::Router& r);

// GET "/config" and GET below it: the cached configuration as the session
// user may see it, or the part the path addresses.
void configGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
// GET "/config/list": the definitions without hidden system groups.
void configListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
// POST "/config": replaces the posted groups; answers the stored document.
void configPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
// POST and DELETE below "/config": puts the body at the path, or removes
// what the path addresses, inside one group; answers the stored value there.
void configPatch(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);

// Saves the posted parts in the context's write transaction and returns the
// stored configuration with defaults, information entries and files,
// without hidden groups.
baseconfig::ConfigApiTopLevel saveAndLoadBaseConfig(
    database::Tx& tx, const baseconfig::ConfigApi& system,
    const std::map<std::string, baseconfig::ConfigApiContainer>& plugin,
    const event::Info& eventInfo);

// Stores the posted groups (only those named; null groups, groups and
// parameters without a definition, and hidden system groups are skipped)
// in the context's write transaction. Once the transaction has ended, one
// event is saved in a transaction of its own: "BASE_CONFIG_UPDATE" with
// the stored groups' scoped names when the save succeeded and the
// transaction committed, else "BASE_CONFIG_ERROR" with the error text; the
// caller's event info is added to either.
void saveBaseConfig(database::Tx& tx, const baseconfig::ConfigApi& system,
                    const std::map<std::string, baseconfig::ConfigApiContainer>& plugin,
                    const event::Info& eventInfo);

}  // namespace vyro::configapi
