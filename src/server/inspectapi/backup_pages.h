// inspectapi backup pages: the database backups page and the storage
// locations page.
#pragma once

#include <string>

#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// "/system/backups/": the list ("offset", "limit"), one backup with its log
// ("<id>/"), its download ("<id>/download"), and on a POST of the page's
// form (the root check has tested its anti-forgery token) a new backup
// ("new/", form value "format") or the deletion of one ("<id>/delete"),
// each answered with a redirect to the page that shows the result. A GET
// of those two starts or deletes nothing.
Page ApiInspectBackup(http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
                      database::Tx* tx, const base::UrlValues& form, const std::string& path0,
                      const std::string& path1, const std::string& path2);

// "/system/locations/": the locations with masked settings; one location
// ("<id>/") with a page of at most 50 of its objects under "vyro-<instance
// uuid>" when it is connected ("nextToken" asks for the next page); a
// listing failure is shown on the page.
Page ApiInspectLocation(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                        const std::string& path0, const std::string& path1,
                        const std::string& path2);

}  // namespace vyro::inspectapi
