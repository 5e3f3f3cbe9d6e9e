// inspectapi system: the page data of the system overview, the file and
// index queues, the statistics and the console, and the console stream.
#pragma once

#include <functional>
#include <string>

#include "base/query.h"
#include "core/global/context_fwd.h"
#include "http/handler.h"
#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// The full reindex of the server (block: hold the front end until done).
using ReindexFunc = std::function<void(const global::Context& ctx, bool block)>;

// "system": "Settings", "ReindexMsg", "SystemConfig" (read afresh through
// a transaction of its own; an empty record when that fails) and
// "AllowPurge". A POST with a non-empty "reindex" starts a reindex
// ("blockFrontend" 1, yes or true blocks the front end); any other request
// starts nothing.
Page ApiDumpSystem(const ReindexFunc& reindex, http::ResponseWriter& w, http::Request& req,
                   const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                   const std::string&, const std::string&, const std::string&);
// "queues": one page of "queue" ("file" by default, or "index") in
// priority order, with "Info", "Prev", "Next", "Limit" and "Offset".
Page ApiDumpQueues(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                   const std::string&, const std::string&, const std::string&);
// "serverstats": "Stats" and the document counts of the four indexes under
// "Indices".
Page ApiDumpStatus(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                   const std::string&, const std::string&, const std::string&);
// "console": the captured console lines as HTML, "MaxLines".
Page DumpConsole(http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
                 database::Tx* tx, const base::UrlValues& form, const std::string&,
                 const std::string&, const std::string&);
// The WebSocket that sends every console line captured from now on as
// {"line": html}.
void ConsoleStream(http::Request& req, http::ResponseWriter& w);

}  // namespace vyro::inspectapi
