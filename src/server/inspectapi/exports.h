// inspectapi exports: the inspection pages of exports (the list, one
// export with its files and events, and one export file as its delivery
// shows it), of the installed plugins and of the OAI-PMH provider (its
// settings, one answer in the inspector's session, and that answer
// described).
//
// Contract: an export runs from its page only for a POST (the root check
// has verified its anti-forgery token), and the page waits for the run's
// end; a GET with "start" is refused. The OAI-PMH answer of the inspector
// ignores whether the provider is switched on for harvesters.
#pragma once

#include <string>

#include "http/handler.h"
#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// "/exports/" (template "exports") and "/exports/{path0}/" ("export").
Page ApiDumpExport(const global::Context& ctx, const base::UrlValues& form,
                   const std::string& path0, bool post);
// "/exports/{path0}/dumpfile/": the export's file "file" as delivered.
Page ApiDumpExportFile(const global::Context& ctx, const base::UrlValues& form,
                       const std::string& path0);

// "/plugins/" and "/plugins/{path0}/".
Page ApiDumpPlugins(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                    const std::string& path0, const std::string& path1, const std::string& path2);

// "/oai-pmh/": template "oai".
Page ApiDumpOai(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                const std::string& path0, const std::string& path1, const std::string& path2);
// "/oai-pmh/endpoint": one answer; the verb repeated in "x-oaipmh-verb".
void ApiDumpEndpoint(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
// "/oai-pmh/endpoint/debug": that answer described (DumpFileDebug).
Page ApiDumpDebugEndpoint(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                          const std::string& path0, const std::string& path1,
                          const std::string& path2);

}  // namespace vyro::inspectapi
