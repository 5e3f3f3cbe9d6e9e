// search endpoints: "/search" of the JSON API: a search request posted as
// the body (POST) or sent as the JSON text of the query parameter "BODY"
// (GET), run for the logged-in session user and answered with the search
// answer of its type; and "/search/parse": a query-language text (the body's
// "query", or the query parameter) answered as its compiled search request,
// or with "search" true run as "/search" runs it.
//
// Contract: the program's route list (src/cmd) adds the routes; each
// request runs on the server's workers in one read transaction of its own
// (a parse that runs its search: one for the parse, one for the search)
// and throws its failures to the error writer. The request is decoded
// before the session is checked, so a malformed request answers its
// decoding error also without a session; "/search/parse" checks the
// session before it reads anything.
#pragma once

#include "http/router.h"

namespace vyro::searchapi {

// Adds POST and GET "/search", then GET and POST "/search/parse", then GET
// and POST "/suggest" to the "/api/v1" router.
void RegisterSearchRoutes(http::Router& router);

}  // namespace vyro::searchapi
