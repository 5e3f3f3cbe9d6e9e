// system endpoints: "/system" of the JSON API, beside "/settings": the
// instance statistics, the error test, the purge of the whole instance, and
// the storage locations of the running server.
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers and throw their failures to the
// error writer. Every route but the error test needs "system.root"; the
// purge also needs the root user itself and both purge switches on (the
// start-up "allowpurge" and the base configuration's "allow_purge").
// Location answers never carry a secret key: it is shown masked, and a
// mask sent back keeps the stored key.
#pragma once

#include <functional>
#include <string_view>

#include "core/global/context_fwd.h"
#include "http/router.h"

namespace vyro::systemapi {

// Purges the instance (the API server's purge without a restore): wipes the
// indexes, the stored files when withStorage, and the database, sets the
// instance up again with the root password when one is given, and
// reconnects it. Throws its failure.
using PurgeFunc = std::function<void(const global::Context& ctx, bool withStorage,
                                     std::string_view rootPassword)>;

// Starts a full reindex, blocking the front end when block; throws its
// failure.
using ReindexFunc = std::function<void(const global::Context& ctx, bool block)>;

// Adds, in this order, POST "/system/purgeall", POST "/system/sendmail" (the
// test mail of sendmail::SendMail in a write transaction), POST
// "/system/reindex" ("system.root"; "blockFrontend" is true for "1", "true"
// and "yes" in any letter case), GET "/system/errortest",
// GET "/system/status", POST "/system/location/new", PUT, GET and DELETE
// "/system/location/{id}" and GET "/system/location/list" to the "/api/v1"
// router. The purge runs as a task (tasks::Go) in a background context of
// the request's.
void RegisterSystemRoutes(http::Router& router, PurgeFunc purge, ReindexFunc reindex);

// The purge of the request, for a caller whose route checked the user
// already: purging allowed by both configurations, the form's "redirect"
// and "set_password" (body only); answers {"status": "ok"} or redirects.
void SystemPurge(const PurgeFunc& purge, const global::Context& ctx, http::Request& req,
                 http::ResponseWriter& w);

}  // namespace vyro::systemapi
