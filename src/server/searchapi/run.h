// The steps that the search, parse and suggest routes share; not for use
// outside this package.
#pragma once

#include <memory>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/global/context_fwd.h"
#include "http/router.h"

namespace vyro::search {
struct SearchRequest;
struct RequestBounds;
}  // namespace vyro::search

namespace vyro::answer {
class HeavyRequestSlot;
}

namespace vyro::searchapi {

// The first JSON value of text; what follows it is ignored. Throws the
// parser's error.
boost::json::value FirstJsonValue(std::string_view text);

// The configured bounds of one search request.
search::RequestBounds ConfiguredBounds();

// One of the session user's places for heavy requests, held by the
// search and parse handlers from before they read the body.
std::unique_ptr<answer::HeavyRequestSlot> HeavySlot(const global::Context& ctx);

// Requires the session user, runs the request in one read transaction and
// answers its search answer.
void RunSearch(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
               search::SearchRequest& request);

// Adds GET and POST "/search/parse" to the "/api/v1" router.
void RegisterParseRoutes(http::Router& router);

// Adds GET and POST "/suggest" (type-ahead suggestions for the logged-in
// session user) to the "/api/v1" router.
void RegisterSuggestRoutes(http::Router& router);

}  // namespace vyro::searchapi
