// uxo endpoints: the asset-server interface of the file store below
// "/api/v1/uxo": file records by id under the show right, and the IIIF
// route set that the backend listener's inspection pages reuse.
//
// Contract: the program's route list (src/cmd) adds the routes; handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer.
#pragma once

#include <string_view>

#include "http/handler.h"
#include "http/router.h"

namespace vyro::uxoapi {

// Adds the "/uxo" routes to the "/api/v1" router: GET and HEAD
// "/uxo/download/{fileId}/{hash}/{version}" and below (the stored bytes of
// a file or a member of its ZIP archive, download.h), GET "/uxo" (the file
// lookup), PUT "/uxo" (finished remote files in bulk, root only), POST and
// PUT "/uxo/put" (multipart uploads streamed into storage, beyond the
// listener's body limit), POST "/uxo/rput" (a remote file), POST
// "/uxo/produce" (an original produced from another), the zoom viewer's
// tiles "/uxo/zoom/..." and the IIIF routes of a file version (iiif.h).
void RegisterUxoRoutes(http::Router& router);

// The IIIF routes below prefix: the tile and information handlers (each
// left out when empty) for GET and HEAD, and the prefix itself with and
// without a closing slash redirected (303) to its "info.json", the query
// kept.
void registerIIIFRoutes(http::Router& router, std::string_view prefix, http::Handler tile,
                        http::Handler info);

}  // namespace vyro::uxoapi
