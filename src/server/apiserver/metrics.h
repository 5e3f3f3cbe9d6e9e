// apiserver metrics: how the request histogram of the API listener labels
// a request (the middleware itself is Server::prometheusHandler).
#pragma once

#include <string_view>

namespace vyro::apiserver {

// The label of the request histogram for a URL path: the piece after the
// first "/" behind the first "/api/v1" ("objects" for "/api/v1/objects/3",
// empty for "/api/v1/"); false when the path has no "/" behind "/api/v1"
// (the request is not observed).
bool apiEndpointLabel(std::string_view path, std::string_view& endpoint);

}  // namespace vyro::apiserver
