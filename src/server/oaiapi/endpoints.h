// OAI-PMH endpoint: GET and HEAD "/oai" of the JSON API, the provider for
// harvesters; a caller without a session user reads as the system user
// "system:oai_pmh".
//
// Contract: the program's route list (src/cmd) adds the route; each request
// runs in one read transaction and throws failures that happen before or
// outside the answer document to the error writer.
#pragma once

#include "http/router.h"

namespace vyro::oaiapi {

// Adds GET and HEAD "/oai" (exactly; "/oai/" is not this route).
void RegisterOAIRoutes(http::Router& router);

}  // namespace vyro::oaiapi
