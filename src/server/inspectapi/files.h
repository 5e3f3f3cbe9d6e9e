// inspectapi files: the inspection pages of stored files (list and one
// file with its versions, events and mapped metadata, and the resync
// actions), of single deliveries, of terms and of publications, and the
// shared check of what a download handler answers.
//
// Contract: the handlers run under the inspector's root check. Request
// values reach SQL only as bound parameters. The resync actions change
// data only when the request is a POST (the root check has verified its
// anti-forgery token); a GET only shows the page.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// "/files/" and below: template "files" (the list) or "file" (path0).
Page ApiFileDump(http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
                 database::Tx* tx, const base::UrlValues& form, const std::string& path0,
                 const std::string& path1, const std::string& path2);

// "/files/dumpfile/{path0}": the delivery of the file checked.
Page ApiDumpFile(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                 const std::string& path0, const std::string& path1, const std::string& path2);

// "/terms/", "/terms/{path0}/": templates "terms" and "term".
Page ApiDumpTerm(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                 const std::string& path0, const std::string& path1, const std::string& path2);

// "/publish/", "/publish/{path0}/": templates "publishs" and "publish".
Page ApiPublishDump(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                    const std::string& path0, const std::string& path1, const std::string& path2);

// Runs the handler on a GET of "/" with the query into a recorder and
// shows its answer ("follow" = "1" fetches a "Location" in its place):
// template "exports/csv", "exports/image" or "exports/other" by the content
// type. Throws "error reading location: <url>: ..." (the fetch, its body
// included) and "error reading csv: ...".
using DumpHandler = std::function<void(http::ResponseWriter& w, http::Request& req)>;
Page DumpFileDebug(const global::Context& ctx, const base::UrlValues& query,
                   const std::string& path, const std::string& fileName,
                   const DumpHandler& handler);

// The first record of the comma-separated text as header, the others as
// rows; records may differ in length. Throws the reader's error for a
// record that does not parse.
struct CSVTable {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
};
CSVTable CSVtoHeaderAndRows(std::string_view data);

}  // namespace vyro::inspectapi
